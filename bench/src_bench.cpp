// Cost of converting one stereo chunk from 48000 Hz on the audio thread: castio's SRC
// object (one push, as the stream path makes it) beside libswresample doing the same
// conversion in the same run. Reports ns per chunk at p50, p99 and p99.9, and the worst.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "abi/castio_api.h"

namespace {

constexpr int kInputRate = 48000;

// Makes interleaved stereo with the right channel the inverse of the left. The phase comes from
// the absolute frame number start + i, so a chunk starting at 64 continues exactly where the one
// of frames 0 to 63 ended.
std::vector<float> Sine(int frames, uint64_t start) {
  std::vector<float> chunk(2 * size_t(frames));
  for (int i = 0; i < frames; ++i) {
    const float x =
        float(0.5 * std::sin(2 * std::numbers::pi * 997.0 * double(start + i) / kInputRate));
    chunk[2 * i] = x;
    chunk[2 * i + 1] = -x;
  }
  return chunk;
}

// Sorts the caller's samples in place and reads percentiles by index: with 100000 samples p50 is
// ns[50000]. The clamp to size - 1 keeps a small set or a high q inside the array, and an empty
// set adds no counters.
void Report(benchmark::State& state, std::vector<double>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return ns[std::min(ns.size() - 1, size_t(q * double(ns.size())))]; };
  state.counters["p50_ns"] = at(0.50);
  state.counters["p99_ns"] = at(0.99);
  state.counters["p99.9_ns"] = at(0.999);
  state.counters["max_ns"] = ns.back();
}

// Turns a rate in Hz into the index the converter calls take: 44100 gives 8, 32000 gives 7, and
// anything else gives 9.
uint32_t RateValue(int hz) {
  return hz == 44100 ? 8 : hz == 32000 ? 7 : 9;
}

// args: output rate, frames per chunk
void BM_CastioSrc(benchmark::State& state) {
  const int rate = int(state.range(0));
  const int frames = int(state.range(1));
  const CastioApi& api = *KELMOR_Castio_Init();
  CastioHandle src = api.CreateObject(kCastioObjectSrc, "SRC");
  api.SetChunkFrames(src, frames);
  std::vector<std::vector<float>> chunks;
  // The sixteen chunks are made ahead so that computing sines is not measured. They join into one
  // continuous tone, which starts over after the sixteenth.
  for (int i = 0; i < 16; ++i) chunks.push_back(Sine(frames, uint64_t(i) * frames));
  std::vector<double> ns;
  // Room for the fixed number of iterations is taken at once, so push_back does not reallocate and
  // disturb the caches between samples.
  ns.reserve(size_t(state.max_iterations));
  uint64_t position = 0;
  size_t n = 0;
  for (auto _ : state) {
    const float* inputs[] = {chunks[n++ % chunks.size()].data()};
    const auto t0 = std::chrono::steady_clock::now();
    // The position moves on by the chunk's frames after each push, even though the sample data
    // repeats, so successive pushes form one unbroken stream.
    api.SrcPush(src, 0, RateValue(rate), uint32_t(frames), position, inputs);
    const uint32_t count = api.SrcOutputFrames(src, 0, RateValue(rate));
    const float* out = api.SrcOutput(src, 0, RateValue(rate));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(count);
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    position += uint64_t(frames);
  }
  Report(state, ns);
  api.DestroyObject(src);
}

void BM_Swresample(benchmark::State& state) {
  const int rate = int(state.range(0));
  const int frames = int(state.range(1));
  SwrContext* swr = nullptr;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  // The output format and rate come before the input's in this call, so rate is the target. If
  // allocation fails, the || skips swr_init, which needs a context.
  if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLT, rate, &stereo, AV_SAMPLE_FMT_FLT,
                          kInputRate, 0, nullptr) < 0 ||
      swr_init(swr) < 0) {
    state.SkipWithError("swresample set-up failed");
    return;
  }
  // Both target rates are below 48000, so a chunk yields fewer frames than it holds: 256 in gives
  // about 235 at 44100, against a capacity of 576. Converted audio thus has no cause to pile up
  // inside the resampler.
  const int capacity = frames * 2 + 64;
  std::vector<float> out(2 * size_t(capacity));
  std::vector<std::vector<float>> chunks;
  for (int i = 0; i < 16; ++i) chunks.push_back(Sine(frames, uint64_t(i) * frames));
  std::vector<double> ns;
  ns.reserve(size_t(state.max_iterations));
  size_t n = 0;
  for (auto _ : state) {
    // The sample format is packed, so both channels share one plane and a single pointer per side
    // is enough.
    const uint8_t* in[] = {reinterpret_cast<const uint8_t*>(chunks[n++ % chunks.size()].data())};
    uint8_t* o[] = {reinterpret_cast<uint8_t*>(out.data())};
    const auto t0 = std::chrono::steady_clock::now();
    const int count = swr_convert(swr, o, capacity, in, frames);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(count);
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  Report(state, ns);
  swr_free(&swr);
}

constexpr int64_t kChunks = 100000;

// Gives both benchmarks the same four cases, two rates by two chunk sizes. The iteration count is
// fixed because the percentiles need many samples: of 100000, about 100 lie above p99.9.
void Args(benchmark::internal::Benchmark* b) {
  for (int64_t rate : {44100, 32000}) {
    for (int64_t frames : {64, 256}) b->Args({rate, frames});
  }
  b->ArgNames({"rate", "frames"})->Iterations(kChunks)->Unit(benchmark::kNanosecond);
}

BENCHMARK(BM_CastioSrc)->Apply(Args);
BENCHMARK(BM_Swresample)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
