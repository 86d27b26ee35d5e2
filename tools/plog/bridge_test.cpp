// The bridge in one process shared by every test of this file: the set-up is made once
// and each test sets the severity it needs, so that the tests may run in any order.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "tools/plog/log.h"
#include "tools/plog/test_util.h"

namespace plog {
namespace {

// Keeps the severity and text of what reaches the custom logger. The mutex guards got_, so Log and
// Take may run on different threads.
class Receiver : public CustomLogger {
 public:
  void Log(Severity severity, const std::string& text) override {
    std::lock_guard lock(m_);
    got_.emplace_back(severity, text);
  }
  std::vector<std::pair<Severity, std::string>> Take() {
    std::lock_guard lock(m_);
    return std::exchange(got_, {});
  }

 private:
  std::mutex m_;
  std::vector<std::pair<Severity, std::string>> got_;
};

struct BridgeSetup {
  std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
  test::CaptureAppender records;  // sees the records themselves (lines, severities)
  BridgeSetup() {
    // Comes first because setting up the custom logger creates Logger<0>, which getInstance must
    // find before records can be added to it.
    plog_init_custom(NewCustomLoggerHandle(receiver));
    plog_async_enable();
    Logger<0>::getInstance()->AddAppender(&records);
  }
};

// The set-up is made on the first call and, being static, outlives the tests that log to it. The
// ring is drained before both lists are emptied; the other way round, records left in it by an
// earlier test would turn up in this one.
BridgeSetup& Bridge(Severity severity) {
  static BridgeSetup setup;
  plog_setseverity(severity);
  plog_async_drain();
  setup.receiver->Take();
  setup.records.Take();
  return setup;
}

using Got = std::vector<std::pair<Severity, std::string>>;

TEST(Bridge, DebugIsNeverWritten) {
  BridgeSetup& s = Bridge(kDebug);
  plog_any(kDebug, "d", 1);
  plog_any_always(kDebug, "d", 1);
  plog_async_any(kDebug, "d", 1);
  plog_async_any_always(kDebug, "d", 1);
  Level(kDebug, "d");
  plog_async_drain();
  EXPECT_TRUE(s.receiver->Take().empty());
  EXPECT_EQ(s.records.Size(), 0u);
  // Shows that the path works at this maximum, so the silence above is due to kDebug itself.
  plog_any(kVerb5, "v", 1);
  EXPECT_EQ(s.receiver->Take(), (Got{{kVerb5, "v"}}));
}

// An argument that counts how often it is formatted.
struct Counted {
  // A pointer, so that the const conversion can count and copies of the argument share one
  // counter.
  int* count;
  operator std::string_view() const {
    ++*count;
    return "arg";
  }
};

TEST(Bridge, VerboseAtMaximumFourFormatsNothing) {
  BridgeSetup& s = Bridge(kInfo);
  int formatted = 0;
  Verbose("v %s", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(s.receiver->Take().empty());
  Info("i %s %d %q", Counted{&formatted}, 5, "x");
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(s.receiver->Take(), (Got{{kInfo, "i arg 5 \"x\""}}));
}

TEST(Bridge, ShorthandsUseTheirSeverities) {
  BridgeSetup& s = Bridge(kVerb5);
  Error("e");
  Warning("w");
  Info("i");
  Verbose("v");
  Verbose3("v3");
  Verbose4("v4");
  Verbose5("v5");
  // Plain numbers pin the values behind the names; they are not consecutive, as Verbose is 5 and
  // Verbose3 is 7.
  EXPECT_EQ(s.receiver->Take(),
            (Got{{2, "e"}, {3, "w"}, {4, "i"}, {5, "v"}, {7, "v3"}, {8, "v4"}, {9, "v5"}}));
  EXPECT_EQ(GetSeverity(), kVerb5);
  EXPECT_EQ(Logger<1>::getInstance()->GetMaxSeverity(), kVerb5);  // set together
}

TEST(Bridge, TextIsCutAtNulAndNullReadsNull) {
  BridgeSetup& s = Bridge(kInfo);
  // The text ends at the length or at a NUL, whichever comes first: 7 bytes with a NUL after three
  // give "abc", and so do 3 bytes of "abcdef".
  plog_any(kInfo, "abc\0def", 7);
  plog_any(kInfo, "abcdef", 3);
  plog_any(kInfo, nullptr, 5);
  // FF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literal is split because
  // \xFFb would take b as a further hex digit.
  plog_any(kInfo,
           "a\xFF"
           "b",
           3);
  EXPECT_EQ(s.receiver->Take(), (Got{{kInfo, "abc"},
                                     {kInfo, "abc"},
                                     {kInfo, "(null)"},
                                     {kInfo,
                                      "a\xEF\xBF\xBD"
                                      "b"}}));
}

TEST(Bridge, CustomLoggerReceivesNonAsciiWhole) {
  BridgeSetup& s = Bridge(kInfo);
  const std::string text = "Grüße, Привет, 日本語, \U0001F3B5";
  Info("%s", text);
  EXPECT_EQ(s.receiver->Take(), (Got{{kInfo, text}}));
}

TEST(Bridge, RecordsCarryTheLineOfTheirFunction) {
  BridgeSetup& s = Bridge(kInfo);
  plog_any(kInfo, "a", 1);
  plog_any_always(kVerb, "b", 1);  // above the maximum, written all the same
  plog_async_any(kInfo, "c", 1);
  plog_async_any_always(kWarn, "d", 1);
  plog_async_any(kVerb, "filtered", 8);
  plog_async_drain();
  const auto got = s.records.Take();
  ASSERT_EQ(got.size(), 4u);
  // The line numbers belong to the four bridge functions, not to the calls above, so moving code
  // in this test does not change them.
  const std::pair<std::string, uint64_t> expected[] = {{"a", 78}, {"b", 81}, {"c", 87}, {"d", 90}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].message, expected[i].first);
    EXPECT_EQ(got[i].line, expected[i].second);
    EXPECT_EQ(got[i].function, "");
    EXPECT_EQ(got[i].file, "");
    EXPECT_EQ(got[i].object, nullptr);
  }
}

TEST(Bridge, AsyncAlwaysIsStillFilteredByTheMainLoggerAtReplay) {
  BridgeSetup& s = Bridge(kInfo);
  plog_async_any_always(kVerb, "v", 1);  // passes Logger<1>, not Logger<0>
  plog_async_drain();
  EXPECT_TRUE(s.receiver->Take().empty());
  // Equal positions show that the replay consumed the record and did not leave it waiting.
  EXPECT_EQ(asyncLogRing.dequeuePos.load(), asyncLogRing.enqueuePos.load());
}

TEST(Bridge, UnknownHandleIsIgnored) {
  BridgeSetup& s = Bridge(kInfo);
  PLOG_CustomLog(987654, kInfo, "nobody");
  PLOG_CustomLog_Close(987654);
  // Nothing reached the registered logger, and it is still the one the log goes to.
  EXPECT_TRUE(s.receiver->Take().empty());
  plog_any(kInfo, "after", 5);
  plog_async_drain();
  const Got got = s.receiver->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, kInfo);
  EXPECT_NE(got[0].second.find("after"), std::string::npos) << got[0].second;
}

// With the maximum at 4, module a comes down from 7 and b keeps its 2. Module c ends at 9, its
// middle field, although that is above the maximum and its last field is 1.
TEST(Bridge, ModulesTakeTheSmallerSeverity) {
  Bridge(kInfo);
  Modules()["a"] = module{"a", 0, 7};
  Modules()["b"] = module{"b", 0, 2};
  Modules()["c"] = module{"c", 9, 1};
  InitModulesSeverity();
  EXPECT_EQ(Modules()["a"].Severity, kInfo);
  EXPECT_EQ(Modules()["b"].Severity, 2);
  EXPECT_EQ(Modules()["c"].Severity, 9);
  // The table is shared by the whole process, so these entries must not stay for other tests.
  Modules().clear();
}

TEST(Bridge, FatalWritesItsLineAndExitsWithOne) {
  // The block runs in a child process, so neither the exit nor the added console touches the other
  // tests. The pattern is matched against standard error, which is why Init is needed.
  EXPECT_EXIT(
      {
        Bridge(kInfo);
        Init(kInfo);  // the console on standard error
        Fatal("boom %d", 7);
      },
      ::testing::ExitedWithCode(1), "FATAL boom 7");
}

}  // namespace
}  // namespace plog
