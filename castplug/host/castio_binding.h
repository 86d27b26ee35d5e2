// The process-wide binding of the stream library castio: its one import
// KELMOR_Castio_Init, the version test, the log sink and level handed over, and the
// small object wrapper through which streams and sample-rate converters are called.
// Binding happens under the library-wide start lock; afterwards the table is only read,
// so any thread may use the objects. The level is one atomic value.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "abi/castio_api.h"
#include "castplug/host/stream_connect_config.h"

namespace castplug {

// What an event callback of castio reaches: (event code, value a, value b) -> result.
using CastioEventFn = std::function<intptr_t(uint8_t code, size_t a, size_t b)>;

// The event callback handed to castio; `user` points at a CastioEventFn or is null.
// Returns 0 for a null or empty function object.
intptr_t CastioEventAdapter(void* user, uint8_t code, size_t a, size_t b);

// castio's protocol code for an index of the `protocol` setting (index + 1 for 0..20,
// else 0) and encoder code for an index of the `encoder` setting (0..16, else 0).
uint32_t CastioProtocolCode(int64_t index);
uint32_t CastioEncoderCode(int64_t index);

// One object made in castio: the table it was made with and its handle. {null, null}
// means no object. The owner releases it through castio (DestroyObject).
struct CastioObject {
  const CastioApi* api = nullptr;
  CastioHandle handle = nullptr;

  explicit operator bool() const { return api != nullptr && handle != nullptr; }

  // An empty text is passed as null.
  int64_t SendText(std::string_view text) const;
  int64_t Encode(const float* a, const float* l, const float* r, uint32_t count, uint64_t position,
                 CastioEventFn* fn) const;
  // True when castio reports the stream connected (low byte of the result).
  bool Connect(CastioEventFn* fn) const;
  // Fills a record with castio's defaults, copies every field of `config` into it (texts
  // as pointers to config's own texts) and applies it.
  int64_t ApplyStreamConfig(const StreamConnectConfig& config) const;
  // Releases the object in castio and clears this record.
  void Release();
};

// Copies `config` into `record` field by field (exposed for tests of the layout).
void FillCastioStreamConfig(const StreamConnectConfig& config, CastioStreamConfig& record);

class CastioBinding {
 public:
  explicit CastioBinding(CastioInitFn init) : init_(init) {}
  CastioBinding(const CastioBinding&) = delete;
  CastioBinding& operator=(const CastioBinding&) = delete;

  // Binds on first success (a table of version 2 or more), hands over the stored log
  // callback and level, then calls Start. 0 when castio cannot be bound; a later call
  // tries again.
  int64_t Start();
  // Stops castio and detaches the log callback; the table stays bound.
  void Stop();
  const CastioApi* GetApi() const { return api_.load(std::memory_order_acquire); }
  void SetLogCallback(CastioLogCallback callback, void* user);
  // Hands the level to castio only when it differs from the stored one.
  void SetLogLevel(int32_t severity);
  int32_t LogLevel() const { return level_.load(std::memory_order_relaxed); }
  // castio's text, or empty when unbound; throws when castio gives a null text.
  std::string GetText() const;
  CastioObject CreateStream(uint32_t protocol, const std::string& name) const;
  CastioObject CreateObject(uint32_t kind, const std::string& name) const;

 private:
  CastioInitFn init_;
  std::atomic<const CastioApi*> api_{nullptr};
  std::mutex callback_mutex_;
  CastioLogCallback callback_ = nullptr;
  void* callback_user_ = nullptr;
  std::atomic<int32_t> level_{0};
};

// The process-wide binding over KELMOR_Castio_Init and its flat functions.
CastioBinding& Castio();
inline int64_t CastioStart() {
  return Castio().Start();
}
inline void CastioStop() {
  Castio().Stop();
}
inline const CastioApi* CastioGetApi() {
  return Castio().GetApi();
}
inline void CastioSetLogCallback(CastioLogCallback cb, void* user) {
  Castio().SetLogCallback(cb, user);
}
inline void CastioSetLogLevel(int32_t severity) {
  Castio().SetLogLevel(severity);
}
inline std::string CastioGetText() {
  return Castio().GetText();
}
inline CastioObject CastioCreateStream(uint32_t protocol, const std::string& name) {
  return Castio().CreateStream(protocol, name);
}
inline CastioObject CastioCreateObject(uint32_t kind, const std::string& name) {
  return Castio().CreateObject(kind, name);
}

}  // namespace castplug
