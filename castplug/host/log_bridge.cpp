#include "castplug/host/log_bridge.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "castplug/host/castio_binding.h"
#include "castplug/host/plog_glue.h"
#include "tools/base/utf.h"

namespace castplug {
namespace {

// The per-thread header: zero-filled storage of the thread, never freed.
thread_local char t_header[kLogHeaderSize] = {};
// Set while this thread is inside the host's callback: a message the callback logs back
// into the plug-in is dropped instead of waiting for the mutex this thread already holds.
thread_local bool t_in_host_callback = false;

// The length of at most `limit` bytes of `text` that ends on a UTF-8 character boundary.
size_t CutUtf8(const char* text, size_t limit) {
  size_t n = strnlen(text, limit + 1);
  if (n <= limit) return n;
  n = limit;
  // Step back over continuation bytes to the lead byte of the cut character.
  size_t lead = n;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
  return lead;
}

class CLoggerCallbackAppender final : public plog::IAppender {
 public:
  void Write(const plog::Record& record) override {
    Deliver(glue::Severity(record), base::Utf16ToUtf8(glue::Message(record)));
  }

  void Deliver(int32_t severity, std::string_view message) {
    if (t_in_host_callback) return;
    std::lock_guard lock(mutex_);
    if (callback_ == nullptr) return;
    const std::string_view header(t_header, strnlen(t_header, kLogHeaderSize));
    std::string text;
    if (!header.empty() && (message.size() < header.size() || !message.starts_with(header))) {
      text.reserve(header.size() + message.size());
      text.append(header).append(message);
    } else {
      text.assign(message);
    }
    t_in_host_callback = true;
    try {
      callback_(severity, text.c_str());
    } catch (...) {
      t_in_host_callback = false;
      throw;
    }
    t_in_host_callback = false;
  }

  // A new non-null callback makes sure the main logger exists with this appender alone.
  void SetCallback(HostLogCallback callback) {
    const int32_t severity = kept_severity.load();
    std::lock_guard lock(mutex_);
    if (callback == callback_) return;
    callback_ = callback;
    if (callback == nullptr) return;
    AttachLocked(severity);
  }

  void Ensure() {
    const int32_t severity = kept_severity.load();
    std::lock_guard lock(mutex_);
    if (glue::MainLogger() == nullptr) AttachLocked(severity);
    if (!glue::AsyncEnabled()) glue::EnableAsync();
  }

  std::atomic<int32_t> kept_severity{4};

 private:
  void AttachLocked(int32_t severity) {
    glue::CreateMainLogger(severity);
    glue::SetOnlyAppender(glue::MainLogger(), this);
    if (!glue::AsyncEnabled()) glue::EnableAsync();
  }

  std::recursive_mutex mutex_;
  HostLogCallback callback_ = nullptr;
};

CLoggerCallbackAppender& Appender() {
  // Made at library load; lives for the process, since loggers keep a pointer to it.
  static CLoggerCallbackAppender* appender = new CLoggerCallbackAppender();
  return *appender;
}
[[maybe_unused]] const bool g_appender_made = (Appender(), true);

template <typename Logger>
void WriteTo(Logger* logger, int32_t severity, int line, const char* text) {
  plog::Record record = glue::MakeRecord(severity, line);
  glue::Append(record, text);
  glue::WriteAll(logger, record);
}

}  // namespace

bool SetThreadLogHeader(const char* text) {
  if (text == nullptr) text = "";
  if (strncmp(t_header, text, kLogHeaderSize) == 0) return false;
  const size_t n = CutUtf8(text, kLogHeaderSize - 1);
  std::memcpy(t_header, text, n);
  std::memset(t_header + n, 0, kLogHeaderSize - n);
  return true;
}

void GetThreadLogHeader(SavedLogHeader& saved) {
  std::memcpy(saved.text, t_header, kLogHeaderSize);
}

std::string_view ThreadLogHeader() {
  return {t_header, strnlen(t_header, kLogHeaderSize)};
}

LogHeaderScope::LogHeaderScope(const char* header) {
  GetThreadLogHeader(saved_);
  saved_.changed = SetThreadLogHeader(header);
}

LogHeaderScope::~LogHeaderScope() {
  if (saved_.changed) SetThreadLogHeader(saved_.text);
}

void InstallHostLogCallback(HostLogCallback callback) {
  Appender().SetCallback(callback);
}

void SetLogSeverity(int32_t severity) {
  // A value outside the scale 0 NONE .. 10 DEBUG reads as NONE.
  if (severity < 0 || severity > 10) severity = 0;
  Appender().kept_severity.store(severity);
  if (auto* main = glue::MainLogger()) glue::SetMaxSeverity(main, severity);
  if (auto* audio = glue::AudioLogger()) glue::SetMaxSeverity(audio, severity);
}

int32_t KeptLogSeverity() {
  return Appender().kept_severity.load();
}

void EnsureMainLogger() {
  Appender().Ensure();
}

void DrainAudioLog() {
  glue::Drain();
}

uint64_t AudioLogDropped() {
  return glue::Dropped();
}

bool MainLogEnabled(int32_t severity) {
  auto* main = glue::MainLogger();
  return main != nullptr && severity <= glue::MaxSeverity(main);
}

bool AudioLogEnabled(int32_t severity) {
  auto* audio = glue::AudioLogger();
  return audio != nullptr && severity <= glue::MaxSeverity(audio);
}

void WriteMainLog(int32_t severity, int line, std::string_view text) {
  auto* main = glue::MainLogger();
  if (main == nullptr) return;
  const std::string copy(text);
  WriteTo(main, severity, line, copy.c_str());
}

void WriteAudioLog(int32_t severity, int line, const char* text) {
  auto* audio = glue::AudioLogger();
  if (audio == nullptr) return;
  WriteTo(audio, severity, line, text);
}

void CastioLogSink(void*, int32_t level, const char* text) {
  const int32_t severity = level & ~int32_t(kCastioLogRealtime);
  if (severity == 10) return;
  if ((level & int32_t(kCastioLogRealtime)) != 0) {
    auto* audio = glue::AudioLogger();
    if (audio == nullptr || glue::MaxSeverity(audio) < severity) return;
    WriteTo(audio, severity, __LINE__, text);
  } else {
    auto* main = glue::MainLogger();
    if (main == nullptr || glue::MaxSeverity(main) < severity) return;
    WriteTo(main, severity, __LINE__, text);
  }
}

void ForwardLogLevelToCastio() {
  auto* main = glue::MainLogger();
  CastioSetLogLevel(main != nullptr ? glue::MaxSeverity(main) : 0);
}

void LogVerboseLine(std::string_view text) {
  if (MainLogEnabled(5)) WriteMainLog(5, __LINE__, text);
}

}  // namespace castplug
