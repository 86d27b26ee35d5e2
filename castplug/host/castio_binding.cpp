#include "castplug/host/castio_binding.h"

#include <stdexcept>

namespace castplug {

intptr_t CastioEventAdapter(void* user, uint8_t code, size_t a, size_t b) {
  auto* fn = static_cast<CastioEventFn*>(user);
  if (fn == nullptr || !*fn) return 0;
  return (*fn)(code, a, b);
}

namespace {

// One table for both codes: 21 protocol codes, three zeros, then the 17 encoder codes.
constexpr uint32_t kCodeTable[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                   15, 16, 17, 18, 19, 20, 21, 0,  0,  0,  0,  1,  2,  3,
                                   4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16};
constexpr int64_t kProtocolCount = 21;
constexpr int64_t kEncoderBase = 24;
constexpr int64_t kEncoderCount = 17;

const char* Text(const std::string& s) {
  return s.c_str();
}

}  // namespace

uint32_t CastioProtocolCode(int64_t index) {
  return index >= 0 && index < kProtocolCount ? kCodeTable[index] : 0;
}

uint32_t CastioEncoderCode(int64_t index) {
  return index >= 0 && index < kEncoderCount ? kCodeTable[kEncoderBase + index] : 0;
}

void FillCastioStreamConfig(const StreamConnectConfig& c, CastioStreamConfig& r) {
  r.protocol = static_cast<uint32_t>(c.protocol);
  r.host = Text(c.host);
  r.port = static_cast<uint32_t>(c.port);
  r.mount = Text(c.mount);
  r.user = Text(c.user);
  r.password = Text(c.password);
  r.srcaddr = Text(c.srcaddr);
  r.encoder = static_cast<uint32_t>(c.encoder);
  r.bitrate = static_cast<uint32_t>(c.bitrate);
  r.samplerate = static_cast<uint32_t>(c.samplerate);
  r.channel_mode = static_cast<uint32_t>(c.channel_mode);
  r.highquality = c.highquality;
  r.bitreservoir = c.bitreservoir;
  r.cutoff = static_cast<uint32_t>(c.cutoff);
  r.safety_clipper = c.safety_clipper;
  r.name = Text(c.name);
  r.description = Text(c.description);
  r.genre = Text(c.genre);
  r.url = Text(c.url);
  r.pubstream = c.pubstream;
  r.fragment_time = c.fragment_time;
  r.fragment_count = static_cast<uint32_t>(c.fragment_count);
  r.payload_type = static_cast<uint32_t>(c.payload_type);
  r.payload_size = static_cast<uint32_t>(c.payload_size);
  r.ttl = static_cast<uint32_t>(c.ttl);
  r.feckind = static_cast<uint32_t>(c.feckind);
  r.fecmode = static_cast<uint32_t>(c.fecmode);
  r.fec_row_d = static_cast<uint32_t>(c.fec_row_d);
  r.fec_col_l = static_cast<uint32_t>(c.fec_col_l);
  r.pes_data_align = c.pes_data_align;
  r.pat_period = c.pat_period;
  r.sdt_period = c.sdt_period;
  r.pcr_period = c.pcr_period;
  r.max_delay = c.max_delay;
  r.service_type = Text(c.service_type);
  r.sshprivkey = Text(c.sshprivkey);
  r.extra_text1 = Text(c.extra_text1);
  r.extra_text2 = Text(c.extra_text2);
  r.stream_flag = c.stream_flag;
  r.stream_text1 = Text(c.stream_text1);
  r.stream_text2 = Text(c.stream_text2);
  r.muxrate = static_cast<uint32_t>(c.muxrate);
  r.extra_text3 = Text(c.extra_text3);
  r.adbreak_copyright = c.adbreak_copyright;
  r.last_text = Text(c.last_text);
}

int64_t CastioObject::SendText(std::string_view text) const {
  if (!*this) return 0;
  const std::string copy(text);
  return api->SendText(handle, copy.empty() ? nullptr : copy.c_str());
}

int64_t CastioObject::Encode(const float* a, const float* l, const float* r, uint32_t count,
                             uint64_t position, CastioEventFn* fn) const {
  if (!*this) return -1;
  return api->Encode(handle, a, l, r, count, position, &CastioEventAdapter, fn);
}

bool CastioObject::Connect(CastioEventFn* fn) const {
  if (!*this) return false;
  return (api->Connect(handle, &CastioEventAdapter, fn) & 0xff) != 0;
}

int64_t CastioObject::ApplyStreamConfig(const StreamConnectConfig& config) const {
  if (!*this) return 0;
  CastioStreamConfig record{};
  api->InitStreamConfig(&record);
  FillCastioStreamConfig(config, record);
  return api->ApplyStreamConfig(handle, &record);
}

void CastioObject::Release() {
  if (*this) api->DestroyObject(handle);
  api = nullptr;
  handle = nullptr;
}

int64_t CastioBinding::Start() {
  const CastioApi* api = GetApi();
  if (api == nullptr) {
    const CastioApi* table = init_ != nullptr ? init_() : nullptr;
    if (table == nullptr || table->version <= 1) return 0;
    api_.store(table, std::memory_order_release);
    api = table;
    {
      std::lock_guard lock(callback_mutex_);
      api->SetLogCallback(callback_, callback_user_);
    }
    api->SetLogLevel(level_.load());
  }
  return api->Start();
}

void CastioBinding::Stop() {
  const CastioApi* api = GetApi();
  if (api == nullptr) return;
  api->Stop();
  api->SetLogCallback(nullptr, nullptr);
}

void CastioBinding::SetLogCallback(CastioLogCallback callback, void* user) {
  std::lock_guard lock(callback_mutex_);
  callback_ = callback;
  callback_user_ = user;
  if (const CastioApi* api = GetApi()) api->SetLogCallback(callback, user);
}

void CastioBinding::SetLogLevel(int32_t severity) {
  if (level_.exchange(severity) == severity) return;
  if (const CastioApi* api = GetApi()) api->SetLogLevel(severity);
}

std::string CastioBinding::GetText() const {
  const CastioApi* api = GetApi();
  if (api == nullptr) return {};
  const char* text = api->GetText();
  if (text == nullptr) throw std::runtime_error("castio GetText returned no text");
  return text;
}

CastioObject CastioBinding::CreateStream(uint32_t protocol, const std::string& name) const {
  const CastioApi* api = GetApi();
  if (api == nullptr) return {};
  return {api, api->CreateStream(protocol, name.c_str())};
}

CastioObject CastioBinding::CreateObject(uint32_t kind, const std::string& name) const {
  const CastioApi* api = GetApi();
  if (api == nullptr) return {};
  return {api, api->CreateObject(kind, name.c_str())};
}

CastioBinding& Castio() {
  static CastioBinding binding(&KELMOR_Castio_Init);
  return binding;
}

}  // namespace castplug
