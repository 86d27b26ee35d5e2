// Buffer-switch times of the Software Test Driver: how long the host's buffer-switch
// callback took, for every switch its timer thread ran in this process, across every
// driver instance (a driver reset frees and loads the driver again; the counts go on).
// The timer thread records into a fixed histogram of relaxed atomic counters (no lock, no
// allocation, no I/O). When KELMOR_SOFTDRIVER_SWITCH_TIMES names a file, a low-priority
// writer thread rewrites that file as JSON every few seconds, and once more when the last
// driver is freed and when the process ends through exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace asio {

inline constexpr std::string_view kSwitchTimesEnv = "KELMOR_SOFTDRIVER_SWITCH_TIMES";
inline constexpr int64_t kSwitchTimeBucketNs = 1000;
// Switches of this long or longer are counted in the overflow bucket only.
inline constexpr size_t kSwitchTimeBuckets = 50'000;
// How often the writer thread rewrites the file.
inline constexpr int kSwitchTimesWriteSeconds = 2;

// A copy of the histogram. The counts are read one by one while switches go on, so a
// copy taken during a run may be a few switches apart from the driver's own count.
struct SwitchTimes {
  // Per bucket of kSwitchTimeBucketNs: counts[i] switches took [i, i + 1) buckets.
  std::vector<uint64_t> counts;
  uint64_t overflow = 0;
  // Sum of counts and overflow.
  uint64_t total = 0;
  // The longest switch, exact.
  int64_t maxNs = 0;

  // An upper bound of the time that the fraction q (0..1) of the switches took: the
  // upper edge of the bucket that holds the switch of that rank, or maxNs when it is in
  // the overflow. 0 when no switch was counted.
  int64_t QuantileNs(double q) const;
};

// Any thread.
SwitchTimes SoftDriverSwitchTimes();

// The histogram as the writer writes it: {"bucket_us", "buckets", "counts" (pairs of
// bucket start in microseconds and count, non-empty buckets only), "overflow",
// "overflow_from_us", "total", "max_us"}.
std::string SwitchTimesJson(const SwitchTimes& times);

// For the Software Test Driver.
// Timer thread: no lock, no allocation.
void RecordSoftDriverSwitch(int64_t ns);
// From the threads that make and free drivers. The first live driver starts the writer
// when the variable names a file; freeing the last one stops it (waiting for a write in
// progress) and writes the file once more.
void SoftDriverMade();
void SoftDriverFreed();

}  // namespace asio
