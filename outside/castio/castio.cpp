// The castio stand-in: the table of entry points, the log sink of the plug-in, and the
// stream objects with their file sink. Sample-rate conversion is in src.cpp.
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "outside/castio/castio_internal.h"

namespace castio {
namespace {

std::mutex g_log_mutex;
CastioLogCallback g_log_callback = nullptr;
void* g_log_user = nullptr;
std::atomic<int32_t> g_log_level{0};
std::atomic<int32_t> g_started{0};

constexpr uint32_t kRates[kRateValues] = {0,     8000,  11025, 12000, 16000,
                                          22050, 24000, 32000, 44100, 48000};

template <typename T>
T* As(CastioHandle h, uint32_t kind) {
  auto* object = static_cast<Object*>(h);
  if (object == nullptr || object->kind != kind) return nullptr;
  return static_cast<T*>(object);
}

constexpr uint32_t kStreamKind = 1;

StreamObject* Stream(CastioHandle h) {
  return As<StreamObject>(h, kStreamKind);
}
SrcObject* Src(CastioHandle h) {
  return As<SrcObject>(h, kCastioObjectSrc);
}

// PCM encoders of the `encoder` list that the file sink can write.
struct PcmFormat {
  uint32_t bytes;
  bool is_float;
  bool big_endian;
};
bool PcmFor(uint32_t encoder, PcmFormat& out) {
  switch (encoder) {
    case 8:
      out = {2, false, true};
      return true;
    case 9:
      out = {2, false, false};
      return true;
    case 10:
      out = {3, false, true};
      return true;
    case 11:
      out = {3, false, false};
      return true;
    case 12:
      out = {4, false, true};
      return true;
    case 13:
      out = {4, false, false};
      return true;
    case 14:
      out = {4, true, true};
      return true;
    case 15:
      out = {4, true, false};
      return true;
    default:
      return false;
  }
}

void PutLe(uint8_t* p, uint32_t v, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutSample(uint8_t* p, float x, const PcmFormat& f) {
  uint32_t bits = 0;
  if (f.is_float) {
    std::memcpy(&bits, &x, 4);
  } else {
    const double clipped = std::fmax(-1.0, std::fmin(1.0, double(x)));
    const double scale = double((1u << (8 * f.bytes - 1)) - 1);
    bits = static_cast<uint32_t>(static_cast<int32_t>(std::lrint(clipped * scale)));
  }
  if (f.big_endian) {
    for (uint32_t i = 0; i < f.bytes; ++i)
      p[i] = static_cast<uint8_t>(bits >> (8 * (f.bytes - 1 - i)));
  } else {
    PutLe(p, bits, f.bytes);
  }
}

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

bool LogEnabled(int32_t severity) {
  return severity > 0 && severity <= g_log_level.load(std::memory_order_relaxed);
}

void Log(int32_t severity, const char* text, bool realtime) {
  if (!LogEnabled(severity)) return;
  CastioLogCallback cb;
  void* user;
  {
    std::lock_guard lock(g_log_mutex);
    cb = g_log_callback;
    user = g_log_user;
  }
  if (cb != nullptr) cb(user, severity | (realtime ? int32_t(kCastioLogRealtime) : 0), text);
}

uint32_t RateHz(uint32_t value) {
  return value < kRateValues ? kRates[value] : 0;
}

uint32_t RateValue(uint32_t hz) {
  for (uint32_t v = 1; v < kRateValues; ++v) {
    if (kRates[v] == hz) return v;
  }
  return 0;
}

StreamObject::StreamObject(uint32_t protocol_code, std::string stream_name)
    : Object(kStreamKind, std::move(stream_name)), protocol(protocol_code) {}

StreamObject::~StreamObject() {
  Close();
}

void StreamObject::Fail(int32_t state, std::string text) {
  state_ = state;
  error_ = std::move(text);
  Log(2, "stream " + name + ": " + error_);
}

bool StreamObject::Open(uint32_t encoder) {
  PcmFormat format{};
  if (!PcmFor(encoder, format)) {
    Fail(kStateConfigError, "encoder " + std::to_string(encoder) + " is not available");
    return false;
  }
  encoder_ = encoder;
  open_ = true;
  return true;
}

int64_t StreamObject::Apply(const CastioStreamConfig& c) {
  prepared_ = false;
  host_ = c.host != nullptr ? c.host : "";
  path_ = c.mount != nullptr ? c.mount : "";
  if (!open_ && !Open(c.encoder)) return 0;
  if (c.encoder != encoder_ && !Open(c.encoder)) return 0;
  channels_ = c.channel_mode == 0 ? 1 : 2;
  rate_hz_ = c.samplerate == 0 ? kInputRate : RateHz(c.samplerate);
  if (rate_hz_ == 0) {
    Fail(kStateConfigError, "bad sample rate value " + std::to_string(c.samplerate));
    return 0;
  }
  wav_ = EndsWith(path_, ".wav");
  PcmFormat format{};
  PcmFor(encoder_, format);
  if (wav_ && format.big_endian) {
    Fail(kStateConfigError, "a WAV file needs a little-endian PCM encoder");
    return 0;
  }
  if (host_ != "file" || path_.empty()) {
    // Network protocols are not part of this build; a file sink is "file" plus a path.
    Fail(kStateConfigError, "no sink for host \"" + host_ + "\"");
    return 0;
  }
  // Names what is being configured; secrets (password, key) are never written.
  if (LogEnabled(5)) {
    Log(5, "stream " + name + ": protocol " + std::to_string(c.protocol) + ", encoder " +
               std::to_string(encoder_) + ", " + std::to_string(rate_hz_) + " Hz, " +
               std::to_string(channels_) + " channels, sink " + path_ + ", user \"" +
               (c.user != nullptr ? c.user : "") + "\"");
  }
  prepared_ = true;
  state_ = kStateReady;
  error_.clear();
  return 1;
}

bool StreamObject::Connect(CastioEventCallback cb, void* user) {
  if (!prepared_) {
    Fail(kStateConfigError, "connect without configuration");
    return false;
  }
  if (file_ != nullptr) return true;
  state_ = kStateConnecting;
  // The wait callable may cancel: 1 means stop.
  if (cb != nullptr && cb(user, 0, 0, 0) == 1) {
    state_ = kStateReady;
    return false;
  }
  file_ = std::fopen(path_.c_str(), "wb");
  if (file_ == nullptr) {
    Fail(kStateConnectError, "can not open " + path_ + ": " + std::strerror(errno));
    return false;
  }
  data_bytes_ = 0;
  if (wav_) {
    uint8_t header[44] = {};
    std::fwrite(header, 1, sizeof header, file_);  // completed by FinishWav
  }
  state_ = kStateRunning;
  Log(4, "stream " + name + ": connected to " + path_);
  return true;
}

void StreamObject::FinishWav() {
  PcmFormat f{};
  PcmFor(encoder_, f);
  uint8_t h[44];
  const uint32_t data = static_cast<uint32_t>(data_bytes_);
  std::memcpy(h, "RIFF", 4);
  PutLe(h + 4, 36 + data, 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutLe(h + 16, 16, 4);
  PutLe(h + 20, f.is_float ? 3 : 1, 2);
  PutLe(h + 22, channels_, 2);
  PutLe(h + 24, rate_hz_, 4);
  PutLe(h + 28, rate_hz_ * channels_ * f.bytes, 4);
  PutLe(h + 32, channels_ * f.bytes, 2);
  PutLe(h + 34, f.bytes * 8, 2);
  std::memcpy(h + 36, "data", 4);
  PutLe(h + 40, data, 4);
  std::fseek(file_, 0, SEEK_SET);
  std::fwrite(h, 1, sizeof h, file_);
}

void StreamObject::Close() {
  if (file_ == nullptr) return;
  if (wav_) FinishWav();
  std::fclose(file_);
  file_ = nullptr;
  if (prepared_) state_ = kStateReady;
}

int64_t StreamObject::Encode(const float* a, const float* l, const float* r, uint32_t count) {
  if (file_ == nullptr) return -1;
  PcmFormat f{};
  PcmFor(encoder_, f);
  const size_t frame_bytes = size_t(channels_) * f.bytes;
  scratch_.resize(size_t(count) * frame_bytes);
  for (uint32_t i = 0; i < count; ++i) {
    const float left = a != nullptr ? a[2 * i] : (l != nullptr ? l[i] : 0.0f);
    const float right = a != nullptr ? a[2 * i + 1] : (r != nullptr ? r[i] : 0.0f);
    uint8_t* p = scratch_.data() + i * frame_bytes;
    if (channels_ == 1) {
      PutSample(p, 0.5f * (left + right), f);
    } else {
      PutSample(p, left, f);
      PutSample(p + f.bytes, right, f);
    }
  }
  if (std::fwrite(scratch_.data(), 1, scratch_.size(), file_) != scratch_.size()) {
    Fail(kStateConnectError, "write to " + path_ + " failed");
    Close();
    return -1;
  }
  data_bytes_ += scratch_.size();
  return 0;
}

int64_t StreamObject::SendText(const char* text) {
  if (path_.empty()) return 0;
  // Texts go beside the sink, one line each, so that what was sent can be read back.
  FILE* meta = std::fopen((path_ + ".meta").c_str(), "ab");
  if (meta == nullptr) return 0;
  std::fprintf(meta, "%s\n", text != nullptr ? text : "");
  std::fclose(meta);
  return 1;
}

namespace {

int64_t Start() {
  return g_started.fetch_add(1) >= 0 ? 1 : 0;
}
void Stop() {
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

void InitStreamConfig(CastioStreamConfig* c) {
  if (c == nullptr) return;
  *c = CastioStreamConfig{};
  static const char kEmpty[] = "";
  c->header = sizeof(CastioStreamConfig);
  c->host = c->mount = c->user = c->password = c->srcaddr = kEmpty;
  c->name = c->description = c->genre = c->url = kEmpty;
  c->service_type = c->sshprivkey = c->extra_text1 = c->extra_text2 = kEmpty;
  c->stream_text1 = c->stream_text2 = c->extra_text3 = c->last_text = kEmpty;
  c->bitrate = 128;
  c->channel_mode = 1;
  c->highquality = c->bitreservoir = c->safety_clipper = c->pes_data_align = 1;
  c->fragment_time = 6.4;
  c->fragment_count = 5;
  c->ttl = 64;
  c->fec_row_d = c->fec_col_l = 4;
  c->pat_period = 0.5;
  c->sdt_period = 1.0;
  c->pcr_period = 10;
  c->max_delay = 2.0;
}

CastioHandle CreateStream(uint32_t protocol, const char* name) {
  return new StreamObject(protocol, name != nullptr ? name : "");
}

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
int64_t ApplyStreamConfig(CastioHandle h, const CastioStreamConfig* c) {
  StreamObject* s = Stream(h);
  return s != nullptr && c != nullptr ? s->Apply(*c) : 0;
}
uint8_t IsPrepared(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr && s->IsPrepared();
}
int64_t Connect(CastioHandle h, CastioEventCallback cb, void* user) {
  StreamObject* s = Stream(h);
  return s != nullptr && s->Connect(cb, user);
}
void Close(CastioHandle h) {
  if (StreamObject* s = Stream(h)) s->Close();
}
int64_t Encode(CastioHandle h, const float* a, const float* l, const float* r, uint32_t count,
               uint64_t, CastioEventCallback, void*) {
  StreamObject* s = Stream(h);
  return s != nullptr ? s->Encode(a, l, r, count) : -1;
}
int64_t SendText(CastioHandle h, const char* text) {
  StreamObject* s = Stream(h);
  return s != nullptr ? s->SendText(text) : 0;
}
void StartStream(CastioHandle) {}
int32_t GetState(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr ? s->State() : 0;
}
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
uint8_t False(CastioHandle) {
  return 0;
}
uint32_t GetBlockSize(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr ? s->BlockSize() : 0;
}
uint32_t GetChannelCount(CastioHandle h) {
  StreamObject* s = Stream(h);
  return s != nullptr ? s->Channels() : 0;
}
uint32_t GetEncoders(CastioHandle) {
  return 0xff00;
}  // the eight PCM encoders
uint32_t GetMinBitrate(CastioHandle, uint32_t channels, uint32_t rate) {
  return channels * rate * 16;
}
uint32_t GetMaxBitrate(CastioHandle, uint32_t channels, uint32_t rate) {
  return channels * rate * 32;
}
uint32_t PickSampleRate(CastioHandle, uint32_t, uint32_t) {
  return kInputRate;
}
uint32_t SampleRates(CastioHandle, uint32_t, uint32_t) {
  return 0x3fe;
}  // values 1..9
uint32_t ChannelModes(CastioHandle) {
  return 0x6;
}  // mono, stereo
uint32_t GetFecCaps(CastioHandle) {
  return 0;
}
void GetShowFlags(CastioHandle, uint8_t* flags) {
  if (flags != nullptr) std::memset(flags, 1, 27);
}
void SetCopyright(CastioHandle, uint8_t) {}
void Marker(CastioHandle, uint32_t, uint8_t) {}
void SetMasterProtocol(CastioHandle, uint32_t) {}
const char* GetSdp(CastioHandle) {
  return "";
}

CastioHandle CreateObject(uint32_t kind, const char* name) {
  if (kind == kCastioObjectSrc) return new SrcObject(name != nullptr ? name : "");
  Log(2, "CreateObject: unknown object kind " + std::to_string(kind));
  return nullptr;
}
void SetChunkFrames(CastioHandle h, int32_t frames) {
  if (SrcObject* s = Src(h)) s->SetChunkFrames(frames);
}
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

const char* GetText() {
  static const std::string text = std::string("castio 2.0 stand-in, ") + soxr_version();
  return text.c_str();
}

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
  api.IsNetOverload = &False;
  api.IsWaitingSync = &False;
  api.GetBlockSize = &GetBlockSize;
  api.IsPlanar = &False;
  api.GetChannelCount = &GetChannelCount;
  api.GetEncoders = &GetEncoders;
  api.GetMinBitrate = &GetMinBitrate;
  api.GetMaxBitrate = &GetMaxBitrate;
  api.PickSampleRate = &PickSampleRate;
  api.SampleRates = &SampleRates;
  api.ChannelModes = &ChannelModes;
  api.GetFecCaps = &GetFecCaps;
  api.GetShowFlags = &GetShowFlags;
  api.NeedsMaster = &False;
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

extern "C" __attribute__((visibility("default"))) const CastioApi* KELMOR_Castio_Init() {
  return &castio::kApi;
}

// How often Start ran in this process: lets a host's tests see that castio was started
// once per start step. Not part of the table castplug binds.
extern "C" __attribute__((visibility("default"))) int32_t KELMOR_Castio_StartCount() {
  return castio::g_started.load();
}
