// Driver lifetime, configuration, start preparation and the plain getters.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "qor/asioengine/engine_internal.h"
#include "tools/base/thread.h"

namespace asioengine {

// Takes one ASIO driver from load to unload behind a C interface, with a heap-allocated CDriver
// carrying the state from call to call. LoadDriver creates the record, ConfigureDriver settles
// rate, buffers, routing tables and worker pool, StartDriver sizes the working storage through
// PrepareStart before the driver runs, and FreeDriver undoes it all in reverse. The order matters,
// since PrepareStart depends on the counts, sample types and buffer size that ConfigureDriver
// stored. ASIO callbacks carry no context pointer, so the configured record is published in
// currentEngine for them to find.
std::mutex engineLock;
std::atomic<CDriver*> currentEngine{nullptr};
// Static storage, because ASIOCreateBuffers is handed its address and the table has to outlive the
// buffers.
const ASIOCallbacks asioCallbacks{&OnDriverBufferReady, &OnDriverRateChanged, &OnDriverMessage,
                                  &OnDriverBufferReadyTimed};

namespace {

const std::vector<std::string>& DriverList() {
  // Queried once per process, so an index below GetDeviceCount stays valid for GetDeviceName even
  // if the installed drivers change.
  static const std::vector<std::string> list = asio::DriverNames();
  return list;
}

// The caller owns the result and releases it with free. Calloc zeroes the block and at most size -
// 1 characters are copied, so the text is terminated even when cut. A size of 0 would wrap the
// subtraction; callers pass at least 1.
char* HeapCopy(const char* text, size_t size) {
  char* out = static_cast<char*>(std::calloc(size, 1));
  if (out) std::strncpy(out, text, size - 1);
  return out;
}

char* ChannelName(CDriver* d, int32_t index, bool input) {
  (void)d;
  ASIOChannelInfo info{};
  info.channel = index;
  info.isInput = input ? ASIOTrue : ASIOFalse;
  if (ASIOGetChannelInfo(&info) != ASE_OK) return nullptr;
  // A name that fills its whole array may lack a terminator, hence the bounded length. "In 1"
  // gives 4, and the copy gets 5 bytes.
  const size_t len = strnlen(info.name, sizeof info.name);
  return HeapCopy(info.name, len + 1);
}

void LogFuture(int32_t selector, const char* what) {
  const ASIOError r = ASIOFuture(selector, nullptr);
  // ASIOFuture reports success as ASE_SUCCESS, not ASE_OK. An absent feature is an ordinary answer
  // and is logged as information; other codes are warnings.
  if (r == ASE_NotPresent) {
    Log(kInfo, "Driver can not %s", what);
  } else if (r == ASE_SUCCESS) {
    Log(kVerb5, "Driver will %s", what);
  } else {
    Log(kWarn, "Driver can not %s err:%d", what, r);
  }
}

// Shapes a routing table for the driver's channels.
void SizeTable(CDriver* d, RoutingTable& t) {
  // A slot is one output channel of one instance: 2 output channels and 3 instances give 6 slots.
  // The resizes keep existing entries and give defaults to added ones; outputs start at -1 because
  // 0 is itself a slot index.
  const size_t slots = static_cast<size_t>(d->instanceOutputChannels) * d->instances.size();
  t.inputUsed.resize(d->inputCount, false);
  t.instanceOutputUsed.resize(slots, false);
  t.channelOutputs.resize(slots);
  t.outputRouting.resize(d->outputCount, -1);
}

}  // namespace

AlignedBlock MakeAlignedBlock(size_t floats) {
  // aligned_alloc wants a size that is a multiple of the alignment. A request for 65 floats
  // becomes 128, or 512 bytes, and a request for 0 still yields 64 floats. The contents are
  // uninitialised.
  const size_t n = RoundUp64(std::max<size_t>(floats, 1));
  return AlignedBlock(static_cast<float*>(std::aligned_alloc(64, n * sizeof(float))));
}

int32_t SampleFormatCode(int32_t type) {
  switch (type) {
    case ASIOSTInt16LSB:
      return 1;
    case ASIOSTInt16MSB:
      return 2;
    case ASIOSTInt24LSB:
      return 3;
    case ASIOSTInt24MSB:
      return 4;
    // The narrower variants also travel in a 32-bit container, so they share the code and the
    // width of 4 bytes.
    case ASIOSTInt32LSB:
    case ASIOSTInt32LSB16:
    case ASIOSTInt32LSB18:
    case ASIOSTInt32LSB20:
    case ASIOSTInt32LSB24:
      return 5;
    case ASIOSTInt32MSB:
    case ASIOSTInt32MSB16:
    case ASIOSTInt32MSB18:
    case ASIOSTInt32MSB20:
    case ASIOSTInt32MSB24:
      return 6;
    case ASIOSTFloat32LSB:
      return 7;
    case ASIOSTFloat32MSB:
      return 8;
    default:
      return 0;
  }
}

int32_t SampleFormatBytes(int32_t code) {
  // Indexed by the codes of SampleFormatCode; entry 0 is the unsupported code.
  static constexpr int32_t kBytes[] = {0, 2, 2, 3, 3, 4, 4, 4, 4};
  return code >= 1 && code <= 8 ? kBytes[code] : 0;
}

int32_t ClearBytes(int32_t type) {
  // An unknown width counts as 1 byte, so clearing touches bufferSize bytes and cannot run past a
  // half whose real sample size is larger.
  const int n = asio::SampleTypeBytes(type);
  return n == 0 ? 1 : n;
}

void RaiseWorkerPriority() {
  base::NameThisThread("asio worker");  // for per-thread CPU figures
  sched_param sp{};
  // Below the highest: a driver's thread may take that. The pool then follows
  // the driver's thread, never above it.
  sp.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0) return;
  // No real-time scheduling here: the best normal priority the process may take.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  // Tries the strongest value first and stops at the first one the system grants. The warning
  // below follows even then, since real-time scheduling was refused.
  for (int nice = -20; nice < 0; ++nice) {
    if (setpriority(PRIO_PROCESS, tid, nice) == 0) break;
  }
  Log(kWarn, "Failed to get high priority for processing task");
}

// Rebuilds the storage a buffer switch works on, so it must not run while the driver is switching.
// Returns 0, or -1 before any storage is touched.
int32_t PrepareStart(CDriver* d, int32_t framesPerChunk) {
  if (framesPerChunk < 1) {
    Log(kError, "Invalid frames per chunk %d, aborting", framesPerChunk);
    return -1;
  }
  d->framesPerChunk = static_cast<uint32_t>(framesPerChunk);
  // Zeroed before the check, so a refused type doesn't leave the format of an earlier start
  // behind.
  d->inputFormat = 0;
  const int32_t inCode = SampleFormatCode(d->inputSampleType);
  if (inCode == 0) {
    Log(kError, "Unsupported audio format %d, aborting", d->inputSampleType);
    return -1;
  }
  d->inputFormat = inCode;
  d->outputFormat = 0;
  const int32_t outCode = SampleFormatCode(d->outputSampleType);
  if (outCode == 0) {
    Log(kError, "Unsupported audio format %d, aborting", d->outputSampleType);
    return -1;
  }
  d->outputFormat = outCode;
  d->outputSampleBytes = SampleFormatBytes(outCode);

  const size_t B = static_cast<size_t>(d->bufferSize);
  const size_t C = d->framesPerChunk;
  // When the buffer is not a whole number of chunks, the outputs start one chunk ahead. With B =
  // 256 and C = 100, the first 256 frames complete two chunks, 200 frames; the 100 zeros raise
  // that to 300, enough for the 256 due. With C = 64 nothing is left over and no delay is added.
  const size_t pad = B % C != 0 ? C : 0;
  const size_t slots = static_cast<size_t>(d->instanceOutputChannels) * d->instances.size();

  d->inputFifos.resize(d->inputCount);
  for (auto& f : d->inputFifos) {
    // Room for a full buffer on top of a partial chunk left from before. Reserve may replace the
    // storage without moving head and tail, so the reset comes after it.
    f.Reserve(B + C);
    f.Clear();
  }
  d->outputFifos.resize(slots);
  for (auto& f : d->outputFifos) {
    f.Reserve(B + C);
    f.Fill(pad);
  }
  // Atomics can't be moved, which rules out resize; a new vector replaces the old one with its
  // marks at zero, matching switchNumber below.
  d->inputConverted = std::vector<std::atomic<uint32_t>>(static_cast<size_t>(d->inputCount));
  d->jobCostNs = std::vector<std::atomic<int64_t>>(d->instances.size());
  // No table has been picked up yet.
  d->switchRouting = -1;
  d->switchNumber = 0;
  d->silenceBuffer = MakeAlignedBlock(C);
  // Fills the rounded-up length, since the block comes uninitialised.
  std::fill_n(d->silenceBuffer.get(), RoundUp64(C), 0.0f);
  d->inputBuffers.resize(d->inputCount);
  for (auto& b : d->inputBuffers) b = MakeAlignedBlock(B);
  d->outputBuffers.resize(slots);
  for (auto& b : d->outputBuffers) b = MakeAlignedBlock(B);
  d->instanceInputPointers.assign(d->instances.size(),
                                  std::vector<float*>(d->instanceInputChannels, nullptr));
  d->instanceOutputPointers.assign(d->instances.size(),
                                   std::vector<float*>(d->instanceOutputChannels, nullptr));
  // Comes last, when the FIFOs, blocks and pointer tables fit the current instances.
  UpdateRouting(d);
  return 0;
}

}  // namespace asioengine

using namespace asioengine;

extern "C" {

int32_t GetDeviceCount() {
  return static_cast<int32_t>(DriverList().size());
}

char* GetDeviceName(int32_t index) {
  const auto& list = DriverList();
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return nullptr;
  // Names longer than 127 characters are cut.
  return HeapCopy(list[index].c_str(), 128);
}

CDriver* LoadDriver(const char* name, void* sysRef, uintptr_t messageHandle,
                    processAudio_Planar_t processAudio, audioConvertFrom_t convertFrom,
                    audioConvertTo_t convertTo) {
  auto d = std::make_unique<CDriver>();
  d->driverInfo.sysRef = sysRef;
  d->messageHandle = messageHandle;
  d->processAudio = processAudio;
  d->convertFrom = convertFrom;
  d->convertTo = convertTo;
  // Building a std::string from a null pointer is undefined, so null becomes an empty name.
  const std::string driverName = name ? name : "";
  if (!asio::LoadDriver(driverName)) {
    Log(kError, "LoadDriver '%s' failed", driverName);
    return nullptr;
  }
  // A failed init still returns the record, so that the caller can read GetError and
  // GetDriverMessage; it must then be released with FreeDriver. A null result means the driver
  // didn't load.
  d->lastError = ASIOInit(&d->driverInfo);
  return d.release();
}

int32_t GetError(CDriver* d) {
  return d->lastError;
}

// The text lives inside the record and is gone after FreeDriver; don't free it.
const char* GetDriverMessage(CDriver* d) {
  return d->lastError == ASE_OK ? "" : d->driverInfo.errorMessage;
}

// Returns 0, -1 for the engine's own refusals, or the driver's error code. None of these reach
// lastError, so GetError doesn't show them.
int32_t ConfigureDriver(CDriver* d, uint32_t rate, int32_t instanceInputChannels,
                        int32_t instanceOutputChannels) {
  // An instance of no channels has nothing to route and would divide by zero.
  if (instanceInputChannels < 1 || instanceOutputChannels < 1) {
    Log(kError, "Invalid instance channels in:%d out:%d, aborting", instanceInputChannels,
        instanceOutputChannels);
    return -1;
  }
  LogFuture(kAsioCanReportOverload, "report overloads");
  LogFuture(kAsioCanTimeInfo, "report time info");
  ASIOError r = ASIOCanSampleRate(static_cast<double>(rate));
  if (r != ASE_OK) {
    Log(kError, "We need samplerate=%d but this is not supported by this driver", rate);
    return r;
  }
  r = ASIOSetSampleRate(static_cast<double>(rate));
  if (r != ASE_OK) {
    Log(kError, "Setting samplerate=%d failed", rate);
    return r;
  }
  d->sampleRate = rate;
  Log(kVerb4, "sampleRate:%d (OK, supported)", rate);
  r = ASIOGetChannels(&d->inputCount, &d->outputCount);
  if (r != ASE_OK) {
    Log(kError, "ASIOGetChannels failed: %d", r);
    return r;
  }
  Log(kVerb4, "ASIO inputs :%d", d->inputCount);
  Log(kVerb4, "ASIO outputs:%d", d->outputCount);
  d->outputReadySupported = ASIOOutputReady() == ASE_OK;
  Log(kVerb4, "ASIOOutputReady is %ssupported", d->outputReadySupported ? "" : "not ");
  int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
  r = ASIOGetBufferSize(&minSize, &maxSize, &preferred, &granularity);
  if (r != ASE_OK) {
    Log(kError, "ASIOGetBufferSize failed: %d", r);
    return r;
  }
  Log(kVerb4, "ASIO minSize:%d", minSize);
  Log(kVerb4, "ASIO maxSize:%d", maxSize);
  Log(kVerb4, "ASIO preferredSize:%d", preferred);
  Log(kVerb4, "ASIO granularity:%d", granularity);
  d->bufferSize = preferred;
  Log(kVerb4, "Using ASIO size of %d samples (%g ms)", d->bufferSize,
      static_cast<double>(d->bufferSize) * 1000.0 / d->sampleRate);

  // One array holds inputs first, then outputs, while channel numbers restart at 0 for the
  // outputs. With 2 inputs and 2 outputs, entry 3 is output 1.
  const size_t channels = static_cast<size_t>(d->inputCount) + d->outputCount;
  d->bufferInfos.assign(channels, ASIOBufferInfo{});
  d->channelInfos.assign(channels, ASIOChannelInfo{});
  // Published before the buffers are created, because the driver may call back from that point on.
  currentEngine.exchange(d);
  for (int32_t i = 0; i < d->inputCount; ++i) d->bufferInfos[i] = {ASIOTrue, i, {}};
  for (int32_t o = 0; o < d->outputCount; ++o)
    d->bufferInfos[d->inputCount + o] = {ASIOFalse, o, {}};
  r = ASIOCreateBuffers(d->bufferInfos.data(), static_cast<int32_t>(channels), d->bufferSize,
                        &asioCallbacks);
  if (r != ASE_OK) {
    Log(kError, "ASIOCreateBuffers failed: %d", r);
    return r;
  }
  // Set at once, so FreeDriver disposes of the buffers even if a later step here returns an error.
  d->buffersCreated = true;
  for (size_t k = 0; k < channels; ++k) {
    const bool input = k < static_cast<size_t>(d->inputCount);
    ASIOChannelInfo& ci = d->channelInfos[k];
    ci.channel = d->bufferInfos[k].channelNum;
    ci.isInput = d->bufferInfos[k].isInput;
    r = ASIOGetChannelInfo(&ci);
    if (r != ASE_OK) {
      Log(kError, "ASIOGetChannelInfo failed: %d", r);
      return r;
    }
    int32_t& type = input ? d->inputSampleType : d->outputSampleType;
    // The record keeps one sample type per direction: the first channel sets it and the others
    // must agree.
    const bool first = input ? k == 0 : k == static_cast<size_t>(d->inputCount);
    if (first) {
      type = ci.type;
    } else if (ci.type != type) {
      Log(kError, input ? "Input channels do not have all same format, aborting"
                        : "Output channels do not have all same format, aborting");
      return -1;
    }
  }
  for (int32_t o = 0; o < d->outputCount; ++o) {
    // Both halves start as silence. 256 samples of 24 bits clear 768 bytes.
    const size_t bytes = static_cast<size_t>(d->bufferSize) * ClearBytes(d->outputSampleType);
    for (void* half : d->bufferInfos[d->inputCount + o].buffers) {
      if (half) std::memset(half, 0, bytes);
    }
  }
  d->instanceInputChannels = instanceInputChannels;
  d->instanceOutputChannels = instanceOutputChannels;
  // Shapes the table not in use, then flips to it; the second round reaches the other one, so both
  // fit the new channel counts.
  for (int k = 0; k < 2; ++k) {
    SizeTable(d, d->routing[1 - d->activeRouting.load()]);
    FlipRouting(d);
  }
  const unsigned reported =
      d->hardwareThreads != 0 ? d->hardwareThreads : std::thread::hardware_concurrency();
  // hardware_concurrency may report 0 when it can't tell, and the pool needs at least one thread.
  const size_t hw = std::max(1u, reported);
  const size_t want = std::max<size_t>({static_cast<size_t>(d->inputCount),
                                        static_cast<size_t>(d->outputCount), d->instances.size()});
  // More threads than the largest group of parallel work would idle: 2 inputs, 2 outputs and 1
  // instance on 8 hardware threads give 2. Instances count as they stand at this call.
  const size_t n = std::min(hw, want);
  Log(kInfo, "Working pool with %d threads", n);
  // The new pool is complete before the old one is let go, so a failed construction leaves the old
  // one in place.
  auto pool = std::make_unique<threadpool::ThreadPool>(n, &RaiseWorkerPriority);
  d->pool.swap(pool);
  pool.reset();
  return 0;
}

int32_t GetChannelIn(CDriver* d) {
  return d->inputCount;
}
int32_t GetChannelOut(CDriver* d) {
  return d->outputCount;
}
int32_t GetSize(CDriver* d) {
  return d->bufferSize;
}
int32_t GetInstanceChannelIn(CDriver* d) {
  return d->instanceInputChannels;
}
int32_t GetInstanceChannelOut(CDriver* d) {
  return d->instanceOutputChannels;
}
int32_t GetInstanceCount(CDriver* d) {
  return static_cast<int32_t>(d->instances.size());
}
char* GetInputName(CDriver* d, int32_t index) {
  return ChannelName(d, index, true);
}
char* GetOutputName(CDriver* d, int32_t index) {
  return ChannelName(d, index, false);
}
int32_t ControlPanel(CDriver*) {
  return ASIOControlPanel();
}

int32_t StartDriver(CDriver* d, int32_t framesPerChunk) {
  // Must finish before ASIOStart, after which callbacks may arrive at any moment. A refusal here
  // returns -1 and leaves lastError as it was.
  if (PrepareStart(d, framesPerChunk) != 0) return -1;
  RequestStatsReset(d->computeStats);
  RequestStatsReset(d->switchStats);
  // 256 frames at 48000 Hz give 5333333 ns. An unset rate would divide by zero.
  if (d->sampleRate > 0)
    d->periodNs = static_cast<int64_t>(1e9 * d->bufferSize / static_cast<double>(d->sampleRate));
  Log(kVerb5, "Starting ASIO now");
  d->lastError = ASIOStart();
  if (d->lastError != ASE_OK) {
    Log(kError, "ASIOStart failed: %d", d->lastError);
    return d->lastError;
  }
  Log(kVerb5, "ASIO started");
  return 0;
}

void FreeDriver(CDriver* d) {
  if (!d) return;
  // The result is ignored, as the driver may never have been started.
  ASIOStop();
  {
    // Taking the lock waits for whoever holds it to finish with the engine before the pointer is
    // withdrawn and the record torn down.
    std::lock_guard lock(engineLock);
    currentEngine.exchange(nullptr);
  }
  if (d->buffersCreated) {
    ASIODisposeBuffers();
    d->buffersCreated = false;
  }
  ASIOExit();
  asio::UnloadDriver();
  // Members declared after the pool would otherwise be destroyed before it, while its threads
  // might still exist.
  d->pool.reset();
  delete d;
}

}  // extern "C"
