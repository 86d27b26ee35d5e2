// The stream path's hot parts: FIFO push and read per chunk, the wake between a writer and
// a sleeping reader, and the stereo processing of one block in each build this processor
// runs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "castplug/stream/audio_fifo.h"
#include "castplug/stream/cpu_level.h"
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
    benchmark::DoNotOptimize(slot.PushAudio(chunk.data(), nullptr, 2 * frames, position,
                                            static_cast<int64_t>(frames), 0));
    slot.Unpin();
    position += static_cast<int64_t>(frames);
    slot.owned()->ReadInterleaved(out);
    slot.owned()->TakeDueMarkers([](const castplug::FifoMarker&, uint64_t) {});
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames));
}
BENCHMARK(BM_FifoPushRead)->Arg(32)->Arg(64)->Arg(256);

// A writer thread against a reader that sleeps until each chunk arrives.
void BM_FifoWakeRoundTrip(benchmark::State& state) {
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
    while (read.load() < sent) {
    }
  }
  fifo.Stop();
  reader.join();
  stop.store(true);
}
BENCHMARK(BM_FifoWakeRoundTrip)->UseRealTime();

template <castplug::StereoBufferHelper* (*Make)(), castplug::IsaBuild kBuild>
void BM_StereoProcess(benchmark::State& state) {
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

}  // namespace

BENCHMARK_MAIN();
