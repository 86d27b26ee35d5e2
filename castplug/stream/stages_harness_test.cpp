// A music-like signal through a stages object, castio's real converter and three test
// outputs at three rates, each drained by its own worker into a WAV file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "castplug/stream/stages.h"
#include "castplug/stream/stages_test_support.h"
#include "castplug/stream/test_wav_worker.h"

namespace castplug {
namespace {

using testing_support::NullMetadataOwner;

struct Partial {
  double hz, amplitude, phase;
};
// A chord with slowly moving loudness, below 3 kHz so that every rate keeps all of it.
const Partial kPartials[] = {{220.0, 0.25, 0.0},  {277.2, 0.18, 1.0}, {329.6, 0.15, 2.0},
                             {440.0, 0.10, 0.5},  {880.0, 0.05, 1.5}, {1318.5, 0.03, 0.2},
                             {2637.0, 0.015, 2.5}};

float Music(uint64_t frame, int channel) {
  const double t = static_cast<double>(frame) / 48000.0;
  const double envelope = 0.75 + 0.25 * std::sin(2 * M_PI * 0.7 * t + channel);
  double v = 0;
  for (const Partial& p : kPartials) {
    v += p.amplitude * std::sin(2 * M_PI * p.hz * t + p.phase + 0.4 * channel);
  }
  return static_cast<float>(envelope * v);
}

// The largest second difference the signal itself has at `rate`: a lost, repeated or
// misplaced chunk shows as a step far above it.
double SmoothnessBound(uint32_t rate) {
  double bound = 0;
  for (const Partial& p : kPartials) {
    const double w = 2 * M_PI * p.hz / rate;
    bound += p.amplitude * w * w;
  }
  return 1.5 * bound + 2e-3;  // the converter's own ripple
}

class StagesHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(CastioStart(), 0);
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "stagesXXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    book_ = std::make_shared<WavWorkerBook>();
    book_->folder = folder_;
    owner.settings = &settings;
    owner.live_status = &live;
    owner.options = &options;
    owner.metadata_owner = &metadata_owner;
    owner.plugin_sources = &sources;
    owner.stream_worker = MakeWavWorker(book_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  PluginSettings settings;
  LiveStatus live;
  OptionMap options;
  NullMetadataOwner metadata_owner{options};
  PluginSourceTable sources;
  StagesOwner owner;
  std::filesystem::path folder_;
  std::shared_ptr<WavWorkerBook> book_;
};

TEST_F(StagesHarness, MusicReachesThreeRatesWholeAndWithoutClicks) {
  struct Output {
    int index;
    int32_t rate_index;
    bool planar;
  };
  const Output outputs[] = {{0, 9, true}, {2, 8, false}, {4, 7, true}};
  settings.general.on = true;
  for (const Output& o : outputs) {
    settings.stream[o.index].on = true;
    settings.stream[o.index].samplerate = o.rate_index;
    book_->planar[o.index] = o.planar;
  }
  constexpr uint32_t kFrames = 64;
  constexpr uint64_t kTotal = 3000 * kFrames;  // 4 s
  {
    std::unique_ptr<StreamStagesBase> stages = CreateStagesFixed(owner, kFrames);
    // Wait until every worker has published its FIFO, as the host's audio would meanwhile
    // run into outputs without one.
    auto* s = dynamic_cast<StreamStages*>(stages.get());
    ASSERT_NE(s, nullptr);
    for (const Output& o : outputs) {
      for (int i = 0; i < 2000; ++i) {
        CStreamOutput& out = s->output(o.index);
        out.fifoSlot.Pin();
        const bool ready = out.fifoSlot.pinned() != nullptr;
        out.fifoSlot.Unpin();
        if (ready) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::vector<float> chunk(2 * kFrames);
    for (uint64_t at = 0; at < kTotal; at += kFrames) {
      for (uint32_t n = 0; n < kFrames; ++n) {
        chunk[2 * n] = Music(at + n, 0);
        chunk[2 * n + 1] = Music(at + n, 1);
      }
      stages->Process_Interleaved(chunk.data(), nullptr);
    }
    for (const Output& o : outputs) {
      EXPECT_EQ(s->output(o.index).fifoSlot.overflow_time.load(), 0) << o.index;
    }
  }  // the outputs stop; each worker writes its file

  for (const Output& o : outputs) {
    std::lock_guard lock(book_->mutex);
    ASSERT_EQ(book_->runs[o.index].size(), 1u) << o.index;
    const WavWorkerRun& run = book_->runs[o.index][0];
    EXPECT_EQ(run.planar, o.planar);
    const uint32_t rate = SampleRateHzOf(o.rate_index);
    // Lengths: the input's at the output rate, give or take the converter's delay (its
    // filter holds back, or hands out from its warm-up, a few dozen frames).
    const double expected = static_cast<double>(kTotal) * rate / 48000.0;
    const double got = static_cast<double>(run.samples.size() / 2);
    EXPECT_NEAR(got, expected, 64) << rate;
    if (rate == 48000) {
      EXPECT_EQ(got, expected);
    }
    // No gaps: one marker, at the start.
    ASSERT_EQ(run.markers.size(), 1u) << rate;
    EXPECT_EQ(run.markers[0].sample_total, 0u);
    EXPECT_EQ(run.markers[0].timestamp, 0);
    // No clicks at chunk edges (nor anywhere): the second difference stays within the
    // signal's own; the first samples are the converter's start-up.
    const double bound = SmoothnessBound(rate);
    const size_t frames = run.samples.size() / 2;
    double worst = 0;
    for (size_t n = 200; n + 1 < frames; ++n) {
      for (int ch = 0; ch < 2; ++ch) {
        const double d = run.samples[2 * (n + 1) + ch] - 2.0 * run.samples[2 * n + ch] +
                         run.samples[2 * (n - 1) + ch];
        worst = std::max(worst, std::abs(d));
      }
    }
    EXPECT_LT(worst, bound) << rate;
    // And the signal is there, at its level.
    double peak = 0;
    for (size_t k = 400; k < run.samples.size(); ++k) {
      peak = std::max(peak, static_cast<double>(std::abs(run.samples[k])));
    }
    EXPECT_GT(peak, 0.4) << rate;
    EXPECT_LT(peak, 0.9) << rate;
    // The file holds exactly what was read.
    std::vector<float> file;
    uint32_t file_rate = 0;
    ASSERT_TRUE(ReadFloatWav(run.file, file, file_rate)) << run.file;
    EXPECT_EQ(file_rate, rate);
    EXPECT_EQ(file, run.samples);
  }
  std::lock_guard lock(book_->mutex);
  for (int i : {1, 3, 5}) EXPECT_TRUE(book_->runs[i].empty()) << i;
}

}  // namespace
}  // namespace castplug
