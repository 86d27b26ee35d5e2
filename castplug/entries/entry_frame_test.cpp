/*
 * Checks the entry frame through the log lines a host would receive and the values an entry
 * returns. The fixture installs a callback that collects lines and gives the thread a known
 * header, so each expected text shows which header was in force when the line was written. The
 * cases cover null handles, standard and unknown exceptions, void entries and the audio queue.
 */
#include "castplug/entries/entry_frame.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace castplug {
namespace {

struct HostLog {
  static inline std::vector<std::pair<int32_t, std::string>> lines;
  static void Callback(int32_t severity, const char* text) { lines.emplace_back(severity, text); }
};

struct TestInstance {
  std::string header;
};
const char* HeaderOf(TestInstance& i) {
  return i.header.c_str();
}

class EntryFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSeverity(4);
    InstallHostLogCallback(&HostLog::Callback);
    // Pushes out audio lines an earlier test left queued, so that the clear below removes them as
    // well; in the other order they would show up in this test.
    DrainAudioLog();
    HostLog::lines.clear();
    SetThreadLogHeader("[thread] ");
  }
  void TearDown() override { SetThreadLogHeader(""); }
};

TEST_F(EntryFrameTest, NullHandleIsReportedAndGivesTheFailureValue) {
  struct Case {
    const char* name;
    NullHandle null;
    const char* logged;
  };
  for (const Case& c :
       {Case{"NewClient", kWithoutInstance, "[thread] plugtarvel_NewClient without valid instance"},
        Case{"ProcessJson", kWithoutClient, "[thread] plugtarvel_ProcessJson without client"},
        Case{"IsOperating", kSilent, nullptr}}) {
    HostLog::lines.clear();
    bool ran = false;
    // The cast gives the template a handle type to deduce, which a bare nullptr could not.
    const int32_t r = HandleEntry(c.name, static_cast<TestInstance*>(nullptr), c.null, int32_t{-1},
                                  HeaderOf, [&](TestInstance&) {
                                    ran = true;
                                    return 1;
                                  });
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(ran);
    if (c.logged == nullptr) {
      EXPECT_TRUE(HostLog::lines.empty());
    } else {
      ASSERT_EQ(HostLog::lines.size(), 1u);
      EXPECT_EQ(HostLog::lines[0], std::make_pair(2, std::string(c.logged)));
    }
  }
}

TEST_F(EntryFrameTest, WorkRunsUnderTheInstanceHeaderWhichIsRestoredAfterAThrow) {
  TestInstance instance{"[inst A] "};
  const int32_t r = HandleEntry("NewClient", &instance, kWithoutInstance, int32_t{0}, HeaderOf,
                                [](TestInstance&) -> int32_t {
                                  CP_LOG(4, "working");
                                  throw std::runtime_error("boom");
                                });
  EXPECT_EQ(r, 0);
  // The scope inside HandleEntry has ended by now, so the thread's own header is back.
  EXPECT_EQ(ThreadLogHeader(), "[thread] ");
  ASSERT_EQ(HostLog::lines.size(), 2u);
  EXPECT_EQ(HostLog::lines[0].second, "[inst A] working");
  // The error line still has the instance header, because the exception is caught and logged while
  // the scope is alive.
  EXPECT_EQ(HostLog::lines[1],
            std::make_pair(2, std::string("[inst A] NewClient: unexpected exception: boom")));
}

TEST_F(EntryFrameTest, UnknownExceptionAndVoidEntries) {
  TestInstance instance{"[inst B] "};
  // An int is not a std::exception, so this takes the catch-all branch; the void overload passes
  // through the one that returns a value.
  HandleEntry("DeleteInstance", &instance, kWithoutInstance, HeaderOf,
              [](TestInstance&) { throw 42; });
  EXPECT_EQ(ThreadLogHeader(), "[thread] ");
  ASSERT_EQ(HostLog::lines.size(), 1u);
  EXPECT_EQ(HostLog::lines[0].second, "[inst B] DeleteInstance: unexpected unknown exception");

  HostLog::lines.clear();
  GuardedEntry("StaticExit", [] { throw std::logic_error("bad"); });
  EXPECT_EQ(GuardedEntry("StaticInit", int32_t{0}, []() -> int32_t { throw 1; }), 0);
  ASSERT_EQ(HostLog::lines.size(), 2u);
  // GuardedEntry takes no handle and sets no header, so the thread's header stays in front.
  EXPECT_EQ(HostLog::lines[0].second, "[thread] StaticExit: unexpected exception: bad");
  EXPECT_EQ(HostLog::lines[1].second, "[thread] StaticInit: unexpected unknown exception");
}

TEST_F(EntryFrameTest, AudioEntryLogsIntoTheQueue) {
  HandleEntry(
      "ProcessAudio", static_cast<TestInstance*>(nullptr), kWithoutInstance, HeaderOf,
      [](TestInstance&) {}, EntryLog::kAudio);
  // The message waits in the queue and reaches the callback only with the drain below.
  EXPECT_TRUE(HostLog::lines.empty());
  DrainAudioLog();
  ASSERT_EQ(HostLog::lines.size(), 1u);
  EXPECT_EQ(HostLog::lines[0].second, "[thread] plugtarvel_ProcessAudio without valid instance");
}

}  // namespace
}  // namespace castplug
