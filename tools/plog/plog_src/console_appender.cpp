#include "tools/plog/plog_src/console_appender.h"

namespace plog {
namespace {

// Built on first use and never destroyed: a logger may hold them until the very end
// of the process, and set-up may run from another translation unit's static
// constructor before this one's globals exist.
ColorConsoleAppender<TxtFormatter, true>* ColorConsole() {
  static auto* const appender = new ColorConsoleAppender<TxtFormatter, true>;
  return appender;
}
ColorConsoleAppender<TxtFormatterMicro, true>* ColorConsoleMicro() {
  static auto* const appender = new ColorConsoleAppender<TxtFormatterMicro, true>;
  return appender;
}
// Still made during static initialisation, before the program's start code runs.
[[maybe_unused]] const bool g_made_early = (ColorConsole(), ColorConsoleMicro(), true);

}  // namespace

std::string_view ColorEscape(Severity severity) {
  switch (severity) {
    case kFatal:
      return "\x1b[97;41m";  // bright white on red
    case kError:
      return "\x1b[91m";  // bright red
    case kWarn:
      return "\x1b[33m";  // yellow, not bright
    case kInfo:
      return "\x1b[97m";  // bright white
    case kVerb:
      return "\x1b[96m";  // bright cyan
    case kVerb2:
      return "\x1b[95m";  // bright magenta
    case kVerb3:
      return "\x1b[36m";  // cyan
    case kVerb4:
      return "\x1b[35m";  // magenta
    case kVerb5:
      return "\x1b[94m";  // bright blue
    case kDebug:
      return "\x1b[90m";  // grey
    default:
      return "";
  }
}

ColorConsoleAppender<TxtFormatter, true>& StaticColorConsole() {
  return *ColorConsole();
}
ColorConsoleAppender<TxtFormatterMicro, true>& StaticColorConsoleMicro() {
  return *ColorConsoleMicro();
}

}  // namespace plog
