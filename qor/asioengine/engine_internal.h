// The engine record and its parts, shared by the engine's sources and its tests.
// Nothing outside qor/asioengine includes this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "qor/asioengine/asioengine.h"
#include "tools/base/thread.h"
#include "tools/plog/log.h"
#include "tools/threadpool/threadpool.h"

namespace asioengine {

// Every log line of the engine's control side goes through here (never called on the
// audio path or in a driver callback).
template <typename... Args>
void Log(int32_t severity, std::string_view format, const Args&... args) {
  plog::Level(severity, format, args...);
}
// The driver's callbacks log through here: into the ring, written later by the drainer.
inline void AudioLog(int32_t severity, std::string_view text) {
  plog_audio_any(severity, text.data(), text.size());
}
inline constexpr int32_t kError = 2, kWarn = 3, kInfo = 4, kVerb4 = 8, kVerb5 = 9;

// A FIFO of float samples: producers append at the back, consumers remove from
// the front by moving an index. The samples stay contiguous so that an instance
// reads and writes them in place: when an append would pass the end of the
// storage, the few samples left are moved to its start. Room once reserved
// stays; within it nothing allocates.
struct Fifo {
  std::vector<float> storage;
  size_t head = 0, tail = 0;

  size_t Level() const { return tail - head; }
  // Room for a level of n: twice that, so that the move to the front is rare.
  void Reserve(size_t n) {
    if (storage.size() < 2 * n) storage.assign(2 * n, 0.0f);
  }
  size_t Capacity() const { return storage.size() / 2; }
  void Clear() { head = tail = 0; }
  // Exactly n zero samples.
  void Fill(size_t n) {
    Clear();
    AppendZeros(n);
  }
  void Append(const float* p, size_t n) {
    MakeRoom(n);
    std::memcpy(storage.data() + tail, p, n * sizeof(float));
    tail += n;
  }
  void AppendZeros(size_t n) {
    MakeRoom(n);
    std::memset(storage.data() + tail, 0, n * sizeof(float));
    tail += n;
  }
  void DropFront(size_t n) {
    head += n < Level() ? n : Level();
    if (head == tail) head = tail = 0;
  }
  float* Data() { return storage.data() + head; }
  std::vector<float> Contents() const {
    return {storage.begin() + static_cast<std::ptrdiff_t>(head),
            storage.begin() + static_cast<std::ptrdiff_t>(tail)};
  }

 private:
  void MakeRoom(size_t n) {
    if (tail + n <= storage.size()) return;
    const size_t level = Level();
    if (head > 0) std::memmove(storage.data(), storage.data() + head, level * sizeof(float));
    head = 0;
    tail = level;
    // Beyond the reserved room (never in a running engine): grow rather than overrun.
    if (tail + n > storage.size()) storage.resize(2 * (tail + n));
  }
};

struct AlignedFree {
  void operator()(float* p) const { std::free(p); }
};
using AlignedBlock = std::unique_ptr<float[], AlignedFree>;
// A 64-byte aligned block of `floats` floats (a multiple of 64).
AlignedBlock MakeAlignedBlock(size_t floats);
inline size_t RoundUp64(size_t n) {
  return (n + 63) / 64 * 64;
}

struct RoutingTable {
  std::vector<bool> inputUsed;
  std::vector<bool> instanceOutputUsed;
  std::vector<int32_t> outputRouting;
  std::vector<std::vector<int32_t>> inputRouting;
  std::vector<int32_t> usedInputs;
  std::vector<std::vector<int32_t>> inputInstances;
  std::vector<int32_t> instanceInputCount;
  std::vector<std::vector<int32_t>> channelOutputs;
  std::vector<int32_t> silentOutputs;
  std::vector<std::atomic<int32_t>> instanceReady;
  std::vector<std::atomic<int32_t>> inputConsumers;
  // The switch's jobs: the instances with a routed input, ascending; each job
  // converts the driver inputs it owns (those whose first reader it is), waits
  // for the others it reads, runs the instance and converts its outputs.
  std::vector<int32_t> jobInstances;
  std::vector<std::vector<int32_t>> ownedInputs;
};

struct TimingValues {
  double min = 0;
  double sum = 0;
  double max = 0;
  double m2 = 0;
  uint64_t count = 0;
};

struct TimingStat {
  double min = 0;
  double sum = 0;
  double max = 0;
  double m2 = 0;
  uint64_t count = 0;
  TimingValues snapshot;
  std::atomic<bool> resetRequested{true};
  std::shared_mutex snapshotLock;
};

struct StatsRead {
  double min, max, mean, dev;
  uint64_t count;
};

void AddSample(TimingStat& stat, double x);
StatsRead ReadStats(TimingStat& stat);
void RequestStatsReset(TimingStat& stat);

}  // namespace asioengine

struct CDriver {
  ASIODriverInfo driverInfo{};
  int32_t lastError = 0;
  bool buffersCreated = false;
  uintptr_t messageHandle = 0;
  uint32_t sampleRate = 0;
  uint32_t framesPerChunk = 0;
  int32_t inputCount = 0, outputCount = 0;
  bool outputReadySupported = false;
  int32_t bufferSize = 0;
  int32_t inputSampleType = -1, outputSampleType = -1;
  std::vector<ASIOBufferInfo> bufferInfos;
  std::vector<ASIOChannelInfo> channelInfos;
  int32_t inputFormat = 0, outputFormat = 0, outputSampleBytes = 0;
  int32_t instanceInputChannels = 0, instanceOutputChannels = 0;
  std::vector<asioengine::Fifo> inputFifos, outputFifos;
  std::vector<asioengine::AlignedBlock> inputBuffers, outputBuffers;
  asioengine::AlignedBlock silenceBuffer;
  std::vector<void*> instances;
  int64_t inputHalf = 0, outputHalf = 0;
  processAudio_Planar_t processAudio = nullptr;
  audioConvertFrom_t convertFrom = nullptr;
  audioConvertTo_t convertTo = nullptr;
  // Serialises flips of control threads, and the routing getters' reads of the
  // active table against them; the buffer switch never takes it.
  std::mutex routingLock;
  asioengine::RoutingTable routing[2];
  int64_t switchStartTime = 0;
  asioengine::TimingStat computeStats, switchStats;
  uint64_t switchCount = 0, warmupSwitches = 10;
  std::unique_ptr<threadpool::ThreadPool> pool;
  // The published table; a switch picks it up at its start.
  std::atomic<int32_t> activeRouting{0};
  // Odd while a switch runs: a flip waits for the switch that may still read
  // the table it retires.
  std::atomic<uint64_t> switchSeq{0};
  // Driver's thread (and the jobs of its switch) only: the table in use, and
  // the switch's number for the input-converted marks.
  int32_t switchRouting = -1;
  asioengine::RoutingTable* switchTable = nullptr;
  uint32_t switchNumber = 0;
  std::vector<std::atomic<uint32_t>> inputConverted;
  // Per instance, the measured cost of its last job (ns): the switch decides from
  // it how many workers are worth waking.
  std::vector<std::atomic<int64_t>> jobCostNs;
  // Workers the last switch asked for (for tests and measurements), and for
  // tests a number of workers to ask for instead of deciding (-1: decide).
  std::atomic<uint32_t> lastHelpers{0};
  int32_t forcedHelpers = -1;
  // For tests: the processor's hardware thread count that configuration assumes
  // (0: ask the processor).
  uint32_t hardwareThreads = 0;
  // Per instance, the channel pointers handed to processAudio; made by the start
  // so that the instance task needs no storage of its own.
  std::vector<std::vector<float*>> instanceInputPointers, instanceOutputPointers;
  // Nominal buffer period, and the switches (after the warm-up) whose compute
  // time exceeded it.
  int64_t periodNs = 0;
  std::atomic<uint64_t> overPeriodSwitches{0};
  // For measurements: run every task of the switch on the driver's thread.
  bool runInline = false;
  // For measurements: when set, the compute time (ns) of every switch after the
  // warm-up is written here, up to computeTraceSize entries.
  std::atomic<int64_t*> computeTrace{nullptr};
  size_t computeTraceSize = 0;
  std::atomic<size_t> computeTraceCount{0};
};

namespace asioengine {

// The configured engine, read by the callbacks.
extern std::mutex engineLock;
extern std::atomic<CDriver*> currentEngine;
extern const ASIOCallbacks asioCallbacks;

void FlipRouting(CDriver* d);
void ResetFifos(CDriver* d);
int32_t PrepareStart(CDriver* d, int32_t framesPerChunk);
ASIOTime* RunBufferSwitch(CDriver* d, ASIOTime* time, int32_t index, ASIOBool directProcess);
void SwitchStart(CDriver* d);
void ComputeEnd(CDriver* d);
// Workers worth waking for a switch of `jobs` (instances) whose last costs (ns, by
// instance) are in costNs, when waking costs wakeNs and the pool has `threads`. With h
// helpers the switch is estimated at the longest job or the total spread over h + 1
// threads (rounded up), whichever is more, plus the wake cost; on the driver's thread
// alone it takes the total. Helpers are woken whenever the best estimate is shorter
// than the total (they save more than the wake costs); then the fewest that give the
// best estimate, at most one fewer than the jobs and at most `threads`. Fewer than
// two jobs, or no saving: none.
uint32_t HelpersWorthWaking(std::span<const int32_t> jobs,
                            std::span<const std::atomic<int64_t>> costNs, int64_t wakeNs,
                            size_t threads);
int32_t HandleDriverMessage(CDriver* d, int32_t selector, int32_t value);
void HandleRateChange(CDriver* d, double rate);
// The worker start function: time-critical priority, or a warning.
void RaiseWorkerPriority();

void OnDriverBufferReady(int32_t index, ASIOBool directProcess);
ASIOTime* OnDriverBufferReadyTimed(ASIOTime* params, int32_t index, ASIOBool directProcess);
void OnDriverRateChanged(double rate);
int32_t OnDriverMessage(int32_t selector, int32_t value, void* message, double* opt);

// ASIO sample type to sample-format code (0: unsupported) and output width.
int32_t SampleFormatCode(int32_t type);
int32_t SampleFormatBytes(int32_t code);
// Bytes per sample used to clear output halves.
int32_t ClearBytes(int32_t type);

}  // namespace asioengine
