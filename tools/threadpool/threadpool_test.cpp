#include "tools/threadpool/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

namespace {

// Allocation counter: every operator new of this program is counted while armed.
std::atomic<bool> g_count_allocs{false};
std::atomic<uint64_t> g_allocs{0};

}  // namespace

void* operator new(size_t n) {
  if (g_count_allocs.load(std::memory_order_relaxed)) g_allocs.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace threadpool {
namespace {

TEST(ThreadPool, StartFunctionRunsOnceOnEveryWorker) {
  std::mutex mu;
  std::multiset<std::thread::id> ids;
  {
    ThreadPool pool(4, [&] {
      std::lock_guard lock(mu);
      ids.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(pool.ThreadCount(), 4u);
    pool.Detach([] {});
    pool.WaitIdle();
  }
  EXPECT_EQ(ids.size(), 4u);
  for (const auto& id : ids) EXPECT_EQ(ids.count(id), 1u);
}

TEST(ThreadPool, ZeroThreadsTakesTheHardwareCount) {
  ThreadPool pool(0);
  EXPECT_EQ(pool.ThreadCount(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(ThreadPool, OneWorkerRunsTasksInFifoOrder) {
  std::vector<int> order;
  order.reserve(600);
  ThreadPool pool(1);
  struct Push {
    std::vector<int>* out;
    int v;
    void operator()() const { out->push_back(v); }
  };
  std::vector<Task> batch;
  for (int i = 0; i < 300; ++i) pool.Detach(Push{&order, i});
  for (int i = 300; i < 600; ++i) batch.push_back(Push{&order, i});
  pool.DetachBatch(batch);
  pool.WaitIdle();
  ASSERT_EQ(order.size(), 600u);
  for (int i = 0; i < 600; ++i) EXPECT_EQ(order[i], i);
}

// Tasks that queue further tasks: WaitIdle returns only when the whole tree ran.
// A task queueing from inside also shows that no queue lock is held while it runs.
TEST(ThreadPool, WaitIdleCoversTasksQueuedByTasks) {
  ThreadPool pool(3);
  std::atomic<int> leaves{0};
  struct Leaf {
    std::atomic<int>* n;
    void operator()() const { n->fetch_add(1); }
  };
  struct Branch {
    ThreadPool* pool;
    std::atomic<int>* n;
    void operator()() const {
      for (int i = 0; i < 4; ++i) pool->Detach(Leaf{n});
    }
  };
  for (int round = 0; round < 200; ++round) {
    leaves = 0;
    std::vector<Task> batch(5, Task(Branch{&pool, &leaves}));
    pool.DetachBatch(batch);
    pool.WaitIdle();
    ASSERT_EQ(leaves.load(), 20) << "round " << round;
  }
}

// Two tasks that wait for each other finish only when both run at once.
TEST(ThreadPool, TasksRunConcurrently) {
  ThreadPool pool(2);
  std::atomic<int> arrived{0};
  struct Meet {
    std::atomic<int>* n;
    void operator()() const {
      n->fetch_add(1);
      while (n->load() < 2) std::this_thread::yield();
    }
  };
  pool.Detach(Meet{&arrived});
  pool.Detach(Meet{&arrived});
  pool.WaitIdle();
  EXPECT_EQ(arrived.load(), 2);
}

TEST(ThreadPool, ExceptionOfATaskIsDroppedAndWorkGoesOn) {
  ThreadPool pool(1);
  std::atomic<int> ran{0};
  pool.Detach([] { throw 42; });
  pool.Detach([&ran] { ran.fetch_add(1); });
  pool.WaitIdle();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(pool.FailedTasks(), 1u);
}

TEST(ThreadPool, DestructionRunsQueuedTasksThenJoins) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool(2);
    for (int i = 0; i < 100; ++i)
      pool.Detach([&ran] {
        std::this_thread::yield();
        ran.fetch_add(1);
      });
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(ThreadPool, SteadyStateAllocatesNothing) {
  ThreadPool pool(4);
  std::atomic<int> n{0};
  std::vector<Task> batch(8, Task([&n] { n.fetch_add(1); }));
  pool.DetachBatch(batch);  // warm-up
  pool.WaitIdle();
  g_allocs = 0;
  g_count_allocs = true;
  for (int round = 0; round < 1000; ++round) {
    pool.DetachBatch(batch);
    pool.Detach([&n] { n.fetch_add(1); });
    pool.WaitIdle();
  }
  g_count_allocs = false;
  EXPECT_EQ(g_allocs.load(), 0u);
  EXPECT_EQ(n.load(), 8 + 9000);
}

}  // namespace
}  // namespace threadpool

namespace threadpool {
namespace {

TEST(ThreadPool, HelpUntilIdleRunsEveryTaskOnceAndReturnsIdle) {
  ThreadPool pool(2, nullptr, 64);
  std::atomic<int> runs{0};
  std::atomic<bool> helped{false};
  const auto caller = std::this_thread::get_id();
  for (int round = 0; round < 50; ++round) {
    std::vector<Task> batch;
    for (int i = 0; i < 32; ++i) {
      batch.emplace_back([&runs, &helped, caller] {
        if (std::this_thread::get_id() == caller) helped = true;
        runs.fetch_add(1);
      });
    }
    pool.DetachBatch(batch);
    pool.HelpUntilIdle();
    EXPECT_EQ(runs.load(), (round + 1) * 32);
  }
  EXPECT_EQ(pool.FailedTasks(), 0u);
  (void)helped;  // whether the caller got to run a task depends on timing
}

}  // namespace
}  // namespace threadpool

namespace threadpool {
namespace {

// Every job of every batch runs once, whatever the number of helpers, and a job
// may wait for one of lower number.
TEST(ThreadPool, RunJobsRunsEveryJobOnceInDependencyOrder) {
  ThreadPool pool(3);
  struct Batch {
    std::atomic<int> runs[8];
    std::atomic<bool> done[8];
  };
  for (uint32_t helpers : {0u, 1u, 3u, 9u}) {
    for (int round = 0; round < 50; ++round) {
      Batch b{};
      pool.RunJobs(
          8, helpers,
          [](void* c, uint32_t k) {
            auto* batch = static_cast<Batch*>(c);
            // Job k waits for job k - 1, which has been taken before it.
            if (k > 0) {
              while (!batch->done[k - 1].load(std::memory_order_acquire)) {
              }
            }
            batch->runs[k].fetch_add(1);
            batch->done[k].store(true, std::memory_order_release);
          },
          &b);
      for (int k = 0; k < 8; ++k) {
        ASSERT_EQ(b.runs[k].load(), 1) << "helpers " << helpers << " job " << k;
      }
    }
  }
  EXPECT_GT(pool.DispatchNs(), 0);
}

// A helper that comes only after the caller has done every job alone: what waking
// it cost is the time until it came, measured when it comes, not the caller's own
// run. The worker is held in a task, so that it comes after the batch, when let go.
TEST(ThreadPool, RunJobsMeasuresAHelperThatComesLate) {
  ThreadPool pool(1);
  std::atomic<bool> started{false}, release{false};
  pool.Detach([&started, &release] {
    started.store(true);
    while (!release.load()) std::this_thread::yield();
  });
  while (!started.load()) std::this_thread::yield();
  const auto before = std::chrono::steady_clock::now();
  std::atomic<int> ran{0};
  pool.RunJobs(
      2, 1, [](void* c, uint32_t) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }, &ran);
  EXPECT_EQ(ran.load(), 2);
  const auto released = std::chrono::steady_clock::now();
  release.store(true);
  // The worker looks at the batch before it takes the next task: once that task
  // has run, it has come for the batch.
  pool.Detach([] {});
  pool.WaitIdle();
  // The next batch takes the sample (alone: no helper to wake).
  pool.RunJobs(
      1, 0, [](void*, uint32_t) {}, nullptr);
  EXPECT_GE(pool.LastDispatchSampleNs(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(released - before).count());
}

// The wake estimate: a running mean of the samples, where one sample (a helper that
// was preempted, say) counts for at most twice the estimate plus 20 us.
TEST(ThreadPool, DispatchEstimateFollowsTheTableOfSamples) {
  const struct {
    int64_t estimate, sample, next;
    const char* why;
  } cases[] = {
      {0, 5'000, 5'000, "the first sample is the estimate"},
      {0, 0, 1, "never zero"},
      {1'000, 1'000, 1'000, "steady"},
      {1'000, 9'000, 2'000, "an eighth of the way to the sample"},
      {9'000, 1'000, 8'000, "down as well"},
      {1'000, 22'000, 3'625, "just within the bound"},
      {1'000, 1'000'000, 3'625, "an outlier counts as twice the estimate plus 20 us"},
      {100'000, 1'000'000, 115'000, "the bound grows with the estimate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ThreadPool::NextDispatchNs(c.estimate, c.sample), c.next) << c.why;
  }
}

TEST(ThreadPool, RunJobsCountsAThrowingJobAndRunsTheOthers) {
  ThreadPool pool(2);
  std::atomic<int> ran{0};
  pool.RunJobs(
      4, 2,
      [](void* c, uint32_t k) {
        if (k == 1) throw 7;
        static_cast<std::atomic<int>*>(c)->fetch_add(1);
      },
      &ran);
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(pool.FailedTasks(), 1u);
}

}  // namespace
}  // namespace threadpool
