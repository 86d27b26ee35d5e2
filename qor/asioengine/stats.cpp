// Driver messages, rate changes and the timing statistics of the buffer switch.
#include <charconv>
#include <cmath>
#include <cstring>

#include "qor/asioengine/engine_internal.h"

namespace asioengine {

void AddSample(TimingStat& s, double x) {
  // The reset is carried out here, by the thread that adds samples, so the running values need no
  // lock. The first sample afterwards becomes minimum, maximum and sum.
  if (s.resetRequested.exchange(false)) {
    s.count = 1;
    s.min = s.max = s.sum = x;
    s.m2 = 0;
  } else {
    const uint64_t n = s.count + 1;
    if (x < s.min) s.min = x;
    if (x > s.max) s.max = x;
    s.sum += x;
    const double newMean = s.sum / static_cast<double>(n);
    const double oldMean = n > 1 ? (s.sum - x) / static_cast<double>(n - 1) : x;
    // Running sum of squared deviations, without keeping the samples: after 2, the sample 4 moves
    // the mean from 2 to 3 and adds (4 - 3) * (4 - 2) = 2. ReadStats then gets sqrt(2 / 2) = 1.
    s.m2 += (x - newMean) * (x - oldMean);
    s.count = n;
  }
  // Publish without waiting: a reader holding the lock only delays the snapshot.
  if (s.snapshotLock.try_lock()) {
    s.snapshot = {s.min, s.sum, s.max, s.m2, s.count};
    s.snapshotLock.unlock();
  }
}

StatsRead ReadStats(TimingStat& s) {
  TimingValues v;
  {
    std::shared_lock lock(s.snapshotLock);
    v = s.snapshot;
  }
  // Without samples there is nothing to divide by, so the result is all zeros.
  if (v.count == 0) return {0, 0, 0, 0, 0};
  const double n = static_cast<double>(v.count);
  return {v.min, v.max, v.sum / n, std::sqrt(v.m2 / n), v.count};
}

void RequestStatsReset(TimingStat& s) {
  s.resetRequested.store(true);
}

void SwitchStart(CDriver* d) {
  const int64_t now = base::NowNs();
  // Tested before the increment, while ComputeEnd tests after it. With a warm-up of 10, the first
  // compute sample comes from switch 11 and the first interval from the start of switch 12. Even a
  // warm-up of 0 skips the first start, which has no predecessor.
  if (d->switchCount > d->warmupSwitches) {
    AddSample(d->switchStats, static_cast<double>(now - d->switchStartTime) / 1e6);
  }
  d->switchStartTime = now;
  d->switchCount += 1;
}

void ComputeEnd(CDriver* d) {
  const int64_t now = base::NowNs();
  if (d->switchCount > d->warmupSwitches) {
    AddSample(d->computeStats, static_cast<double>(now - d->switchStartTime) / 1e6);
    if (int64_t* trace = d->computeTrace.load(std::memory_order_acquire)) {
      const size_t k = d->computeTraceCount.load(std::memory_order_relaxed);
      if (k < d->computeTraceSize) {
        trace[k] = now - d->switchStartTime;
        // The entry is written before the count is released, so a reader that sees k + 1 can read
        // entry k. A full trace keeps its entries and takes no more.
        d->computeTraceCount.store(k + 1, std::memory_order_release);
      }
    }
    if (d->periodNs > 0 && now - d->switchStartTime > d->periodNs)
      d->overPeriodSwitches.fetch_add(1, std::memory_order_relaxed);
  }
}

int32_t HandleDriverMessage(CDriver* d, int32_t selector, int32_t value) {
  auto forward = [d](int32_t code) { asioDriverMessage(d->messageHandle, code); };
  switch (selector) {
    case kAsioSelectorSupported:
      // Bit number value of the mask is the answer: 3 gives 1, 4 gives 0. The range check keeps
      // the shift valid. A newly handled selector needs its bit here as well.
      return value >= 0 && value <= 15 && ((0x81EC >> value) & 1) ? 1 : 0;
    case kAsioEngineVersion:
      return 2;
    case kAsioResetRequest:
      forward(0);
      return 1;
    case kAsioResyncRequest:
      forward(1);
      return 1;
    case kAsioLatenciesChanged:
      forward(2);
      return 1;
    case kAsioSupportsTimeInfo:
      return 1;
    case kAsioOverload:
      forward(3);
      return 1;
    default:
      return 0;
  }
}

void HandleRateChange(CDriver* d, double rate) {
  if (rate == static_cast<double>(d->sampleRate)) return;
  if (plog_getseverity() >= kError) {
    // Built in place: the driver's thread neither allocates nor formats through a stream.
    static constexpr std::string_view kHead = " *** sampleRateChanged to ";
    static constexpr std::string_view kTail = " (not supported)";
    char line[kHead.size() + 32 + kTail.size()];
    std::memcpy(line, kHead.data(), kHead.size());
    char* end = line + kHead.size();
    // Six significant digits with sign and exponent fit well within the 32 characters reserved.
    // There is no terminator, so the length is passed along.
    end = std::to_chars(end, end + 32, rate, std::chars_format::general, 6).ptr;
    std::memcpy(end, kTail.data(), kTail.size());
    AudioLog(kError, std::string_view(line, static_cast<size_t>(end - line) + kTail.size()));
  }
  // Sends the same code as a reset request.
  asioDriverMessage(d->messageHandle, 0);
}

int32_t OnDriverMessage(int32_t selector, int32_t value, void*, double*) {
  // The callback carries no engine pointer, so it looks up the current one, and the lock stays
  // held while the message is forwarded. Without an engine the answer is 0.
  std::lock_guard lock(engineLock);
  CDriver* d = currentEngine.load();
  return d ? HandleDriverMessage(d, selector, value) : 0;
}

void OnDriverRateChanged(double rate) {
  std::lock_guard lock(engineLock);
  if (CDriver* d = currentEngine.load()) HandleRateChange(d, rate);
}

}  // namespace asioengine

using namespace asioengine;

namespace {

StatsMs ToMs(CDriver* d, TimingStat& stat) {
  const StatsRead r = ReadStats(stat);
  // 256 frames at 48000 Hz give 5.333 ms; a rate of 0 gives 0 instead of a division by zero.
  const double period =
      d->sampleRate ? static_cast<double>(d->bufferSize) / d->sampleRate * 1000.0 : 0.0;
  // The last value is audio time covered by the samples, not clock time: 1000 samples of 5.333 ms
  // make about 5333 ms.
  return {r.min, r.max, r.mean, r.dev, period, static_cast<double>(r.count) * period};
}

}  // namespace

extern "C" {

StatsMs GetComputeStats_ms(CDriver* d) {
  return ToMs(d, d->computeStats);
}
StatsMs GetSwitchStats_ms(CDriver* d) {
  return ToMs(d, d->switchStats);
}
// Only requests the reset: until the next sample arrives, the getters still return the old values.
void ResetStats(CDriver* d) {
  RequestStatsReset(d->computeStats);
  RequestStatsReset(d->switchStats);
}

}  // extern "C"
