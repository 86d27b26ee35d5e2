/*
 * Exercises the log bridge from the logging macros to the host callback, with HostLog standing in
 * for the host and recording each severity and text. Ordinary lines reach the callback during the
 * logging call, while audio lines wait in a queue until some thread calls DrainAudioLog. The
 * callback, the severity limit and the queue are shared by the whole process, so the fixture
 * resets them before each test. The header belongs to one thread, so tests set it on the thread
 * that logs or drains. HostLog::Take returns the recorded lines and empties the record, which lets
 * a test check one stage at a time.
 */
#include "castplug/host/log_bridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "castplug/host/option_refusal.h"
#include "tests/support/log_lines.h"

namespace castplug {
namespace {

// What the host log callback received.
using HostLog = testkit::LogLines;

class BridgeTest : public ::testing::Test {
 protected:
  // The callback goes in before the drain, so audio lines left by an earlier test land in HostLog
  // and are thrown away by Take. With the two swapped, or without the drain, they would turn up in
  // the next test that drains.
  void SetUp() override {
    SetLogSeverity(4);
    InstallHostLogCallback(&HostLog::Callback);
    DrainAudioLog();
    HostLog::Take();
    SetThreadLogHeader("");
  }
};

TEST(ThreadLogHeader, CutAt127BytesWithoutSplittingACharacter) {
  const std::string ascii(200, 'h');
  // True reports that the thread's header changed, although only 127 of the 200 bytes are kept.
  EXPECT_TRUE(SetThreadLogHeader(ascii.c_str()));
  EXPECT_EQ(ThreadLogHeader(), ascii.substr(0, 127));
  // 126 ASCII bytes then a two-byte character: the character does not fit and is left out.
  const std::string two = std::string(126, 'a') + "\xC3\xA9" + "tail";
  EXPECT_TRUE(SetThreadLogHeader(two.c_str()));
  EXPECT_EQ(ThreadLogHeader(), std::string(126, 'a'));
  // A three-byte character that would end exactly at byte 127 fits.
  const std::string three = std::string(124, 'b') + "\xE2\x82\xAC" + "x";
  EXPECT_TRUE(SetThreadLogHeader(three.c_str()));
  EXPECT_EQ(ThreadLogHeader(), std::string(124, 'b') + "\xE2\x82\xAC");
  // The header outlives the test because it belongs to the thread that runs them all, and plain
  // TESTs have no SetUp to clear it.
  SetThreadLogHeader("");
}

TEST(ThreadLogHeader, SameHeaderTwiceAndScopeRestores) {
  EXPECT_TRUE(SetThreadLogHeader("[one] "));
  // Setting an equal header returns false, so a caller can tell that there is nothing to put back
  // later.
  EXPECT_FALSE(SetThreadLogHeader("[one] "));
  {
    LogHeaderScope same("[one] ");  // nothing changed, nothing to restore
    EXPECT_EQ(ThreadLogHeader(), "[one] ");
  }
  // Leaving by an exception shows that the old header comes back through the scope's destructor,
  // not through code at the end of the block.
  try {
    LogHeaderScope scope("[two] ");
    EXPECT_EQ(ThreadLogHeader(), "[two] ");
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ThreadLogHeader(), "[one] ");
  SetThreadLogHeader("");
}

TEST_F(BridgeTest, PrefixIsTheCallingThreadsHeader) {
  // The header is set inside the worker because setting it on the test's thread would not reach
  // the lines logged here.
  auto worker = [](const char* header, const char* message) {
    SetThreadLogHeader(header);
    for (int i = 0; i < 50; ++i) CP_LOG(3, "%s %d", message, i);
  };
  std::thread a(worker, "[A] ", "from a");
  std::thread b(worker, "[B] ", "from b");
  a.join();
  b.join();
  const auto lines = HostLog::Take();
  ASSERT_EQ(lines.size(), 100u);
  // The two threads may interleave freely, but each one's lines must stay in order. One counter
  // per thread checks this: the n-th "[A] " line has to end in n, counting from 0.
  int a_next = 0, b_next = 0;
  for (const auto& [severity, text] : lines) {
    EXPECT_EQ(severity, 3);
    if (text.starts_with("[A] ")) {
      EXPECT_EQ(text, "[A] from a " + std::to_string(a_next++));
    } else {
      EXPECT_EQ(text, "[B] from b " + std::to_string(b_next++));
    }
  }
  // A line with a wrong or missing header falls into the else branch and fails there. The counts
  // then prove that the 100 lines split evenly.
  EXPECT_EQ(a_next, 50);
  EXPECT_EQ(b_next, 50);
}

// The whole header must stand at the start of the message to suppress the prefix. "[in" matches
// only its first three bytes, so it is still prefixed and becomes "[inst] [in".
TEST_F(BridgeTest, MessageThatBeginsWithTheHeaderIsNotPrefixedAgain) {
  SetThreadLogHeader("[inst] ");
  CP_LOG(4, "[inst] already");
  CP_LOG(4, "[in");  // shorter than the header
  CP_LOG(4, "plain");
  CP_LOG(5, "filtered");  // above the maximum
  // Cleared before the ASSERT below, which leaves the test at once when it fails.
  SetThreadLogHeader("");
  const auto lines = HostLog::Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].second, "[inst] already");
  EXPECT_EQ(lines[1].second, "[inst] [in");
  EXPECT_EQ(lines[2].second, "[inst] plain");
}

TEST_F(BridgeTest, AudioBurstIsReplayedInOrderByADrain) {
  SetThreadLogHeader("[drainer] ");
  // Static, so the thread's lambda can use the array without capturing it.
  static const char* kTexts[] = {"burst 0", "burst 1", "burst 2", "burst 3", "burst 4"};
  std::thread audio([] {
    SetThreadLogHeader("[audio] ");
    for (int i = 0; i < 200; ++i) CP_AUDIO_LOG(2, kTexts[i % 5]);
  });
  // Joining first means all 200 lines are queued before the empty check, so that check can't pass
  // merely because the thread was slow. 200 lines also stay below the 1024 the queue holds, so
  // none are dropped.
  audio.join();
  EXPECT_TRUE(HostLog::Take().empty());  // nothing reaches the host before the drain
  // The drain runs the callback on this thread, which is why the lines carry "[drainer] " although
  // "[audio] " was set where they were logged.
  DrainAudioLog();
  const auto lines = HostLog::Take();
  ASSERT_EQ(lines.size(), 200u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].first, 2);
    EXPECT_EQ(lines[i].second, std::string("[drainer] ") + kTexts[i % 5]);  // drainer's header
  }
  SetThreadLogHeader("");
}

TEST_F(BridgeTest, FullQueueDropsAndCounts) {
  // The drop counter keeps growing for the life of the process, so only the difference counts.
  const uint64_t dropped_before = AudioLogDropped();
  for (int i = 0; i < 1100; ++i) CP_AUDIO_LOG(2, "flood");
  EXPECT_EQ(AudioLogDropped() - dropped_before, 76u);
  DrainAudioLog();
  EXPECT_EQ(HostLog::Take().size(), 1024u);
}

TEST_F(BridgeTest, CastioMessagesAreRoutedByTheRealtimeBit) {
  // Bit 0x100 sends a message to the audio queue and the rest is its severity: 0x102 is queued at
  // 2, while 0x10A has severity 10 and is filtered by the limit of 4.
  CastioLogSink(nullptr, 0x102, "rt error");
  CastioLogSink(nullptr, 0x10A, "rt debug");
  CastioLogSink(nullptr, 10, "debug");
  CastioLogSink(nullptr, 5, "verbose");
  EXPECT_TRUE(HostLog::Take().empty());
  CastioLogSink(nullptr, 3, "warn");
  // A null text must still give a line, with "(null)" in its place.
  CastioLogSink(nullptr, 4, nullptr);
  auto lines = HostLog::Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::make_pair(3, std::string("warn")));
  EXPECT_EQ(lines[1], std::make_pair(4, std::string("(null)")));
  // Only the 0x102 message was waiting, so the drain delivers one line, at severity 2 without the
  // bit.
  DrainAudioLog();
  lines = HostLog::Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::make_pair(2, std::string("rt error")));
}

// Records the line first, so the outer message is kept whatever happens to the nested one.
void ReentrantCallback(int32_t severity, const char* text) {
  HostLog::Callback(severity, text);
  CP_LOG(2, "nested from the host");  // would wait for the mutex this thread holds
}

TEST_F(BridgeTest, CallbackThatLogsBackDoesNotDeadlock) {
  InstallHostLogCallback(&ReentrantCallback);
  CP_LOG(2, "outer");
  InstallHostLogCallback(&HostLog::Callback);
  const auto lines = HostLog::Take();
  // One line means the nested message was discarded, not put off until the callback returned.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second, "outer");
}

TEST_F(BridgeTest, NullCallbackDropsAndSeverityReachesBothLoggers) {
  InstallHostLogCallback(nullptr);
  CP_LOG(2, "dropped");
  EXPECT_TRUE(MainLogEnabled(2));  // the logger keeps existing
  InstallHostLogCallback(&HostLog::Callback);
  // Installing the same callback again must replace the first one. If it were added instead, the
  // next line would arrive twice.
  InstallHostLogCallback(&HostLog::Callback);
  CP_LOG(2, "once");  // one appender, one call
  EXPECT_EQ(HostLog::Take().size(), 1u);
  // One call moves the limit of both loggers. The limit is inclusive: 7 passes and 8 does not, and
  // at 0 even severity 1 is blocked.
  SetLogSeverity(7);
  EXPECT_TRUE(MainLogEnabled(7));
  EXPECT_TRUE(AudioLogEnabled(7));
  EXPECT_FALSE(AudioLogEnabled(8));
  SetLogSeverity(0);
  EXPECT_FALSE(MainLogEnabled(1));
  EXPECT_FALSE(AudioLogEnabled(1));
  SetLogSeverity(4);
}

TEST_F(BridgeTest, SeverityOutsideTheScaleReadsAsNone) {
  for (const int32_t severity : {11, 100, -1, INT32_MIN}) {
    // Starting each round from 7 proves that the invalid value itself closed the log, not the 0
    // left by the round before.
    SetLogSeverity(7);
    SetLogSeverity(severity);
    EXPECT_EQ(KeptLogSeverity(), 0) << severity;
    EXPECT_FALSE(MainLogEnabled(1)) << severity;
    EXPECT_FALSE(AudioLogEnabled(1)) << severity;
  }
  SetLogSeverity(4);
}

TEST_F(BridgeTest, MalformedOptionTextRefusesTheConfiguration) {
  SubPluginConfig config;
  // "LOG=1" is accepted and "broken" then throws inside the parser. The caller sees false and the
  // host gets one line at severity 2, with the exception's leading space intact.
  EXPECT_FALSE(ParseOptionListOrRefuse(config, "kantar1", "kantar", {"LOG=1", "broken"}, {}));
  const auto lines = HostLog::Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::make_pair(2, std::string(" option broken needs key=value format")));
  // A merge text may be a bare key, so "WorkOnly" is no error.
  EXPECT_TRUE(ParseOptionListOrRefuse(config, "kantar1", "kantar", {"LOG=1"}, {"WorkOnly"}));
}

TEST_F(BridgeTest, VerboseLineNeedsVerb) {
  // Dropped at the limit of 4. The same call passes once the limit is 5, which places these lines
  // at severity 5.
  LogVerboseLine("quiet");
  SetLogSeverity(5);
  LogVerboseLine("script line");
  SetLogSeverity(4);
  const auto lines = HostLog::Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::make_pair(5, std::string("script line")));
}

}  // namespace
}  // namespace castplug
