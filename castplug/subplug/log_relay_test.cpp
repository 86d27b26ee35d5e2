/*
 * Checks which messages the relay drops, which it passes on at once and which it holds back, by
 * logging into a captured log and comparing the lines. A captured line is the severity, a space,
 * the thread's log header if one is set, and the text.
 */
#include "castplug/subplug/log_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "castplug/host/log_bridge.h"
#include "castplug/subplug/subplug_test_support.h"

namespace castplug {
namespace {

using testing::LogCount;
using testing::LogLines;
using testing::StartLogCapture;

// Severity 10 is dropped even with the logger set to 10, while 9 passes. With the logger at 4, 5
// is filtered out and 4 and 3 pass, the null text becoming "(null)".
TEST(SubPluginLogRelay, SeverityRules) {
  StartLogCapture();
  SetLogSeverity(10);
  SubPluginLogRelay(10, "debug line");
  SubPluginLogRelay(9, "verb5 line");
  SetLogSeverity(4);
  SubPluginLogRelay(5, "verb line");
  SubPluginLogRelay(4, "info line");
  SubPluginLogRelay(3, nullptr);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"9 verb5 line", "4 info line", "3 (null)"}));
}

TEST(SubPluginLogRelay, CarriesTheThreadsLogHeader) {
  StartLogCapture();
  {
    LogHeaderScope header("[inst] ");
    SubPluginLogRelay(4, "");
    SubPluginLogRelay(4, "inside");
  }
  SubPluginLogRelay(4, "outside");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"4 [inst] ", "4 [inst] inside", "4 outside"}));
}

// On the audio thread the relay only queues: the host's callback is reached when a control
// entry replays the queue.
TEST(SubPluginLogRelay, AudioThreadGoesThroughTheQueue) {
  StartLogCapture();
  EnsureMainLogger();
  // Emptying the queue and the log first makes the counts below cover only this test's 50
  // messages.
  DrainAudioLog();
  testing::ClearLog();
  std::atomic<bool> done{false};
  std::thread audio([&] {
    const AudioThreadScope scope;
    EXPECT_TRUE(OnAudioThread());
    for (int i = 0; i < 50; ++i) SubPluginLogRelay(3, "from audio");
    done = true;
  });
  audio.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(OnAudioThread());
  EXPECT_EQ(LogCount("from audio"), 0u);
  DrainAudioLog();
  EXPECT_EQ(LogCount("3 from audio"), 50u);
}

// Leaving the inner scope restores the value it found, true, so the thread stays marked until the
// outer one ends.
TEST(SubPluginLogRelay, ScopesNest) {
  EXPECT_FALSE(OnAudioThread());
  {
    const AudioThreadScope outer;
    {
      const AudioThreadScope inner;
      EXPECT_TRUE(OnAudioThread());
    }
    EXPECT_TRUE(OnAudioThread());
  }
  EXPECT_FALSE(OnAudioThread());
}

TEST(SubPluginLogRelay, IgnoreSchemaMessageDoesNothing) {
  StartLogCapture();
  IgnoreSchemaMessage(nullptr, "error %s %d", "text", 3);
  EXPECT_TRUE(LogLines().empty());
}

}  // namespace
}  // namespace castplug
