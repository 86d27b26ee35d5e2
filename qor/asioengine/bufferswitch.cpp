// The real-time buffer switch: input conversion, one task per ready instance,
// output conversion, all on the worker pool; the driver's thread queues and waits.
// Audio path: nothing here allocates, logs or waits for a control thread.
#include <cstring>

#include "qor/asioengine/engine_internal.h"

namespace asioengine {
namespace {

void convertInputTask(CDriver* d, uint32_t c);
void processInstanceTask(CDriver* d, uint32_t i);
void convertOutputTask(CDriver* d, uint32_t s);
void silenceOutputTask(CDriver* d, uint32_t);

// One engine task: the engine record, an index and the routine to run.
struct EngineTask {
  CDriver* d;
  uint32_t index;
  void (*routine)(CDriver*, uint32_t);
  void operator()() const { routine(d, index); }
};
static_assert(sizeof(EngineTask) <= threadpool::Task::kTaskStorage);

// Queues a task, or runs it at once when the switch runs on the driver's thread.
void Queue(CDriver* d, const EngineTask& task) {
  if (d->runInline) {
    task();
  } else {
    d->pool->Detach(task);
  }
}

RoutingTable& ActiveTable(CDriver* d) {
  return d->routing[d->activeRouting.load(std::memory_order_relaxed)];
}

void convertInputTask(CDriver* d, uint32_t c) {
  RoutingTable& t = ActiveTable(d);
  const int32_t B = d->bufferSize;
  float* converted = d->inputBuffers[c].get();
  d->convertFrom(d->bufferInfos[c].buffers[d->inputHalf], converted, B, d->inputFormat);
  d->inputFifos[c].Append(converted, static_cast<size_t>(B));
  for (int32_t i : t.inputInstances[c]) {
    const int32_t now = t.instanceReady[i].fetch_add(1, std::memory_order_acq_rel) + 1;
    if (now >= t.instanceInputCount[i]) {
      Queue(d, EngineTask{d, static_cast<uint32_t>(i), &processInstanceTask});
    }
  }
}

void processInstanceTask(CDriver* d, uint32_t i) {
  RoutingTable& t = ActiveTable(d);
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
    if (!t.channelOutputs[s].empty()) {
      Queue(d, EngineTask{d, static_cast<uint32_t>(s), &convertOutputTask});
    }
  }
}

void convertOutputTask(CDriver* d, uint32_t s) {
  RoutingTable& t = ActiveTable(d);
  const auto& outputs = t.channelOutputs[s];
  const int32_t B = d->bufferSize;
  void* first = d->bufferInfos[d->inputCount + outputs[0]].buffers[d->outputHalf];
  d->convertTo(d->outputBuffers[s].get(), first, B, d->outputFormat);
  const size_t bytes = static_cast<size_t>(B) * d->outputSampleBytes;
  for (size_t k = 1; k < outputs.size(); ++k) {
    std::memcpy(d->bufferInfos[d->inputCount + outputs[k]].buffers[d->outputHalf], first, bytes);
  }
}

void silenceOutputTask(CDriver* d, uint32_t) {
  RoutingTable& t = ActiveTable(d);
  const size_t bytes = static_cast<size_t>(d->bufferSize) * d->outputSampleBytes;
  for (int32_t o : t.silentOutputs) {
    std::memset(d->bufferInfos[d->inputCount + o].buffers[d->outputHalf], 0, bytes);
  }
}

}  // namespace

ASIOTime* RunBufferSwitch(CDriver* d, ASIOTime* time, int32_t index, ASIOBool) {
  SwitchStart(d);
  struct Exit {
    CDriver* d;
    std::unique_lock<std::mutex> lock;
    ~Exit() {
      lock.unlock();
      ComputeEnd(d);
    }
  } exit{d, std::unique_lock(d->routingLock)};

  d->inputHalf = index;
  d->outputHalf = index;
  RoutingTable& t = ActiveTable(d);
  for (auto& r : t.instanceReady) r.exchange(0);
  // Every reader of an input is counted before any task runs, so that no reader
  // can drop samples that another has yet to read.
  for (size_t c = 0; c < t.inputConsumers.size(); ++c) {
    t.inputConsumers[c].exchange(static_cast<int32_t>(t.inputInstances[c].size()));
  }
  d->inputTasks.clear();
  for (int32_t c : t.usedInputs) {
    d->inputTasks.push_back(EngineTask{d, static_cast<uint32_t>(c), &convertInputTask});
  }
  if (d->runInline) {
    for (auto& task : d->inputTasks) task();
    if (!t.silentOutputs.empty()) silenceOutputTask(d, 0);
  } else {
    if (!d->inputTasks.empty()) d->pool->DetachBatch(d->inputTasks);
    if (!t.silentOutputs.empty()) d->pool->Detach(EngineTask{d, 0, &silenceOutputTask});
    d->pool->HelpUntilIdle();
  }
  if (d->outputReadySupported) ASIOOutputReady();
  return time;
}

void OnDriverBufferReady(int32_t index, ASIOBool directProcess) {
  CDriver* d = currentEngine.load();
  if (!d) return;
  ASIOTime time{};
  if (ASIOGetSamplePosition(&time.timeInfo.samplePosition, &time.timeInfo.systemTime) == ASE_OK) {
    time.timeInfo.flags = kSystemTimeValid | kSamplePositionValid;
  }
  RunBufferSwitch(d, &time, index, directProcess);
}

ASIOTime* OnDriverBufferReadyTimed(ASIOTime* params, int32_t index, ASIOBool directProcess) {
  CDriver* d = currentEngine.load();
  if (!d) return params;
  return RunBufferSwitch(d, params, index, directProcess);
}

}  // namespace asioengine
