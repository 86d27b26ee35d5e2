// A fixed pool of worker threads for the audio engine's buffer switch.
// The owner makes it with a thread count and a start function that each worker
// runs once; any thread may queue tasks (taken in FIFO order by whichever worker
// is free) and wait until the pool is idle. Destruction runs what is queued, then
// joins the workers.
// The buffer switch itself uses RunJobs: one caller thread (the driver's) hands a
// batch of numbered jobs to itself and a chosen number of workers, with no lock
// and no allocation; a worker that helped with a batch stays ready (spinning)
// around the time the next batch is expected, and sleeps otherwise.
// Audio path: RunJobs makes no system call while the workers it asks for are
// ready; it wakes (one futex call each) only those that sleep. Detach,
// DetachBatch and WaitIdle take the queue mutex and are for control threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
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
  // One job of a batch: the context given to RunJobs and the job's number.
  using JobFunction = void (*)(void* context, uint32_t job);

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
  // The same, but the calling thread also runs queued tasks while it waits.
  void HelpUntilIdle();

  // Runs job(context, k) for every k in [0, jobs) and returns when all have
  // ended. The calling thread and the first `helpers` workers (at most
  // ThreadCount()) take jobs in ascending order, each job once; a job may wait
  // for a job of a lower number (that one has been taken and is running).
  // Exceptions of a job are caught and counted. One caller at a time; not from a
  // worker. Audio thread: no lock, no allocation (see the header note on waking).
  void RunJobs(uint32_t jobs, uint32_t helpers, JobFunction job, void* context);
  // Smoothed time from the publication of a batch to the first helper coming for
  // it, in ns: what waking helpers costs now. Starts with a measured cold wake. A
  // helper that comes only after the caller has done every job counts too, with
  // the time it took (taken at the next batch; no helper by then: until then).
  int64_t DispatchNs() const { return dispatch_ns_.load(std::memory_order_relaxed); }
  // The latest sample that went into DispatchNs, in ns.
  int64_t LastDispatchSampleNs() const {
    return last_dispatch_sample_ns_.load(std::memory_order_relaxed);
  }
  // The next DispatchNs from the current one and a new sample (both ns): an eighth
  // of the way to the sample, which counts for at most twice the estimate plus 20 us.
  static int64_t NextDispatchNs(int64_t estimate, int64_t sample);
  // Futex wake calls made by RunJobs so far (a helper was asleep).
  uint64_t RunJobsWakes() const { return runjobs_wakes_.load(std::memory_order_relaxed); }

  // Tasks and jobs that ended with an exception (caught and dropped).
  uint64_t FailedTasks() const { return failed_.load(std::memory_order_relaxed); }

 private:
  struct alignas(64) Slot {
    std::atomic<uint32_t> word{0};  // futex word of this worker
    std::atomic<bool> asleep{false};
    uint64_t seen_batch = 0;  // this worker's only
    int recent = 0;           // batches for which a helper stays ready unasked
    int applied_policy = -1, applied_priority = -1;
  };

  void Worker(size_t index);
  void RunTask(Task& task);
  bool PopLocked(Task& out);
  void PushLocked(const Task& t);
  void WakeOne();
  void Wake(Slot& s);
  bool HasWork(size_t index, const Slot& s) const;
  void TakeJobs(bool helper);
  void FollowCallerPriority(Slot& s);
  void WaitForWork(size_t index, Slot& s, bool helped);
  void AddDispatchSample(int64_t ns);
  void MeasureLateHelper(int64_t now);

  std::mutex mu_;
  std::vector<Task> ring_;  // guarded by mu_
  size_t head_ = 0;         // guarded by mu_
  size_t size_ = 0;         // guarded by mu_

  std::atomic<bool> stopping_{false};
  std::atomic<uint32_t> pending_{0};  // futex word: tasks queued or running
  std::atomic<uint32_t> idle_waiters_{0};
  std::atomic<uint32_t> queued_{0};
  std::atomic<uint64_t> failed_{0};

  // The current batch. Written by the caller before batch_seq_ is bumped.
  std::atomic<uint64_t> batch_seq_{0};
  std::atomic<uint32_t> batch_jobs_{0};
  std::atomic<uint32_t> batch_helpers_{0};
  std::atomic<JobFunction> batch_fn_{nullptr};
  std::atomic<void*> batch_ctx_{nullptr};
  alignas(64) std::atomic<uint64_t> next_job_{0};
  alignas(64) std::atomic<uint32_t> done_jobs_{0};
  alignas(64) std::atomic<int64_t> batch_start_ns_{0};
  // The first helper to come for the current batch: the batch's low 16 bits above,
  // the low 48 bits of the clock when it came below (0 until one came).
  std::atomic<uint64_t> arrival_{0};
  std::atomic<int64_t> interval_ns_{0};  // smoothed time between batches
  std::atomic<int64_t> dispatch_ns_{0};
  std::atomic<int64_t> last_dispatch_sample_ns_{0};
  std::atomic<int64_t> wake_late_ns_{20'000};  // smoothed lateness of a timed wake
  std::atomic<uint64_t> runjobs_wakes_{0};
  // The caller's scheduling, for the workers to follow (never above it).
  std::atomic<int> caller_policy_{-1}, caller_priority_{0};
  std::thread::id caller_;  // the caller's only
  // The caller's only: a batch that ended before any helper came, and its start.
  bool late_pending_ = false;
  int64_t late_start_ns_ = 0;
  bool calibrating_ = true;

  StartFunction start_;
  std::unique_ptr<Slot[]> slots_;
  std::vector<std::thread> workers_;
};

}  // namespace threadpool
