// The table of entry points of the stream library castio and the configuration record it
// takes. castplug binds the table through castio's one export, KELMOR_Castio_Init; every
// stand-in of castio fills exactly this layout. The offsets are the interface.
// Implemented by castio (outside/castio); called by castplug (castplug/host/castio_binding,
// the stream workers and the sample-rate stage of castplug/stream) and by castio's own tools.
//
// Threads and real time, by entry:
// - KELMOR_Castio_Init, Start, Stop, SetLogCallback, GetText: the plug-in's library-wide
//   start and stop, under its start lock; may block.
// - SetLogLevel: any thread (the start and the stream workers); one value, replaced.
// - Stream objects (CreateStream .. GetSdp): the stream output's worker thread, one call at
//   a time per object; may block (Connect and Encode wait, calling the event callback while
//   they do).
// - Converter objects: CreateObject, SetChunkFrames and DestroyObject on the control thread
//   that makes and drops the stream stages; may block. SrcPush, SrcOutputFrames, SrcOutput,
//   SrcLeftPlane, SrcRightPlane, SrcLatency: audio thread: no lock, no allocation, no system
//   call.
// - SampleRateHz, SampleRateIndex: any thread; pure.
// - The log and event callbacks: castio calls them on its own threads too.
// What the results of Start, ApplyStreamConfig, Connect, Encode, SendText and GetState mean
// and how long each may block stands beside the entry in the table below.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

using CastioHandle = void*;

// castio's log callback: bit 0x100 of the level marks messages of its real-time path.
using CastioLogCallback = void (*)(void* user, int32_t level, const char* text);
// castio's event callback: an event code and two values; the result goes back to castio.
// The stand-in calls it while Connect or Encode waits (for the server, or for a full send
// queue to drain), with code 1 (code 0 while a libavformat network connects): the callee
// may wait up to about 50 ms, and 1 cancels.
using CastioEventCallback = intptr_t (*)(void* user, uint8_t code, size_t a, size_t b);

inline constexpr uint32_t kCastioLogRealtime = 0x100;
inline constexpr uint32_t kCastioObjectSrc = 7;  // CreateObject kind of the sample-rate converter

// The record that ApplyStreamConfig takes; texts point at zero-terminated UTF-8 texts that
// stay valid only during the call.
struct CastioStreamConfig {
  uint32_t header;  // castio's own; left as InitStreamConfig set it
  uint32_t protocol;
  const char* host;
  uint32_t port;
  const char* mount;
  const char* user;
  const char* password;
  const char* srcaddr;
  uint32_t encoder;
  uint32_t bitrate;
  uint32_t samplerate;  // castio's sample-rate value (SampleRateIndex)
  uint32_t channel_mode;
  uint8_t highquality;
  uint8_t bitreservoir;
  uint32_t cutoff;
  uint8_t safety_clipper;
  const char* name;
  const char* description;
  const char* genre;
  const char* url;
  uint8_t pubstream;
  double fragment_time;
  uint32_t fragment_count;
  uint32_t payload_type;
  uint32_t payload_size;
  uint32_t ttl;
  uint32_t feckind;
  uint32_t fecmode;
  uint32_t fec_row_d;
  uint32_t fec_col_l;
  uint8_t pes_data_align;
  double pat_period;
  double sdt_period;
  int64_t pcr_period;
  double max_delay;
  const char* service_type;
  const char* sshprivkey;
  const char* extra_text1;
  const char* extra_text2;
  uint8_t stream_flag;
  const char* stream_text1;
  const char* stream_text2;
  uint32_t muxrate;
  const char* extra_text3;
  uint8_t adbreak_copyright;
  const char* last_text;
};
static_assert(sizeof(CastioStreamConfig) == 296);
static_assert(offsetof(CastioStreamConfig, protocol) == 4);
static_assert(offsetof(CastioStreamConfig, host) == 8);
static_assert(offsetof(CastioStreamConfig, port) == 16);
static_assert(offsetof(CastioStreamConfig, mount) == 24);
static_assert(offsetof(CastioStreamConfig, user) == 32);
static_assert(offsetof(CastioStreamConfig, password) == 40);
static_assert(offsetof(CastioStreamConfig, srcaddr) == 48);
static_assert(offsetof(CastioStreamConfig, encoder) == 56);
static_assert(offsetof(CastioStreamConfig, bitrate) == 60);
static_assert(offsetof(CastioStreamConfig, samplerate) == 64);
static_assert(offsetof(CastioStreamConfig, channel_mode) == 68);
static_assert(offsetof(CastioStreamConfig, highquality) == 72);
static_assert(offsetof(CastioStreamConfig, bitreservoir) == 73);
static_assert(offsetof(CastioStreamConfig, cutoff) == 76);
static_assert(offsetof(CastioStreamConfig, safety_clipper) == 80);
static_assert(offsetof(CastioStreamConfig, name) == 88);
static_assert(offsetof(CastioStreamConfig, description) == 96);
static_assert(offsetof(CastioStreamConfig, genre) == 104);
static_assert(offsetof(CastioStreamConfig, url) == 112);
static_assert(offsetof(CastioStreamConfig, pubstream) == 120);
static_assert(offsetof(CastioStreamConfig, fragment_time) == 128);
static_assert(offsetof(CastioStreamConfig, fragment_count) == 136);
static_assert(offsetof(CastioStreamConfig, payload_type) == 140);
static_assert(offsetof(CastioStreamConfig, payload_size) == 144);
static_assert(offsetof(CastioStreamConfig, ttl) == 148);
static_assert(offsetof(CastioStreamConfig, feckind) == 152);
static_assert(offsetof(CastioStreamConfig, fecmode) == 156);
static_assert(offsetof(CastioStreamConfig, fec_row_d) == 160);
static_assert(offsetof(CastioStreamConfig, fec_col_l) == 164);
static_assert(offsetof(CastioStreamConfig, pes_data_align) == 168);
static_assert(offsetof(CastioStreamConfig, pat_period) == 176);
static_assert(offsetof(CastioStreamConfig, sdt_period) == 184);
static_assert(offsetof(CastioStreamConfig, pcr_period) == 192);
static_assert(offsetof(CastioStreamConfig, max_delay) == 200);
static_assert(offsetof(CastioStreamConfig, service_type) == 208);
static_assert(offsetof(CastioStreamConfig, sshprivkey) == 216);
static_assert(offsetof(CastioStreamConfig, extra_text1) == 224);
static_assert(offsetof(CastioStreamConfig, extra_text2) == 232);
static_assert(offsetof(CastioStreamConfig, stream_flag) == 240);
static_assert(offsetof(CastioStreamConfig, stream_text1) == 248);
static_assert(offsetof(CastioStreamConfig, stream_text2) == 256);
static_assert(offsetof(CastioStreamConfig, muxrate) == 264);
static_assert(offsetof(CastioStreamConfig, extra_text3) == 272);
static_assert(offsetof(CastioStreamConfig, adbreak_copyright) == 280);
static_assert(offsetof(CastioStreamConfig, last_text) == 288);

// castio's table of entry points (version 2 and later); `h` is an object's handle.
struct CastioApi {
  uint32_t version;  // 0
  // Starts the library (counted: every Start is one more user). Nonzero: started; 0: castio
  // cannot run and no stream may be made (the stand-in always starts). Installs castio's
  // log bridge: no I/O, returns at once.
  int64_t (*Start)();                                                 // 8
  void (*Stop)();                                                     // 16
  void (*SetLogCallback)(CastioLogCallback, void* user);              // 24
  void (*InitStreamConfig)(CastioStreamConfig*);                      // 32
  CastioHandle (*CreateStream)(uint32_t protocol, const char* name);  // 40
  void (*DestroyStream)(CastioHandle h);                              // 48
  uint8_t (*Open)(CastioHandle h, uint32_t encoder);                  // 56
  uint8_t (*IsOpen)(CastioHandle h);                                  // 64
  // Takes a stream's configuration. 1: taken, the stream is ready to connect (GetState 2);
  // 0: refused, GetState answers 7 (configuration error) and GetErrorText says why; also 0
  // for a null handle or record. No network and no file: it checks the settings and opens
  // a trial encoder (milliseconds, the codec's set-up).
  int64_t (*ApplyStreamConfig)(CastioHandle h, const CastioStreamConfig*);  // 72
  uint8_t (*IsPrepared)(CastioHandle h);                                    // 80
  // Connects to the configured peer (or opens the folder or file). Nonzero: connected, the
  // stream waits for StartStream (GetState 5), or it was connected already; 0: not
  // connected, and GetState says why: 7 for a configuration that the connection refuses, 8
  // for a failed or timed-out connection (GetErrorText), 2 when the event callback
  // cancelled. Blocks until the connection stands or fails: a network peer at most castio's
  // connect time-out (15 s; SRT's own is 5 s), calling the event callback between its polls
  // (code 1; the libavformat networks call it with code 0), whose answer 1 cancels at once.
  // HLS and file outputs open their folder or file (local file I/O; an HLS upload connects
  // on a thread of its own).
  int64_t (*Connect)(CastioHandle h, CastioEventCallback, void* user);  // 88
  void (*Close)(CastioHandle h);                                        // 96
  // a: interleaved or first plane, l/r: the planes; count values per plane at position.
  // Encodes a block and sends what the encoder gives. 0: taken and sent on; -2: taken, but
  // the send queue stayed over its limit until the event callback cancelled the wait (or,
  // without a callback, for 1 s): the stream still runs; -1: not taken, the stream does not
  // run, or it broke now (GetState then 8, GetErrorText). Blocks for the encoding and the
  // writes (a stalled write to a network peer gives up after 5 s), and while the send queue
  // is over its limit: then it calls the event callback with code 1, a the bytes queued and
  // b the limit, until the queue drains or the callback answers 1.
  int64_t (*Encode)(CastioHandle h, const float* a, const float* l, const float* r, uint32_t count,
                    uint64_t position, CastioEventCallback, void* user);  // 104
  // The stream's title. 1: carried (kept for the stream's next Encode where the title
  // travels in the stream, or sent to the server); 0: not carried (the transport has no
  // titles: HLS, RTP, UDP, SRT, RTSP, RTMP and Icecast's Matroska mounts; or the server
  // refused it, which is logged). Where the title goes to the server beside the stream
  // (Icecast MP3/MP2, Shoutcast) it waits for that one request and its answer: castio sets
  // no deadline of its own there, the system's TCP time-outs bound a server that does not
  // answer. Otherwise it returns at once.
  int64_t (*SendText)(CastioHandle h, const char* text);  // 112
  void (*StartStream)(CastioHandle h);                    // 120
  // The stream's state: 1 created, 2 ready (configured), 3 connecting, 4 running, 5
  // connected and waiting for StartStream, 7 configuration error, 8 connection error; 0 for
  // a handle that is no stream. One atomic read: never blocks, any thread.
  int32_t (*GetState)(CastioHandle h);                                              // 128
  const char* (*GetErrorText)(CastioHandle h);                                      // 136
  void (*SetErrorText)(CastioHandle h, const char* text);                           // 144
  uint8_t (*IsRunning)(CastioHandle h);                                             // 152
  uint8_t (*IsNetOverload)(CastioHandle h);                                         // 160
  uint8_t (*IsWaitingSync)(CastioHandle h);                                         // 168
  uint32_t (*GetBlockSize)(CastioHandle h);                                         // 176
  uint8_t (*IsPlanar)(CastioHandle h);                                              // 184
  uint32_t (*GetChannelCount)(CastioHandle h);                                      // 192
  uint32_t (*GetEncoders)(CastioHandle h);                                          // 200
  uint32_t (*GetMinBitrate)(CastioHandle h, uint32_t channels, uint32_t rate);      // 208
  uint32_t (*GetMaxBitrate)(CastioHandle h, uint32_t channels, uint32_t rate);      // 216
  uint32_t (*PickSampleRate)(CastioHandle h, uint32_t channels, uint32_t bitrate);  // 224
  uint32_t (*SampleRates)(CastioHandle h, uint32_t channels, uint32_t bitrate);     // 232
  uint32_t (*ChannelModes)(CastioHandle h);                                         // 240
  uint32_t (*GetFecCaps)(CastioHandle h);                                           // 248
  void (*GetShowFlags)(CastioHandle h, uint8_t* flags27);                           // 256
  uint8_t (*NeedsMaster)(CastioHandle h);                                           // 264
  void (*SetCopyright)(CastioHandle h, uint8_t flag);                               // 272
  void (*Marker)(CastioHandle h, uint32_t tag, uint8_t flag);                       // 280
  void (*SetMasterProtocol)(CastioHandle h, uint32_t protocol);                     // 288
  const char* (*GetSdp)(CastioHandle h);                                            // 296
  void* reserved304;                                                                // 304
  CastioHandle (*CreateObject)(uint32_t kind, const char* name);                    // 312
  void (*DestroyObject)(CastioHandle h);                                            // 320
  void* reserved328;                                                                // 328
  void (*SetChunkFrames)(CastioHandle h, int32_t frames);                           // 336
  void* reserved344;                                                                // 344
  // Converts one chunk (2 x frames interleaved floats at inputs[0]) of one source for one
  // output rate (castio's sample-rate value 1..9). Audio thread: no allocation.
  void (*SrcPush)(CastioHandle h, uint32_t source, uint32_t rate, uint32_t frames,
                  uint64_t position, const float* const* inputs);               // 352
  uint32_t (*SrcOutputFrames)(CastioHandle h, uint32_t source, uint32_t rate);  // 360
  const float* (*SrcOutput)(CastioHandle h, uint32_t source, uint32_t rate);    // 368
  float* (*SrcLeftPlane)(CastioHandle h, uint32_t source, uint32_t rate);       // 376
  float* (*SrcRightPlane)(CastioHandle h, uint32_t source, uint32_t rate);      // 384
  void* reserved392;                                                            // 392
  void* reserved400;                                                            // 400
  // Frames of delay of the converter for a rate value (not used by castplug so far).
  uint32_t (*SrcLatency)(CastioHandle h, uint32_t source, uint32_t rate);  // 408
  uint32_t (*SampleRateHz)(uint32_t value);                                // 416
  uint32_t (*SampleRateIndex)(uint32_t hz);                                // 424
  const char* (*GetText)();                                                // 432
  void (*SetLogLevel)(int32_t severity);                                   // 440
};
static_assert(sizeof(CastioApi) == 448);
static_assert(offsetof(CastioApi, Start) == 8);
static_assert(offsetof(CastioApi, Stop) == 16);
static_assert(offsetof(CastioApi, SetLogCallback) == 24);
static_assert(offsetof(CastioApi, InitStreamConfig) == 32);
static_assert(offsetof(CastioApi, CreateStream) == 40);
static_assert(offsetof(CastioApi, ApplyStreamConfig) == 72);
static_assert(offsetof(CastioApi, IsPrepared) == 80);
static_assert(offsetof(CastioApi, Connect) == 88);
static_assert(offsetof(CastioApi, Encode) == 104);
static_assert(offsetof(CastioApi, SendText) == 112);
static_assert(offsetof(CastioApi, GetState) == 128);
static_assert(offsetof(CastioApi, IsRunning) == 152);
static_assert(offsetof(CastioApi, GetBlockSize) == 176);
static_assert(offsetof(CastioApi, GetMinBitrate) == 208);
static_assert(offsetof(CastioApi, GetMaxBitrate) == 216);
static_assert(offsetof(CastioApi, PickSampleRate) == 224);
static_assert(offsetof(CastioApi, SampleRates) == 232);
static_assert(offsetof(CastioApi, GetFecCaps) == 248);
static_assert(offsetof(CastioApi, NeedsMaster) == 264);
static_assert(offsetof(CastioApi, SetMasterProtocol) == 288);
static_assert(offsetof(CastioApi, CreateObject) == 312);
static_assert(offsetof(CastioApi, DestroyObject) == 320);
static_assert(offsetof(CastioApi, SetChunkFrames) == 336);
static_assert(offsetof(CastioApi, SrcPush) == 352);
static_assert(offsetof(CastioApi, SrcOutputFrames) == 360);
static_assert(offsetof(CastioApi, SrcOutput) == 368);
static_assert(offsetof(CastioApi, SrcLeftPlane) == 376);
static_assert(offsetof(CastioApi, SrcRightPlane) == 384);
static_assert(offsetof(CastioApi, SampleRateHz) == 416);
static_assert(offsetof(CastioApi, SampleRateIndex) == 424);
static_assert(offsetof(CastioApi, GetText) == 432);
static_assert(offsetof(CastioApi, SetLogLevel) == 440);

using CastioInitFn = const CastioApi* (*)();
// castio's one export.
const CastioApi* KELMOR_Castio_Init();

}  // extern "C"
