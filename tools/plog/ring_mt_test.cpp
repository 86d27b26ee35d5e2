// Several producers and several drains on the ring at once (also run under
// ThreadSanitizer): every record is replayed exactly once, each producer's records in
// the order it wrote them.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "tools/plog/test_util.h"

namespace plog {
namespace {

constexpr int kProducers = 4;
constexpr int kDrains = 2;
constexpr int kPerProducer = 5000;

struct Outcome {
  std::vector<test::Captured> records;
  uint64_t dropped;
};

// Producers write "<producer> <i>"; with `pace` they wait while the ring is nearly
// full, so that nothing is dropped.
Outcome RunRing(bool pace) {
  plog_async_enable();
  test::CaptureAppender cap;
  Logger<0> main(kDebug);
  main.AddAppender(&cap);
  Logger<1>::getInstance()->SetMaxSeverity(kDebug);
  plog_async_drain();
  cap.Take();
  const uint64_t dropped0 = plog_async_dropped();

  std::atomic<int> running{kProducers};
  std::vector<std::thread> threads;
  for (int t = 0; t < kProducers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerProducer; ++i) {
        while (pace && asyncLogRing.enqueuePos.load() - asyncLogRing.dequeuePos.load() > 900) {
          std::this_thread::yield();
        }
        PLOG_AUDIO(kInfo) << t << ' ' << i;
      }
      running.fetch_sub(1);
    });
  }
  for (int d = 0; d < kDrains; ++d) {
    threads.emplace_back([&] {
      while (running.load() > 0) plog_async_drain();
      plog_async_drain();
    });
  }
  for (auto& th : threads) th.join();
  plog_async_drain();
  return Outcome{cap.Take(), plog_async_dropped() - dropped0};
}

// Checks exactly-once and per-producer order; returns how many records each had.
std::map<int, int> Check(const std::vector<test::Captured>& records) {
  std::map<int, int> last, count;
  std::map<int, uint32_t> tid;
  for (const auto& r : records) {
    int t = -1, i = -1;
    EXPECT_EQ(std::sscanf(r.message.c_str(), "%d %d", &t, &i), 2) << r.message;
    const auto it = last.find(t);
    if (it != last.end()) {
      EXPECT_GT(i, it->second) << "producer " << t << " out of order or twice";
      EXPECT_EQ(r.tid, tid[t]);
    }
    last[t] = i;
    tid[t] = r.tid;
    ++count[t];
  }
  return count;
}

TEST(RingConcurrency, PacedProducersAndDrainsDeliverEverythingOnceInOrder) {
  const Outcome out = RunRing(true);
  EXPECT_EQ(out.dropped, 0u);
  ASSERT_EQ(out.records.size(), static_cast<size_t>(kProducers * kPerProducer));
  const auto count = Check(out.records);
  for (int t = 0; t < kProducers; ++t) EXPECT_EQ(count.at(t), kPerProducer);
}

TEST(RingConcurrency, UnpacedProducersLoseOnlyWhatIsCounted) {
  const Outcome out = RunRing(false);
  EXPECT_EQ(out.records.size() + out.dropped, static_cast<uint64_t>(kProducers * kPerProducer));
  Check(out.records);
}

}  // namespace
}  // namespace plog
