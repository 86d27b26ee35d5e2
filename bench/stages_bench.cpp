// The stream path's hot parts: FIFO push and read per chunk, the wake between a writer and
// a sleeping reader, the stereo processing of one block in each build this processor runs,
// and the stages' per-chunk path per frame count and build: with no fed output, six outputs
// at 48 kHz (the converter a plain copy, so its cost is left out), six outputs at three
// rates through castio's converter, and six outputs each from its own sub-plug-in source.
// "rtf" is the real-time factor: seconds of audio per second of work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "castplug/stream/audio_fifo.h"
#include "castplug/stream/cpu_level.h"
#include "castplug/stream/stages.h"
#include "castplug/stream/stages_test_support.h"
#include "castplug/stream/stereo_helper_build.h"

namespace {

using castplug::AudioFifo;
using castplug::AudioFifoSlot;
using castplug::FloatBuffer;

// One chunk of `frames` pushed through the slot and read back, interleaved.
void BM_FifoPushRead(benchmark::State& state) {
  const auto frames = static_cast<uint64_t>(state.range(0));
  AudioFifoSlot slot;
  slot.Publish(std::make_unique<AudioFifo>(9, false));
  std::vector<float> chunk(2 * frames, 0.25f);
  FloatBuffer out;
  out.Resize(2 * frames);
  int64_t position = 0;
  for (auto _ : state) {
    slot.Pin();
    // The length is counted in values but the position in frames: a chunk of 64 frames passes 128
    // values and moves the position by 64.
    benchmark::DoNotOptimize(slot.PushAudio(chunk.data(), nullptr, 2 * frames, position,
                                            static_cast<int64_t>(frames), 0));
    slot.Unpin();
    position += static_cast<int64_t>(frames);
    slot.owned()->ReadInterleaved(out);
    // Markers that have come due are taken and dropped in each round, so that they do not collect
    // over the run.
    slot.owned()->TakeDueMarkers([](const castplug::FifoMarker&, uint64_t) {});
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames));
}
BENCHMARK(BM_FifoPushRead)->Arg(32)->Arg(64)->Arg(256);

// A writer thread against a reader that sleeps until each chunk arrives.
void BM_FifoWakeRoundTrip(benchmark::State& state) {
  // Writer and reader use the same size, so one push satisfies exactly one read and the counts
  // sent and read can be compared directly.
  constexpr uint64_t kValues = 128;
  AudioFifo fifo(9, false);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> read{0};
  std::thread reader([&] {
    FloatBuffer out;
    out.Resize(kValues);
    while (fifo.ReadInterleaved(out)) read.fetch_add(1);
  });
  std::vector<float> chunk(kValues, 0.5f);
  int64_t position = 0;
  uint64_t sent = 0;
  for (auto _ : state) {
    while (!fifo.Push(chunk.data(), nullptr, kValues, position, 1, 0)) std::this_thread::yield();
    ++position;
    ++sent;
    // The iteration ends when the reader has counted this chunk, so the time includes its wake-up
    // and at most one chunk is in flight. The writer spins without yielding to keep its own
    // rescheduling out of the figure.
    while (read.load() < sent) {
    }
  }
  // Stop has to come before join: the reader sleeps inside ReadInterleaved and leaves its loop
  // when that returns false. The join in turn must finish before fifo and read go out of scope,
  // since the thread uses both.
  fifo.Stop();
  reader.join();
  stop.store(true);
}
// Part of the round trip runs on the other thread, so wall-clock time is measured rather than this
// thread's processor time.
BENCHMARK(BM_FifoWakeRoundTrip)->UseRealTime();

// Make and kBuild have to name the same build. The check below looks at kBuild alone, so a
// mismatched pair could run instructions the processor lacks.
template <castplug::StereoBufferHelper* (*Make)(), castplug::IsaBuild kBuild>
void BM_StereoProcess(benchmark::State& state) {
  // Tested before Make() is called, because code of an unsupported build could stop the process
  // with an illegal instruction.
  if (!castplug::IsaBuildRunnable(kBuild, castplug::ReadCpuFeatures())) {
    state.SkipWithError("this processor does not run the build");
    return;
  }
  const auto frames = static_cast<uint64_t>(state.range(0));
  std::unique_ptr<castplug::StereoBufferHelper> h(Make());
  h->SetupPreset(1, 48000);
  h->SetGain(0, true);
  FloatBuffer block;
  block.Resize(2 * frames);
  for (uint64_t i = 0; i < 2 * frames; ++i) block.data[i] = 0.3f * std::sin(0.05f * i);
  for (auto _ : state) {
    h->Process(block);
    benchmark::DoNotOptimize(block.data);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames));
}
BENCHMARK(BM_StereoProcess<castplug::isa_sse2::MakeStereoBufferHelper, castplug::IsaBuild::kSse2>)
    ->Arg(1024);
BENCHMARK(BM_StereoProcess<castplug::isa_sse42::MakeStereoBufferHelper, castplug::IsaBuild::kSse42>)
    ->Arg(1024);
BENCHMARK(BM_StereoProcess<castplug::isa_avx::MakeStereoBufferHelper, castplug::IsaBuild::kAvx>)
    ->Arg(1024);
BENCHMARK(
    BM_StereoProcess<castplug::isa_avx2fma::MakeStereoBufferHelper, castplug::IsaBuild::kAvx2Fma>)
    ->Arg(1024);
BENCHMARK(
    BM_StereoProcess<castplug::isa_avx512::MakeStereoBufferHelper, castplug::IsaBuild::kAvx512>)
    ->Arg(1024);

enum Scenario : int64_t { kNoOutput, kSixAt48k, kSixAtThreeRates, kSixSources };

// A source that does next to no work, so the scenario measures the stages' handling of six sources
// and not the sources themselves. values counts both channels, which makes it twice the frames.
class CopyPlugin : public castplug::CHostedPlugin {
 public:
  explicit CopyPlugin(uint32_t values) : CHostedPlugin("copy", {}, nullptr), values_(values) {}
  void ProcessAudio(const float* input, float* output, uint8_t) override {
    for (uint32_t i = 0; i < values_; ++i) output[i] = input[i];
  }
  bool IsOperating() override { return true; }
  int32_t QueryInstanceValue(void*, void*, void*) override { return 0; }

 private:
  uint32_t values_;
};

// Times Process_Interleaved for one combination of frame count, scenario and build. The scenario
// decides what is attached to the outputs, and a build this processor cannot run is reported as
// skipped, so the full table can be requested on any machine.
void BM_StagesChunk(benchmark::State& state) {
  using namespace castplug;
  const auto frames = static_cast<uint32_t>(state.range(0));
  const auto scenario = static_cast<Scenario>(state.range(1));
  const auto build = static_cast<IsaBuild>(state.range(2));
  if (!IsaBuildRunnable(build, ReadCpuFeatures())) {
    state.SkipWithError("this processor does not run the build");
    return;
  }
  testing_support::TestOwner t;
  if (scenario == kSixAtThreeRates) {
    // The converter is started and attached for the three-rate scenario alone; a result of zero or
    // less means it is not available, and the case is skipped.
    if (CastioStart() <= 0) {
      state.SkipWithError("castio not bound");
      return;
    }
    t.owner.castio = &Castio();
  }
  t.settings.general.on = true;
  // Two outputs share each rate value: outputs 0 and 1 take 9, 2 and 3 take 8, 4 and 5 take 7. The
  // other scenarios use 9 throughout.
  const int32_t three[6] = {9, 9, 8, 8, 7, 7};
  for (int i = 0; i < 6; ++i) {
    t.settings.stream[i].samplerate = scenario == kSixAtThreeRates ? three[i] : 9;
    if (scenario == kSixSources) {
      t.sources[i] = std::make_shared<CopyPlugin>(2 * frames);
      // The source number is one above the index in sources, so output 0 names source 1 for
      // sources[0].
      t.settings.stream[i].source = i + 1;
    }
  }
  // Settings, sources and the converter are in place before this call, which builds the stages
  // from the owner that holds them.
  std::unique_ptr<StreamStages> stages = MakeStagesOfBuild(t.owner, frames, build, true);
  std::vector<AudioFifo*> fifos;
  if (scenario != kNoOutput) {
    for (int i = 0; i < 6; ++i) {
      // Even outputs get a planar FIFO and odd ones an interleaved one. The drain below reads by
      // the same parity, so the two must change together.
      fifos.push_back(testing_support::GiveFifo(stages->output(i), t.settings.stream[i].samplerate,
                                                i % 2 == 0));
    }
  }
  FloatBuffer left, right;
  // Large enough for what gathers between two drains: 512 chunks of 256 stereo frames are 262144
  // values, and the buffer holds 524288.
  left.Resize(uint64_t{1} << 19);
  right.Resize(uint64_t{1} << 19);
  auto drain = [&] {
    for (size_t i = 0; i < fifos.size(); ++i) {
      // Asking for exactly what is there keeps a read from sleeping, as no other thread would
      // write meanwhile. An empty FIFO is passed over for the same reason.
      left.size = right.size = fifos[i]->Fill();
      if (left.size == 0) continue;
      if (i % 2 == 0) {
        fifos[i]->ReadPlanar(left, right);
      } else {
        fifos[i]->ReadInterleaved(left);
      }
    }
  };
  std::vector<float> chunk = testing_support::ToneChunk(frames, 0);
  int64_t n = 0;
  for (auto _ : state) {
    stages->Process_Interleaved(chunk.data(), nullptr);
    // The FIFOs would fill up if nobody read them. Draining once in 512 chunks, with the clock
    // paused, keeps both the reads and most of the pausing overhead out of the result.
    if (++n % 512 == 0) {
      state.PauseTiming();
      drain();
      state.ResumeTiming();
    }
  }
  // This counter kind multiplies the value by the iterations and divides by the elapsed time. A
  // chunk of 64 frames lasts 1.33 ms, so handling it in 1 µs gives an rtf of about 1333.
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(frames) / 48000.0,
                                             benchmark::Counter::kIsIterationInvariantRate);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames));
}
// Six frame counts by four scenarios by five builds make 120 cases. The last list is cast straight
// to IsaBuild, so it has to follow that enum's values.
BENCHMARK(BM_StagesChunk)
    ->ArgNames({"frames", "scenario", "build"})
    ->ArgsProduct({{32, 48, 64, 128, 240, 256},
                   {kNoOutput, kSixAt48k, kSixAtThreeRates, kSixSources},
                   {0, 1, 2, 3, 4}});

}  // namespace

BENCHMARK_MAIN();
