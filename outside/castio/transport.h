// The transports under a stream object, one class each, found through one const table:
// Icecast and Shoutcast (sink_shout.cpp), the file sink (sink_file.cpp), an HLS folder
// (hls.cpp), HLS uploaded over FTP or SFTP (upload.cpp) and the networks that libavformat
// sends itself (net.cpp). A transport says what it carries and shows, checks the settings,
// connects, paces and closes a connection and updates the title; the stream object keeps
// the encoder, the muxer and the states (StreamIo) and calls its transport at each step.
// Worker thread only, except SendText.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "outside/castio/castio_internal.h"
#include "outside/castio/codec.h"
#include "outside/castio/mux.h"
#include "outside/castio/net.h"

namespace castio {

// castio's protocol codes: the `protocol` setting's index plus 1. The network transports
// (net.cpp) take RTP to RTSP and the RTMP family.
enum ProtocolCode : uint32_t {
  kIcecast2x = 1,
  kIcecast20 = 2,
  kShoutcast = 3,
  kShoutcastV1 = 4,
  kRtp = 5,
  kRtpTs = 6,
  kUdp = 7,
  kUdpTs = 8,
  kSrt = 9,
  kSrtTs = 10,
  kHlsFile = 11,
  kHlsSftp = 12,
  kHlsFtp = 13,
  kHlsSync = 14,
  kRtsp = 15,
  kRtmp = 16,
  kRtmpt = 17,
  kRtmpe = 18,
  kRtmpte = 19,
  kRtmps = 20,
  kRtmpts = 21,
};

// Encoder codes of the PCM encoders.
constexpr uint32_t kPcmMask = 0xff00;

// The indices of the 27 StreamShow flags.
enum ShowFlag {
  kShowEnable,
  kShowOn,
  kShowBitrate,
  kShowHost,
  kShowPort,
  kShowMount,
  kShowUser,
  kShowPassword,
  kShowHighquality,
  kShowPubstream,
  kShowName,
  kShowDescription,
  kShowUrl,
  kShowGenre,
  kShowFragment,
  kShowPayload,
  kShowPayloadSize,
  kShowTtl,
  kShowSdp,
  kShowSrcaddr,
  kShowSsh,
  kShowRtpFec,
  kShowFecRowCol,
  kShowMpegts,
  kShowBitreservoir,
  kShowCutoff,
  kShowAdbreakCopyright,
  kShowFlagCount
};

// Connecting gives up past this time; writes to a network peer past kNetWriteTimeout.
constexpr auto kOwnConnectTimeout = std::chrono::seconds(15);
constexpr auto kNetWriteTimeout = std::chrono::seconds(5);

// What a stream object's transport works on: the stream's encoder and muxer, what they are
// set up with, and the status the getters read.
struct StreamIo {
  explicit StreamIo(const std::string& stream_name) : name(stream_name) {}
  ~StreamIo();
  StreamIo(const StreamIo&) = delete;
  StreamIo& operator=(const StreamIo&) = delete;

  // Sets the state and the error text and logs it.
  void Fail(int32_t state, const std::string& text);
  // The connection is being made: state connecting, no error.
  void Connecting();
  // The caller cancelled the connection: ready again.
  void Cancelled();
  // Connecting with a fresh encoder; false (a configuration error) when it does not open.
  bool StartConnecting();
  // Hands a packet to the muxer: the copyright bit of MPEG audio set as asked, AAC with
  // headers of its own where `own_adts` says so.
  bool Deliver(AVPacket* packet, std::string& error);

  const std::string& name;
  uint32_t encoder = 0;
  uint32_t rate = 48000;
  uint32_t channels = 2;
  uint32_t bitrate = 128000;
  EncoderSettings encoder_settings;
  std::unique_ptr<castio::Encoder> encoder_obj;
  Muxer muxer;
  // AAC carried in MPEG-TS gets ADTS of castio's own, so that the copyright bit reaches
  // the listener.
  bool own_adts = false;
  std::atomic<int32_t> state{kStateCreated};
  std::string error;
  std::atomic<bool> overload{false};
  std::atomic<bool> copyright{false};

 private:
  AVPacket* adts_ = nullptr;
};

// The result of a transport's step after the audio of an Encode.
enum class Paced { kOk, kBroken, kGaveUp };

class Transport {
 public:
  // `protocol`: the stream's own code; `carrier`: the code that carries it (an HLS (sync)
  // stream's master's HLS protocol, or its own).
  Transport(uint32_t protocol, uint32_t carrier) : protocol(protocol), carrier(carrier) {}
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Bit set of the encoder codes it carries (before the build's own encoders).
  virtual uint32_t Encoders() const = 0;
  // castio sample-rate values it allows for the encoder.
  virtual uint32_t Rates(uint32_t) const { return ~0u; }
  virtual uint32_t FecCaps() const { return 0; }
  // Sets its own StreamShow flags; the common ones are set.
  virtual void ShowFlags(uint8_t* flags) const = 0;
  virtual bool OwnAdts() const { return false; }

  // Apply, before the settings change from `before` to `after`.
  virtual void Reconfigure(StreamIo&, const ConnectSettings& /*before*/,
                           const ConnectSettings& /*after*/) {}
  // Apply: checks what the connection will need; false with `error`, a configuration error.
  virtual bool Validate(const StreamIo&, const ConnectSettings&, std::string&) { return true; }
  // Apply, once the encoder opened: the stream's SDP, if it has one, and what the
  // transport keeps of the settings; false with `error`, a configuration error.
  virtual bool Configure(const StreamIo&, const ConnectSettings&, std::string& /*sdp*/,
                         std::string& /*error*/) {
    return true;
  }

  // Connects (blocks until connected, failed or cancelled; `cb` is asked while waiting).
  // On failure the state is set (io.Fail or io.Cancelled); `peer` names what it connected
  // to, for the log, when it says more than the settings.
  virtual bool Connect(StreamIo& io, const ConnectSettings& s, CastioEventCallback cb, void* user,
                       std::string& peer) = 0;
  // The encoder is about to write (Encode, Close): a network peer's write deadline starts.
  virtual void Writing() {}
  // Before the audio of an Encode: the title changes carried in the stream; false with
  // `error` when the connection broke.
  virtual bool BeforeEncode(StreamIo&, std::string&) { return true; }
  // Then: true when the connection can not take the audio now (its queue is full, the server
  // does not read): the audio is dropped and the encode succeeds.
  virtual bool Dropping(StreamIo&) { return false; }
  // After it: `ok` says whether the encoder and the muxer took it; when not, `error` may be
  // replaced by what the connection reported.
  virtual void Encoded(StreamIo&, bool /*ok*/, std::string& /*error*/) {}
  // Keeps the connection's queue in bounds; kBroken with `error`, kGaveUp when the wait
  // for a full queue was cancelled or timed out.
  virtual Paced Pace(StreamIo&, std::string&, CastioEventCallback, void*) { return Paced::kOk; }
  // How long the receiver plays after the last packet (the connection stays open that long).
  virtual std::chrono::milliseconds PlayOut() const { return {}; }
  // After the muxer finished.
  virtual void Closed(StreamIo&, bool /*was_connected*/) {}
  // The stream ends (`end`) or leaves this transport: HLS ends its playlist or lets its
  // upload go.
  virtual void End(StreamIo&, bool /*end*/) {}
  // A title for the listeners (metadata thread): 1 taken, 0 not carried or failed.
  virtual int64_t SendText(const StreamIo&, const char*) { return 0; }

  const uint32_t protocol;
  const uint32_t carrier;
};

// One entry of the transport table.
struct TransportEntry {
  // True when the transport carries the protocol code to that host.
  bool (*carries)(uint32_t protocol, const std::string& host);
  std::unique_ptr<Transport> (*make)(uint32_t protocol, uint32_t carrier);
};

// The `make` of an entry.
template <class T>
std::unique_ptr<Transport> MakeTransport(uint32_t protocol, uint32_t carrier) {
  return std::make_unique<T>(protocol, carrier);
}

// The protocol code that carries a stream: an HLS (sync) stream goes where its master's
// HLS goes (a folder, FTP or SFTP); any other stream, its own.
uint32_t CarrierOf(uint32_t protocol, uint32_t master_protocol);
// The entry that carries the code to the host; null when none does.
const TransportEntry* FindTransport(uint32_t carrier, const std::string& host);

extern const TransportEntry kFileTransport;
extern const TransportEntry kShoutTransport;
extern const TransportEntry kHlsFolderTransport;
extern const TransportEntry kHlsUploadTransport;
extern const TransportEntry kNetTransport;

// The container of the byte stream for the encoder over Icecast, Shoutcast and the file.
const char* StreamFormat(uint32_t encoder);
// The title carried for a metadata text: the metadata document's compact song, or artist
// " - " title, or title; a text that is not a document is the title itself.
std::string TitleOf(const char* text);

}  // namespace castio
