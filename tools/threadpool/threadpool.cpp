#include "tools/threadpool/threadpool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "tools/base/thread.h"

namespace threadpool {
namespace {

// Waits while `word` holds `expected`, at most `timeout_ns` when that is positive.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeout_ns = 0) {
  timespec ts{};
  timespec* tp = nullptr;
  if (timeout_ns > 0) {
    ts.tv_sec = static_cast<time_t>(timeout_ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(timeout_ns % 1'000'000'000);
    tp = &ts;
  }
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, tp, nullptr,
          0);
}

void FutexWake(std::atomic<uint32_t>& word, uint32_t count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE,
          static_cast<int>(std::min<uint32_t>(count, INT_MAX)), nullptr, nullptr, 0);
}

constexpr int kWaitIdleSpins = 2000;
constexpr int kStayReadyBatches = 16;
constexpr int64_t kMinMarginNs = 20'000;

int64_t Smooth(int64_t old, int64_t sample) {
  return old == 0 ? sample : (7 * old + sample) / 8;
}

// A batch's claim word: the batch number above, the next job below, so that a
// claim made for a batch that has ended fails.
uint64_t ClaimWord(uint64_t batch, uint32_t next) {
  return batch << 32 | next;
}

// A batch's arrival word: the batch number's low 16 bits above, so that a helper
// late for an older batch cannot mark a newer one; the clock's low 48 bits below.
constexpr uint64_t kArrivalTime = (uint64_t{1} << 48) - 1;
uint64_t ArrivalWord(uint64_t batch) {
  return (batch & 0xffff) << 48;
}
uint64_t ArrivalWord(uint64_t batch, int64_t now) {
  return ArrivalWord(batch) | std::max<uint64_t>(1, static_cast<uint64_t>(now) & kArrivalTime);
}
// From `start` to the time in an arrival word (less than 2^48 ns later).
int64_t ArrivedAfter(uint64_t word, int64_t start) {
  return static_cast<int64_t>(((word & kArrivalTime) - static_cast<uint64_t>(start)) &
                              kArrivalTime);
}

}  // namespace

ThreadPool::ThreadPool(size_t threads, StartFunction start, size_t reserve)
    : ring_(std::max<size_t>(reserve, 16)), start_(std::move(start)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  slots_ = std::make_unique<Slot[]>(threads);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this, i] { Worker(i); });

  // What a cold wake costs here: a batch whose first job (the caller's) waits
  // until a helper has taken the second.
  struct Calibration {
    ThreadPool* pool;
  } cal{this};
  // The least of three: a worker still starting up must not count as the cost.
  int64_t least = 0;
  for (int k = 0; k < 3; ++k) {
    RunJobs(
        2, 1,
        [](void* c, uint32_t job) {
          if (job != 0) return;
          ThreadPool* p = static_cast<Calibration*>(c)->pool;
          const int64_t until = base::NowNs() + 20'000'000;
          while ((p->arrival_.load(std::memory_order_acquire) & kArrivalTime) == 0 &&
                 base::NowNs() < until) {
            base::CpuRelax();
          }
        },
        &cal);
    // No helper in time: the calibration counts the time until now.
    if (late_pending_) MeasureLateHelper(base::NowNs());
    const int64_t sample = dispatch_ns_.load();
    least = least == 0 ? sample : std::min(least, sample);
    dispatch_ns_.store(0);
  }
  dispatch_ns_.store(least);
  // Calibration batches say nothing about the caller or its rhythm.
  interval_ns_.store(0);
  batch_start_ns_.store(0);
  calibrating_ = false;
}

ThreadPool::~ThreadPool() {
  stopping_.store(true, std::memory_order_seq_cst);
  for (size_t i = 0; i < workers_.size(); ++i) {
    slots_[i].word.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(slots_[i].word, 1);
  }
  for (auto& t : workers_) t.join();
}

void ThreadPool::PushLocked(const Task& t) {
  if (size_ == ring_.size()) {
    // Grow: only when the queue outgrows the reserved room.
    std::vector<Task> bigger(ring_.size() * 2);
    for (size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(bigger);
    head_ = 0;
  }
  ring_[(head_ + size_) % ring_.size()] = t;
  ++size_;
}

bool ThreadPool::PopLocked(Task& out) {
  if (size_ == 0) return false;
  out = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --size_;
  queued_.fetch_sub(1, std::memory_order_seq_cst);
  return true;
}

void ThreadPool::Wake(Slot& s) {
  s.word.fetch_add(1, std::memory_order_seq_cst);
  FutexWake(s.word, 1);
}

void ThreadPool::WakeOne() {
  for (size_t i = 0; i < workers_.size(); ++i) {
    if (slots_[i].asleep.exchange(false, std::memory_order_seq_cst)) {
      Wake(slots_[i]);
      return;
    }
  }
}

void ThreadPool::Detach(Task task) {
  {
    std::lock_guard lock(mu_);
    pending_.fetch_add(1, std::memory_order_seq_cst);
    PushLocked(task);
    queued_.fetch_add(1, std::memory_order_seq_cst);
  }
  WakeOne();
}

void ThreadPool::DetachBatch(std::span<const Task> tasks) {
  if (tasks.empty()) return;
  {
    std::lock_guard lock(mu_);
    pending_.fetch_add(static_cast<uint32_t>(tasks.size()), std::memory_order_seq_cst);
    for (const Task& t : tasks) PushLocked(t);
    queued_.fetch_add(static_cast<uint32_t>(tasks.size()), std::memory_order_seq_cst);
  }
  size_t woken = 0;
  for (size_t i = 0; i < workers_.size() && woken < tasks.size(); ++i) {
    if (slots_[i].asleep.exchange(false, std::memory_order_seq_cst)) {
      Wake(slots_[i]);
      ++woken;
    }
  }
}

void ThreadPool::HelpUntilIdle() {
  Task task;
  for (;;) {
    bool have = false;
    {
      std::lock_guard lock(mu_);
      have = PopLocked(task);
    }
    if (!have) break;
    RunTask(task);
  }
  WaitIdle();
}

void ThreadPool::WaitIdle() {
  for (int i = 0; i < kWaitIdleSpins; ++i) {
    if (pending_.load(std::memory_order_acquire) == 0) return;
    base::CpuRelax();
  }
  for (;;) {
    idle_waiters_.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t v = pending_.load(std::memory_order_seq_cst);
    if (v == 0) {
      idle_waiters_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    FutexWait(pending_, v);
    idle_waiters_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void ThreadPool::RunTask(Task& task) {
  try {
    task();
  } catch (...) {
    failed_.fetch_add(1, std::memory_order_relaxed);
  }
  if (pending_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      idle_waiters_.load(std::memory_order_seq_cst) > 0) {
    FutexWake(pending_, UINT32_MAX);
  }
}

void ThreadPool::TakeJobs(bool helper) {
  const uint64_t batch = batch_seq_.load(std::memory_order_acquire);
  const uint32_t jobs = batch_jobs_.load(std::memory_order_relaxed);
  const JobFunction fn = batch_fn_.load(std::memory_order_relaxed);
  void* const ctx = batch_ctx_.load(std::memory_order_relaxed);
  if (helper) {
    uint64_t none = ArrivalWord(batch);
    arrival_.compare_exchange_strong(none, ArrivalWord(batch, base::NowNs()),
                                     std::memory_order_acq_rel);
  }
  for (;;) {
    uint64_t w = next_job_.load(std::memory_order_acquire);
    uint32_t k = 0;
    for (;;) {
      if (w >> 32 != (batch & 0xffffffffu)) return;  // that batch has ended
      k = static_cast<uint32_t>(w);
      if (k >= jobs) return;
      if (next_job_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel)) break;
    }
    try {
      fn(ctx, k);
    } catch (...) {
      failed_.fetch_add(1, std::memory_order_relaxed);
    }
    done_jobs_.fetch_add(1, std::memory_order_acq_rel);
  }
}

int64_t ThreadPool::NextDispatchNs(int64_t estimate, int64_t sample) {
  sample = std::max<int64_t>(sample, 1);
  // One helper that came very late (preempted, say) moves the estimate by a step,
  // not at once to a cost that then keeps the helpers unasked for a long time.
  if (estimate > 0) sample = std::min(sample, 2 * estimate + kMinMarginNs);
  return Smooth(estimate, sample);
}

void ThreadPool::AddDispatchSample(int64_t ns) {
  last_dispatch_sample_ns_.store(ns, std::memory_order_relaxed);
  dispatch_ns_.store(NextDispatchNs(dispatch_ns_.load(std::memory_order_relaxed), ns),
                     std::memory_order_relaxed);
}

// The last batch with helpers ended before any came. Its arrival word is still
// the current one (only a batch with helpers replaces it): a helper that came
// since says how long waking took; none yet: at least until now.
void ThreadPool::MeasureLateHelper(int64_t now) {
  late_pending_ = false;
  const uint64_t a = arrival_.load(std::memory_order_acquire);
  AddDispatchSample((a & kArrivalTime) != 0 ? ArrivedAfter(a, late_start_ns_)
                                            : now - late_start_ns_);
}

void ThreadPool::RunJobs(uint32_t jobs, uint32_t helpers, JobFunction job, void* context) {
  const int64_t now = base::NowNs();
  if (late_pending_) MeasureLateHelper(now);
  const int64_t last = batch_start_ns_.load(std::memory_order_relaxed);
  if (last > 0)
    interval_ns_.store(Smooth(interval_ns_.load(std::memory_order_relaxed), now - last),
                       std::memory_order_relaxed);
  batch_start_ns_.store(now, std::memory_order_relaxed);
  if (!calibrating_ && std::this_thread::get_id() != caller_ &&
      interval_ns_.load(std::memory_order_relaxed) > 0) {
    // Once per caller thread: the workers follow its scheduling.
    caller_ = std::this_thread::get_id();
    int policy = SCHED_OTHER;
    sched_param sp{};
    if (pthread_getschedparam(pthread_self(), &policy, &sp) == 0) {
      caller_priority_.store(sp.sched_priority, std::memory_order_relaxed);
      caller_policy_.store(policy, std::memory_order_release);
    }
  }
  helpers = std::min<uint32_t>(helpers, static_cast<uint32_t>(workers_.size()));
  if (jobs == 0) return;
  if (helpers == 0) {
    // Not measured now: the cost of waking is forgotten slowly (by half in some
    // 2800 batches), so that a caller that went it alone after one bad wake
    // tries the helpers again.
    const int64_t d = dispatch_ns_.load(std::memory_order_relaxed);
    dispatch_ns_.store(d - d / 4096, std::memory_order_relaxed);
    for (uint32_t k = 0; k < jobs; ++k) {
      try {
        job(context, k);
      } catch (...) {
        failed_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    return;
  }
  const uint64_t batch = batch_seq_.load(std::memory_order_relaxed) + 1;
  batch_jobs_.store(jobs, std::memory_order_relaxed);
  batch_helpers_.store(helpers, std::memory_order_relaxed);
  batch_fn_.store(job, std::memory_order_relaxed);
  batch_ctx_.store(context, std::memory_order_relaxed);
  done_jobs_.store(0, std::memory_order_relaxed);
  arrival_.store(ArrivalWord(batch), std::memory_order_relaxed);
  next_job_.store(ClaimWord(batch & 0xffffffffu, 0), std::memory_order_release);
  batch_seq_.store(batch, std::memory_order_seq_cst);
  for (uint32_t i = 0; i < helpers; ++i) {
    if (slots_[i].asleep.exchange(false, std::memory_order_seq_cst)) {
      Wake(slots_[i]);
      runjobs_wakes_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  TakeJobs(false);
  while (done_jobs_.load(std::memory_order_acquire) != jobs) base::CpuRelax();
  const uint64_t arrived = arrival_.load(std::memory_order_acquire);
  if ((arrived & kArrivalTime) != 0) {
    AddDispatchSample(ArrivedAfter(arrived, now));
  } else {
    // No helper came before the work was done: measured when one comes.
    late_pending_ = true;
    late_start_ns_ = now;
  }
}

bool ThreadPool::HasWork(size_t, const Slot& s) const {
  return batch_seq_.load(std::memory_order_seq_cst) != s.seen_batch ||
         queued_.load(std::memory_order_seq_cst) > 0 || stopping_.load(std::memory_order_seq_cst);
}

void ThreadPool::FollowCallerPriority(Slot& s) {
  const int policy = caller_policy_.load(std::memory_order_acquire);
  if (policy < 0) return;
  const int priority = caller_priority_.load(std::memory_order_relaxed);
  if (policy == s.applied_policy && priority == s.applied_priority) return;
  s.applied_policy = policy;
  s.applied_priority = priority;
  // The same class and priority as the driver's thread, never above it.
  sched_param sp{};
  sp.sched_priority = policy == SCHED_FIFO || policy == SCHED_RR ? priority : 0;
  pthread_setschedparam(pthread_self(), policy == SCHED_RR ? SCHED_FIFO : policy, &sp);
}

void ThreadPool::WaitForWork(size_t index, Slot& s, bool helped) {
  const int64_t interval = interval_ns_.load(std::memory_order_relaxed);
  if (helped && interval > 0) {
    // A helper of the last batch stays ready around the time the next one is due:
    // it sleeps until a margin before, then spins until half a period after.
    const int64_t expected = batch_start_ns_.load(std::memory_order_relaxed) + interval;
    const int64_t margin =
        std::clamp(2 * wake_late_ns_.load(std::memory_order_relaxed) + kMinMarginNs, kMinMarginNs,
                   std::max(kMinMarginNs, interval / 2));
    const int64_t spin_from = expected - margin;
    const int64_t spin_until = expected + interval / 2;
    int64_t now = base::NowNs();
    if (now < spin_from) {
      // Not marked asleep: the caller never makes a system call to wake a helper
      // that is due back by itself; a batch that comes early starts without it.
      const uint32_t w = s.word.load(std::memory_order_seq_cst);
      if (!HasWork(index, s)) FutexWait(s.word, w, spin_from - now);
      now = base::NowNs();
      if (now >= spin_from && !HasWork(index, s)) {
        wake_late_ns_.store(Smooth(wake_late_ns_.load(std::memory_order_relaxed), now - spin_from),
                            std::memory_order_relaxed);
      }
    }
    int rounds = 0;
    while (!HasWork(index, s)) {
      if (base::NowNs() >= spin_until) break;
      base::CpuRelax();
      // Workers run at the driver's priority: let a thread of that priority that
      // shares this processor run.
      if (++rounds % 64 == 0) sched_yield();
    }
    if (HasWork(index, s)) return;
  }
  s.asleep.store(true, std::memory_order_seq_cst);
  const uint32_t w = s.word.load(std::memory_order_seq_cst);
  if (!HasWork(index, s)) FutexWait(s.word, w);
  s.asleep.store(false, std::memory_order_relaxed);
}

void ThreadPool::Worker(size_t index) {
  if (start_) start_();
  Slot& s = slots_[index];
  Task task;
  for (;;) {
    const uint64_t batch = batch_seq_.load(std::memory_order_acquire);
    if (batch != s.seen_batch) {
      s.seen_batch = batch;
      if (index < batch_helpers_.load(std::memory_order_relaxed)) {
        FollowCallerPriority(s);
        TakeJobs(true);
        s.recent = kStayReadyBatches;
      } else if (s.recent > 0) {
        --s.recent;
      }
    }
    // A recent helper stays ready, so that a switch that asks for one worker
    // fewer now and then does not make the next one wake it.
    const bool helped = s.recent > 0;
    if (queued_.load(std::memory_order_seq_cst) > 0) {
      bool have = false;
      {
        std::lock_guard lock(mu_);
        have = PopLocked(task);
      }
      if (have) {
        RunTask(task);
        continue;
      }
    }
    if (stopping_.load(std::memory_order_seq_cst)) {
      std::lock_guard lock(mu_);
      if (size_ == 0) return;
      continue;
    }
    if (batch_seq_.load(std::memory_order_acquire) != s.seen_batch) continue;
    WaitForWork(index, s, helped);
  }
}

}  // namespace threadpool
