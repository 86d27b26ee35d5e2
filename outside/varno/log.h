// Logging of the library through the host's logger callback. Any thread; a
// message is dropped when no callback is set or its severity is above the one set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/base/format.h"

namespace varno {

enum Severity : int32_t {
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerb = 5,
  kDebug = 10,
};

void SetLoggerCallback(void (*callback)(int32_t, const char*));
void SetLogSeverity(uint32_t severity);
uint32_t LogSeverity();
bool LogEnabled(int32_t severity);
void Log(int32_t severity, std::string_view text);

template <typename... Args>
void Logf(int32_t severity, std::string_view format, const Args&... args) {
  if (LogEnabled(severity)) Log(severity, base::Format(format, args...));
}

}  // namespace varno
