// The engine record and its parts, shared by the engine's sources and its tests.
// Nothing outside qor/asioengine includes this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "qor/asioengine/asioengine.h"
#include "tools/plog/log.h"
#include "tools/threadpool/threadpool.h"

namespace asioengine {

// Every log line of the engine goes through here (never called on the audio path).
template <typename... Args>
void Log(int32_t severity, std::string_view format, const Args&... args) {
  plog::Level(severity, format, args...);
}
inline constexpr int32_t kError = 2, kWarn = 3, kInfo = 4, kVerb4 = 8, kVerb5 = 9;

// A FIFO of float samples: producers append at the back, consumers remove from
// the front. Room once reserved stays; within it nothing allocates.
struct Fifo {
  std::vector<float> samples;
  size_t Level() const { return samples.size(); }
  void Reserve(size_t n) {
    if (samples.capacity() < n) samples.reserve(n);
  }
  void Append(const float* p, size_t n) { samples.insert(samples.end(), p, p + n); }
  void AppendZeros(size_t n) { samples.resize(samples.size() + n, 0.0f); }
  void DropFront(size_t n) { samples.erase(samples.begin(), samples.begin() + n); }
  float* Data() { return samples.data(); }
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
  std::mutex routingLock;
  asioengine::RoutingTable routing[2];
  int64_t switchStartTime = 0;
  asioengine::TimingStat computeStats, switchStats;
  uint64_t switchCount = 0, warmupSwitches = 10;
  std::unique_ptr<threadpool::ThreadPool> pool;
  std::vector<threadpool::Task> inputTasks;
  std::atomic<int32_t> activeRouting{0};
  // Per instance, the channel pointers handed to processAudio; made by the start
  // so that the instance task needs no storage of its own.
  std::vector<std::vector<float*>> instanceInputPointers, instanceOutputPointers;
  // Nominal buffer period, and the switches (after the warm-up) whose compute
  // time exceeded it.
  int64_t periodNs = 0;
  std::atomic<uint64_t> overPeriodSwitches{0};
  // For measurements: run every task of the switch on the driver's thread.
  bool runInline = false;
};

namespace asioengine {

// The configured engine, read by the callbacks.
extern std::mutex engineLock;
extern std::atomic<CDriver*> currentEngine;
extern const ASIOCallbacks asioCallbacks;

int64_t NowNs();
void FlipRouting(CDriver* d);
void ResetFifos(CDriver* d);
int32_t PrepareStart(CDriver* d, int32_t framesPerChunk);
ASIOTime* RunBufferSwitch(CDriver* d, ASIOTime* time, int32_t index, ASIOBool directProcess);
void SwitchStart(CDriver* d);
void ComputeEnd(CDriver* d);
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
