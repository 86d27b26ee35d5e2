/*
 * Checks log records from construction to delivery. Records are built directly, filled through
 * insertions and read back through their accessors; the logger tests send them through a Logger
 * into a CaptureAppender. Take empties that appender, so each count covers only the writes since
 * the previous Take. Each logger test has logger numbers of its own, because the instance pointer
 * of a Logger<N> is shared by the whole process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "tools/plog/test_util.h"

namespace plog {
namespace {

TEST(Severity, NamesOfTheScaleAndNoneOutsideIt) {
  const struct {
    Severity severity;
    const char* name;
  } cases[] = {{0, "NONE"},   {1, "FATAL"}, {2, "ERROR"}, {3, "WARN"},  {4, "INFO"},
               {5, "VERB"},   {6, "VERB2"}, {7, "VERB3"}, {8, "VERB4"}, {9, "VERB5"},
               {10, "DEBUG"}, {11, "NONE"}, {42, "NONE"}, {-1, "NONE"}};
  for (const auto& c : cases) EXPECT_STREQ(severityToString(c.severity), c.name) << c.severity;
}

// In these cases the name runs from the last space before the first parenthesis up to that
// parenthesis. Without a parenthesis the whole text stays, and a signature that begins with one
// gives an empty name.
TEST(Record, FunctionNameIsCutFromTheSignature) {
  const struct {
    const char* signature;
    const char* name;
  } cases[] = {
      {"void CDriver::Start(int)", "CDriver::Start"},
      {"int Engine::Run(int a, char b)", "Engine::Run"},
      {"void f()", "f"},
      {"main", "main"},
      {"(anonymous)", ""},
      {"", ""},
      {"static void ns::X::Y(const std::string&) const", "ns::X::Y"},
  };
  for (const auto& c : cases) {
    Record r(kInfo, c.signature, 1, "", nullptr);
    EXPECT_STREQ(r.Function(), c.name) << c.signature;
    EXPECT_STREQ(r.Function(), c.name) << "cut again at the second call";
  }
}

TEST(Record, InsertionsBuildTheMessage) {
  const char* null_text = nullptr;
  Record r(kInfo, "", 1, "", nullptr);
  // The two bars meet in the expected text because the empty string between them adds nothing,
  // whereas a null const char* prints as (null) and a null const void* as 0.
  r << "n=" << 42 << ' ' << -7 << ' ' << 3000000000u << ' ' << 2.5 << ' ' << 1e-7 << ' ' << true
    << ' ' << null_text << "|"
    << ""
    << "|" << std::string("s") << u" w" << static_cast<const void*>(nullptr);
  EXPECT_EQ(std::u16string(r.Message()), u"n=42 -7 3000000000 2.5 1e-07 1 (null)||s w0");
}

TEST(Record, Utf8IsConvertedAndInvalidBytesBecomeReplacement) {
  Record r(kInfo, "", 1, "", nullptr);
  // The literal is split after \xFF because a hex escape takes in every hex digit that follows,
  // and b is one. The last insertion ends inside a three-byte sequence: its two bytes together
  // give one U+FFFD.
  r << "Grüße "
    << "\xF0\x9F\x8E\xB5"
    << " a\xFF"
       "b"
    << " \xE2\x82";
  EXPECT_EQ(std::u16string(r.Message()), u"Grüße \U0001F3B5 a\uFFFDb \uFFFD");
}

TEST(Record, MessageTwiceSeesLaterInsertions) {
  Record r(kInfo, "", 1, "", nullptr);
  r << "abc";
  // Copied before the second insertion, so the check below sees the text as it stood at the first
  // call.
  const std::u16string first = r.Message();
  r << "def";
  EXPECT_EQ(first, u"abc");
  EXPECT_EQ(std::u16string(r.Message()), u"abcdef");
}

TEST(Record, LongMessageIsKeptWhole) {
  Record r(kInfo, "", 1, "", nullptr);
  std::string text(10000, 'x');
  text += "end";
  r << text;
  EXPECT_EQ(util::ToUtf8(r.Message()), text);
}

TEST(Record, StoresItsArgumentsAndTakesTimeAndThread) {
  int object = 0;
  // The record reads CLOCK_REALTIME; std::time may use a coarser clock that lags it.
  auto now = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  // The two clock reads bracket the record's construction; only whole seconds are compared, so
  // both bounds may equal the record's second.
  const time_t before = now();
  Record r(kWarn, "void a::b()", 77, "file.cpp", &object);
  const time_t after = now();
  EXPECT_EQ(r.Severity(), kWarn);
  EXPECT_EQ(r.Line(), 77u);
  EXPECT_STREQ(r.File(), "file.cpp");
  EXPECT_EQ(r.Object(), &object);
  EXPECT_GE(r.Time().time, before);
  EXPECT_LE(r.Time().time, after);
  EXPECT_LT(r.Time().microsec, 1000000u);
  EXPECT_EQ(r.ThreadId(), static_cast<uint32_t>(::gettid()));
  uint32_t other = 0;
  // The record is built on the new thread and so takes that thread's id. The join comes before
  // other is read, so no lock is needed.
  std::thread([&] { other = Record(kInfo, "", 1, "", nullptr).ThreadId(); }).join();
  EXPECT_NE(other, r.ThreadId());
  EXPECT_NE(other, 0u);
}

TEST(Time, ConversionsGiveSecondsAndMicroseconds) {
  EXPECT_EQ(util::TimeFromTimespec(timespec{1, 2000}), (util::Time{1, 2}));
  // Nanoseconds are cut, not rounded: 2999 / 1000 gives 2.
  EXPECT_EQ(util::TimeFromTimespec(timespec{1, 2999}), (util::Time{1, 2}));
  // 1970-01-01 00:00:01.000002 UTC as 100 ns units since 1601.
  EXPECT_EQ(util::TimeFromFileTime(116444736010000020ULL), (util::Time{1, 2}));
  // The Unix epoch itself, the smallest count that converts without wrapping.
  EXPECT_EQ(util::TimeFromFileTime(116444736000000000ULL), (util::Time{0, 0}));
}

// Loggers 5 to 9 are not used by the library itself.
TEST(Logger, FiltersBySeverity) {
  test::CaptureAppender cap;
  // With maximum 0 only the record of severity 0 passes, hence one capture out of eleven writes.
  Logger<5> logger(kNone);
  logger.AddAppender(&cap);
  for (Severity s = 0; s <= 10; ++s) logger.Write(Record(s, "", 1, "", nullptr));
  ASSERT_EQ(cap.Take().size(), 1u);
  EXPECT_TRUE(logger.CheckSeverity(0));
  EXPECT_FALSE(logger.CheckSeverity(1));

  logger.SetMaxSeverity(kDebug);
  for (Severity s = 0; s <= 10; ++s) logger.Write(Record(s, "", 1, "", nullptr));
  EXPECT_EQ(cap.Take().size(), 11u);

  // Tests the boundary: a severity equal to the maximum (4 and 4) passes, while 4 against a
  // maximum of 3 does not.
  logger.SetMaxSeverity(kInfo);
  logger.Write(Record(kInfo, "", 1, "", nullptr));
  EXPECT_EQ(cap.Take().size(), 1u);
  logger.SetMaxSeverity(kWarn);
  logger.Write(Record(kInfo, "", 1, "", nullptr));
  EXPECT_EQ(cap.Take().size(), 0u);
  EXPECT_EQ(logger.GetMaxSeverity(), kWarn);

  // WriteAll does no test of its own.
  logger.WriteAll(Record(kDebug, "", 1, "", nullptr));
  EXPECT_EQ(cap.Take().size(), 1u);
}

TEST(Logger, InnerLoggerAppliesItsOwnMaximum) {
  test::CaptureAppender outerCap, innerCap;
  Logger<6> outer(kVerb);
  Logger<7> inner(kWarn);
  inner.AddAppender(&innerCap);
  // A logger can itself be an appender. INFO (4) and ERROR (2) both pass the outer maximum of 5,
  // but the inner logger tests again and its maximum of 3 stops INFO.
  outer.AddAppender(&inner).AddAppender(&outerCap);
  outer.Write(Record(kInfo, "", 1, "", nullptr));
  outer.Write(Record(kError, "", 1, "", nullptr));
  EXPECT_EQ(outerCap.Take().size(), 2u);
  const auto in = innerCap.Take();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].severity, kError);
}

TEST(Logger, InstancePointerLivesWithTheLogger) {
  EXPECT_EQ(Logger<8>::getInstance(), nullptr);
  {
    Logger<8> logger(kInfo);
    EXPECT_EQ(Logger<8>::getInstance(), &logger);
  }
  // The logger's destructor ran at the end of the block and cleared the pointer.
  EXPECT_EQ(Logger<8>::getInstance(), nullptr);
}

TEST(Logger, FilteredStatementEvaluatesNothing) {
  int evaluated = 0;
  auto arg = [&] { return ++evaluated; };
  PLOG_(9, kInfo) << arg();  // no Logger<9>
  EXPECT_EQ(evaluated, 0);

  test::CaptureAppender cap;
  Logger<9> logger(kWarn);
  logger.AddAppender(&cap);
  // Now the logger exists, but INFO (4) is above its maximum of WARN (3), so the argument must
  // still not be evaluated.
  PLOG_(9, kInfo) << arg();
  EXPECT_EQ(evaluated, 0);
  // Left without braces on purpose: the macro must act as one statement, so that the else belongs
  // to this if and not to an if inside the macro.
  if (true)
    PLOG_(9, kWarn) << "x=" << arg();
  else
    FAIL();
  EXPECT_EQ(evaluated, 1);
  const auto got = cap.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "x=1");
  EXPECT_EQ(got[0].function, "");
  EXPECT_EQ(got[0].object, nullptr);
}

}  // namespace
}  // namespace plog
