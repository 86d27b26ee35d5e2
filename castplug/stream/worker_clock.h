// The clock of the stream workers: every deadline of a worker is a steady-clock time in
// nanoseconds, and every wait of a worker goes through the clock, so that tests can run a
// worker on simulated time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace castplug {

inline constexpr int64_t kNoDeadline = INT64_MAX;

enum class WaitResult {
  kCondition,  // the predicate holds
  kDeadline,   // the deadline passed with the predicate false
  kAbandoned,  // a simulated clock had nothing to wait for (no deadline); never the steady one
};

class WorkerClock {
 public:
  virtual ~WorkerClock() = default;
  virtual int64_t Now() = 0;
  // Waits on `condition` with `lock` held until `predicate` holds or Now() reaches
  // `deadline` (kNoDeadline: no time-out); early and spurious wakes wait again.
  virtual WaitResult WaitUntil(std::unique_lock<std::mutex>& lock,
                               std::condition_variable& condition, int64_t deadline,
                               const std::function<bool()>& predicate) = 0;
};

// The process's steady clock.
WorkerClock& SteadyWorkerClock();

}  // namespace castplug
