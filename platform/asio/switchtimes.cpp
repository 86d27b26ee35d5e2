/*
 * Times each buffer switch into a process-wide histogram and, when an environment variable names a
 * file, keeps a JSON copy of it on disk. The timer thread touches nothing but relaxed atomic
 * counters, so recording does not wait for a reader or the writer. Making the first driver starts
 * one writer thread, which snapshots the counters at intervals; freeing the last driver, or
 * process exit, joins that thread and then writes once more. The counters are not reset in
 * between, so totals grow across drivers.
 */
#include "platform/asio/switchtimes.h"

#include <pthread.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "tools/base/file.h"
#include "tools/base/thread.h"

namespace asio {
namespace {

// Static storage: zero before the first switch, never allocated or freed.
std::array<std::atomic<uint64_t>, kSwitchTimeBuckets> g_counts{};
std::atomic<uint64_t> g_overflow{0};
std::atomic<int64_t> g_max_ns{0};

// The writer's state is never destroyed: a driver freed by a static destructor at exit
// may still reach it.
struct Writer {
  std::mutex lifeMu;  // serialises made / freed / exit
  int live = 0;
  std::string path;
  std::thread thread;
  bool atExitSet = false;

  // Guards stop alone. It is apart from lifeMu because StopAndWrite joins the thread while lifeMu
  // is held; a loop that needed lifeMu would deadlock there.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;

  std::mutex writeMu;
  bool reported = false;
};

Writer& TheWriter() {
  static Writer* w = new Writer;
  return *w;
}

void WriteNow(Writer& w, const std::string& path) {
  const std::string json = SwitchTimesJson(SoftDriverSwitchTimes());
  std::lock_guard lock(w.writeMu);
  auto r = base::WriteFileAtomic(path, json);
  if (!r && !w.reported) {
    w.reported = true;  // once: the writer tries again every few seconds
    std::fprintf(stderr, "software test driver: can not write switch times to %s: %s\n",
                 r.error().file.c_str(), std::strerror(r.error().err));
  }
}

void WriterLoop(Writer* w, std::string path) {
  base::NameThisThread("switch times");
  // A thread made from a real-time thread inherits its policy: this one must never
  // compete with the timer thread.
  sched_param sp{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
  // On Linux the nice value belongs to the thread, so passing the thread id lowers this thread and
  // not the whole process.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  std::unique_lock lock(w->mu);
  while (!w->stop) {
    if (w->cv.wait_for(lock, std::chrono::seconds(kSwitchTimesWriteSeconds),
                       [w] { return w->stop; }))
      break;
    // Unlocked during the file write, so StopAndWrite can set stop at once; it then waits in join
    // until the write is done.
    lock.unlock();
    WriteNow(*w, path);
    lock.lock();
  }
}

// Under lifeMu: ends the writer thread and writes the file a last time.
void StopAndWrite(Writer& w) {
  if (!w.thread.joinable()) return;
  {
    std::lock_guard lock(w.mu);
    w.stop = true;
  }
  w.cv.notify_all();
  w.thread.join();
  // After the join no older snapshot from the thread can replace this last one.
  WriteNow(w, w.path);
}

void AtExit() {
  Writer& w = TheWriter();
  std::lock_guard life(w.lifeMu);
  StopAndWrite(w);
}

void CountJsonMember(rapidjson::Writer<rapidjson::StringBuffer>& out, const char* key,
                     uint64_t value) {
  out.Key(key);
  out.Uint64(value);
}

}  // namespace

int64_t SwitchTimes::QuantileNs(double q) const {
  if (total == 0) return 0;
  const double want = std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(total));
  // Rank of the wanted switch, counted from 1. With 10 switches, q 0.51 gives ceil(5.1) = 6, and q
  // 0 is raised to rank 1.
  const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(want));
  uint64_t seen = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    seen += counts[i];
    if (seen >= rank) return static_cast<int64_t>(i + 1) * kSwitchTimeBucketNs;
  }
  return maxNs;
}

SwitchTimes SoftDriverSwitchTimes() {
  SwitchTimes t;
  t.counts.resize(kSwitchTimeBuckets);
  for (size_t i = 0; i < kSwitchTimeBuckets; ++i) {
    t.counts[i] = g_counts[i].load(std::memory_order_relaxed);
    // Summed from the copied counts, so total matches this copy even if switches are recorded
    // meanwhile.
    t.total += t.counts[i];
  }
  t.overflow = g_overflow.load(std::memory_order_relaxed);
  t.total += t.overflow;
  t.maxNs = g_max_ns.load(std::memory_order_relaxed);
  return t;
}

std::string SwitchTimesJson(const SwitchTimes& times) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> out(buffer);
  out.StartObject();
  CountJsonMember(out, "bucket_us", kSwitchTimeBucketNs / 1000);
  CountJsonMember(out, "buckets", times.counts.size());
  out.Key("counts");
  out.StartArray();
  for (size_t i = 0; i < times.counts.size(); ++i) {
    if (times.counts[i] == 0) continue;
    out.StartArray();
    out.Uint64(i * (kSwitchTimeBucketNs / 1000));
    out.Uint64(times.counts[i]);
    out.EndArray();
  }
  out.EndArray();
  CountJsonMember(out, "overflow", times.overflow);
  CountJsonMember(out, "overflow_from_us", times.counts.size() * (kSwitchTimeBucketNs / 1000));
  CountJsonMember(out, "total", times.total);
  out.Key("max_us");
  out.Double(static_cast<double>(times.maxNs) / 1000.0);
  out.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void RecordSoftDriverSwitch(int64_t ns) {
  ns = std::max<int64_t>(ns, 0);
  // 999 ns falls in bucket 0 and 1000 ns in bucket 1; from 50,000,000 ns on the index is 50,000
  // and the switch goes to the overflow.
  const auto bucket = static_cast<uint64_t>(ns / kSwitchTimeBucketNs);
  if (bucket < kSwitchTimeBuckets) {
    g_counts[bucket].fetch_add(1, std::memory_order_relaxed);
  } else {
    g_overflow.fetch_add(1, std::memory_order_relaxed);
  }
  int64_t seen = g_max_ns.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this value is stored or a larger one is
  // there.
  while (ns > seen && !g_max_ns.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
  }
}

void SoftDriverMade() {
  Writer& w = TheWriter();
  std::lock_guard life(w.lifeMu);
  ++w.live;
  if (w.thread.joinable()) return;
  const char* path = std::getenv(std::string(kSwitchTimesEnv).c_str());
  if (!path || !*path) return;
  w.path = path;
  {
    std::lock_guard lock(w.mu);
    // An earlier StopAndWrite left this true; without the reset a new thread would end at once.
    w.stop = false;
  }
  if (!w.atExitSet) {
    w.atExitSet = true;
    std::atexit(AtExit);
  }
  w.thread = std::thread(WriterLoop, &w, w.path);
}

void SoftDriverFreed() {
  Writer& w = TheWriter();
  std::lock_guard life(w.lifeMu);
  if (w.live > 0) --w.live;
  if (w.live == 0) StopAndWrite(w);
}

}  // namespace asio
