// A fixed pool of worker threads for the audio engine's buffer switch.
// The owner makes it with a thread count and a start function that each worker
// runs once; any thread may queue tasks (taken in FIFO order by whichever worker
// is free) and wait until the pool is idle. Destruction runs what is queued, then
// joins the workers.
// Audio path: Detach, DetachBatch and WaitIdle take the queue mutex only for a few
// instructions and never while a task runs; they allocate nothing while the queue
// stays within the room reserved at construction. Sleeping and waking go through
// futex waits on 32-bit words.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

namespace threadpool {

// A small fixed callable: a trivially copyable function object of at most
// kTaskStorage bytes, stored inline (no allocation).
class Task {
 public:
  static constexpr size_t kTaskStorage = 24;

  Task() = default;
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Task>)
      Task(F f) {  // NOLINT: implicit by design, so that Detach(lambda) reads naturally
    using Fn = std::remove_cvref_t<F>;
    static_assert(std::is_trivially_copyable_v<Fn> && std::is_trivially_destructible_v<Fn>,
                  "a pool task must be trivially copyable");
    static_assert(sizeof(Fn) <= kTaskStorage && alignof(Fn) <= alignof(std::max_align_t),
                  "a pool task must fit the inline storage");
    ::new (static_cast<void*>(storage_)) Fn(f);
    invoke_ = [](void* p) { (*static_cast<Fn*>(p))(); };
  }

  explicit operator bool() const { return invoke_ != nullptr; }
  void operator()() { invoke_(storage_); }

 private:
  alignas(std::max_align_t) unsigned char storage_[kTaskStorage] = {};
  void (*invoke_)(void*) = nullptr;
};

class ThreadPool {
 public:
  using StartFunction = std::function<void()>;

  // threads 0 means the hardware thread count (1 when the processor reports none).
  // `start` runs once on each worker before it takes tasks. `reserve` is the queue
  // room kept from the start; a longer queue grows it once (an allocation).
  explicit ThreadPool(size_t threads, StartFunction start = {}, size_t reserve = 256);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t ThreadCount() const { return workers_.size(); }

  // Queues one task at the back and wakes one sleeping worker.
  void Detach(Task task);
  // Queues all tasks at the back under one lock, in order, and wakes as many
  // sleeping workers as there are tasks.
  void DetachBatch(std::span<const Task> tasks);
  // Blocks until the queue is empty and no task runs; tasks queued by running
  // tasks are waited for too. Must not be called from a worker.
  void WaitIdle();
  // The same, but the calling thread also runs queued tasks while it waits, so
  // tasks may run on one thread more than the pool has (order of completion is
  // then not the order of queueing, even with one worker).
  void HelpUntilIdle();

  // Tasks that ended with an exception (caught and dropped by the worker).
  uint64_t FailedTasks() const { return failed_.load(std::memory_order_relaxed); }

 private:
  void Worker();
  void RunTask(Task& task);
  bool PopLocked(Task& out);
  void PushLocked(const Task& t);
  void WakeWorkers(uint32_t n);

  std::mutex mu_;
  std::vector<Task> ring_;  // guarded by mu_
  size_t head_ = 0;         // guarded by mu_
  size_t size_ = 0;         // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  uint32_t sleepers_ = 0;   // guarded by mu_

  std::atomic<uint32_t> work_seq_{0};  // futex word: bumped for every queued batch
  std::atomic<uint32_t> pending_{0};   // futex word: tasks queued or running
  std::atomic<uint32_t> idle_waiters_{0};
  std::atomic<uint32_t> queued_{0};  // lock-free hint for spinning workers
  std::atomic<uint64_t> failed_{0};

  StartFunction start_;
  std::vector<std::thread> workers_;
};

}  // namespace threadpool
