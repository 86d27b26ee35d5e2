// Per-call latency of the logging paths: p50, p99, p99.9 and the maximum in ns, each
// call timed on its own with the time-stamp counter (the timer's own cost is the first
// row and is included in every other row). Calls come in batches of 512; between two
// batches the ring is drained (on the measuring thread, by a thread every 100 us, or
// by the program's 10 ms drainer) outside the timing. Threads other than the measuring
// one run off its CPU. The message is the audio path's kind: a short text with two
// numbers; spdlog gets the same message through its asynchronous logger.
//
//   build/release/bench/log_bench [calls per row, default 200000]
#include <pthread.h>
#include <sched.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/null_sink.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/plog/log.h"
#include "tools/plog/plog_src/plog.h"

namespace {

constexpr size_t kBatch = 512;  // calls between two drains: the ring never fills

class NullAppender : public plog::IAppender {
 public:
  void Write(const plog::Record& r) override { sink_ += r.Message()[0]; }
  char16_t sink_ = 0;
};

// The measuring thread runs on this CPU; every other thread is kept off it.
constexpr int kMeasureCpu = 2;

int CpuCount() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Best effort: on a machine with one CPU everything shares it.
void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu % CpuCount(), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Runs `start` (which starts threads, and they inherit the affinity) off the measuring
// CPU, then pins the calling thread back onto it.
template <typename F>
void StartOffMeasuringCpu(F start) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < CpuCount(); ++c) {
    if (c != kMeasureCpu % CpuCount() || CpuCount() == 1) CPU_SET(c, &set);
  }
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  start();
  PinTo(kMeasureCpu);
}

inline uint64_t Ticks() {
  unsigned aux;
  return __rdtscp(&aux);
}

double NsPerTick() {
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t c0 = Ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t c1 = Ticks();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(c1 - c0);
}

struct Row {
  std::string name;
  double p50, p99, p999, max;
};

double g_nsPerTick = 1;
std::vector<Row> g_rows;

// Times `calls` calls of call(i), one by one; between(...) runs after each batch,
// outside the timing.
template <typename Call, typename Between>
void Measure(const std::string& name, size_t calls, Call call, Between between) {
  std::vector<uint64_t> ticks(calls);
  for (size_t i = 0; i < kBatch; ++i) call(i);  // warm-up
  between();
  for (size_t i = 0; i < calls; ++i) {
    const uint64_t t0 = Ticks();
    call(i);
    const uint64_t t1 = Ticks();
    ticks[i] = t1 - t0;
    if ((i + 1) % kBatch == 0) between();
  }
  between();
  std::sort(ticks.begin(), ticks.end());
  const auto at = [&](double q) {
    return double(ticks[std::min(calls - 1, size_t(q * double(calls)))]) * g_nsPerTick;
  };
  g_rows.push_back({name, at(0.5), at(0.99), at(0.999), double(ticks.back()) * g_nsPerTick});
}

}  // namespace

int main(int argc, char** argv) {
  const size_t calls = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  PinTo(kMeasureCpu);
  g_nsPerTick = NsPerTick();

  // Logger<0> at INFO with an appender that only reads the message; the ring on
  // Logger<1>, drained into it.
  NullAppender nullAppender;
  plog::Logger<0> main(plog::kInfo);
  main.AddAppender(&nullAppender);
  plog_async_enable();
  const auto drain = [] { plog_async_drain(); };
  const auto nothing = [] {};

  volatile int sink = 0;
  Measure(
      "timer only (empty call)", calls, [&](size_t i) { sink = int(i); }, nothing);

  Measure(
      "filtered out: PLOG_AUDIO(VERB5) at max INFO", calls,
      [](size_t i) { PLOG_AUDIO(plog::kVerb5) << "xrun " << int(i) << " late " << int(i * 3); },
      nothing);

  Measure(
      "audio path: PLOG_AUDIO into the ring, drained between batches", calls,
      [](size_t i) { PLOG_AUDIO(plog::kInfo) << "xrun " << int(i) << " late " << int(i * 3); },
      drain);

  const auto audio = [](size_t i) {
    PLOG_AUDIO(plog::kInfo) << "xrun " << int(i) << " late " << int(i * 3);
  };
  // Spins (the producer's core stays awake) until another thread has emptied the ring.
  const auto untilDrained = [] {
    while (plog::asyncLogRing.dequeuePos.load() != plog::asyncLogRing.enqueuePos.load()) {
    }
  };
  {
    // Stress: a second thread drains every 100 us, so that producer and drain meet on
    // the ring's cache lines all the time.
    std::atomic<bool> stop{false};
    std::thread drainer([&] {
      PinTo(4);
      while (!stop.load()) {
        plog_async_drain();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    Measure("audio path: into the ring, drain thread every 100 us (stress)", calls, audio,
            untilDrained);
    stop = true;
    drainer.join();
  }
  // The program's own drainer task, every 10 ms. Each batch starts after the producer
  // has waited for up to 10 ms, so the first call of a batch runs on a cold core; the
  // reference row below shows what one clock_gettime alone costs after the same waits.
  StartOffMeasuringCpu([] { plog::EnableAsync(); });
  Measure("audio path: into the ring, the program's 10 ms drainer", calls, audio, untilDrained);
  Measure(
      "  reference: clock_gettime alone, batches after 10 ms waits", calls,
      [](size_t) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
      },
      [] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
        while (std::chrono::steady_clock::now() < until) {
        }
      });

  Measure(
      "bridge: plog_async_any, preformatted text into the ring", calls,
      [](size_t) { plog_async_any(plog::kInfo, "xrun 1234 late 3702", 19); }, drain);

  Measure(
      "synchronous: PLOG into Logger<0>, null appender", calls,
      [](size_t i) { PLOG(plog::kInfo) << "xrun " << int(i) << " late " << int(i * 3); }, nothing);

  Measure(
      "synchronous: plog::Info(\"xrun %d late %d\"), null appender", calls,
      [](size_t i) { plog::Info("xrun %d late %d", int(i), int(i * 3)); }, nothing);

  // spdlog's asynchronous logger: one worker thread, a null sink, blocking when full.
  StartOffMeasuringCpu([] { spdlog::init_thread_pool(8192, 1); });
  auto tp = spdlog::thread_pool();
  auto spd = std::make_shared<spdlog::async_logger>("bench",
                                                    std::make_shared<spdlog::sinks::null_sink_mt>(),
                                                    tp, spdlog::async_overflow_policy::block);
  spd->set_level(spdlog::level::info);
  const auto spdDrained = [&] {
    while (tp->queue_size() > 0) std::this_thread::yield();
  };
  Measure(
      "spdlog async: filtered out (debug at level info)", calls,
      [&](size_t i) { spd->debug("xrun {} late {}", int(i), int(i * 3)); }, nothing);
  Measure(
      "spdlog async: info, null sink (drained between batches)", calls,
      [&](size_t i) { spd->info("xrun {} late {}", int(i), int(i * 3)); }, spdDrained);

  std::printf("per call, ns (%zu calls per row, batches of %zu; %.3f ns per TSC tick)\n", calls,
              kBatch, g_nsPerTick);
  std::printf("%-66s %8s %8s %8s %9s\n", "path", "p50", "p99", "p99.9", "max");
  for (const Row& r : g_rows) {
    std::printf("%-66s %8.1f %8.1f %8.1f %9.1f\n", r.name.c_str(), r.p50, r.p99, r.p999, r.max);
  }
  std::printf("ring records dropped: %llu\n",
              static_cast<unsigned long long>(plog_async_dropped()));
  return 0;
}
