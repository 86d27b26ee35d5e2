/*
 * Checks the text that the formatters make of a record, without any appender. The fixture sets the
 * time zone to UTC before each test and converts each formatter's result to UTF-8 for comparison
 * with plain literals. The cases cover time stamps, padding, non-Latin text, the local time zone,
 * and the quoting and length limit of CSV messages.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tools/plog/test_util.h"

namespace plog {
namespace {

class Formatters : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 2025-03-04 05:06:07 UTC and the given microseconds.
  static util::Time At(uint32_t microsec) { return util::Time{1741064767, microsec}; }
  static std::string Txt(const Record& r) { return util::ToUtf8(TxtFormatter::Format(r)); }
  static std::string Micro(const Record& r) { return util::ToUtf8(TxtFormatterMicro::Format(r)); }
  static std::string Csv(const Record& r) { return util::ToUtf8(CsvLineFormatter::Format(r)); }
};

// Fractions are cut, not rounded: 999999 microseconds gives .999 and does not carry into the next
// second. Small values keep their leading zeros, as in 089_012.
TEST_F(Formatters, TxtLinesWithMillisecondsAndMicroseconds) {
  const struct {
    uint32_t microsec;
    const char* txt;
    const char* micro;
  } cases[] = {
      {89012, "2025-03-04 05:06:07.089 INFO  hello\n", "2025-03-04 05:06:07.089_012 INFO  hello\n"},
      {0, "2025-03-04 05:06:07.000 INFO  hello\n", "2025-03-04 05:06:07.000_000 INFO  hello\n"},
      {999999, "2025-03-04 05:06:07.999 INFO  hello\n",
       "2025-03-04 05:06:07.999_999 INFO  hello\n"},
  };
  for (const auto& c : cases) {
    test::TimedRecord r(kInfo, At(c.microsec));
    r << "hello";
    EXPECT_EQ(Txt(r), c.txt);
    EXPECT_EQ(Micro(r), c.micro);
  }
}

// Four-letter names get one extra space, so messages line up. A number that is no known severity,
// such as 42, reads NONE like kNone.
TEST_F(Formatters, SeverityFieldIsPaddedToFive) {
  const struct {
    Severity severity;
    const char* line;
  } cases[] = {
      {kFatal, "2025-03-04 05:06:07.000 FATAL m\n"}, {kWarn, "2025-03-04 05:06:07.000 WARN  m\n"},
      {kVerb, "2025-03-04 05:06:07.000 VERB  m\n"},  {kVerb2, "2025-03-04 05:06:07.000 VERB2 m\n"},
      {kDebug, "2025-03-04 05:06:07.000 DEBUG m\n"}, {42, "2025-03-04 05:06:07.000 NONE  m\n"},
      {kNone, "2025-03-04 05:06:07.000 NONE  m\n"},
  };
  for (const auto& c : cases) {
    test::TimedRecord r(c.severity, At(0));
    r << "m";
    EXPECT_EQ(Txt(r), c.line) << c.severity;
  }
}

TEST_F(Formatters, NonLatinMessageIsKept) {
  test::TimedRecord r(kInfo, At(0));
  r << "Привет 日本語";
  EXPECT_EQ(Txt(r), "2025-03-04 05:06:07.000 INFO  Привет 日本語\n");
}

TEST_F(Formatters, LocalTimeFollowsTheTimeZone) {
  // POSIX zone strings count hours west of UTC as positive, so -02 lies east and 05:06 becomes
  // 07:06. The next SetUp puts UTC back.
  setenv("TZ", "XYZ-02", 1);  // two hours east of UTC
  tzset();
  test::TimedRecord r(kInfo, At(5000));
  r << "m";
  EXPECT_EQ(Txt(r), "2025-03-04 07:06:07.005 INFO  m\n");
}

TEST_F(Formatters, CsvHeaderAndLine) {
  EXPECT_EQ(util::ToUtf8(CsvLineFormatter::Header()),
            "Date;Time;Severity;TID;This;Function;Message\n");
  EXPECT_TRUE(TxtFormatter::Header().empty());

  test::TimedRecord r(kWarn, At(89012), "void CDriver::Start(int)", 123);
  r << "a\"b";
  // The function loses its return type and parameters, the severity is not padded, and a quote
  // inside the message is doubled.
  EXPECT_EQ(Csv(r), "2025/03/04;05:06:07.089;WARN;" + std::to_string(r.ThreadId()) +
                        ";0;CDriver::Start@123;\"a\"\"b\"\n");

  // There is no object at this address; the formatter has to print the pointer without reading
  // through it. A null pointer prints as 0, as in the line above.
  const void* object = reinterpret_cast<const void*>(0x1234abcd);
  test::TimedRecord o(kVerb2, At(0), "", 5, object);
  EXPECT_EQ(Csv(o), "2025/03/04;05:06:07.000;VERB2;" + std::to_string(o.ThreadId()) +
                        ";0x1234abcd;@5;\"\"\n");
}

TEST_F(Formatters, CsvMessageIsCutAt32000Units) {
  const struct {
    // Exactly 32000 units stay whole. From 32001 on, the first 32000 are kept and three dots are
    // added inside the closing quote.
    size_t length;
    std::string quoted;
  } cases[] = {
      {32000, "\"" + std::string(32000, 'x') + "\""},
      {32001, "\"" + std::string(32000, 'x') + "...\""},
      {40000, "\"" + std::string(32000, 'x') + "...\""},
  };
  for (const auto& c : cases) {
    test::TimedRecord r(kInfo, At(0));
    r << std::string(c.length, 'x');
    const std::string line = Csv(r);
    // The fields before the message contain no quote here, so the first one opens the message.
    const size_t start = line.find('"');
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(line.substr(start), c.quoted + "\n") << c.length;
  }
}

}  // namespace
}  // namespace plog
