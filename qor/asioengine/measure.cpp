/*
 * Reaches the measuring fields of the engine record directly. The trace is switched by its pointer
 * alone, and the counters are read one after another, so a reading need not show a single moment.
 */
#include "qor/asioengine/measure.h"

#include "qor/asioengine/engine_internal.h"

namespace asioengine {

void SetRunInline(CDriver* d, bool runInline) {
  d->runInline = runInline;
}

void SetComputeTrace(CDriver* d, int64_t* trace, size_t size) {
  // Size and count precede the release store, so a switch that sees the pointer sees both.
  if (trace) {
    d->computeTraceSize = size;
    d->computeTraceCount.store(0, std::memory_order_relaxed);
  }
  d->computeTrace.store(trace, std::memory_order_release);
}

size_t ComputeTraceCount(const CDriver* d) {
  return d->computeTraceCount.load(std::memory_order_acquire);
}

SwitchCounters ReadSwitchCounters(const CDriver* d) {
  SwitchCounters c{};
  c.lastHelpers = d->lastHelpers.load(std::memory_order_relaxed);
  if (d->pool) {
    c.workerWakes = d->pool->RunJobsWakes();
    c.dispatchNs = d->pool->DispatchNs();
  }
  c.overPeriodSwitches = d->overPeriodSwitches.load(std::memory_order_relaxed);
  return c;
}

}  // namespace asioengine
