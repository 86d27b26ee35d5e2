#include "castplug/stream/stream_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "castplug/stream/stages.h"
#include "castplug/stream/worker_test_support.h"
#include "tools/base/chan.h"

namespace castplug {
namespace {

using testing_support::ConnectScript;
using testing_support::FakeCastio;
using testing_support::FakeStream;
using testing_support::LogCapture;
using testing_support::NullMetadataOwner;
using testing_support::SimClock;

constexpr int64_t kS = WorkerTimes::kSecond;
// Timing checks go both ways within this; it is below the 1 s gap between neighbouring
// values of the worker's delays, so a delay one second off fails.
constexpr int64_t kTolerance = kS / 4;

// One output on the scripted castio, its worker driven turn by turn on simulated time.
struct Rig {
  PluginSettings settings;
  LiveStatus live;
  OptionMap options;
  NullMetadataOwner metadata_owner{options};
  CastioBinding castio{&FakeCastio::Init};
  StagesOwner owner;
  SimClock clock;
  std::shared_ptr<CStreamOutput> output;

  Rig() {
    castio.Start();
    owner.settings = &settings;
    owner.live_status = &live;
    owner.options = &options;
    owner.metadata_owner = &metadata_owner;
    owner.castio = &castio;
    owner.instance_name = "test";
    output = std::make_shared<CStreamOutput>(owner, 2);
  }

  static StreamObjectParams Config() {
    StreamObjectParams p;
    p.main.on = true;
    p.main.protocol = 0;
    p.main.host = "localhost";
    p.main.port = 8000;
    p.main.mount = "/live";
    p.main.password = "hackme";
    p.main.samplerate = 9;
    p.main.bitrate = 128;
    return p;
  }
};

class StreamWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeCastio::Reset();
    LogCapture::Install(8);
  }
  void TearDown() override { FakeCastio::Reset(); }
};

// ---- retry tables ----

struct SetupRow {
  const char* what;
  std::function<void(FakeStream&)> script;
  int create_failures;
  SetupStage stage;
  int64_t retry_after;  // retryTime - now at the end of the turn; -1: not pending
  const char* log;      // a line the turn writes, or ""
};

TEST_F(StreamWorkerTest, EachSetupOutcomeSetsItsStageAndRetryTime) {
  const SetupRow rows[] = {
      {"creation fails", nullptr, 1, SetupStage::kFailed, -1, ""},
      {"encoder open fails", [](FakeStream& s) { s.open_ok = false; }, 0, SetupStage::kFailed, -1,
       "Stream 3: failed to open"},
      {"needs a master outside a group", [](FakeStream& s) { s.needs_master = true; }, 0,
       SetupStage::kFailed, -1, "Stream 3: need master stream"},
      {"configuration refused, state 7",
       [](FakeStream& s) {
         s.apply_ok = false;
         s.refused_state = 7;
       },
       0, SetupStage::kFailed, -1, "Stream 3: failed to open"},
      {"configuration refused, other state",
       [](FakeStream& s) {
         s.apply_ok = false;
         s.refused_state = 1;
       },
       0, SetupStage::kRetryPending, 5 * kS, "Stream 3: failed to open"},
      {"connect: configuration error",
       [](FakeStream& s) { s.connect = ConnectScript::kConfigError; }, 0, SetupStage::kFailed, -1,
       "Stream 3: connect config error"},
      {"connect: connection error", [](FakeStream& s) { s.connect = ConnectScript::kConnectError; },
       0, SetupStage::kRetryPending, 15 * kS, "Stream 3: connect error:connection refused"},
      {"connect: no answer in 10 s",
       [](FakeStream& s) { s.connect = ConnectScript::kNeverConnects; }, 0,
       SetupStage::kRetryPending, 10 * kS, "Stream 3: connect timeout"},
      {"stream drops with a connection error",
       [](FakeStream& s) {
         s.run_budget = 3;
         s.end_state = 8;
       },
       0, SetupStage::kRetryPending, 1 * kS, ""},
      {"stream ends cleanly", [](FakeStream& s) { s.run_budget = 3; }, 0, SetupStage::kOk, -1, ""},
  };
  for (const SetupRow& row : rows) {
    SCOPED_TRACE(row.what);
    FakeCastio::Reset();
    FakeCastio::on_create = row.script;
    FakeCastio::create_failures = row.create_failures;
    Rig rig;
    rig.output->UpdateConfig(Rig::Config());
    StreamWorker worker(*rig.output, rig.clock);
    LogCapture::Take();
    EXPECT_TRUE(worker.RunIteration());
    EXPECT_EQ(worker.stage(), row.stage);
    if (row.retry_after >= 0) {
      // Simulated time stands still between the failure and the end of the turn, so the
      // retry lies its whole delay ahead; the tolerance is below the 1 s step of any
      // neighbouring delay.
      EXPECT_NEAR(static_cast<double>(worker.retry_time() - rig.clock.Now()),
                  static_cast<double>(row.retry_after), static_cast<double>(kTolerance));
    }
    const auto lines = LogCapture::Take();
    if (*row.log != '\0') {
      EXPECT_EQ(LogCapture::Count(lines, row.log), 1) << row.log;
    }
    // No line of the worker ever carries the password.
    EXPECT_EQ(LogCapture::Count(lines, "hackme"), 0);
  }
}

TEST_F(StreamWorkerTest, RetryFallsDueWithANewStreamAndFailedSleepsUntilAnEvent) {
  FakeCastio::on_create = [](FakeStream& s) { s.connect = ConnectScript::kConnectError; };
  Rig rig;
  rig.output->UpdateConfig(Rig::Config());
  StreamWorker worker(*rig.output, rig.clock);
  ASSERT_TRUE(worker.RunIteration());
  ASSERT_EQ(worker.stage(), SetupStage::kRetryPending);
  const int64_t due = worker.retry_time();
  FakeStream* first = FakeCastio::Last();
  // The next wait ends at the retry time: the old stream goes, a new one is made.
  ASSERT_TRUE(worker.RunIteration());
  EXPECT_EQ(rig.clock.Now(), due);
  EXPECT_TRUE(first->destroyed);
  EXPECT_EQ(FakeCastio::Count(), 2u);

  // Failed: the wait has no time-out; a configuration change creates a new stream.
  FakeCastio::on_create = [](FakeStream& s) { s.open_ok = false; };
  StreamObjectParams changed = Rig::Config();
  changed.main.bitrate = 96;
  rig.output->UpdateConfig(changed);
  ASSERT_TRUE(worker.RunIteration());
  ASSERT_EQ(worker.stage(), SetupStage::kFailed);
  const size_t made = FakeCastio::Count();
  const int abandoned = rig.clock.abandoned.load();
  ASSERT_TRUE(worker.RunIteration());
  EXPECT_EQ(rig.clock.abandoned.load(), abandoned + 1);
  EXPECT_EQ(FakeCastio::Count(), made);
  FakeCastio::on_create = [](FakeStream& s) { s.run_budget = 1; };
  rig.output->RequestResync();
  ASSERT_TRUE(worker.RunIteration());
  EXPECT_EQ(FakeCastio::Count(), made + 1);
  EXPECT_FALSE(rig.output->resyncRequested.load());
}

TEST_F(StreamWorkerTest, ConnectWaitIsCancelledByAnEvent) {
  Rig rig;
  FakeCastio::on_create = [&rig](FakeStream& s) {
    s.connect = ConnectScript::kNeverConnects;
    (void)s;
    // A settings change arrives while castio waits for the server.
    StreamObjectParams changed = Rig::Config();
    changed.main.bitrate = 64;
    rig.output->UpdateConfig(changed);
  };
  rig.output->UpdateConfig(Rig::Config());
  StreamWorker worker(*rig.output, rig.clock);
  LogCapture::Take();
  const int64_t start = rig.clock.Now();
  ASSERT_TRUE(worker.RunIteration());
  const auto lines = LogCapture::Take();
  EXPECT_EQ(LogCapture::Count(lines, "Stream 3: event while waiting connection, cancelling"), 1);
  EXPECT_EQ(LogCapture::Count(lines, "connect timeout"), 0);
  EXPECT_LT(rig.clock.Now() - start, kS);
  EXPECT_EQ(worker.stage(), SetupStage::kOk);
  // The next turn takes the change and builds the stream anew.
  ASSERT_TRUE(worker.RunIteration());
  EXPECT_EQ(worker.current().main.bitrate, 64);
}

TEST_F(StreamWorkerTest, ConnectTimeoutAfterTenSecondsSetsTheErrorText) {
  FakeCastio::on_create = [](FakeStream& s) { s.connect = ConnectScript::kNeverConnects; };
  Rig rig;
  rig.output->UpdateConfig(Rig::Config());
  StreamWorker worker(*rig.output, rig.clock);
  LogCapture::Take();
  const int64_t start = rig.clock.Now();
  ASSERT_TRUE(worker.RunIteration());
  // Nothing else waits in this turn: its length is the connect window.
  EXPECT_NEAR(static_cast<double>(rig.clock.Now() - start), static_cast<double>(10 * kS),
              static_cast<double>(kTolerance));
  const auto lines = LogCapture::Take();
  EXPECT_EQ(LogCapture::Count(lines, "Stream 3: timeout while waiting connection, cancelling"), 1);
  EXPECT_EQ(FakeCastio::Last()->error, "connect time-out");
}

// ---- prepare ----

TEST_F(StreamWorkerTest, PrepareRaisesTheBitrateAndFallsBackInStereoMode) {
  FakeCastio::on_create = [](FakeStream& s) {
    s.channel_modes = 0x2 | 0x4;  // no joint stereo
    s.min_bps = 32000;
    s.pick_rate = 22050;
  };
  Rig rig;
  StreamObjectParams config = Rig::Config();
  config.main.bitrate = 1;
  config.main.stereomode = 2;
  config.main.samplerate = 0;  // Auto
  config.main.service_type = 5;
  config.main.on = false;
  rig.output->UpdateConfig(config);
  StreamWorker worker(*rig.output, rig.clock);
  ASSERT_TRUE(worker.RunIteration());
  FakeStream& s = *FakeCastio::Last();
  EXPECT_EQ(s.applied.bitrate, 32000u);
  EXPECT_EQ(s.applied.channel_mode, 1u);
  EXPECT_EQ(s.applied.samplerate, 5u);
  EXPECT_EQ(s.applied_service_type, "advanced_codec_digital_sdtv ");
  EXPECT_EQ(worker.status().effective_bitrate, 32000);
  EXPECT_EQ(worker.status().effective_stereo_mode, 1);
  EXPECT_EQ(worker.status().status.sampleratevu, 5);
  EXPECT_EQ(worker.status().stereo_modes, 3u);
  // Switched off: prepared for the capabilities, never connected.
  EXPECT_EQ(s.connects, 0);
  EXPECT_EQ(worker.stage(), SetupStage::kOk);
  // The range of an Auto rate comes from the rate in use.
  EXPECT_EQ(worker.status().status.bitrate_min, 32);
  EXPECT_EQ(worker.status().status.bitrate_max, 320);
}

TEST_F(StreamWorkerTest, GroupMemberTakesTheMastersConnection) {
  FakeCastio::on_create = [](FakeStream& s) {
    s.needs_master = true;
    s.run_budget = 1;
  };
  Rig rig;
  StreamObjectParams config = Rig::Config();
  config.inGroup = 1;
  config.masterCopied = 1;
  config.master = config.main;
  config.master.host = "/var/hls";
  config.master.protocol = 10;
  config.main.host = "ignored";
  rig.output->UpdateConfig(config);
  StreamWorker worker(*rig.output, rig.clock);
  ASSERT_TRUE(worker.RunIteration());
  const FakeStream& s = *FakeCastio::Of("Stream 3");
  EXPECT_EQ(s.applied_host, "/var/hls");
  EXPECT_EQ(s.master_protocol, 11u);
}

// ---- audio phase ----

// Pushes one block of a planar stream into the output's FIFO, as the audio thread does.
void PushBlock(CStreamOutput& output, uint32_t frames, int32_t tag, int n) {
  std::vector<float> l(frames, 0.25f), r(frames, -0.25f);
  output.fifoSlot.Pin();
  if (output.fifoSlot.pinned() != nullptr) {
    output.fifoSlot.PushAudio(l.data(), r.data(), frames, int64_t{n} * frames, frames, tag);
  }
  output.fifoSlot.Unpin();
}

// Makes every castio test of the running stream (the status steps test it too) a turn of
// the audio thread: while the FIFO is empty `push(n)` puts block n in, `blocks` in all; the
// turn after them runs `done` and ends the phase.
std::function<void(FakeStream&)> AudioTurns(Rig& rig, int blocks, std::function<void(int)> push,
                                            std::function<void(FakeStream&)> done = {}) {
  auto pushed = std::make_shared<int>(0);
  return [&rig, blocks, push, done, pushed](FakeStream& st) {
    AudioFifo* fifo = rig.output->fifoSlot.owned();
    if (!st.running || fifo == nullptr || fifo->Fill() != 0) return;
    if (*pushed < blocks) {
      push((*pushed)++);
      return;
    }
    if (done) done(st);
    st.run_budget = 0;
  };
}

TEST_F(StreamWorkerTest, AudioPhaseEncodesBlocksAndSendsTheFirstMetadataAtOnce) {
  Rig rig;
  FakeCastio::on_create = [&](FakeStream& s) {
    s.block = 1024;
    s.on_running_check = AudioTurns(
        rig, 3,
        [&](int n) {
          PushBlock(*rig.output, 1024, 0, n);
          rig.output->fifoSlot.no_audio.store(false);
        },
        [](FakeStream& st) { EXPECT_TRUE(st.WaitTexts(1)); });
  };
  rig.output->UpdateConfig(Rig::Config());
  StreamWorker worker(*rig.output, rig.clock);
  ASSERT_TRUE(worker.RunIteration());
  FakeStream& s = *FakeCastio::Last();
  EXPECT_EQ(s.encodes, 3);
  EXPECT_EQ(s.positions, (std::vector<uint64_t>{0, 1024, 2048}));
  EXPECT_EQ(worker.stream_position(), 3072u);
  EXPECT_EQ(s.starts, 1);
  EXPECT_EQ(s.closes, 1);
  ASSERT_EQ(s.TextCount(), 1u);
  EXPECT_EQ(s.texts[0], "(null)");  // no document: the empty text, passed as nothing
  // Closed: no FIFO is published and the connection time is gone.
  EXPECT_EQ(rig.output->fifoSlot.owned(), nullptr);
  EXPECT_EQ(worker.connected_since(), 0);
}

// An interleaved encoder takes blocks of frames; its FIFO counts two values per frame.
TEST_F(StreamWorkerTest, InterleavedStreamReadsTwoValuesPerFrame) {
  Rig rig;
  FakeCastio::on_create = [&](FakeStream& s) {
    s.block = 960;
    s.planar = false;
    s.on_running_check = AudioTurns(rig, 2, [&](int n) {
      std::vector<float> values(2 * 960, 0.1f);
      rig.output->fifoSlot.Pin();
      rig.output->fifoSlot.PushAudio(values.data(), nullptr, values.size(), n * 960, 960, 0);
      rig.output->fifoSlot.Unpin();
    });
  };
  rig.output->UpdateConfig(Rig::Config());
  StreamWorker worker(*rig.output, rig.clock);
  ASSERT_TRUE(worker.RunIteration());
  const FakeStream& s = *FakeCastio::Last();
  EXPECT_EQ(s.encodes, 2);
  EXPECT_EQ(s.positions, (std::vector<uint64_t>{0, 960}));
  EXPECT_EQ(worker.stream_position(), 1920u);
}

// A stop that comes while the FIFO holds more than a block: all of it is encoded before the
// stream closes, the partial block as it is (castio pads the encoder's last frame), down to
// a single frame.
TEST_F(StreamWorkerTest, StopMidBlockEncodesThePartialBlockBeforeClosing) {
  struct Row {
    const char* what;
    bool planar;
    uint32_t frames;  // pushed at once
    std::vector<uint32_t> counts;
  } rows[] = {
      {"a block and a half", true, 1536, {1024, 512}},
      {"a block and one frame", true, 1025, {1024, 1}},
      {"interleaved, a block and one frame", false, 1025, {1024, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeCastio::Reset();
    Rig rig;
    const uint64_t block_values = row.planar ? 1024 : 2048;
    FakeCastio::on_create = [&](FakeStream& s) {
      s.block = 1024;
      s.planar = row.planar;
      s.on_running_check = [&rig, &row, block_values, pushed = false,
                            stopped = false](FakeStream& st) mutable {
        AudioFifo* fifo = rig.output->fifoSlot.owned();
        if (!st.running || fifo == nullptr || stopped) return;
        if (!pushed) {
          if (row.planar) {
            PushBlock(*rig.output, row.frames, 0, 0);
          } else {
            std::vector<float> values(2 * row.frames, 0.1f);
            rig.output->fifoSlot.Pin();
            rig.output->fifoSlot.PushAudio(values.data(), nullptr, values.size(), 0, row.frames, 0);
            rig.output->fifoSlot.Unpin();
          }
          pushed = true;
        } else if (fifo->Fill() < block_values) {
          std::lock_guard guard(rig.output->lock);
          rig.output->stopRequested.store(true);
          stopped = true;
        }
      };
    };
    rig.output->UpdateConfig(Rig::Config());
    StreamWorker worker(*rig.output, rig.clock);
    EXPECT_FALSE(worker.RunIteration() && worker.RunIteration());
    const FakeStream& s = *FakeCastio::Last();
    EXPECT_EQ(s.positions, (std::vector<uint64_t>{0, 1024}));
    EXPECT_EQ(s.counts, row.counts);
    EXPECT_EQ(worker.stream_position(), row.frames);
    EXPECT_EQ(s.closes, 1);
  }
}

// Blocks that arrive together are encoded in one wake, one block per call, in order.
TEST_F(StreamWorkerTest, BlocksArrivingTogetherAreEncodedOneByOneInOrder) {
  Rig rig;
  FakeCastio::on_create = [&](FakeStream& s) {
    s.block = 1024;
    s.on_running_check = AudioTurns(rig, 2, [&](int n) { PushBlock(*rig.output, 3 * 1024, 0, n); });
  };
  rig.output->UpdateConfig(Rig::Config());
  StreamWorker worker(*rig.output, rig.clock);
  ASSERT_TRUE(worker.RunIteration());
  const FakeStream& s = *FakeCastio::Last();
  EXPECT_EQ(s.positions, (std::vector<uint64_t>{0, 1024, 2048, 3072, 4096, 5120}));
  EXPECT_EQ(s.counts, std::vector<uint32_t>(6, 1024));
  EXPECT_EQ(worker.stream_position(), 6144u);
}

// A worker more than a wake behind reads up to two wakes' worth per wake: it catches up and
// still looks at its events between the reads.
TEST_F(StreamWorkerTest, WorkerBehindByMoreThanAWakeReadsTwoWakesWorthAtATime) {
  Rig rig;
  std::vector<int> encoded;  // encodes done at each look of the audio loop, repeats left out
  FakeCastio::on_create = [&](FakeStream& s) {
    s.block = 1024;
    s.on_running_check = [&rig, &encoded, pushed = false](FakeStream& st) mutable {
      AudioFifo* fifo = rig.output->fifoSlot.owned();
      if (!st.running || fifo == nullptr) return;
      if (encoded.empty() || encoded.back() != st.encodes) encoded.push_back(st.encodes);
      if (!pushed) {
        PushBlock(*rig.output, 5 * 1024, 0, 0);
        pushed = true;
      } else if (fifo->Fill() == 0) {
        st.run_budget = 0;
      }
    };
  };
  StreamObjectParams config = Rig::Config();
  config.main.protocol = 4;  // a real-time transport: a wake is one block
  rig.output->UpdateConfig(config);
  StreamWorker worker(*rig.output, rig.clock);
  ASSERT_TRUE(worker.RunIteration());
  EXPECT_EQ(worker.wake_values(), 1024u);
  EXPECT_EQ(encoded, (std::vector<int>{0, 2, 4, 5}));
  EXPECT_EQ(FakeCastio::Last()->positions, (std::vector<uint64_t>{0, 1024, 2048, 3072, 4096}));
}

// Where listeners buffer seconds (Icecast, Shoutcast, HLS) the audio loop waits for about
// half a second of blocks per wake; the real-time network transports take each block as it
// comes, so that the sender adds no more than a block to their latency.
TEST_F(StreamWorkerTest, AudioWakeThresholdFollowsTheTransport) {
  struct Case {
    int32_t protocol;
    uint64_t wake_values;  // 1024-frame planar blocks at 48 kHz
  };
  const Case cases[] = {{0, 23 * 1024}, {3, 23 * 1024}, {10, 23 * 1024}, {12, 23 * 1024},
                        {4, 1024},      {7, 1024},      {8, 1024},       {9, 1024},
                        {14, 1024},     {15, 1024},     {20, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    Rig rig;
    FakeCastio::on_create = [&](FakeStream& s) {
      s.block = 1024;
      s.on_running_check = AudioTurns(rig, 1, [&](int n) { PushBlock(*rig.output, 1024, 0, n); });
    };
    StreamObjectParams config = Rig::Config();
    config.main.protocol = c.protocol;
    rig.output->UpdateConfig(config);
    StreamWorker worker(*rig.output, rig.clock);
    ASSERT_TRUE(worker.RunIteration());
    EXPECT_EQ(worker.wake_values(), c.wake_values);
    EXPECT_EQ(FakeCastio::Last()->encodes, 1);
  }
  EXPECT_EQ(AudioWakeBlocks(0, 8000, 1152), 3u);    // at least half a second, in whole blocks
  EXPECT_EQ(AudioWakeBlocks(0, 96000, 1024), 32u);  // at most kMaxBlocksPerWake
  EXPECT_EQ(AudioWakeBlocks(0, 8000, 48000), 1u);   // at least one
}

TEST_F(StreamWorkerTest, ThreadPriorityIsReportedOnce) {
  Rig rig;
  rig.options.Set("STREAM_THREAD_PRIO", "2");
  rig.output->ReadThreadPriority();
  ASSERT_EQ(rig.output->threadPriority, 2);
  rig.output->UpdateConfig(Rig::Config());
  rig.output->stopRequested.store(true);
  LogCapture::Install(8);
  std::thread([&] {
    StreamWorker worker(*rig.output, rig.clock);
    worker.Run();
  }).join();
  const auto lines = LogCapture::Take();
  const int set = LogCapture::Count(lines, "Stream 3: thread priority set to 2");
  const int refused = LogCapture::Count(lines, "Stream 3: Failed to set thread priority to 2");
  EXPECT_EQ(set + refused, 1);
}

TEST_F(StreamWorkerTest, GainChangeIsLiveAndBitrateChangeReconnects) {
  Rig rig;
  int checks = 0;
  FakeCastio::on_create = [&](FakeStream& s) {
    s.on_running_check = [&](FakeStream& st) {
      if (!st.running) return;
      ++checks;
      if (checks == 2) {
        StreamObjectParams c = Rig::Config();
        c.main.gain = -6;
        c.main.adbreak_copyright = true;
        rig.output->UpdateConfig(c);
      }
      if (checks == 4) {
        StreamObjectParams c = Rig::Config();
        c.main.gain = -6;
        c.main.adbreak_copyright = true;
        c.main.bitrate = 256;
        rig.output->UpdateConfig(c);
      }
      if (checks >= 8) st.run_budget = 0;
    };
  };
  rig.output->UpdateConfig(Rig::Config());
  StreamWorker worker(*rig.output, rig.clock);
  ASSERT_TRUE(worker.RunIteration());
  FakeStream& first = *FakeCastio::Last();
  // The gain change reached the stream without a new connection; the bitrate change ended
  // the phase.
  EXPECT_EQ(first.copyright_sets, 1);
  EXPECT_TRUE(first.copyright);
  EXPECT_EQ(worker.current().main.gain, -6);
  EXPECT_EQ(first.closes, 1);
  EXPECT_EQ(FakeCastio::Count(), 1u);
  ASSERT_TRUE(worker.RunIteration());
  EXPECT_EQ(FakeCastio::Count(), 2u);
  EXPECT_EQ(FakeCastio::Last()->applied.bitrate, 256000u);
  EXPECT_TRUE(first.destroyed);
}

TEST_F(StreamWorkerTest, MarkersAreFlaggedByTheirPosition) {
  Rig rig;
  FakeCastio::on_create = [&](FakeStream& s) {
    s.block = 256;
    // A tag at the very start of the stream, then a change of tag at 256.
    s.on_running_check =
        AudioTurns(rig, 2, [&](int n) { PushBlock(*rig.output, 256, n == 0 ? 1 : 0, n); });
  };
  rig.output->UpdateConfig(Rig::Config());
  StreamWorker worker(*rig.output, rig.clock);
  ASSERT_TRUE(worker.RunIteration());
  const FakeStream& s = *FakeCastio::Last();
  ASSERT_EQ(s.encodes, 2);
  ASSERT_EQ(s.markers.size(), 2u);
  EXPECT_EQ(s.markers[0], (std::pair<uint32_t, bool>{1, false}));
  EXPECT_EQ(s.markers[1], (std::pair<uint32_t, bool>{0, true}));
}

TEST_F(StreamWorkerTest, ClosingStreamAsksItsGroupToResyncButARequestedOneDoesNot) {
  Rig rig;
  auto other = std::make_shared<CStreamOutput>(rig.owner, 3);
  FakeCastio::on_create = [](FakeStream& s) { s.run_budget = 2; };
  StreamObjectParams config = Rig::Config();
  config.linked.push_back(other);
  rig.output->UpdateConfig(config);
  other->readyForSync.store(true);  // the partner is ready at once
  StreamWorker worker(*rig.output, rig.clock);
  ASSERT_TRUE(worker.RunIteration());
  EXPECT_EQ(FakeCastio::Last()->starts, 1);
  EXPECT_TRUE(other->resyncRequested.load());

  other->resyncRequested.store(false);
  FakeCastio::on_create = [&rig](FakeStream& s) {
    s.on_running_check = [&rig](FakeStream& st) {
      if (st.running) rig.output->RequestResync();
    };
  };
  rig.output->RequestResync();
  ASSERT_TRUE(worker.RunIteration());
  EXPECT_EQ(FakeCastio::Count(), 2u);
  EXPECT_EQ(FakeCastio::Last()->closes, 1);
  EXPECT_FALSE(other->resyncRequested.load());
}

// ---- status while setting up, retrying and stopping ----

// The states the status log names for output 3, in order.
std::vector<std::string> StatusChanges(const std::vector<std::pair<int32_t, std::string>>& lines) {
  const std::string mark = "Stream 3: Status changed to ";
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const size_t at = line.second.find(mark);
    if (at != std::string::npos) out.push_back(line.second.substr(at + mark.size()));
  }
  return out;
}

struct StatusWalkRow {
  const char* what;
  // The script of the n-th stream made (0 first); it may end the phase or the worker.
  std::function<void(Rig&, FakeStream&, int)> script;
  int turns;  // main-loop turns to run
  std::vector<std::string> changes;
};

// A running stream is stopped after a few turns of its audio loop, as an instance deletion
// does.
void StopWhileRunning(Rig& rig, FakeStream& s) {
  auto turns = std::make_shared<int>(0);
  s.on_running_check = [&rig, turns](FakeStream& st) {
    if (!st.running || ++*turns != 3) return;
    std::lock_guard guard(rig.output->lock);
    rig.output->stopRequested.store(true);
    rig.output->wakeup.notify_all();
  };
}

// Bringing a stream up shows Connecting, never a moment of Error (at the start, after a
// settings change, as after a driver reset); a connection that fails shows Error and keeps
// showing it, with its reason, through every retry until the stream runs; a stop shows
// nothing more.
TEST_F(StreamWorkerTest, StatusWalksWithoutFlaps) {
  const StatusWalkRow rows[] = {
      {"start, then stop",
       [](Rig& rig, FakeStream& s, int) { StopWhileRunning(rig, s); },
       1,
       {"Connecting", "Wait Sync", "Running"}},
      {"retries until the server answers",
       [](Rig& rig, FakeStream& s, int n) {
         if (n < 3) {
           s.connect = ConnectScript::kConnectError;
         } else {
           StopWhileRunning(rig, s);
         }
       },
       4,
       {"Connecting", "Error", "Wait Sync", "Running"}},
      {"settings change while running",
       [](Rig& rig, FakeStream& s, int n) {
         if (n == 0) {
           s.on_running_check = [&rig](FakeStream& st) {
             if (!st.running) return;
             StreamObjectParams changed = Rig::Config();
             changed.main.bitrate = 96;
             rig.output->UpdateConfig(changed);
           };
         } else {
           StopWhileRunning(rig, s);
         }
       },
       2,
       {"Connecting", "Wait Sync", "Running", "Connecting", "Wait Sync", "Running"}},
  };
  for (const StatusWalkRow& row : rows) {
    SCOPED_TRACE(row.what);
    FakeCastio::Reset();
    Rig rig;
    rig.output->fifoSlot.no_audio.store(false);
    auto made = std::make_shared<int>(0);
    FakeCastio::on_create = [&rig, &row, made](FakeStream& s) { row.script(rig, s, (*made)++); };
    rig.output->UpdateConfig(Rig::Config());
    StreamWorker worker(*rig.output, rig.clock);
    LogCapture::Take();
    for (int turn = 0; turn < row.turns; ++turn) {
      ASSERT_TRUE(worker.RunIteration());
      if (*made == 1 && row.turns == 4) {
        // While it retries the output says why it failed.
        EXPECT_EQ(rig.output->PublishedStatus().status.error_string, "connection refused");
      }
    }
    EXPECT_EQ(StatusChanges(LogCapture::Take()), row.changes);
    EXPECT_FALSE(worker.RunIteration());  // stopped
  }
}

// ---- silence stop ----

TEST_F(StreamWorkerTest, ChangeArrivingWithASilenceStopIsAppliedAndNoReconnectWhileStopped) {
  Rig rig;
  rig.output->UpdateConfig(Rig::Config());
  FakeCastio::on_create = [](FakeStream& s) { s.run_budget = 1; };
  StreamWorker worker(*rig.output, rig.clock);
  ASSERT_TRUE(worker.RunIteration());
  const size_t made = FakeCastio::Count();

  StreamObjectParams changed = Rig::Config();
  changed.main.bitrate = 192;
  rig.output->UpdateConfig(changed);
  rig.output->fifoSlot.no_audio_stop.store(true);
  ASSERT_TRUE(worker.RunIteration());  // the stop: nothing touched yet
  // While stopped the worker sleeps until an event, however long.
  const int abandoned = rig.clock.abandoned.load();
  ASSERT_TRUE(worker.RunIteration());
  ASSERT_TRUE(worker.RunIteration());
  EXPECT_EQ(rig.clock.abandoned.load(), abandoned + 2);
  EXPECT_EQ(FakeCastio::Count(), made);
  EXPECT_EQ(worker.status().status.status, 10);
  EXPECT_EQ(worker.status().status.error_string, "No Audio stopped");

  rig.output->fifoSlot.no_audio_stop.store(false);
  rig.output->WakeFromAudio();
  ASSERT_TRUE(worker.RunIteration());
  EXPECT_EQ(FakeCastio::Count(), made + 1);
  EXPECT_EQ(FakeCastio::Last()->applied.bitrate, 192000u);
  EXPECT_EQ(worker.current().main.bitrate, 192);
}

// ---- exceptions and the thread ----

TEST_F(StreamWorkerTest, ExceptionPublishesErrorAndTheWorkerRestartsAfterABackoff) {
  Rig rig;
  FakeCastio::throw_on_create = [] { throw std::runtime_error("castio broke"); };
  rig.clock.block_untimed = true;
  int64_t thrown_at = 0;
  FakeCastio::on_create = [&](FakeStream& s) {
    s.on_running_check = [&](FakeStream&) { rig.output->stopRequested.store(true); };
    thrown_at = rig.clock.Now();
  };
  rig.output->UpdateConfig(Rig::Config());
  const int64_t start = rig.clock.Now();
  StreamThreadMain(*rig.output, rig.clock);
  const auto lines = LogCapture::Take();
  EXPECT_EQ(LogCapture::Count(lines, "Stream 3: stream thread aborted by exception: castio broke"),
            1);
  // The second worker came up after the first back-off and streamed.
  EXPECT_EQ(thrown_at - start, ExceptionBackoff(0));
  EXPECT_EQ(FakeCastio::Count(), 1u);
  EXPECT_EQ(FakeCastio::Last()->starts, 1);
}

// The back-off grows with each exception and starts again once a worker ran a minute
// without one.
TEST_F(StreamWorkerTest, ExceptionBackoffStartsAgainAfterAMinuteWithoutOne) {
  struct Row {
    const char* what;
    int64_t ran;      // how long the third worker streamed before its exception
    int64_t backoff;  // the wait after it
  } rows[] = {
      {"a minute", WorkerTimes::kIdleWake, ExceptionBackoff(0)},
      {"a moment less", WorkerTimes::kIdleWake - 1, ExceptionBackoff(2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeCastio::Reset();
    Rig rig;
    rig.clock.block_untimed = true;
    std::vector<int64_t> created;  // when each worker made its stream
    FakeCastio::on_create = [&](FakeStream& s) {
      created.push_back(rig.clock.Now());
      if (created.size() <= 2) throw std::runtime_error("castio broke");
      if (created.size() == 3) {
        s.on_running_check = [&rig, &created, &row](FakeStream& st) {
          if (!st.running) return;
          const int64_t until = created[2] + row.ran;
          EXPECT_LE(rig.clock.Now(), until);
          if (rig.clock.Now() < until) rig.clock.Advance(until - rig.clock.Now());
          throw std::runtime_error("stream broke");
        };
        return;
      }
      s.on_running_check = [&rig](FakeStream&) { rig.output->stopRequested.store(true); };
    };
    rig.output->UpdateConfig(Rig::Config());
    StreamThreadMain(*rig.output, rig.clock);
    ASSERT_EQ(created.size(), 4u);
    EXPECT_EQ(created[1] - created[0], ExceptionBackoff(0));
    EXPECT_EQ(created[2] - created[1], ExceptionBackoff(1));
    EXPECT_EQ(created[3] - (created[2] + row.ran), row.backoff);
  }
}

TEST_F(StreamWorkerTest, ConnectErrorLineCarriesNoCredentials) {
  FakeCastio::on_create = [](FakeStream& s) {
    s.connect = ConnectScript::kConnectError;
    s.connect_error = "refused: http://source:hackme@localhost:8000/live (password hackme)";
  };
  Rig rig;
  rig.output->UpdateConfig(Rig::Config());
  StreamWorker worker(*rig.output, rig.clock);
  LogCapture::Take();
  ASSERT_TRUE(worker.RunIteration());
  const auto lines = LogCapture::Take();
  EXPECT_EQ(LogCapture::Count(lines, "hackme"), 0);
  EXPECT_EQ(
      LogCapture::Count(
          lines, "Stream 3: connect error:refused: http://***@localhost:8000/live (password ***)"),
      1);
  StreamSettings key;
  key.sshprivkey = "-----KEY-----";
  EXPECT_EQ(WithoutSecrets("sftp://u@h: -----KEY----- bad", key), "sftp://***@h: *** bad");
}

TEST_F(StreamWorkerTest, BackoffTable) {
  const int64_t expected[] = {1, 2, 5, 10, 30, 60, 60, 60};
  for (uint32_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(ExceptionBackoff(i), expected[i] * kS) << i;
  }
}

TEST_F(StreamWorkerTest, ThreadPriorityPlanTable) {
  struct Row {
    int32_t priority;
    int fifo;
    int nice;
  } rows[] = {{15, 50, -15}, {2, 20, -10}, {1, 10, -5}, {0, 0, 0},
              {-1, 0, 5},    {-2, 0, 10},  {-15, 0, 19}};
  for (const Row& row : rows) {
    const ThreadPriorityPlan plan = PlanThreadPriority(row.priority);
    EXPECT_EQ(plan.fifo_priority, row.fifo) << row.priority;
    EXPECT_EQ(plan.nice, row.nice) << row.priority;
  }
}

// Two outputs of one group on their own threads: neither starts before both are ready.
TEST_F(StreamWorkerTest, SynchronisedPairStartsTogether) {
  Rig rig;
  rig.clock.block_untimed = true;
  auto second = std::make_shared<CStreamOutput>(rig.owner, 3);
  std::atomic<int> started{0};
  FakeCastio::on_create = [&](FakeStream& s) {
    s.on_running_check = [&](FakeStream& st) {
      if (!st.running) return;
      ++started;
      while (started.load() < 2 && !st.destroyed) std::this_thread::yield();
      st.run_budget = 0;
    };
  };
  StreamObjectParams a = Rig::Config();
  a.inGroup = 1;
  a.linked.push_back(second);
  StreamObjectParams b = Rig::Config();
  b.inGroup = 1;
  b.linked.push_back(rig.output);
  rig.output->UpdateConfig(a);
  second->UpdateConfig(b);
  auto run_one = [&](CStreamOutput& out) {
    StreamWorker worker(out, rig.clock);
    EXPECT_TRUE(worker.RunIteration());
  };
  std::thread t1(run_one, std::ref(*rig.output));
  std::thread t2(run_one, std::ref(*second));
  t1.join();
  t2.join();
  EXPECT_EQ(started.load(), 2);
  ASSERT_NE(FakeCastio::Of("Stream 3"), nullptr);
  ASSERT_NE(FakeCastio::Of("Stream 4"), nullptr);
  EXPECT_EQ(FakeCastio::Of("Stream 3")->starts, 1);
  EXPECT_EQ(FakeCastio::Of("Stream 4")->starts, 1);
}

// The synchronised start waits for the members that may still come, within a bound, and
// not at all for a failed member or once the group streams.
TEST_F(StreamWorkerTest, SynchronisedStartWaitsBoundedAndOnlyForMembersThatMayCome) {
  struct Row {
    const char* what;
    std::function<void(CStreamOutput& member, CStreamOutput& third)> setup;
    int64_t waited;
  } rows[] = {
      {"members ready",
       [](CStreamOutput& m, CStreamOutput& t) {
         m.readyForSync.store(true);
         t.readyForSync.store(true);
       },
       0},
      {"a member never ready", [](CStreamOutput& m, CStreamOutput&) { m.readyForSync.store(true); },
       WorkerTimes::kSyncWait},
      {"a member failed",
       [](CStreamOutput& m, CStreamOutput& t) {
         m.readyForSync.store(true);
         t.setupFailed.store(true);
       },
       0},
      {"the group streams already",
       [](CStreamOutput& m, CStreamOutput&) {
         m.readyForSync.store(true);
         m.syncStarted.store(true);
       },
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeCastio::Reset();
    FakeCastio::on_create = [](FakeStream& s) { s.run_budget = 0; };
    Rig rig;
    auto member = std::make_shared<CStreamOutput>(rig.owner, 3);
    auto third = std::make_shared<CStreamOutput>(rig.owner, 4);
    StreamObjectParams config = Rig::Config();
    config.inGroup = 1;
    config.linked = {member, third};
    rig.output->UpdateConfig(config);
    row.setup(*member, *third);
    StreamWorker worker(*rig.output, rig.clock);
    const int64_t start = rig.clock.Now();
    ASSERT_TRUE(worker.RunIteration());
    EXPECT_EQ(rig.clock.abandoned.load(), 0);
    ASSERT_NE(FakeCastio::Last(), nullptr);
    EXPECT_EQ(FakeCastio::Last()->starts, 1);
    EXPECT_NEAR(static_cast<double>(rig.clock.Now() - start), static_cast<double>(row.waited),
                static_cast<double>(kTolerance));
  }
}

// A worker whose set-up failed says so, so that its group does not wait for it.
TEST_F(StreamWorkerTest, FailedSetupIsPublishedForTheGroup) {
  FakeCastio::on_create = [](FakeStream& s) { s.open_ok = false; };
  Rig rig;
  auto lead = std::make_shared<CStreamOutput>(rig.owner, 1);
  StreamObjectParams config = Rig::Config();
  config.inGroup = 1;
  config.linked = {lead};
  rig.output->UpdateConfig(config);
  StreamWorker worker(*rig.output, rig.clock);
  ASSERT_TRUE(worker.RunIteration());
  ASSERT_EQ(worker.stage(), SetupStage::kFailed);
  EXPECT_TRUE(rig.output->setupFailed.load());
  FakeCastio::on_create = [](FakeStream& s) { s.run_budget = 0; };
  lead->readyForSync.store(true);
  rig.output->RequestResync();
  ASSERT_TRUE(worker.RunIteration());
  EXPECT_EQ(worker.stage(), SetupStage::kOk);
  EXPECT_FALSE(rig.output->setupFailed.load());
}

// A stream closed because its own output stops asks nobody to resynchronise.
TEST_F(StreamWorkerTest, ClosingAtStopAsksTheGroupForNoResync) {
  Rig rig;
  auto other = std::make_shared<CStreamOutput>(rig.owner, 3);
  FakeCastio::on_create = [&rig](FakeStream& s) {
    s.on_running_check = [&rig](FakeStream& st) {
      if (!st.running) return;
      std::lock_guard guard(rig.output->lock);
      rig.output->stopRequested.store(true);
      rig.output->wakeup.notify_all();
    };
  };
  StreamObjectParams config = Rig::Config();
  config.linked.push_back(other);
  rig.output->UpdateConfig(config);
  other->readyForSync.store(true);
  StreamWorker worker(*rig.output, rig.clock);
  worker.RunIteration();
  ASSERT_EQ(FakeCastio::Last()->starts, 1);
  EXPECT_EQ(FakeCastio::Last()->closes, 1);
  EXPECT_FALSE(other->resyncRequested.load());
}

// What the workers' threads report; a wait for it fails after a generous limit (a hang,
// not a timing).
using Reports = base::Chan<int>;
bool Reported(Reports& reports, int count) {
  for (int i = 0; i < count; ++i) {
    if (!reports.RecvFor(std::chrono::seconds(20))) return false;
  }
  return true;
}

// Deleting an instance stops its outputs in order: the lead of a group closes first and its
// follower streams on until its own stop, without reconnecting in between.
TEST_F(StreamWorkerTest, DeletionStopsAGroupWithoutReconnectingTheFollower) {
  Rig rig;
  rig.owner.stream_worker = MakeStreamWorker();
  Reports running(8);
  FakeCastio::on_create = [&running](FakeStream& s) {
    auto once = std::make_shared<bool>(false);
    s.on_running_check = [&running, once](FakeStream& st) {
      if (st.running && !std::exchange(*once, true)) running.TrySend(1);
    };
  };
  auto follower = std::make_shared<CStreamOutput>(rig.owner, 3);
  StreamObjectParams lead_config = Rig::Config();
  lead_config.inGroup = 1;
  lead_config.linked = {follower};
  StreamObjectParams follower_config = Rig::Config();
  follower_config.inGroup = 1;
  follower_config.linked = {rig.output};
  rig.output->UpdateConfig(lead_config);
  follower->UpdateConfig(follower_config);
  ASSERT_TRUE(Reported(running, 2));
  rig.output.reset();  // the lead's stop, as the stages object's destruction makes it
  const bool asked = follower->resyncRequested.load();
  follower.reset();
  EXPECT_FALSE(asked);
  // A resynchronisation consumed before the stop would have made a second stream.
  EXPECT_EQ(FakeCastio::Of("Stream 4", 1), nullptr);
  ASSERT_NE(FakeCastio::Of("Stream 4"), nullptr);
  EXPECT_EQ(FakeCastio::Of("Stream 4")->connects, 1);
}

// The steady clock under a hook that runs once, inside the first evaluation of a wait's
// predicate that finds it false: the moment between a worker's check and its sleep.
class RacingClock final : public WorkerClock {
 public:
  std::function<void()> at_check;
  int64_t Now() override { return SteadyWorkerClock().Now(); }
  WaitResult WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                       int64_t deadline, const std::function<bool()>& predicate) override {
    return SteadyWorkerClock().WaitUntil(lock, condition, deadline, [&] {
      const bool holds = predicate();
      if (!holds && at_check) std::exchange(at_check, nullptr)();
      return holds;
    });
  }
};

TEST_F(StreamWorkerTest, ResumeWhoseWakeRacesTheWaitIsNotLost) {
  Rig rig;
  Reports created(8);
  FakeCastio::on_create = [&created](FakeStream&) { created.TrySend(1); };
  rig.output->UpdateConfig(Rig::Config());
  rig.output->fifoSlot.no_audio_stop.store(true);  // silence-stopped from the start
  RacingClock clock;
  // The audio thread ends the silence while the worker holds the lock to check: its wake
  // cannot take the lock and finds nobody waiting yet.
  clock.at_check = [&rig] {
    std::thread([&rig] {
      rig.output->fifoSlot.no_audio_stop.store(false);
      rig.output->WakeFromAudio();
    }).join();
  };
  std::thread worker_thread([&] {
    StreamWorker worker(*rig.output, clock);
    worker.Run();
  });
  EXPECT_TRUE(Reported(created, 1));
  {
    std::lock_guard guard(rig.output->lock);
    rig.output->stopRequested.store(true);
    rig.output->wakeup.notify_all();
  }
  worker_thread.join();
}

// A clock for a worker on its own thread: its first wait whose predicate does not hold
// reports that it sleeps and then waits with no deadline of its own until a notification
// finds the predicate holding (after 20 s it gives up: a lost wake fails, it does not
// hang); every later timed wait jumps to its deadline as on SimClock.
class FirstWaitSleeps final : public WorkerClock {
 public:
  explicit FirstWaitSleeps(Reports& sleeping) : sleeping_(sleeping) {}
  std::optional<WaitResult> first;  // how the first wait ended

  int64_t Now() override { return now_.load(); }
  WaitResult WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                       int64_t deadline, const std::function<bool()>& predicate) override {
    if (predicate()) return WaitResult::kCondition;
    if (!first) {
      sleeping_.TrySend(1);
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      first = WaitResult::kCondition;
      while (!predicate()) {
        if (condition.wait_until(lock, limit) == std::cv_status::timeout) {
          first = WaitResult::kDeadline;  // no notification found the predicate holding
          break;
        }
      }
      return predicate() ? WaitResult::kCondition : WaitResult::kDeadline;
    }
    if (deadline == kNoDeadline) return WaitResult::kAbandoned;
    now_.store(std::max(now_.load(), deadline));
    return predicate() ? WaitResult::kCondition : WaitResult::kDeadline;
  }

 private:
  Reports& sleeping_;
  std::atomic<int64_t> now_{int64_t{1'000} * 1'000'000'000};
};

// A member whose set-up fails wakes the member that waits for it at the synchronised start:
// the waiting one starts at once, not at the end of its wait.
TEST_F(StreamWorkerTest, FailedSetupWakesAMemberWaitingForTheSynchronisedStart) {
  Rig rig;
  auto lead = std::make_shared<CStreamOutput>(rig.owner, 0);
  FakeCastio::on_create = [](FakeStream& s) {
    if (s.name == "Stream 3") {
      s.open_ok = false;
    } else {
      s.run_budget = 0;
    }
  };
  StreamObjectParams lead_config = Rig::Config();
  lead_config.inGroup = 1;
  lead_config.linked = {rig.output};
  StreamObjectParams config = Rig::Config();
  config.inGroup = 1;
  config.linked = {lead};
  lead->UpdateConfig(lead_config);
  rig.output->UpdateConfig(config);
  Reports sleeping(2);
  FirstWaitSleeps lead_clock(sleeping);
  std::thread lead_thread([&] {
    StreamWorker lead_worker(*lead, lead_clock);
    EXPECT_TRUE(lead_worker.RunIteration());
  });
  const bool lead_sleeps = Reported(sleeping, 1);
  StreamWorker worker(*rig.output, rig.clock);
  EXPECT_TRUE(worker.RunIteration());
  EXPECT_EQ(worker.stage(), SetupStage::kFailed);
  lead_thread.join();
  ASSERT_TRUE(lead_sleeps);
  ASSERT_TRUE(lead_clock.first.has_value());
  EXPECT_EQ(*lead_clock.first, WaitResult::kCondition);
  ASSERT_NE(FakeCastio::Of("Stream 1"), nullptr);
  EXPECT_EQ(FakeCastio::Of("Stream 1")->starts, 1);
}

// Names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

bool HasThread(const std::string& name) {
  const std::vector<std::string> names = ThreadNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(StreamWorkerTest, WorkerAndMetadataThreadsCarryTheOutputsName) {
  Rig rig;
  Reports started(8);
  bool worker_named = false;
  rig.owner.stream_worker = [&](CStreamOutput& out) {
    worker_named = HasThread("Stream 3");
    started.TrySend(1);
    std::unique_lock lock(out.lock);
    out.wakeup.wait(lock, [&] { return out.stopRequested.load(); });
  };
  rig.output->UpdateConfig(Rig::Config());
  ASSERT_TRUE(Reported(started, 1));
  rig.output->Stop();
  EXPECT_TRUE(worker_named);

  // The metadata sender of an audio phase.
  bool sender_named = false;
  Rig second;
  FakeCastio::on_create = [&](FakeStream& s) {
    s.on_running_check = [&](FakeStream& st) {
      // In the audio loop: the sender started with the phase.
      if (!st.running || second.output->fifoSlot.owned() == nullptr) return;
      EXPECT_TRUE(st.WaitTexts(1));
      sender_named = HasThread("Stream 3 meta");
      st.run_budget = 0;
    };
  };
  second.output->UpdateConfig(Rig::Config());
  StreamWorker worker(*second.output, second.clock);
  ASSERT_TRUE(worker.RunIteration());
  EXPECT_TRUE(sender_named);
}

// The metadata sender waits on a condition of its own, which the hand-over and the stop
// notify: the audio wakes on `wakeup` (about two a second while streaming) do not reach it.
TEST_F(StreamWorkerTest, MetadataHandOverAndStopWakeTheSendersCondition) {
  Rig rig;
  CStreamOutput& out = *rig.output;
  rig.owner.stream_worker = [](CStreamOutput& o) {
    std::unique_lock lock(o.lock);
    o.wakeup.wait(lock, [&] { return o.stopRequested.load(); });
  };
  out.UpdateConfig(Rig::Config());
  // Each waiter waits as the sender does (no time-out): it returns only when notified. It
  // holds the lock from its report to its wait, so once the test has taken the lock after
  // the report, the waiter sleeps.
  Reports waiting(2);
  auto wait_sender_side = [&](std::function<bool()> due) {
    std::thread waiter([&out, &waiting, due] {
      std::unique_lock lock(out.lock);
      waiting.TrySend(1);
      out.metadataWakeup.wait(lock, due);
    });
    EXPECT_TRUE(Reported(waiting, 1));
    std::lock_guard asleep(out.lock);
    return waiter;
  };
  uint64_t generation = 0;
  {
    std::lock_guard guard(out.lock);
    generation = out.metadataGeneration;
  }
  std::thread handed = wait_sender_side([&] { return out.metadataGeneration != generation; });
  out.SetMetadata(metadata::MetadataDocument{});
  handed.join();
  std::thread stopped = wait_sender_side([&] { return out.stopRequested.load(); });
  out.Stop();
  stopped.join();
}

// ---- the output's decisions ----

TEST_F(StreamWorkerTest, LiveChangeVersusRestartTable) {
  Rig rig;
  auto peer = std::make_shared<CStreamOutput>(rig.owner, 4);
  struct Row {
    const char* what;
    std::function<void(StreamObjectParams&)> change;
    int live, restart;
  } rows[] = {
      {"nothing", [](StreamObjectParams&) {}, 0, 0},
      {"gain", [](StreamObjectParams& p) { p.main.gain = 3; }, 1, 0},
      {"adaptive", [](StreamObjectParams& p) { p.main.adaptive = 2; }, 1, 0},
      {"safety clipper", [](StreamObjectParams& p) { p.main.safety_clipper = false; }, 1, 0},
      {"ad-break copyright", [](StreamObjectParams& p) { p.main.adbreak_copyright = true; }, 1, 0},
      {"master's gain", [](StreamObjectParams& p) { p.master.gain = 1; }, 1, 0},
      {"bitrate", [](StreamObjectParams& p) { p.main.bitrate = 64; }, 0, 1},
      {"switched off", [](StreamObjectParams& p) { p.main.on = false; }, 0, 1},
      {"gain and host",
       [](StreamObjectParams& p) {
         p.main.gain = 2;
         p.main.host = "other";
       },
       0, 1},
      {"group flag", [](StreamObjectParams& p) { p.inGroup = 1; }, 0, 1},
      {"linked only", [&](StreamObjectParams& p) { p.linked.push_back(peer); }, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CStreamOutput output(rig.owner, 0);
    output.UpdateConfig(Rig::Config());
    const uint64_t live = output.liveGeneration;
    const uint64_t restart = output.restartGeneration;
    StreamObjectParams changed = Rig::Config();
    row.change(changed);
    output.UpdateConfig(changed);
    EXPECT_EQ(output.liveGeneration - live, static_cast<uint64_t>(row.live));
    EXPECT_EQ(output.restartGeneration - restart, static_cast<uint64_t>(row.restart));
    // The same hand-over again changes nothing.
    output.UpdateConfig(changed);
    EXPECT_EQ(output.liveGeneration - live, static_cast<uint64_t>(row.live));
    EXPECT_EQ(output.restartGeneration - restart, static_cast<uint64_t>(row.restart));
  }
}

TEST_F(StreamWorkerTest, FixedStagesStopTheirWorkers) {
  testing_support::TestOwner t;
  std::atomic<int> running{0};
  t.owner.stream_worker = [&running](CStreamOutput& out) {
    ++running;
    std::unique_lock lock(out.lock);
    out.wakeup.wait(lock, [&] { return out.stopRequested.load(); });
    --running;
  };
  t.settings.stream[0].on = true;
  auto fixed = CreateStagesFixed(t.owner, 64);
  auto* stages = static_cast<StreamStages*>(fixed.get());
  while (running.load() < kStreamCount) std::this_thread::yield();
  stages->StopOutputs();
  EXPECT_EQ(running.load(), 0);
}

}  // namespace
}  // namespace castplug
