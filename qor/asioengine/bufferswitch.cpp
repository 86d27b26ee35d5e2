// The real-time buffer switch. Its work is one job per instance with a routed
// input: the job converts the driver inputs it owns, waits for the other inputs
// it reads (owned by jobs of lower number, which are taken first), runs the
// instance on every whole chunk and converts the instance's outputs. The driver's
// thread fills the silent outputs and takes jobs itself; it hands jobs to workers
// whenever their measured costs say that the switch gets shorter by more than the
// pool's measured cost of waking them.
// Audio path: nothing here allocates, logs, takes a lock or waits for a control
// thread.
#include <algorithm>
#include <cstring>

#include "qor/asioengine/engine_internal.h"
#include "tools/base/thread.h"

namespace asioengine {
namespace {

void convertInput(CDriver* d, uint32_t c) {
  const int32_t B = d->bufferSize;
  float* converted = d->inputBuffers[c].get();
  d->convertFrom(d->bufferInfos[c].buffers[d->inputHalf], converted, B, d->inputFormat);
  d->inputFifos[c].Append(converted, static_cast<size_t>(B));
  d->inputConverted[c].store(d->switchNumber, std::memory_order_release);
}

void convertOutput(CDriver* d, const RoutingTable& t, size_t s) {
  const auto& outputs = t.channelOutputs[s];
  const int32_t B = d->bufferSize;
  void* first = d->bufferInfos[d->inputCount + outputs[0]].buffers[d->outputHalf];
  d->convertTo(d->outputBuffers[s].get(), first, B, d->outputFormat);
  const size_t bytes = static_cast<size_t>(B) * d->outputSampleBytes;
  for (size_t k = 1; k < outputs.size(); ++k) {
    std::memcpy(d->bufferInfos[d->inputCount + outputs[k]].buffers[d->outputHalf], first, bytes);
  }
}

void silenceOutputs(CDriver* d, const RoutingTable& t) {
  const size_t bytes = static_cast<size_t>(d->bufferSize) * d->outputSampleBytes;
  for (int32_t o : t.silentOutputs) {
    std::memset(d->bufferInfos[d->inputCount + o].buffers[d->outputHalf], 0, bytes);
  }
}

void processInstance(CDriver* d, RoutingTable& t, uint32_t i) {
  const auto& routing = t.inputRouting[i];
  int32_t r = -1;
  for (int32_t v : routing) {
    if (v >= 0) {
      r = v;
      break;
    }
  }
  if (r < 0) return;
  const size_t B = static_cast<size_t>(d->bufferSize);
  const size_t C = d->framesPerChunk;
  const size_t base = static_cast<size_t>(i) * d->instanceOutputChannels;
  float** in = d->instanceInputPointers[i].data();
  float** out = d->instanceOutputPointers[i].data();
  const size_t inChannels = routing.size();
  const size_t outChannels = static_cast<size_t>(d->instanceOutputChannels);

  if (d->inputFifos[r].Level() >= C) {
    size_t offset = 0;
    do {
      for (size_t j = 0; j < inChannels; ++j) {
        in[j] = routing[j] < 0 ? d->silenceBuffer.get() : d->inputFifos[routing[j]].Data() + offset;
      }
      for (size_t k = 0; k < outChannels; ++k) {
        Fifo& f = d->outputFifos[base + k];
        if (!t.instanceOutputUsed[base + k]) {
          // A slot that feeds no output: the same C samples, overwritten each chunk.
          if (f.Level() < C) f.AppendZeros(C - f.Level());
          out[k] = f.Data();
        } else {
          f.AppendZeros(C);
          out[k] = f.Data() + f.Level() - C;
        }
      }
      d->processAudio(d->instances[i], in, out);
      offset += C;
    } while (d->inputFifos[r].Level() >= offset + C);
  }
  for (size_t k = 0; k < outChannels; ++k) {
    const size_t s = base + k;
    if (!t.instanceOutputUsed[s]) continue;
    std::memcpy(d->outputBuffers[s].get(), d->outputFifos[s].Data(), B * sizeof(float));
    d->outputFifos[s].DropFront(B);
  }
  // The last reader of a driver input drops the whole chunks all readers used.
  const size_t v = d->inputFifos[r].Level();
  for (int32_t dIn : routing) {
    if (dIn < 0) continue;
    if (t.inputConsumers[dIn].fetch_sub(1, std::memory_order_acq_rel) == 1) {
      d->inputFifos[dIn].DropFront(v - v % C);
    }
  }
  for (size_t k = 0; k < outChannels; ++k) {
    const size_t s = base + k;
    if (!t.channelOutputs[s].empty()) convertOutput(d, t, s);
  }
}

// Job k of the switch: instance jobInstances[k] with its inputs and outputs.
void RunJob(void* context, uint32_t k) {
  auto* d = static_cast<CDriver*>(context);
  RoutingTable& t = *d->switchTable;
  const auto i = static_cast<uint32_t>(t.jobInstances[k]);
  const int64_t start = base::NowNs();
  try {
    for (int32_t c : t.ownedInputs[i]) convertInput(d, static_cast<uint32_t>(c));
  } catch (...) {
    // The readers of these inputs must not wait for ever.
    for (int32_t c : t.ownedInputs[i])
      d->inputConverted[c].store(d->switchNumber, std::memory_order_release);
    throw;
  }
  for (int32_t v : t.inputRouting[i]) {
    if (v < 0 || v >= d->inputCount) continue;
    // Owned by a job of lower number, which has been taken and is running.
    while (d->inputConverted[v].load(std::memory_order_acquire) != d->switchNumber)
      base::CpuRelax();
  }
  processInstance(d, t, i);
  d->jobCostNs[i].store(base::NowNs() - start, std::memory_order_relaxed);
}

// Workers the switch asks for: none on the driver's thread alone, the forced number
// in tests, else what the measured job costs say.
uint32_t HelpersFor(CDriver* d, const RoutingTable& t) {
  if (d->runInline || !d->pool || t.jobInstances.size() < 2) return 0;
  if (d->forcedHelpers >= 0) {
    return static_cast<uint32_t>(
        std::min<size_t>(static_cast<size_t>(d->forcedHelpers), d->pool->ThreadCount()));
  }
  return HelpersWorthWaking(t.jobInstances, d->jobCostNs, d->pool->DispatchNs(),
                            d->pool->ThreadCount());
}

}  // namespace

uint32_t HelpersWorthWaking(std::span<const int32_t> jobs,
                            std::span<const std::atomic<int64_t>> costNs, int64_t wakeNs,
                            size_t threads) {
  if (jobs.size() < 2) return 0;
  int64_t total = 0, longest = 0;
  for (int32_t i : jobs) {
    const int64_t c = costNs[static_cast<size_t>(i)].load(std::memory_order_relaxed);
    total += c;
    longest = std::max(longest, c);
  }
  const size_t most = std::min(jobs.size() - 1, threads);
  // Starts at the driver's thread alone: helpers only for an estimate shorter than
  // that, i.e. when they save more than waking them costs.
  int64_t best = total;
  uint32_t chosen = 0;
  for (size_t h = 1; h <= most; ++h) {
    const int64_t spread = (total + static_cast<int64_t>(h)) / static_cast<int64_t>(h + 1);
    const int64_t estimate = std::max(longest, spread) + wakeNs;
    if (estimate < best) {
      best = estimate;
      chosen = static_cast<uint32_t>(h);
    }
  }
  return chosen;
}

ASIOTime* RunBufferSwitch(CDriver* d, ASIOTime* time, int32_t index, ASIOBool) {
  SwitchStart(d);
  // Odd from here: a routing flip that retires the table this switch reads
  // waits until the switch has ended.
  d->switchSeq.fetch_add(1, std::memory_order_seq_cst);
  struct Exit {
    CDriver* d;
    ~Exit() {
      d->switchSeq.fetch_add(1, std::memory_order_seq_cst);
      ComputeEnd(d);
    }
  } exit{d};

  const int32_t active = d->activeRouting.load(std::memory_order_seq_cst);
  if (active != d->switchRouting) {
    // A new table: the FIFOs start again from their start state.
    ResetFifos(d);
    d->switchRouting = active;
  }
  RoutingTable& t = d->routing[active];
  d->switchTable = &t;
  d->inputHalf = index;
  d->outputHalf = index;
  ++d->switchNumber;
  if (d->switchNumber == 0) {
    // The marks are compared for equality: skip the value they were made with.
    for (auto& m : d->inputConverted) m.store(0, std::memory_order_relaxed);
    d->switchNumber = 1;
  }
  for (auto& r : t.instanceReady) r.store(0, std::memory_order_relaxed);
  // Every reader of an input is counted before any job runs, so that no reader
  // can drop samples that another has yet to read.
  for (size_t c = 0; c < t.inputConsumers.size(); ++c) {
    t.inputConsumers[c].store(static_cast<int32_t>(t.inputInstances[c].size()),
                              std::memory_order_relaxed);
  }
  if (!t.silentOutputs.empty()) silenceOutputs(d, t);
  const auto jobs = static_cast<uint32_t>(t.jobInstances.size());
  const uint32_t helpers = HelpersFor(d, t);
  d->lastHelpers.store(helpers, std::memory_order_relaxed);
  if (d->pool) {
    d->pool->RunJobs(jobs, helpers, &RunJob, d);
  } else {
    for (uint32_t k = 0; k < jobs; ++k) RunJob(d, k);
  }
  if (d->outputReadySupported) ASIOOutputReady();
  return time;
}

void OnDriverBufferReady(int32_t index, ASIOBool directProcess) {
  CDriver* d = currentEngine.load(std::memory_order_acquire);
  if (!d) return;
  ASIOTime time{};
  if (ASIOGetSamplePosition(&time.timeInfo.samplePosition, &time.timeInfo.systemTime) == ASE_OK) {
    time.timeInfo.flags = kSystemTimeValid | kSamplePositionValid;
  }
  RunBufferSwitch(d, &time, index, directProcess);
}

ASIOTime* OnDriverBufferReadyTimed(ASIOTime* params, int32_t index, ASIOBool directProcess) {
  CDriver* d = currentEngine.load(std::memory_order_acquire);
  if (!d) return params;
  return RunBufferSwitch(d, params, index, directProcess);
}

}  // namespace asioengine
