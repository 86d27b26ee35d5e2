#include "castplug/stream/stream_status.h"

#include <gtest/gtest.h>

#include "castplug/stream/stages.h"
#include "castplug/stream/worker_test_support.h"

namespace castplug {
namespace {

using testing_support::FakeCastio;
using testing_support::FakeStream;
using testing_support::LogCapture;
using testing_support::SimClock;
using testing_support::TestOwner;

constexpr int64_t kS = 1'000'000'000;

struct StatusRig {
  TestOwner t;
  CastioBinding castio{&FakeCastio::Init};
  SimClock clock;
  CStreamOutput output{t.owner, 0};
  CastioObject stream;
  StreamOutputStatus status;
  StreamSettings settings;
  StatusReporter reporter;
  FakeStream* fake = nullptr;

  StatusRig() {
    castio.Start();
    stream = castio.CreateStream(1, "Stream 1");
    fake = static_cast<FakeStream*>(stream.handle);
    settings.on = true;
    reporter.output = &output;
    reporter.stream = &stream;
    reporter.status = &status;
    reporter.settings = &settings;
    reporter.clock = &clock;
  }
};

class StreamStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeCastio::Reset();
    LogCapture::Install(4);
  }
  void TearDown() override { FakeCastio::Reset(); }
};

struct StateRow {
  const char* what;
  std::function<void(StatusRig&)> arrange;
  const char* earlier_text;
  int32_t state;
  int32_t led;
  bool error;
  const char* error_string;
};

TEST_F(StreamStatusTest, StateTable) {
  const StateRow rows[] = {
      {"off",
       [](StatusRig& r) {
         r.settings.on = false;
         r.fake->running = true;
       },
       "old", 0, 0, false, ""},
      {"no-audio stop", [](StatusRig& r) { r.output.fifoSlot.no_audio_stop = true; }, "old", 10, 2,
       true, "No Audio stopped"},
      {"resync request", [](StatusRig& r) { r.output.resyncRequested = true; }, "old", 8, 2, true,
       "Resynch requested"},
      {"no stream after a failure",
       [](StatusRig& r) {
         r.reporter.stream = nullptr;
         r.reporter.failing = true;
       },
       "kept text", 3, 2, true, "kept text"},
      {"no stream yet", [](StatusRig& r) { r.reporter.stream = nullptr; }, "", 4, 2, true,
       "Connecting..."},
      {"created, being set up", [](StatusRig& r) { r.fake->state = 1; }, "", 4, 2, true,
       "Connecting..."},
      {"created again for a retry",
       [](StatusRig& r) {
         r.fake->state = 1;
         r.reporter.failing = true;
       },
       "connection refused", 3, 2, true, "connection refused"},
      {"ready again after a connect time-out",
       [](StatusRig& r) {
         r.fake->state = 2;
         r.fake->error = "connect time-out";
         r.reporter.failing = true;
       },
       "Connecting...", 3, 2, true, "connect time-out"},
      {"connecting again for a retry",
       [](StatusRig& r) {
         r.fake->state = 3;
         r.reporter.failing = true;
       },
       "connection refused", 3, 2, true, "connection refused"},
      {"net overload",
       [](StatusRig& r) {
         r.fake->net_overload = true;
         r.fake->running = true;
       },
       "", 6, 1, true, "Net overload"},
      {"running without audio", [](StatusRig& r) { r.fake->running = true; }, "old", 11, 1, false,
       "No Audio"},
      {"running",
       [](StatusRig& r) {
         r.fake->running = true;
         r.output.fifoSlot.no_audio = false;
       },
       "old", 5, 3, false, ""},
      {"recent overflow",
       [](StatusRig& r) {
         r.fake->running = true;
         r.output.fifoSlot.no_audio = false;
         r.output.fifoSlot.overflow_time = r.clock.Now() - kS / 2;
       },
       "", 9, 1, false, "Audio drops"},
      {"older overflow",
       [](StatusRig& r) {
         r.fake->running = true;
         r.output.fifoSlot.no_audio = false;
         r.output.fifoSlot.overflow_time = r.clock.Now() - kS;
       },
       "old", 5, 3, false, ""},
      {"waiting sync", [](StatusRig& r) { r.fake->waiting_sync = true; }, "", 7, 1, true,
       "Waiting synch..."},
      {"castio state 6", [](StatusRig& r) { r.fake->state = 6; }, "", 8, 1, true,
       "Waiting synch..."},
      {"castio state 6 keeps a text", [](StatusRig& r) { r.fake->state = 6; }, "earlier", 8, 1,
       true, "earlier"},
      {"connecting", [](StatusRig& r) { r.fake->state = 3; }, "", 4, 2, true, "Connecting..."},
      {"connecting keeps the earlier error", [](StatusRig& r) { r.fake->state = 2; },
       "connect error", 4, 2, true, "connect error"},
      {"configuration error",
       [](StatusRig& r) {
         r.fake->state = 7;
         r.fake->error = "bad mount";
       },
       "", 2, 2, true, "bad mount"},
      {"configuration error without text", [](StatusRig& r) { r.fake->state = 7; }, "old", 2, 2,
       true, "Configuration error"},
      {"any other state",
       [](StatusRig& r) {
         r.fake->state = 8;
         r.fake->error = "refused";
       },
       "old", 3, 2, true, "refused"},
  };
  for (const StateRow& row : rows) {
    SCOPED_TRACE(row.what);
    FakeCastio::Reset();
    StatusRig r;
    r.status.status.error_string = row.earlier_text;
    row.arrange(r);
    FormatStreamStatus(r.reporter, true);
    const StreamOutputStatus published = r.output.PublishedStatus();
    EXPECT_EQ(published.status.status, row.state);
    EXPECT_EQ(published.status.led, row.led);
    EXPECT_EQ(published.status.error, row.error);
    EXPECT_EQ(published.status.error_string, row.error_string);
    EXPECT_EQ(published.status.information, row.error_string);  // not connected: no time
  }
}

TEST_F(StreamStatusTest, AudioDropsLastOneSecond) {
  StatusRig r;
  r.fake->running = true;
  r.output.fifoSlot.no_audio = false;
  r.output.fifoSlot.overflow_time = r.clock.Now();
  FormatStreamStatus(r.reporter, false);
  EXPECT_EQ(r.status.status.status, 9);
  r.clock.Advance(kS - 1);
  FormatStreamStatus(r.reporter, false);
  EXPECT_EQ(r.status.status.status, 9);
  r.clock.Advance(1);
  FormatStreamStatus(r.reporter, false);
  EXPECT_EQ(r.status.status.status, 5);
  EXPECT_EQ(r.status.status.led, 3);
}

TEST_F(StreamStatusTest, ChangesAreLoggedOnce) {
  StatusRig r;
  r.fake->state = 3;
  FormatStreamStatus(r.reporter, true);
  FormatStreamStatus(r.reporter, true);
  r.fake->running = true;
  r.output.fifoSlot.no_audio = false;
  FormatStreamStatus(r.reporter, true);
  const auto lines = LogCapture::Take();
  EXPECT_EQ(LogCapture::Count(lines, "Stream 1: Status changed to Connecting"), 1);
  EXPECT_EQ(LogCapture::Count(lines, "Stream 1: Status changed to Running"), 1);
  for (int32_t state : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}) {
    const std::string name = StreamStatusName(state);
    EXPECT_FALSE(name.empty());
  }
  EXPECT_STREQ(StreamStatusName(1), "Off");
  EXPECT_STREQ(StreamStatusName(10), "Stopped (No Audio)");
  EXPECT_STREQ(StreamStatusName(11), "Running (No Audio)");
}

TEST_F(StreamStatusTest, ConnectedTimeTexts) {
  const std::pair<int64_t, const char*> rows[] = {
      {0, "00:00:00"},
      {7, "00:00:07"},
      {59, "00:00:59"},
      {3600 + 60 + 1, "01:01:01"},
      {86399, "23:59:59"},
      {86400 + 2 * 3600 + 3 * 60 + 4, "  1d 02:03:04"},
      {1000LL * 86400, "1000d 00:00:00"},
      {1000LL * 86400 + 86399, "1000d 23:59:59"},
      {1001LL * 86400, ">1000 days"},
  };
  for (const auto& [seconds, text] : rows) EXPECT_EQ(ConnectedTimeText(seconds), text) << seconds;
}

TEST_F(StreamStatusTest, ConnectedTimeIsRebuiltOncePerSecondAndIsTheInformation) {
  StatusRig r;
  r.fake->running = true;
  r.output.fifoSlot.no_audio = false;
  r.reporter.connected_since = r.clock.Now();
  r.clock.Advance(59 * kS + kS / 2);
  FormatStreamStatus(r.reporter, false);
  EXPECT_EQ(r.status.status.connected_time, "00:00:59");
  EXPECT_EQ(r.status.status.information, "00:00:59");
  EXPECT_EQ(r.reporter.last_seconds, 59);
  r.clock.Advance(kS / 2);
  FormatStreamStatus(r.reporter, false);
  EXPECT_EQ(r.status.status.connected_time, "00:01:00");
  r.reporter.connected_since = 0;
  FormatStreamStatus(r.reporter, false);
  EXPECT_EQ(r.status.status.connected_time, "");
  EXPECT_EQ(r.reporter.last_seconds, -1);
}

TEST_F(StreamStatusTest, BitrateRangeUsesTheRateInUseForAuto) {
  StatusRig r;
  r.fake->min_bps = 48000;
  r.fake->max_bps = 192999;
  r.settings.samplerate = 0;
  r.status.status.sampleratevu = 8;
  FormatStreamStatus(r.reporter, false);
  EXPECT_EQ(r.status.status.bitrate_min, 48);
  EXPECT_EQ(r.status.status.bitrate_max, 192);
  r.reporter.stream = nullptr;
  FormatStreamStatus(r.reporter, false);
  EXPECT_EQ(r.status.status.bitrate_min, 1);
  EXPECT_EQ(r.status.status.bitrate_max, 576);
}

TEST_F(StreamStatusTest, ShowFlagsAndSdpAreReadOnRefresh) {
  StatusRig r;
  FormatStreamStatus(r.reporter, false);
  EXPECT_FALSE(r.status.status.show.enable);
  FormatStreamStatus(r.reporter, true);
  EXPECT_TRUE(r.status.status.show.enable);             // flag 0
  EXPECT_FALSE(r.status.status.show.on);                // flag 1
  EXPECT_TRUE(r.status.status.show.sdp);                // flag 18
  EXPECT_TRUE(r.status.status.show.adbreak_copyright);  // flag 26
  EXPECT_EQ(r.status.status.sdp, "v=0");
}

}  // namespace
}  // namespace castplug
