/*
 * Checks the exact bytes that the console appenders write, with and without colour. All tests but
 * the last give an appender a memory stream and a flag that says whether to treat it as a
 * terminal, write records with a fixed time and compare the stream with the expected line. The
 * fixture pins the time zone to UTC first, because the lines show local time.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tools/plog/test_util.h"

namespace plog {
namespace {

// A stream whose bytes the test reads back.
class MemStream {
 public:
  MemStream() : file_(open_memstream(&buf_, &size_)) {}
  ~MemStream() {
    // The stream is closed first: fclose may still flush into the buffer, which the caller of
    // open_memstream has to free.
    std::fclose(file_);
    std::free(buf_);
  }
  FILE* file() { return file_; }
  std::string Bytes() {
    // buf_ and size_ are up to date only after a flush, and a later write may move the buffer, so
    // a copy is returned.
    std::fflush(file_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  size_t size_ = 0;
  // Declared last, because open_memstream takes the addresses of buf_ and size_, whose
  // initialisers must have run before it.
  FILE* file_;
};

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  static constexpr util::Time kAt{1741064767, 89012};  // 2025-03-04 05:06:07.089012 UTC
};

TEST_F(Console, ColourCodesOnATerminal) {
  const struct {
    Severity severity;
    const char* escape;
  } cases[] = {
      {kFatal, "\x1b[97;41m"}, {kError, "\x1b[91m"}, {kWarn, "\x1b[33m"},  {kInfo, "\x1b[97m"},
      {kVerb, "\x1b[96m"},     {kVerb2, "\x1b[95m"}, {kVerb3, "\x1b[36m"}, {kVerb4, "\x1b[35m"},
      {kVerb5, "\x1b[94m"},    {kDebug, "\x1b[90m"}, {kNone, ""},          {42, ""},
  };
  for (const auto& c : cases) {
    MemStream out;
    ColorConsoleAppender<TxtFormatter, true> appender(out.file(), true);
    test::TimedRecord r(c.severity, kAt);
    r << "text";
    appender.Write(r);
    // Names are padded to five, so INFO gets one space before the separator. The severities
    // without a colour, kNone and 42, still end with the reset code.
    const std::string expected = std::string(c.escape) + "2025-03-04 05:06:07.089 " +
                                 std::string(severityToString(c.severity)) +
                                 std::string(5 - std::strlen(severityToString(c.severity)), ' ') +
                                 " text\x1b[0m\n";
    EXPECT_EQ(out.Bytes(), expected) << c.severity;
  }
}

TEST_F(Console, EveryLineGetsItsOwnColourAndReset) {
  MemStream out;
  ColorConsoleAppender<TxtFormatterMicro, true> appender(out.file(), true);
  test::TimedRecord fatal(kFatal, kAt), info(kInfo, kAt);
  fatal << "a";
  info << "b";
  appender.Write(fatal);
  appender.Write(info);
  EXPECT_EQ(out.Bytes(),
            "\x1b[97;41m2025-03-04 05:06:07.089_012 FATAL a\x1b[0m\n"
            "\x1b[97m2025-03-04 05:06:07.089_012 INFO  b\x1b[0m\n");
}

TEST_F(Console, PlainUtf8WhenNotATerminal) {
  MemStream out;
  ColorConsoleAppender<TxtFormatter, true> appender(out.file(), false);
  EXPECT_FALSE(appender.IsConsole());
  test::TimedRecord r(kError, kAt), s(kInfo, kAt);
  r << "Привет, 日本語 \U0001F3B5";
  s << "second";
  appender.Write(r);
  appender.Write(s);
  EXPECT_EQ(out.Bytes(),
            "2025-03-04 05:06:07.089 ERROR Привет, 日本語 \U0001F3B5\n"
            "2025-03-04 05:06:07.089 INFO  second\n");
}

TEST_F(Console, PlainConsoleAppenderWritesNoColour) {
  for (bool terminal : {true, false}) {
    MemStream out;
    ConsoleAppender<TxtFormatter, true> appender(out.file(), terminal);
    test::TimedRecord r(kWarn, kAt);
    r << "w";
    appender.Write(r);
    EXPECT_EQ(out.Bytes(), "2025-03-04 05:06:07.089 WARN  w\n");
  }
}

TEST_F(Console, StaticAppendersAreOnStandardError) {
  EXPECT_NE(static_cast<void*>(&StaticColorConsole()),
            static_cast<void*>(&StaticColorConsoleMicro()));
  // Holds whether the test runs on a terminal or with standard error redirected.
  EXPECT_EQ(StaticColorConsole().IsConsole(), isatty(STDERR_FILENO) == 1);
}

}  // namespace
}  // namespace plog
