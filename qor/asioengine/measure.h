// Measurement hooks of the audio engine, for benchmarks and measuring tools: what the
// buffer switch did, without reaching into the engine record. Not used by the program.
// Threads: the setters run on the control thread before StartDriver (SetComputeTrace
// with null also while running); the readers on any thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/asioengine/asioengine.h"

namespace asioengine {

// Every task of the switch on the driver's thread instead of deciding per switch
// what runs on the workers. Before StartDriver.
void SetRunInline(CDriver* driver, bool runInline);

// From then on the compute time (ns) of every switch after the warm-up goes into
// `trace`, up to `size` entries; null stops the trace (the buffer may then go).
void SetComputeTrace(CDriver* driver, int64_t* trace, size_t size);
// Entries written into the trace so far.
size_t ComputeTraceCount(const CDriver* driver);

struct SwitchCounters {
  uint32_t lastHelpers;         // workers the latest switch asked for
  uint64_t workerWakes;         // futex wakes of workers by the driver's thread, so far
  int64_t dispatchNs;           // the pool's current estimate of asking the workers
  uint64_t overPeriodSwitches;  // switches (after the warm-up) longer than a period
};
SwitchCounters ReadSwitchCounters(const CDriver* driver);

}  // namespace asioengine
