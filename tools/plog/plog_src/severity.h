// The severity scale of the logging library. Smaller is more severe; a logger lets a
// record through when its severity is at most the logger's maximum. Values outside
// 0..10 pass through unchanged and print as "NONE".
#pragma once

#include <cstdint>

namespace plog {

using Severity = int32_t;

inline constexpr Severity kNone = 0;
inline constexpr Severity kFatal = 1;
inline constexpr Severity kError = 2;
inline constexpr Severity kWarn = 3;
inline constexpr Severity kInfo = 4;
inline constexpr Severity kVerb = 5;
inline constexpr Severity kVerb2 = 6;
inline constexpr Severity kVerb3 = 7;
inline constexpr Severity kVerb4 = 8;
inline constexpr Severity kVerb5 = 9;
inline constexpr Severity kDebug = 10;

// "NONE", "FATAL", "ERROR", "WARN", "INFO", "VERB", "VERB2" ... "VERB5", "DEBUG";
// "NONE" for any value outside 1..10.
constexpr const char* severityToString(Severity severity) {
  constexpr const char* kNames[] = {"NONE",  "FATAL", "ERROR", "WARN",  "INFO", "VERB",
                                    "VERB2", "VERB3", "VERB4", "VERB5", "DEBUG"};
  return severity >= 1 && severity <= 10 ? kNames[severity] : "NONE";
}

}  // namespace plog
