/*
 * Looks up and keeps castio's function table, and forwards calls on streams and converters through
 * it. Start obtains the table and publishes it in an atomic pointer; the other binding methods
 * read that pointer and do without castio while it is null. Objects carry the table they were made
 * with, so their calls need no lookup. A stream's settings pass through a member-by-member table
 * into castio's own record, and its events come back through one adapter function.
 */
#include "castplug/host/castio_binding.h"

#include <stdexcept>
#include <tuple>
#include <type_traits>

namespace castplug {

intptr_t CastioEventAdapter(void* user, uint8_t code, size_t a, size_t b) {
  auto* fn = static_cast<CastioEventFn*>(user);
  // Calling an empty std::function throws std::bad_function_call, which would travel up through
  // castio's frames, so it is tested along with the null pointer.
  if (fn == nullptr || !*fn) return 0;
  return (*fn)(code, a, b);
}

namespace {

// One table for both codes: 21 protocol codes, three zeros, then the 17 encoder codes.
constexpr uint32_t kCodeTable[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                   15, 16, 17, 18, 19, 20, 21, 0,  0,  0,  0,  1,  2,  3,
                                   4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16};
constexpr int64_t kProtocolCount = 21;
// 21 protocol entries plus three zeros put the first encoder entry at 24. The fourth zero in a row
// is therefore the real code of encoder index 0, and index 16 reads entry 40, the last.
constexpr int64_t kEncoderBase = 24;
constexpr int64_t kEncoderCount = 17;

// The connection record's fields and where castio's record holds them, in record order.
template <typename From, typename To>
struct CastioFillField {
  From StreamConnectConfig::*from;
  To CastioStreamConfig::*to;
};
// Deduces both member types, which may differ, so a table line names just the two members.
template <typename From, typename To>
constexpr CastioFillField<From, To> Fill(From StreamConnectConfig::*from,
                                         To CastioStreamConfig::*to) {
  return {from, to};
}

using C = StreamConnectConfig;
using R = CastioStreamConfig;
// A tuple, because the entries have different types. A record member without an entry, such as
// header, keeps what InitStreamConfig wrote.
constexpr std::tuple kCastioFill{
    Fill(&C::protocol, &R::protocol),
    Fill(&C::host, &R::host),
    Fill(&C::port, &R::port),
    Fill(&C::mount, &R::mount),
    Fill(&C::user, &R::user),
    Fill(&C::password, &R::password),
    Fill(&C::srcaddr, &R::srcaddr),
    Fill(&C::encoder, &R::encoder),
    Fill(&C::bitrate, &R::bitrate),
    Fill(&C::samplerate, &R::samplerate),
    Fill(&C::channel_mode, &R::channel_mode),
    Fill(&C::highquality, &R::highquality),
    Fill(&C::bitreservoir, &R::bitreservoir),
    Fill(&C::cutoff, &R::cutoff),
    Fill(&C::safety_clipper, &R::safety_clipper),
    Fill(&C::name, &R::name),
    Fill(&C::description, &R::description),
    Fill(&C::genre, &R::genre),
    Fill(&C::url, &R::url),
    Fill(&C::pubstream, &R::pubstream),
    Fill(&C::fragment_time, &R::fragment_time),
    Fill(&C::fragment_count, &R::fragment_count),
    Fill(&C::payload_type, &R::payload_type),
    Fill(&C::payload_size, &R::payload_size),
    Fill(&C::ttl, &R::ttl),
    Fill(&C::feckind, &R::feckind),
    Fill(&C::fecmode, &R::fecmode),
    Fill(&C::fec_row_d, &R::fec_row_d),
    Fill(&C::fec_col_l, &R::fec_col_l),
    Fill(&C::pes_data_align, &R::pes_data_align),
    Fill(&C::pat_period, &R::pat_period),
    Fill(&C::sdt_period, &R::sdt_period),
    Fill(&C::pcr_period, &R::pcr_period),
    Fill(&C::max_delay, &R::max_delay),
    Fill(&C::service_type, &R::service_type),
    Fill(&C::sshprivkey, &R::sshprivkey),
    Fill(&C::extra_text1, &R::extra_text1),
    Fill(&C::extra_text2, &R::extra_text2),
    Fill(&C::stream_flag, &R::stream_flag),
    Fill(&C::stream_text1, &R::stream_text1),
    Fill(&C::stream_text2, &R::stream_text2),
    Fill(&C::muxrate, &R::muxrate),
    Fill(&C::extra_text3, &R::extra_text3),
    Fill(&C::adbreak_copyright, &R::adbreak_copyright),
    Fill(&C::last_text, &R::last_text),
};

// Texts go over as pointers to the configuration's own texts, numbers and flags converted
// to the record's width.
template <typename To>
To CastioValue(const std::string& text) {
  // Valid only while the configuration's string lives unchanged.
  return text.c_str();
}
// Strings match both overloads and go to the one above, as the more specialised; everything else
// lands here.
template <typename To, typename From>
To CastioValue(const From& value) {
  return static_cast<To>(value);
}

}  // namespace

uint32_t CastioProtocolCode(int64_t index) {
  return index >= 0 && index < kProtocolCount ? kCodeTable[index] : 0;
}

// A result of 0 does not tell encoder index 0 from an index out of range.
uint32_t CastioEncoderCode(int64_t index) {
  return index >= 0 && index < kEncoderCount ? kCodeTable[kEncoderBase + index] : 0;
}

void FillCastioStreamConfig(const StreamConnectConfig& c, CastioStreamConfig& r) {
  // Unpacks the table into a fold that does one assignment per entry. The decltype of a member
  // reached by pointer is a reference, which is stripped so that CastioValue returns a plain
  // value.
  std::apply(
      [&](const auto&... field) {
        ((r.*field.to = CastioValue<std::remove_cvref_t<decltype(r.*field.to)>>(c.*field.from)),
         ...);
      },
      kCastioFill);
}

int64_t CastioObject::SendText(std::string_view text) const {
  if (!*this) return 0;
  // A string_view need not end in a zero byte, so the text is copied; the pointer passed on dies
  // when this method returns.
  const std::string copy(text);
  return api->SendText(handle, copy.empty() ? nullptr : copy.c_str());
}

int64_t CastioObject::Encode(const float* a, const float* l, const float* r, uint32_t count,
                             uint64_t position, CastioEventFn* fn) const {
  // No object gives -1 here, unlike the 0 of SendText and ApplyStreamConfig.
  if (!*this) return -1;
  return api->Encode(handle, a, l, r, count, position, &CastioEventAdapter, fn);
}

bool CastioObject::Connect(CastioEventFn* fn) const {
  if (!*this) return false;
  // Only the low byte decides: 0x101 counts as connected, 0x100 does not.
  return (api->Connect(handle, &CastioEventAdapter, fn) & 0xff) != 0;
}

int64_t CastioObject::ApplyStreamConfig(const StreamConnectConfig& config) const {
  if (!*this) return 0;
  CastioStreamConfig record{};
  // The defaults must come first, or they would overwrite the settings. The record is local and
  // its texts belong to config, so both need to last only for the apply call below.
  api->InitStreamConfig(&record);
  FillCastioStreamConfig(config, record);
  return api->ApplyStreamConfig(handle, &record);
}

// Clearing both members makes a second Release do nothing. Copies of this object are not cleared,
// so just one of them may release the handle.
void CastioObject::Release() {
  if (*this) api->DestroyObject(handle);
  api = nullptr;
  handle = nullptr;
}

int64_t CastioBinding::Start() {
  const CastioApi* api = GetApi();
  if (api == nullptr) {
    const CastioApi* table = init_ != nullptr ? init_() : nullptr;
    // Nothing is stored on refusal, so the next Start asks init_ again.
    if (table == nullptr || table->version <= 1) return 0;
    // Published before the lock is taken: a concurrent SetLogCallback either stores its callback
    // in time for the handover below, or runs after it and finds the table.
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
  // Detached after the stop, so castio has its callback until then and holds no pointer into this
  // library once it is unloaded.
  api->SetLogCallback(nullptr, nullptr);
}

void CastioBinding::SetLogCallback(CastioLogCallback callback, void* user) {
  std::lock_guard lock(callback_mutex_);
  callback_ = callback;
  callback_user_ = user;
  if (const CastioApi* api = GetApi()) api->SetLogCallback(callback, user);
}

void CastioBinding::SetLogLevel(int32_t severity) {
  // The exchange stores and compares in one step, so of two threads setting the same new level
  // just one calls castio. While unbound the value waits for Start.
  if (level_.exchange(severity) == severity) return;
  if (const CastioApi* api = GetApi()) api->SetLogLevel(severity);
}

std::string CastioBinding::GetText() const {
  const CastioApi* api = GetApi();
  if (api == nullptr) return {};
  const char* text = api->GetText();
  // Building a std::string from null is undefined, hence the test.
  if (text == nullptr) throw std::runtime_error("castio GetText returned no text");
  return text;
}

CastioObject CastioBinding::CreateStream(uint32_t protocol, const std::string& name) const {
  const CastioApi* api = GetApi();
  if (api == nullptr) return {};
  // If castio returns a null handle, the result has a table but still tests false.
  return {api, api->CreateStream(protocol, name.c_str())};
}

CastioObject CastioBinding::CreateObject(uint32_t kind, const std::string& name) const {
  const CastioApi* api = GetApi();
  if (api == nullptr) return {};
  return {api, api->CreateObject(kind, name.c_str())};
}

CastioBinding& Castio() {
  // Built by the first caller, with thread-safe initialisation; KELMOR_Castio_Init is not called
  // until Start.
  static CastioBinding binding(&KELMOR_Castio_Init);
  return binding;
}

}  // namespace castplug
