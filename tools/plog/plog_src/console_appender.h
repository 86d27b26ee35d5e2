// Console appenders: each record formatted to one line and written to standard error
// (or to the stream given at construction). Write may be called from any thread:
// formatting happens outside the appender's lock; the write (and, for the colour
// appender, the colour and its reset) happens under it, so lines never interleave
// and a colour never leaks into another line. Blocks for as long as the stream write.
//
// On a terminal the colour appender puts ANSI colour codes around each line's text
// (the colour follows the severity) and resets to the terminal's default colours
// before the line feed; a severity outside 1..10 gets no colour but the reset all the
// same. Elsewhere lines are plain UTF-8 with no escape codes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "tools/plog/plog_src/formatters.h"
#include "tools/plog/plog_src/logger.h"

namespace plog {

// The ANSI select-graphic-rendition sequence of a severity ("" outside 1..10), and the
// reset sequence.
std::string_view ColorEscape(Severity severity);
inline constexpr std::string_view kColorReset = "\x1b[0m";

template <typename Formatter, bool kUseStdErr = true>
class ConsoleAppender : public IAppender {
 public:
  // Standard error; the console flag is isatty(2).
  ConsoleAppender() : ConsoleAppender(stderr, isatty(STDERR_FILENO) == 1) {}
  // Any stream, with the console flag given (for tests and redirection).
  ConsoleAppender(FILE* stream, bool isConsole)
      : stream_(stream), isConsole_(isConsole), console_(isConsole ? stream : nullptr) {}
  ~ConsoleAppender() override = default;

  void Write(const Record& record) override {
    const std::string line = util::ToUtf8(Formatter::Format(record));
    std::lock_guard lock(lock_);
    Put(line);
  }

  bool IsConsole() const { return isConsole_; }

 protected:
  void Put(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream_);
    std::fflush(stream_);
  }

  FILE* stream_;
  std::mutex lock_;
  bool isConsole_;
  FILE* console_;
};

template <typename Formatter, bool kUseStdErr = true>
class ColorConsoleAppender : public ConsoleAppender<Formatter, kUseStdErr> {
  using Base = ConsoleAppender<Formatter, kUseStdErr>;

 public:
  ColorConsoleAppender() = default;
  ColorConsoleAppender(FILE* stream, bool isConsole) : Base(stream, isConsole) {}
  ~ColorConsoleAppender() override = default;

  void Write(const Record& record) override {
    std::string line = util::ToUtf8(Formatter::Format(record));
    if (!this->isConsole_) {
      std::lock_guard lock(this->lock_);
      this->Put(line);
      return;
    }
    // One write per line: colour, text, reset, line feed. The reset comes before the
    // line feed so that a background colour does not fill the next terminal row.
    const bool lf = !line.empty() && line.back() == '\n';
    if (lf) line.pop_back();
    std::lock_guard lock(this->lock_);
    const std::string_view color = ColorEscape(record.Severity());
    std::string out;
    out.reserve(color.size() + line.size() + kColorReset.size() + 1);
    out.append(color).append(line).append(kColorReset);
    if (lf) out.push_back('\n');
    this->Put(out);
  }
};

// The two colour console appenders on standard error that live for the whole run.
ColorConsoleAppender<TxtFormatter, true>& StaticColorConsole();
ColorConsoleAppender<TxtFormatterMicro, true>& StaticColorConsoleMicro();

}  // namespace plog
