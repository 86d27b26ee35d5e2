#include "tools/threadpool/threadpool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace threadpool {
namespace {

void FutexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& word, uint32_t count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE,
          static_cast<int>(std::min<uint32_t>(count, INT_MAX)), nullptr, nullptr, 0);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// A short spin before sleeping keeps the wake-up latency of back-to-back work
// (one buffer switch after another) off the futex path.
constexpr int kSpinRounds = 2000;

}  // namespace

ThreadPool::ThreadPool(size_t threads, StartFunction start, size_t reserve)
    : ring_(std::max<size_t>(reserve, 16)), start_(std::move(start)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Worker(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    work_seq_.fetch_add(1, std::memory_order_seq_cst);
  }
  FutexWake(work_seq_, UINT32_MAX);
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
  queued_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void ThreadPool::WakeWorkers(uint32_t n) {
  if (n > 0) FutexWake(work_seq_, n);
}

void ThreadPool::Detach(Task task) {
  uint32_t wake = 0;
  {
    std::lock_guard lock(mu_);
    pending_.fetch_add(1, std::memory_order_seq_cst);
    PushLocked(task);
    queued_.fetch_add(1, std::memory_order_relaxed);
    work_seq_.fetch_add(1, std::memory_order_seq_cst);
    wake = std::min<uint32_t>(sleepers_, 1);
  }
  WakeWorkers(wake);
}

void ThreadPool::DetachBatch(std::span<const Task> tasks) {
  if (tasks.empty()) return;
  uint32_t wake = 0;
  {
    std::lock_guard lock(mu_);
    pending_.fetch_add(static_cast<uint32_t>(tasks.size()), std::memory_order_seq_cst);
    for (const Task& t : tasks) PushLocked(t);
    queued_.fetch_add(static_cast<uint32_t>(tasks.size()), std::memory_order_relaxed);
    work_seq_.fetch_add(1, std::memory_order_seq_cst);
    wake = std::min<uint32_t>(sleepers_, static_cast<uint32_t>(tasks.size()));
  }
  WakeWorkers(wake);
}

void ThreadPool::HelpUntilIdle() {
  // The waiting thread takes queued tasks itself while the workers wake up: a futex
  // wake-up can cost tens of microseconds on a loaded machine.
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
  for (int i = 0; i < kSpinRounds; ++i) {
    if (pending_.load(std::memory_order_acquire) == 0) return;
    CpuRelax();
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
  // The last task of a burst wakes the thread waiting for idle.
  if (pending_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      idle_waiters_.load(std::memory_order_seq_cst) > 0) {
    FutexWake(pending_, UINT32_MAX);
  }
}

void ThreadPool::Worker() {
  if (start_) start_();
  Task task;
  for (;;) {
    bool have = false;
    uint32_t seq = 0;
    {
      // Spinning workers all see new work at once: the ones that lose the race
      // for the lock go back to spinning instead of queueing on the mutex.
      std::unique_lock lock(mu_, std::try_to_lock);
      if (!lock.owns_lock()) {
        CpuRelax();
        if (queued_.load(std::memory_order_relaxed) > 0) continue;
        lock.lock();
      }
      have = PopLocked(task);
      if (!have) {
        if (stopping_) return;
        seq = work_seq_.load(std::memory_order_seq_cst);
      }
    }
    if (have) {
      RunTask(task);
      continue;
    }
    bool spun_into_work = false;
    for (int i = 0; i < kSpinRounds; ++i) {
      if (queued_.load(std::memory_order_relaxed) > 0 ||
          (work_seq_.load(std::memory_order_relaxed) != seq &&
           queued_.load(std::memory_order_relaxed) > 0)) {
        spun_into_work = true;
        break;
      }
      CpuRelax();
    }
    if (spun_into_work) continue;
    {
      std::lock_guard lock(mu_);
      if (size_ > 0 || stopping_ || work_seq_.load(std::memory_order_seq_cst) != seq) continue;
      ++sleepers_;
    }
    FutexWait(work_seq_, seq);
    std::lock_guard lock(mu_);
    --sleepers_;
  }
}

}  // namespace threadpool
