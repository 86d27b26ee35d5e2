// Cost of one buffer switch of the audio engine, stepped as fast as the software
// test driver allows: pooled (queue, wake, wait, convert) against the same engine
// with every task run on the driver's thread, for 1, 2 and 6 stereo instances at
// B = 32, 64 and 256, with a pass-through instance and with a limiter that does
// real work.
//
// `engine_bench --realtime [seconds] [instances] [B]` instead runs the timer-driven
// driver in real time (default 60 s, 6 instances, B = 64) and prints the switch
// period and compute statistics and how many switches took longer than a period.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio/softdriver.h"
#include "qor/asioengine/asioengine.h"
#include "qor/asioengine/engine_internal.h"

extern "C" void asioDriverMessage(uintptr_t, int32_t) {}

namespace {

constexpr int kChunk = 32;

struct Instance {
  int frames = kChunk;
  // Limiter state per channel.
  float envelope[2] = {0, 0};
  float lowpass[2][4] = {};
};

void PassThrough(void* p, const float* const* in, float* const* out) {
  const int n = static_cast<Instance*>(p)->frames;
  std::memcpy(out[0], in[0], n * sizeof(float));
  std::memcpy(out[1], in[1], n * sizeof(float));
}

// A gain, a four-pole smoothing filter, a peak envelope and a soft clip: a few
// tens of operations per sample, like a small broadcast limiter.
void Limiter(void* p, const float* const* in, float* const* out) {
  auto* s = static_cast<Instance*>(p);
  for (int c = 0; c < 2; ++c) {
    float env = s->envelope[c];
    float* lp = s->lowpass[c];
    for (int f = 0; f < s->frames; ++f) {
      float x = in[c][f] * 2.0f;
      for (int k = 0; k < 4; ++k) {
        lp[k] += 0.3f * (x - lp[k]);
        x = lp[k];
      }
      const float a = std::fabs(x);
      env = a > env ? a : env * 0.9995f;
      const float g = env > 0.8f ? 0.8f / env : 1.0f;
      out[c][f] = std::tanh(x * g);
    }
    s->envelope[c] = env;
  }
}

void From(const void* s, float* d, int32_t n, int32_t) {
  std::memcpy(d, s, n * sizeof(float));
}
void To(const float* s, void* d, int32_t n, int32_t) {
  std::memcpy(d, s, n * sizeof(float));
}

struct Rig {
  CDriver* d = nullptr;
  std::vector<Instance> instances;

  Rig(int count, int B, processAudio_Planar_t process, bool timer = false) : instances(count) {
    asio::SoftDriverConfig cfg;
    cfg.inputs = cfg.outputs = 2 * count;
    cfg.minSize = 1;
    cfg.preferredSize = B;
    cfg.input = asio::SoftDriverConfig::Input::kSine;
    cfg.mode =
        timer ? asio::SoftDriverConfig::Mode::kTimer : asio::SoftDriverConfig::Mode::kStepped;
    asio::SetSoftDriverConfig(cfg);
    plog::Init(2);
    d = LoadDriver("Software Test Driver", nullptr, 0, process, &From, &To);
    ConfigureDriver(d, 48000, 2, 2);
    for (auto& i : instances) AddInstance(d, &i);
  }
  ~Rig() { FreeDriver(d); }
};

void BM_Switch(benchmark::State& state, processAudio_Planar_t process, bool pooled) {
  const int count = static_cast<int>(state.range(0));
  const int B = static_cast<int>(state.range(1));
  Rig rig(count, B, process);
  rig.d->runInline = !pooled;
  if (StartDriver(rig.d, kChunk) != 0) {
    state.SkipWithError("start failed");
    return;
  }
  asio::SoftDriver* soft = asio::CurrentSoftDriver();
  for (auto _ : state) soft->Step();
  // One iteration is one switch: the time column is ns per switch.
}

void Args(benchmark::internal::Benchmark* b) {
  for (int count : {1, 2, 6}) {
    for (int B : {32, 64, 256}) b->Args({count, B});
  }
  b->ArgNames({"instances", "B"})->UseRealTime();
}

BENCHMARK_CAPTURE(BM_Switch, pass_pooled, &PassThrough, true)->Apply(Args);
BENCHMARK_CAPTURE(BM_Switch, pass_one_thread, &PassThrough, false)->Apply(Args);
BENCHMARK_CAPTURE(BM_Switch, limiter_pooled, &Limiter, true)->Apply(Args);
BENCHMARK_CAPTURE(BM_Switch, limiter_one_thread, &Limiter, false)->Apply(Args);

int RealTime(int seconds, int count, int B) {
  Rig rig(count, B, &Limiter, true);
  if (StartDriver(rig.d, kChunk) != 0) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }
  std::printf("real-time run: %d s, %d instances, B = %d, C = %d, 48000 Hz\n", seconds, count, B,
              kChunk);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  asio::SoftDriver* soft = asio::CurrentSoftDriver();
  const StatsMs sw = GetSwitchStats_ms(rig.d);
  const StatsMs cp = GetComputeStats_ms(rig.d);
  std::printf("switches: %lld\n", static_cast<long long>(soft->Switches()));
  std::printf("period  ms: min %.4f avg %.4f dev %.4f max %.4f (nominal %.4f)\n", sw.min, sw.avg,
              sw.dev, sw.max, sw.period);
  std::printf("compute ms: min %.4f avg %.4f dev %.4f max %.4f\n", cp.min, cp.avg, cp.dev, cp.max);
  std::printf("compute above the period: %llu\n",
              static_cast<unsigned long long>(rig.d->overPeriodSwitches.load()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--realtime") {
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const int count = argc > 3 ? std::atoi(argv[3]) : 6;
    const int B = argc > 4 ? std::atoi(argv[4]) : 64;
    return RealTime(seconds, count, B);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
