#include "tools/plog/plog_src/console_appender.h"

namespace plog {
namespace {

// Constructed during static initialisation, destroyed at exit after the loggers
// (which are created later, by the set-up calls).
ColorConsoleAppender<TxtFormatter, true> g_colorConsole;
ColorConsoleAppender<TxtFormatterMicro, true> g_colorConsoleMicro;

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
  return g_colorConsole;
}
ColorConsoleAppender<TxtFormatterMicro, true>& StaticColorConsoleMicro() {
  return g_colorConsoleMicro;
}

}  // namespace plog
