// The castio stand-in: the table of entry points, the log sink of the plug-in, and the
// stream objects with their file sink. Sample-rate conversion is in src.cpp.
extern "C" {
#include <libswresample/version.h>
}

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "outside/castio/castio_internal.h"
#include "outside/castio/codec.h"
#include "outside/castio/redact.h"
#include "outside/castio/stream.h"
#include "outside/castio/upload.h"

namespace castio {
namespace {

// Guards g_log_callback and g_log_user as a pair, so that Log can not call a new callback with the
// old user pointer.
std::mutex g_log_mutex;
CastioLogCallback g_log_callback = nullptr;
void* g_log_user = nullptr;
// At 0 nothing passes LogEnabled, so castio is silent until SetLogLevel is called. It is atomic
// because LogEnabled reads it without taking g_log_mutex.
std::atomic<int32_t> g_log_level{0};
std::atomic<int32_t> g_started{0};

// The index is the sample-rate value that crosses the table of entry points. RateHz and RateValue
// both read this array, so reordering it changes the meaning of values the host holds.
constexpr uint32_t kRates[kRateValues] = {0,     8000,  11025, 12000, 16000,
                                          22050, 24000, 32000, 44100, 48000};

// Turns a handle into its concrete object by comparing the kind tag first. Null and an object of
// another kind both give nullptr, which the wrappers below turn into their fallback result. The
// tag is read through the pointer, so a non-null handle must belong to an object that still
// exists.
template <typename T>
T* As(CastioHandle h, uint32_t kind) {
  auto* object = static_cast<Object*>(h);
  if (object == nullptr || object->kind != kind) return nullptr;
  return static_cast<T*>(object);
}

StreamObject* Stream(CastioHandle h) {
  return As<StreamObject>(h, kStreamKind);
}
SrcObject* Src(CastioHandle h) {
  return As<SrcObject>(h, kCastioObjectSrc);
}

}  // namespace

// Admits severities from 1 up to the current level: at level 2, severities 1 and 2 pass, 3 does
// not, and 0 is refused at any level. Relaxed order is enough because no other data is published
// through the level.
bool LogEnabled(int32_t severity) {
  return severity > 0 && severity <= g_log_level.load(std::memory_order_relaxed);
}

// The level is tested first, so a refused message costs neither the lock nor the redaction. The
// callback and its user pointer are copied under the lock and called after it is released, so a
// callback may itself call SetLogCallback without deadlock. A call that has already made its copy
// can still reach the previous callback after a change.
void Log(int32_t severity, const char* text, bool realtime) {
  if (!LogEnabled(severity)) return;
  CastioLogCallback cb;
  void* user;
  {
    std::lock_guard lock(g_log_mutex);
    cb = g_log_callback;
    user = g_log_user;
  }
  if (cb == nullptr) return;
  // Nothing leaves castio with a credential in it.
  const std::string safe = Redact(text != nullptr ? text : "");
  // The realtime flag shares the integer with the severity, so a receiver has to mask it off to
  // get the plain level. The text belongs to a local string and is valid just for the duration of
  // the call; a callback that keeps it must copy it.
  cb(user, severity | (realtime ? int32_t(kCastioLogRealtime) : 0), safe.c_str());
}

uint32_t RateHz(uint32_t value) {
  return value < kRateValues ? kRates[value] : 0;
}

// Inverse of RateHz by exact match: 44100 gives 8, while 96000 is not in the table and gives 0.
// The search starts at 1 because slot 0 stands for no fixed rate.
uint32_t RateValue(uint32_t hz) {
  for (uint32_t v = 1; v < kRateValues; ++v) {
    if (kRates[v] == hz) return v;
  }
  return 0;
}

namespace {

// fetch_add returns the count before this call, so the first call sees 0 and reports 1. Repeated
// calls are counted too, and Stop does not lower the count.
int64_t Start() {
  InstallFfmpegLog();
  return g_started.fetch_add(1) >= 0 ? 1 : 0;
}
// The message is logged after EndWaitingUploads has returned, and needs log level 5 or higher.
// Streams and the log callback are left as they are.
void Stop() {
  EndWaitingUploads();
  Log(5, "castio stopped");
}

void SetLogCallback(CastioLogCallback cb, void* user) {
  std::lock_guard lock(g_log_mutex);
  g_log_callback = cb;
  g_log_user = user;
}

void SetLogLevel(int32_t severity) {
  g_log_level.store(severity);
}

// Overwrites the whole struct, so it must run before the caller sets fields of its own. The text
// fields then point to one static empty string, which outlives this call and spares readers a null
// check on them.
void InitStreamConfig(CastioStreamConfig* c) {
  if (c == nullptr) return;
  *c = CastioStreamConfig{};
  static const char kEmpty[] = "";
  c->header = sizeof(CastioStreamConfig);
  c->host = c->mount = c->user = c->password = c->srcaddr = kEmpty;
  c->name = c->description = c->genre = c->url = kEmpty;
  c->service_type = c->sshprivkey = c->extra_text1 = c->extra_text2 = kEmpty;
  c->stream_text1 = c->stream_text2 = c->extra_text3 = c->last_text = kEmpty;
  // In bits per second: castio_cli multiplies its kb/s option by 1000 before storing it here.
  c->bitrate = 128000;
  // 1 is stereo; castio_cli stores 0 for mono.
  c->channel_mode = 1;
  c->highquality = c->bitreservoir = c->safety_clipper = c->pes_data_align = 1;
  c->fragment_time = 6.4;
  c->fragment_count = 5;
  c->ttl = 64;
  c->fec_row_d = c->fec_col_l = 4;
  c->pat_period = 0.5;
  c->sdt_period = 1.0;
  // In milliseconds, unlike max_delay below, which is in seconds.
  c->pcr_period = 10;
  c->max_delay = 2.0;
}

// The caller owns the result and gives it back through DestroyStream. A null name is replaced
// because a std::string can not be built from a null pointer.
CastioHandle CreateStream(uint32_t protocol, const char* name) {
  return new StreamObject(protocol, name != nullptr ? name : "");
}

// Serves both DestroyStream and DestroyObject: the virtual destructor of Object picks the right
// clean-up, and deleting null does nothing.
void DestroyAny(CastioHandle h) {
  delete static_cast<Object*>(h);
}

uint8_t Open(CastioHandle h, uint32_t encoder) {
  StreamObject* s = Stream(h);
  return s != nullptr && s->Open(encoder);
}
uint8_t IsOpen(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr && s->IsOpen();
}
// A missing config and a handle of the wrong kind both give 0, which a caller that tests for 1
// takes as a failure.
int64_t ApplyStreamConfig(CastioHandle h, const CastioStreamConfig* c) {
  StreamObject* s = Stream(h);
  return s != nullptr && c != nullptr ? s->Apply(*c) : 0;
}
uint8_t IsPrepared(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr && s->IsPrepared();
}
// The && reduces the outcome to 0 or 1 before it is widened to the table's integer type.
int64_t Connect(CastioHandle h, CastioEventCallback cb, void* user) {
  StreamObject* s = Stream(h);
  return s != nullptr && s->Connect(cb, user);
}
void Close(CastioHandle h) {
  if (StreamObject* s = Stream(h)) s->Close();
}
// The fallback is -1 and not 0, because callers read 0 as success. The unnamed 64-bit argument,
// where castio_cli passes its frame position, is not used.
int64_t Encode(CastioHandle h, const float* a, const float* l, const float* r, uint32_t count,
               uint64_t, CastioEventCallback cb, void* user) {
  StreamObject* s = Stream(h);
  return s != nullptr ? s->Encode(a, l, r, count, cb, user) : -1;
}
int64_t SendText(CastioHandle h, const char* text) {
  StreamObject* s = Stream(h);
  return s != nullptr ? s->SendText(text) : 0;
}
void StartStream(CastioHandle h) {
  if (StreamObject* s = Stream(h)) s->StartStream();
}
int32_t GetState(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr ? s->State() : 0;
}
// Falls back to an empty string, not null, so a caller can build a std::string from the result
// unchecked.
const char* GetErrorText(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr ? s->ErrorText() : "";
}
void SetErrorText(CastioHandle h, const char* text) {
  if (StreamObject* s = Stream(h)) s->SetErrorText(text);
}
uint8_t IsRunning(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr && s->IsRunning();
}
uint8_t IsNetOverload(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr && s->IsNetOverload();
}
uint8_t IsWaitingSync(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr && s->IsWaitingSync();
}
uint8_t IsPlanar(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr && s->IsPlanar();
}
uint8_t NeedsMaster(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr && s->NeedsMaster();
}
uint32_t GetBlockSize(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr ? s->BlockSize() : 0;
}
uint32_t GetChannelCount(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr ? s->Channels() : 0;
}
uint32_t GetEncoders(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr ? s->Encoders() : 0;
}
// The limits come from the stream's encoder, so the answer follows whatever Encoder() returns at
// the time of the call.
uint32_t GetMinBitrate(CastioHandle h, uint32_t channels, uint32_t rate) {
  StreamObject* s = Stream(h);
  return s != nullptr ? MinBitrateOf(s->Encoder(), channels, rate) : 0;
}
uint32_t GetMaxBitrate(CastioHandle h, uint32_t channels, uint32_t rate) {
  StreamObject* s = Stream(h);
  return s != nullptr ? MaxBitrateOf(s->Encoder(), channels, rate) : 0;
}
// Falls back to a real rate, 48000, where the neighbouring queries give 0: callers divide by this
// result.
uint32_t PickSampleRate(CastioHandle h, uint32_t channels, uint32_t bitrate) {
  StreamObject* s = Stream(h);
  return s != nullptr ? s->PickSampleRate(channels, bitrate) : kInputRate;
}
uint32_t SampleRates(CastioHandle h, uint32_t channels, uint32_t bitrate) {
  StreamObject* s = Stream(h);
  return s != nullptr ? s->SampleRates(channels, bitrate) : 0;
}
uint32_t ChannelModes(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr ? ChannelModesOf(s->Encoder()) : 0;
}
uint32_t GetFecCaps(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr ? s->FecCaps() : 0;
}
// On a wrong handle the caller's buffer is left untouched, so it should hold defaults beforehand.
void GetShowFlags(CastioHandle h, uint8_t* flags) {
  StreamObject* s = Stream(h);
  if (s != nullptr && flags != nullptr) s->ShowFlags(flags);
}
void SetCopyright(CastioHandle h, uint8_t flag) {
  if (StreamObject* s = Stream(h)) s->SetCopyright(flag != 0);
}
void Marker(CastioHandle h, uint32_t tag, uint8_t flag) {
  if (StreamObject* s = Stream(h)) s->Marker(tag, flag != 0);
}
void SetMasterProtocol(CastioHandle h, uint32_t protocol) {
  if (StreamObject* s = Stream(h)) s->SetMasterProtocol(protocol);
}
const char* GetSdp(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr ? s->Sdp() : "";
}

// Makes converters alone; a stream's kind is refused here, since streams come from CreateStream.
// An unknown kind is logged at severity 2 and gives null.
CastioHandle CreateObject(uint32_t kind, const char* name) {
  if (kind == kCastioObjectSrc) return new SrcObject(name != nullptr ? name : "");
  Log(2, "CreateObject: unknown object kind " + std::to_string(kind));
  return nullptr;
}
void SetChunkFrames(CastioHandle h, int32_t frames) {
  if (SrcObject* s = Src(h)) s->SetChunkFrames(frames);
}
// Reads just the first input pointer, which holds interleaved stereo, and ignores the 64-bit
// argument. Nothing is returned, so the caller learns the result from SrcOutputFrames.
void SrcPush(CastioHandle h, uint32_t source, uint32_t rate, uint32_t frames, uint64_t,
             const float* const* inputs) {
  if (SrcObject* s = Src(h)) s->Push(source, rate, frames, inputs != nullptr ? inputs[0] : nullptr);
}
uint32_t SrcOutputFrames(CastioHandle h, uint32_t source, uint32_t rate) {
  SrcObject* s = Src(h);
  return s != nullptr ? s->OutputFrames(source, rate) : 0;
}
const float* SrcOutput(CastioHandle h, uint32_t source, uint32_t rate) {
  SrcObject* s = Src(h);
  return s != nullptr ? s->Output(source, rate) : nullptr;
}
float* SrcLeftPlane(CastioHandle h, uint32_t source, uint32_t rate) {
  SrcObject* s = Src(h);
  return s != nullptr ? s->LeftPlane(source, rate) : nullptr;
}
float* SrcRightPlane(CastioHandle h, uint32_t source, uint32_t rate) {
  SrcObject* s = Src(h);
  return s != nullptr ? s->RightPlane(source, rate) : nullptr;
}
uint32_t SrcLatency(CastioHandle h, uint32_t source, uint32_t rate) {
  SrcObject* s = Src(h);
  return s != nullptr ? s->Latency(source, rate) : 0;
}

// The string is built once, on the first call, and stays valid until the process exits. The
// libswresample number is fixed by the headers at build time, while av_version_info() is asked at
// run time.
const char* GetText() {
  static const std::string text = std::string("castio 2.0 stand-in, libswresample ") +
                                  AV_STRINGIFY(LIBSWRESAMPLE_VERSION) + ", libavcodec " +
                                  av_version_info();
  return text.c_str();
}

// Value-initialising the table first means that an entry without an assignment here is null and
// would crash its caller, so a new entry needs its line. The table is const and shared by every
// user in the process.
const CastioApi kApi = [] {
  CastioApi api{};
  api.version = 2;
  api.Start = &Start;
  api.Stop = &Stop;
  api.SetLogCallback = &SetLogCallback;
  api.InitStreamConfig = &InitStreamConfig;
  api.CreateStream = &CreateStream;
  api.DestroyStream = &DestroyAny;
  api.Open = &Open;
  api.IsOpen = &IsOpen;
  api.ApplyStreamConfig = &ApplyStreamConfig;
  api.IsPrepared = &IsPrepared;
  api.Connect = &Connect;
  api.Close = &Close;
  api.Encode = &Encode;
  api.SendText = &SendText;
  api.StartStream = &StartStream;
  api.GetState = &GetState;
  api.GetErrorText = &GetErrorText;
  api.SetErrorText = &SetErrorText;
  api.IsRunning = &IsRunning;
  api.IsNetOverload = &IsNetOverload;
  api.IsWaitingSync = &IsWaitingSync;
  api.GetBlockSize = &GetBlockSize;
  api.IsPlanar = &IsPlanar;
  api.GetChannelCount = &GetChannelCount;
  api.GetEncoders = &GetEncoders;
  api.GetMinBitrate = &GetMinBitrate;
  api.GetMaxBitrate = &GetMaxBitrate;
  api.PickSampleRate = &PickSampleRate;
  api.SampleRates = &SampleRates;
  api.ChannelModes = &ChannelModes;
  api.GetFecCaps = &GetFecCaps;
  api.GetShowFlags = &GetShowFlags;
  api.NeedsMaster = &NeedsMaster;
  api.SetCopyright = &SetCopyright;
  api.Marker = &Marker;
  api.SetMasterProtocol = &SetMasterProtocol;
  api.GetSdp = &GetSdp;
  api.CreateObject = &CreateObject;
  api.DestroyObject = &DestroyAny;
  api.SetChunkFrames = &SetChunkFrames;
  api.SrcPush = &SrcPush;
  api.SrcOutputFrames = &SrcOutputFrames;
  api.SrcOutput = &SrcOutput;
  api.SrcLeftPlane = &SrcLeftPlane;
  api.SrcRightPlane = &SrcRightPlane;
  api.SrcLatency = &SrcLatency;
  api.SampleRateHz = &RateHz;
  api.SampleRateIndex = &RateValue;
  api.GetText = &GetText;
  api.SetLogLevel = &SetLogLevel;
  return api;
}();

}  // namespace
}  // namespace castio

// Hands out the same static table on each call; the caller must not free it. It does not run
// Start.
extern "C" __attribute__((visibility("default"))) const CastioApi* KELMOR_Castio_Init() {
  return &castio::kApi;
}

// How often Start ran in this process: lets a host's tests see that castio was started
// once per start step. Not part of the table castplug binds.
extern "C" __attribute__((visibility("default"))) int32_t KELMOR_Castio_StartCount() {
  return castio::g_started.load();
}
