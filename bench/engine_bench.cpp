// Cost of one buffer switch of the audio engine, stepped as fast as the software
// test driver allows: pooled (the engine decides per switch what runs on the
// workers) against the same engine with every task run on the driver's thread,
// for 1, 2 and 6 stereo instances at B = 32, 64 and 256, with a pass-through
// instance, with a limiter that does real work, and with a synthetic load of a
// given number of microseconds of arithmetic per chunk (a real processor costs
// tens to hundreds of microseconds per chunk). p50_us and p99_us are the median
// and 99th percentile of the switch time. At the end it prints, for every case run
// both ways, the pooled switch time over the one-thread switch time.
//
// `engine_bench --realtime [seconds] [instances] [B] [load_us]` instead runs the
// timer-driven driver in real time (default 60 s, 6 instances, B = 64, limiter
// only) and prints the switch period, the compute-time percentiles and how many
// switches took longer than a period.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/limiter.h"
#include "platform/asio/softdriver.h"
#include "qor/asioengine/asioengine.h"
#include "qor/asioengine/measure.h"
#include "tools/plog/log.h"

extern "C" void asioDriverMessage(uintptr_t, int32_t) {}

namespace {

constexpr int kChunk = 32;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Dependent arithmetic that the compiler can neither fold nor drop.
__attribute__((noinline)) float Work(long iters, float x) {
  for (long k = 0; k < iters; ++k) {
    x = x * 0.999999f + 0.000001f;
    asm volatile("" : "+x"(x));
  }
  return x;
}

// Iterations of the synthetic load per microsecond, measured once.
double LoadItersPerUs() {
  static const double rate = [] {
    constexpr long kIters = 20'000'000;
    const int64_t t0 = Now();
    volatile float sink = Work(kIters, 1.0f);
    (void)sink;
    return static_cast<double>(kIters) / (static_cast<double>(Now() - t0) / 1000.0);
  }();
  return rate;
}

// One cache line or more each, as instances of their own allocation are: the limiter
// writes its state on every sample, and neighbours on one line would make the pooled
// runs measure that line going from processor to processor.
struct alignas(64) Instance {
  int frames = kChunk;
  long loadIters = 0;
  benchaudio::LimiterState limiter;
};

void Load(const Instance* s, float* out) {
  out[0] += Work(s->loadIters, 1.0f) * 1e-30f;
}

void PassThrough(void* p, const float* const* in, float* const* out) {
  const auto* s = static_cast<Instance*>(p);
  std::memcpy(out[0], in[0], s->frames * sizeof(float));
  std::memcpy(out[1], in[1], s->frames * sizeof(float));
  if (s->loadIters) Load(s, out[0]);
}

void Limiter(void* p, const float* const* in, float* const* out) {
  auto* s = static_cast<Instance*>(p);
  benchaudio::RunLimiter(s->limiter, s->frames, in, out);
  if (s->loadIters) Load(s, out[0]);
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

  Rig(int count, int B, processAudio_Planar_t process, double loadUs, bool timer = false)
      : instances(count) {
    asio::SoftDriverConfig cfg;
    cfg.inputs = cfg.outputs = 2 * count;
    cfg.minSize = 1;
    cfg.preferredSize = B;
    cfg.input = asio::SoftDriverConfig::Input::kSine;
    cfg.mode =
        timer ? asio::SoftDriverConfig::Mode::kTimer : asio::SoftDriverConfig::Mode::kStepped;
    asio::SetSoftDriverConfig(cfg);
    plog::Init(2);
    const long iters = std::lround(loadUs * LoadItersPerUs());
    for (auto& i : instances) i.loadIters = iters;
    d = LoadDriver("Software Test Driver", nullptr, 0, process, &From, &To);
    ConfigureDriver(d, 48000, 2, 2);
    for (auto& i : instances) AddInstance(d, &i);
  }
  ~Rig() { FreeDriver(d); }
};

// Mean and median switch time of the last run of each case, pooled and not: the
// ratios printed at the end.
struct Figures {
  double meanUs = 0, p50Us = 0;
};
struct CaseKey {
  std::string kind;
  int count, B, loadUs;
  bool operator<(const CaseKey& o) const {
    return std::tie(kind, count, B, loadUs) < std::tie(o.kind, o.count, o.B, o.loadUs);
  }
};
std::map<CaseKey, Figures> g_pooled, g_oneThread;

double Percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]);
}

void BM_Switch(benchmark::State& state, const char* kind, processAudio_Planar_t process,
               bool pooled) {
  const int count = static_cast<int>(state.range(0));
  const int B = static_cast<int>(state.range(1));
  const double loadUs = static_cast<double>(state.range(2));
  Rig rig(count, B, process, loadUs);
  asioengine::SetRunInline(rig.d, !pooled);
  if (StartDriver(rig.d, kChunk) != 0) {
    state.SkipWithError("start failed");
    return;
  }
  asio::SoftDriver* soft = asio::CurrentSoftDriver();
  for (int k = 0; k < 50; ++k) soft->Step();  // warm-up: the engine learns the task costs
  std::vector<int64_t> times;
  times.reserve(1 << 20);
  uint64_t helpers = 0;
  const uint64_t wakes0 = asioengine::ReadSwitchCounters(rig.d).workerWakes;
  for (auto _ : state) {
    const int64_t t0 = Now();
    soft->Step();
    if (times.size() < times.capacity()) times.push_back(Now() - t0);
    helpers += asioengine::ReadSwitchCounters(rig.d).lastHelpers;
  }
  const double n = static_cast<double>(std::max<size_t>(times.size(), 1));
  double sum = 0;
  for (int64_t t : times) sum += static_cast<double>(t);
  // Workers asked for per switch, and futex wakes (system calls) per switch.
  state.counters["helpers"] = static_cast<double>(helpers) / n;
  state.counters["wakes"] =
      static_cast<double>(asioengine::ReadSwitchCounters(rig.d).workerWakes - wakes0) / n;
  // One iteration is one switch: the time column is ns per switch.
  state.counters["p50_us"] = Percentile(times, 0.5) / 1000.0;
  state.counters["p99_us"] = Percentile(times, 0.99) / 1000.0;
  // The pool's own estimate of what asking the workers costs, at the end.
  state.counters["wake_us"] =
      static_cast<double>(asioengine::ReadSwitchCounters(rig.d).dispatchNs) / 1000.0;
  (pooled ? g_pooled : g_oneThread)[CaseKey{kind, count, B, static_cast<int>(loadUs)}] =
      Figures{sum / n / 1000.0, Percentile(times, 0.5) / 1000.0};
}

// Pooled over one thread for every case run both ways; the work column is the
// synthetic load per instance and switch (load per chunk times chunks per switch).
void PrintRatios() {
  if (g_pooled.empty() || g_oneThread.empty()) return;
  std::printf("\npooled / one thread, by mean switch time (and by median):\n");
  std::printf("%-8s %9s %5s %8s %11s %11s %7s %7s\n", "kind", "instances", "B", "work_us",
              "pooled_us", "one_us", "ratio", "p50");
  for (const auto& [key, pooled] : g_pooled) {
    const auto one = g_oneThread.find(key);
    if (one == g_oneThread.end() || one->second.meanUs <= 0 || one->second.p50Us <= 0) continue;
    const int work = key.loadUs * key.B / kChunk;
    std::printf("%-8s %9d %5d %8d %11.2f %11.2f %7.2f %7.2f\n", key.kind.c_str(), key.count, key.B,
                work, pooled.meanUs, one->second.meanUs, pooled.meanUs / one->second.meanUs,
                pooled.p50Us / one->second.p50Us);
  }
}

// Each case pooled and then on one thread, one right after the other, so that the
// ratio compares two runs made under the same load of the machine.
void RegisterCases() {
  struct Kind {
    const char* name;
    processAudio_Planar_t process;
    bool load;
  };
  const Kind kinds[] = {
      {"pass", &PassThrough, false}, {"limiter", &Limiter, false}, {"load", &PassThrough, true}};
  for (const Kind& kind : kinds) {
    std::vector<std::vector<int64_t>> cases;
    for (int count : {1, 2, 6}) {
      if (kind.load) {
        cases.push_back({count, 64, 50});
      } else {
        for (int B : {32, 64, 256}) cases.push_back({count, B, 0});
      }
    }
    for (const auto& args : cases) {
      for (bool pooled : {true, false}) {
        const std::string name =
            std::string("BM_Switch/") + kind.name + (pooled ? "_pooled" : "_one_thread");
        benchmark::RegisterBenchmark(name.c_str(), &BM_Switch, kind.name, kind.process, pooled)
            ->Args(args)
            ->ArgNames({"instances", "B", "load_us"})
            ->UseRealTime();
      }
    }
  }
}

int RealTime(int seconds, int count, int B, double loadUs) {
  Rig rig(count, B, &Limiter, loadUs, true);
  std::vector<int64_t> trace(static_cast<size_t>(seconds + 1) * 48000 / B + 16);
  asioengine::SetComputeTrace(rig.d, trace.data(), trace.size());
  if (StartDriver(rig.d, kChunk) != 0) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }
  std::printf("real-time run: %d s, %d instances, B = %d, C = %d, load %.0f us/chunk, 48000 Hz\n",
              seconds, count, B, kChunk, loadUs);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  asio::SoftDriver* soft = asio::CurrentSoftDriver();
  const StatsMs sw = GetSwitchStats_ms(rig.d);
  const StatsMs cp = GetComputeStats_ms(rig.d);
  const asioengine::SwitchCounters counters = asioengine::ReadSwitchCounters(rig.d);
  const uint64_t over = counters.overPeriodSwitches;
  const uint64_t wakes = counters.workerWakes;
  asioengine::SetComputeTrace(rig.d, nullptr, 0);
  const size_t n = std::min(asioengine::ComputeTraceCount(rig.d), trace.size());
  std::vector<int64_t> samples(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(n));
  std::printf("switches: %lld\n", static_cast<long long>(soft->Switches()));
  std::printf("period  ms: min %.4f avg %.4f dev %.4f max %.4f (nominal %.4f)\n", sw.min, sw.avg,
              sw.dev, sw.max, sw.period);
  std::printf("compute ms: min %.4f avg %.4f dev %.4f max %.4f\n", cp.min, cp.avg, cp.dev, cp.max);
  std::printf("compute us: p50 %.1f p99 %.1f p99.9 %.1f max %.1f (%zu switches)\n",
              Percentile(samples, 0.5) / 1000.0, Percentile(samples, 0.99) / 1000.0,
              Percentile(samples, 0.999) / 1000.0, Percentile(samples, 1.0) / 1000.0, n);
  std::printf("compute above the period: %llu\n", static_cast<unsigned long long>(over));
  std::printf("worker wakes by the driver's thread (system calls): %llu\n",
              static_cast<unsigned long long>(wakes));
  std::printf("cost of asking the workers now: %.1f us\n",
              static_cast<double>(counters.dispatchNs) / 1000.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--realtime") {
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const int count = argc > 3 ? std::atoi(argv[3]) : 6;
    const int B = argc > 4 ? std::atoi(argv[4]) : 64;
    const double loadUs = argc > 5 ? std::atof(argv[5]) : 0.0;
    return RealTime(seconds, count, B, loadUs);
  }
  RegisterCases();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  benchmark::Shutdown();
  return 0;
}
