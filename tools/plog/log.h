// The program's logging interface. Code of audiohost logs through these functions:
// a severity test against the main logger, printf-style formatting (tools/base/format.h)
// and one call into the bridge, which writes the record synchronously to the appenders
// of the main logger on the caller's thread. Any thread may log at any time.
//
// The bridge sets the loggers up (the colour console on Logger<0>, the lock-free ring
// on Logger<1>), drains the ring once EnableAsync has run (within 10 ms while records
// keep coming, within 160 ms after an idle time), and offers
// PLOG_CustomLogger, an appender of Logger<0> that hands every record to a
// CustomLogger object through the exported PLOG_CustomLog.
// Code that logs on the loggers directly (the audio engine) uses the statement macros
// of tools/plog/plog_src/plog.h instead; audio threads use PLOG_AUDIO there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "tools/base/format.h"

// Exported by the program for libraries it loads: hand `text` (NUL-terminated UTF-8) with
// its severity to the CustomLogger registered under `handle` (nothing for an unknown
// handle), and release a handle. Any thread.
extern "C" {
__attribute__((visibility("default"))) void PLOG_CustomLog(uintptr_t handle, int32_t severity,
                                                           const char* text);
__attribute__((visibility("default"))) void PLOG_CustomLog_Close(uintptr_t handle);
}

// Bridge functions: flat, callable from any thread. Texts are UTF-8 (a pointer and a
// length), cut at the first NUL; a null text reads "(null)"; invalid UTF-8 becomes
// U+FFFD. Severity 10 (DEBUG) is never written. No logger set up: nothing is written
// and plog_getseverity returns 0.
extern "C" {
// Creates Logger<0> with `severity` unless it exists and attaches the colour console
// (millisecond or microsecond time stamps) to it, once.
void plog_init_console(int32_t severity);
void plog_init_console_micro(int32_t severity);
// Routes every record of Logger<0> to the CustomLogger of `handle` (0: to none),
// closing the handle given before. Creates Logger<0> at maximum 0 when it is missing.
void plog_init_custom(uintptr_t handle);
int32_t plog_getseverity();
// Sets the maximum of Logger<0> and of Logger<1>, each where it exists.
void plog_setseverity(int32_t severity);
// To Logger<0> on the caller's thread, after (plog_any) or without (_always) the test
// against its maximum severity.
void plog_any(int32_t severity, const char* text, size_t length);
void plog_any_always(int32_t severity, const char* text, size_t length);
// To Logger<1>, the ring: no lock, and no allocation for a text of at most 255 UTF-16
// units once the ring is enabled.
void plog_async_any(int32_t severity, const char* text, size_t length);
void plog_async_any_always(int32_t severity, const char* text, size_t length);
// For the audio path and the driver callbacks that must not block: the test against
// Logger<0>'s maximum, as plog_any, but the record goes into the ring, to be written by
// the drainer. No lock, no allocation for a short text, no system call; nothing is
// written when the ring was never enabled.
void plog_audio_any(int32_t severity, const char* text, size_t length);
// The ring (tools/plog/plog_src/async_ring.h).
void plog_async_enable();
void plog_async_drain();
uint64_t plog_async_dropped();
// Wakes the drainer now, for a producer that may block: takes a short lock and may
// make a system call, so never on the audio path (whose records wait for the
// drainer's next look). Nothing before EnableAsync.
void plog_async_notify();
}

namespace plog {

// The program-side severity: 0 NONE, 1 FATAL, 2 ERROR, 3 WARN, 4 INFO, 5 VERB,
// 6 VERB2, 7 VERB3, 8 VERB4, 9 VERB5, 10 DEBUG.
using Severity = int32_t;

// plog_init_console (severity), then InitModulesSeverity.
void Init(Severity severity);
// Init (severity); no system log is written here, the name is ignored.
void Init_System(std::string_view log_name, Severity severity);
// Enables the asynchronous ring and starts the drainer (until `context` is stopped,
// then once more; every 10 ms while records come, less often while the ring is idle).
// Only the first call starts a drainer; the default context never stops.
void EnableAsync(std::stop_token context = {});
Severity GetSeverity();
// Every registered module whose Severity is 0 gets min(DefaultSeverity, GetSeverity()).
void InitModulesSeverity();

// A named log module with its own severity. The program registers none.
struct module {
  std::string Name;
  ::plog::Severity Severity = 0;
  ::plog::Severity DefaultSeverity = 0;
};
// The program-wide map of modules by name; set-up only (no lock).
std::map<std::string, module>& Modules();

// An object of the program's side that receives every record of Logger<0> (through
// plog_init_custom and PLOG_CustomLog), on the thread that writes the record.
class CustomLogger {
 public:
  virtual ~CustomLogger() = default;
  virtual void Log(Severity severity, const std::string& text) = 0;
};
// Registers `logger` in the handle table; the handle (never 0) holds it until
// PLOG_CustomLog_Close.
uintptr_t NewCustomLoggerHandle(std::shared_ptr<CustomLogger> logger);

template <typename... Args>
void Level(Severity severity, std::string_view format, const Args&... args) {
  if (severity > GetSeverity()) return;
  const std::string text = base::Format(format, args...);
  plog_any(severity, text.data(), text.size());
}

template <typename... Args>
void Error(std::string_view format, const Args&... args) {
  Level(2, format, args...);
}
template <typename... Args>
void Warning(std::string_view format, const Args&... args) {
  Level(3, format, args...);
}
template <typename... Args>
void Info(std::string_view format, const Args&... args) {
  Level(4, format, args...);
}
template <typename... Args>
void Verbose(std::string_view format, const Args&... args) {
  Level(5, format, args...);
}
template <typename... Args>
void Verbose3(std::string_view format, const Args&... args) {
  Level(7, format, args...);
}
template <typename... Args>
void Verbose4(std::string_view format, const Args&... args) {
  Level(8, format, args...);
}
template <typename... Args>
void Verbose5(std::string_view format, const Args&... args) {
  Level(9, format, args...);
}

[[noreturn]] void ExitFatal();
// A FATAL line, then the process ends with exit code 1.
template <typename... Args>
[[noreturn]] void Fatal(std::string_view format, const Args&... args) {
  Level(1, format, args...);
  ExitFatal();
}

}  // namespace plog
