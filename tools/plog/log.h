// The program's logging interface. Code of audiohost logs through these functions:
// a severity test against the main logger, printf-style formatting (tools/base/format.h)
// and one call into the bridge, which writes the record synchronously to the appenders
// of the main logger on the caller's thread. Any thread may log at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "tools/base/format.h"

// Bridge functions: flat, callable from any thread. Texts are UTF-8, cut at the
// first NUL; a null text reads "(null)". Severity 10 (DEBUG) is never written.
extern "C" {
void plog_init_console(int32_t severity);
void plog_init_console_micro(int32_t severity);
void plog_init_custom(uintptr_t handle);
int32_t plog_getseverity();
void plog_setseverity(int32_t severity);
void plog_any(int32_t severity, const char* text, size_t length);
void plog_any_always(int32_t severity, const char* text, size_t length);
void plog_async_any(int32_t severity, const char* text, size_t length);
void plog_async_any_always(int32_t severity, const char* text, size_t length);
void plog_async_enable();
void plog_async_drain();
uint64_t plog_async_dropped();
}

namespace plog {

// The program-side severity: 0 NONE, 1 FATAL, 2 ERROR, 3 WARN, 4 INFO, 5 VERB,
// 6 VERB2, 7 VERB3, 8 VERB4, 9 VERB5, 10 DEBUG.
using Severity = int32_t;

void Init(Severity severity);
void Init_System(std::string_view log_name, Severity severity);
// Enables the asynchronous ring and starts the drainer (every 10 ms until `context`
// is stopped, then once more). Only the first call starts a drainer.
void EnableAsync(std::stop_token context = {});
Severity GetSeverity();
void InitModulesSeverity();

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
