// Small facts of the running thread and the clock that the real-time and worker threads
// read. Any thread; none of them allocates, locks or blocks.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace base {

// The monotonic clock in nanoseconds.
inline int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// One step of a spin wait: tells the processor the thread is spinning.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// The longest thread name the system keeps, in bytes.
inline constexpr size_t kThreadNameMax = 15;

// Names the calling thread, as `top -H` and /proc/self/task/*/comm show it: the first
// kThreadNameMax bytes of `name` (a longer name the system would refuse).
void NameThisThread(std::string_view name);

}  // namespace base
