/*
 * Plays the part of an audio device in software: it generates input samples, runs the host's
 * buffer switch and captures what the host wrote. After Init, CreateBuffers and Start, switches
 * come either from a timer thread at the pace of the sample rate or one by one from Step; both go
 * through RunSwitch. Many calls can be configured to return a chosen error. running_, timerStop
 * and switchThread_ coordinate Stop with a switch in progress, including a Stop made from inside
 * the switch. The newest driver is also published globally so that messages can be raised from
 * other threads.
 */
#include "platform/asio/softdriver.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/asio/switchtimes.h"
#include "tools/base/thread.h"
#include "tools/wav/wav.h"

namespace asio {
namespace {

std::mutex g_config_mu;
SoftDriverConfig g_config;
// The driver constructed last, or null; not owned.
std::atomic<SoftDriver*> g_current_soft{nullptr};
// Held by a message raised from another thread and by the destructor's
// unpublishing, so that the driver outlives every such message.
std::mutex g_raise_mu;

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void SplitU64(uint64_t v, uint32_t* hi, uint32_t* lo) {
  *hi = static_cast<uint32_t>(v >> 32);
  *lo = static_cast<uint32_t>(v);
}

}  // namespace

void SetSoftDriverConfig(const SoftDriverConfig& config) {
  std::lock_guard lock(g_config_mu);
  g_config = config;
}

SoftDriverConfig GetSoftDriverConfig() {
  std::lock_guard lock(g_config_mu);
  return g_config;
}

// Takes no lock and hands out an unowned pointer, so the caller must know that the driver stays
// alive while it is used.
SoftDriver* CurrentSoftDriver() {
  return g_current_soft.load();
}

// The lock is held until the host's handler returns, which makes the destructor wait. The handler
// must therefore neither destroy the driver nor raise another message this way on the same thread.
// Returns false if there is no driver or it is not running.
bool RaiseSoftDriverMessage(int32_t selector, int32_t value) {
  std::lock_guard lock(g_raise_mu);
  SoftDriver* d = g_current_soft.load();
  if (!d || !d->Running()) return false;
  d->RaiseMessage(selector, value);
  return true;
}

std::unique_ptr<Driver> MakeSoftDriver() {
  return std::make_unique<SoftDriver>(GetSoftDriverConfig());
}

// The out parameters are written only on success. Samples are interleaved by channel, which is the
// layout RunSwitch indexes.
bool ReadWavFile(const std::string& path, std::vector<float>* samples, int* channels, int* rate) {
  auto audio = wav::ReadFile(path);
  // A cut-off file is refused rather than looped in part.
  if (!audio || audio->truncated) return false;
  *channels = static_cast<int>(audio->format.channels);
  *rate = static_cast<int>(audio->format.sample_rate);
  *samples = std::move(audio->samples);
  return true;
}

struct SoftDriver::Impl {
  // Per channel (inputs first), two halves of raw driver samples.
  std::vector<std::vector<unsigned char>> halves[2];
  ASIOCallbacks callbacks{};
  bool haveBuffers = false;
  // Settled in Start before the first switch, so RunSwitch reads it without asking the host again.
  bool useTimeInfo = false;
  std::mutex stepMu;  // held for a whole stepped switch; Stop takes it
  std::thread timer;
  std::atomic<bool> timerStop{false};
  // Raw bytes per output, in the channel's own sample type.
  std::vector<std::vector<unsigned char>> capture;
  std::atomic<size_t> capturedFrames{0};
  // Sine phase in radians per input at the start of the next switch.
  std::vector<double> phase;
  std::vector<float> wav;
  int wavChannels = 0;
  // The file frame at which the next switch begins.
  size_t wavFrame = 0;
  std::atomic<uint64_t> samplePosition{0};
  std::string error;
};

SoftDriver::SoftDriver(SoftDriverConfig config)
    : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
  SoftDriverMade();
  g_current_soft.store(this);
}

SoftDriver::~SoftDriver() {
  {
    std::lock_guard lock(g_raise_mu);
    SoftDriver* self = this;
    // Clears the global only if it still names this driver; a newer one stays published. The local
    // copy is needed because the call takes the expected value by reference.
    g_current_soft.compare_exchange_strong(self, nullptr);
  }
  // g_raise_mu is already released here: Stop may wait for a switch, and that switch could itself
  // be waiting for the mutex to raise a message.
  Stop();
  DisposeBuffers();
  // A Stop from inside a switch left the timer thread to end by itself.
  if (impl_->timer.joinable()) {
    if (impl_->timer.get_id() == std::this_thread::get_id()) {
      impl_->timer.detach();  // freed from its own switch: nothing can wait here
    } else {
      impl_->timer.join();
    }
  }
  SoftDriverFreed();
}

// A per-channel list wins where it is long enough, and the common type covers the rest: with one
// entry in outputTypes, output 0 uses it and output 1 gets outputType.
ASIOSampleType SoftDriver::TypeOf(bool input, int32_t channel) const {
  const auto& list = input ? config_.inputTypes : config_.outputTypes;
  if (channel >= 0 && static_cast<size_t>(channel) < list.size()) return list[channel];
  return input ? config_.inputType : config_.outputType;
}

bool SoftDriver::Init(void*) {
  if (config_.initFails) {
    impl_->error = "software test driver set to fail";
    return false;
  }
  rate_ = config_.rate;
  if (config_.input == SoftDriverConfig::Input::kWav) {
    int wavRate = 0;
    // The file's own rate is not used further: its frames are played one for one at the driver's
    // rate.
    if (!ReadWavFile(config_.wavPath, &impl_->wav, &impl_->wavChannels, &wavRate)) {
      impl_->error = "can not read WAV file " + config_.wavPath;
      return false;
    }
  }
  return true;
}

std::string SoftDriver::ErrorMessage() const {
  return impl_->error;
}

ASIOError SoftDriver::GetChannels(int32_t* inputs, int32_t* outputs) {
  if (config_.getChannelsResult != ASE_OK) return config_.getChannelsResult;
  if (inputs) *inputs = config_.inputs;
  if (outputs) *outputs = config_.outputs;
  return ASE_OK;
}

ASIOError SoftDriver::GetLatencies(int32_t* input, int32_t* output) {
  // bufferSize_ is 0 while no buffers exist, and the preferred size then stands in.
  const int32_t size = bufferSize_ ? bufferSize_ : config_.preferredSize;
  if (input) *input = size;
  if (output) *output = size;
  return ASE_OK;
}

ASIOError SoftDriver::GetBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferred,
                                    int32_t* granularity) {
  if (config_.bufferSizeResult != ASE_OK) return config_.bufferSizeResult;
  *minSize = config_.minSize;
  *maxSize = config_.maxSize;
  *preferred = config_.preferredSize;
  *granularity = config_.granularity;
  return ASE_OK;
}

ASIOError SoftDriver::CanSampleRate(double rate) {
  for (double r : config_.rates) {
    // An exact comparison: only the listed rates are accepted, not near ones.
    if (r == rate) return ASE_OK;
  }
  return ASE_NoClock;
}

ASIOError SoftDriver::GetSampleRate(double* rate) {
  *rate = rate_;
  return ASE_OK;
}

ASIOError SoftDriver::SetSampleRate(double rate) {
  if (config_.setSampleRateResult != ASE_OK) return config_.setSampleRateResult;
  if (CanSampleRate(rate) != ASE_OK) return ASE_NoClock;
  rate_ = rate;
  return ASE_OK;
}

ASIOError SoftDriver::GetSamplePosition(ASIOSamples* pos, ASIOTimeStamp* stamp) {
  if (!running_.load()) return ASE_SPNotAdvancing;
  SplitU64(impl_->samplePosition.load(std::memory_order_relaxed), &pos->hi, &pos->lo);
  SplitU64(static_cast<uint64_t>(MonotonicNs()), &stamp->hi, &stamp->lo);
  return ASE_OK;
}

ASIOError SoftDriver::GetChannelInfo(ASIOChannelInfo* info) {
  const bool input = info->isInput != 0;
  const int32_t count = input ? config_.inputs : config_.outputs;
  if (info->channel < 0 || info->channel >= count) return ASE_InvalidParameter;
  // A negative channelInfoFailsAt applies the error to every channel, otherwise only to that
  // index, for inputs and outputs alike: 1 fails both input 1 and output 1.
  if (config_.channelInfoResult != ASE_OK &&
      (config_.channelInfoFailsAt < 0 || config_.channelInfoFailsAt == info->channel))
    return config_.channelInfoResult;
  info->isActive = impl_->haveBuffers ? ASIOTrue : ASIOFalse;
  info->channelGroup = 0;
  info->type = TypeOf(input, info->channel);
  std::memset(info->name, 0, sizeof info->name);
  std::snprintf(info->name, sizeof info->name, "%s %d", input ? "Input" : "Output",
                info->channel + 1);
  return ASE_OK;
}

// Gives the requested channels two zeroed halves each and prepares capture and sine phases. As old
// buffers are disposed of first, an invalid channel leaves haveBuffers false and Start refuses.
ASIOError SoftDriver::CreateBuffers(ASIOBufferInfo* infos, int32_t count, int32_t size,
                                    const ASIOCallbacks* callbacks) {
  if (config_.createBuffersResult != ASE_OK) return config_.createBuffersResult;
  if (!callbacks || size < config_.minSize || size > config_.maxSize) return ASE_InvalidMode;
  DisposeBuffers();
  for (int h = 0; h < 2; ++h) impl_->halves[h].assign(config_.inputs + config_.outputs, {});
  for (int32_t i = 0; i < count; ++i) {
    ASIOBufferInfo& b = infos[i];
    const bool input = b.isInput != 0;
    const int32_t n = input ? config_.inputs : config_.outputs;
    if (b.channelNum < 0 || b.channelNum >= n) return ASE_InvalidParameter;
    // Inputs fill the first slots and outputs follow: with 2 inputs, output 1 is slot 3. Buffer
    // and RunSwitch use the same layout.
    const size_t slot = input ? b.channelNum : config_.inputs + b.channelNum;
    const size_t bytes = static_cast<size_t>(size) * SampleTypeBytes(TypeOf(input, b.channelNum));
    for (int h = 0; h < 2; ++h) {
      impl_->halves[h][slot].assign(bytes, 0);
      b.buffers[h] = impl_->halves[h][slot].data();
    }
  }
  bufferSize_ = size;
  impl_->callbacks = *callbacks;
  impl_->haveBuffers = true;
  impl_->capture.assign(config_.outputs, {});
  impl_->capturedFrames = 0;
  // Sized in full now, so that capturing during a switch is a plain copy without allocation.
  for (int32_t o = 0; o < config_.outputs; ++o)
    impl_->capture[o].resize(config_.captureFrames * SampleTypeBytes(TypeOf(false, o)));
  impl_->phase.assign(config_.inputs, 0.0);
  return ASE_OK;
}

// Stops the driver before freeing the halves. The capture is kept, so Captured still works
// afterwards, until the next CreateBuffers.
ASIOError SoftDriver::DisposeBuffers() {
  if (!impl_->haveBuffers) return ASE_InvalidMode;
  Stop();
  impl_->haveBuffers = false;
  for (auto& h : impl_->halves) h.clear();
  bufferSize_ = 0;
  return ASE_OK;
}

ASIOError SoftDriver::Future(int32_t selector, void*) {
  if (selector == kAsioCanReportOverload) return config_.canReportOverload;
  if (selector == kAsioCanTimeInfo) return config_.canTimeInfo;
  return ASE_InvalidParameter;
}

ASIOError SoftDriver::OutputReady() {
  outputReadyCalls_.fetch_add(1, std::memory_order_relaxed);
  return config_.outputReadyResult;
}

void* SoftDriver::Buffer(bool input, int32_t channel, int32_t half) const {
  if (!impl_->haveBuffers || half < 0 || half > 1) return nullptr;
  const int32_t n = input ? config_.inputs : config_.outputs;
  if (channel < 0 || channel >= n) return nullptr;
  auto& v = impl_->halves[half][input ? channel : config_.inputs + channel];
  // A channel that was not requested in CreateBuffers has an empty vector and gives null.
  return v.empty() ? nullptr : const_cast<unsigned char*>(v.data());
}

// The acquire load pairs with the release store in RunSwitch: the bytes of all frames counted here
// are already written, so this can be read while switches run.
std::vector<unsigned char> SoftDriver::Captured(int32_t output) const {
  if (output < 0 || static_cast<size_t>(output) >= impl_->capture.size()) return {};
  const size_t frames = impl_->capturedFrames.load(std::memory_order_acquire);
  const auto& c = impl_->capture[output];
  const size_t bytes = frames * SampleTypeBytes(TypeOf(false, output));
  return {c.begin(), c.begin() + static_cast<std::ptrdiff_t>(std::min(bytes, c.size()))};
}

// Calls the host on the calling thread; without a message handler the answer is 0.
int32_t SoftDriver::RaiseMessage(int32_t selector, int32_t value) {
  if (!impl_->callbacks.asioMessage) return 0;
  return impl_->callbacks.asioMessage(selector, value, nullptr, nullptr);
}

void SoftDriver::RaiseRateChange(double rate) {
  if (impl_->callbacks.sampleRateDidChange) impl_->callbacks.sampleRateDidChange(rate);
}

ASIOError SoftDriver::Start() {
  if (!impl_->haveBuffers) return ASE_InvalidMode;
  if (config_.startResult != ASE_OK) return config_.startResult;
  if (running_.load()) return ASE_OK;
  if (impl_->timer.joinable()) {
    // Still inside the last switch of the old timer thread, which can not join itself, so a
    // restart from there is refused.
    if (impl_->timer.get_id() == std::this_thread::get_id()) return ASE_InvalidMode;
    impl_->timer.join();  // stopped from inside its last switch
  }
  // Time info needs the configuration, both callbacks and the host's answer of 1; otherwise
  // RunSwitch uses the plain bufferSwitch. The tests run left to right, so asioMessage is called
  // only once it is known to be set.
  impl_->useTimeInfo =
      config_.preferTimeInfo && impl_->callbacks.bufferSwitchTimeInfo &&
      impl_->callbacks.asioMessage &&
      impl_->callbacks.asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1;
  nextHalf_ = 0;
  // Must be true before the thread starts, since TimerLoop ends as soon as it finds it false.
  running_.store(true);
  if (config_.mode == SoftDriverConfig::Mode::kTimer) {
    impl_->timerStop = false;
    impl_->timer = std::thread([this] { TimerLoop(); });
  }
  return ASE_OK;
}

// Called from outside, it returns only once no switch is in progress and no further one can start.
// Called from inside a switch it can only set the flags: joining would wait for itself, and a
// stepped switch already holds stepMu.
ASIOError SoftDriver::Stop() {
  impl_->timerStop.store(true);
  if (switchThread_.load() == std::this_thread::get_id()) {
    // From inside a switch: no further switch starts; the timer thread stays
    // joinable and the next Start, Stop from outside or the destructor joins it.
    running_.store(false);
    return ASE_OK;
  }
  if (impl_->timer.joinable()) impl_->timer.join();
  // A stepped switch in progress on another thread finishes first.
  std::lock_guard lock(impl_->stepMu);
  running_.store(false);
  return ASE_OK;
}

// Runs one switch on the calling thread; half is 0 or 1, or negative to continue the alternation.
// An explicit half also sets what follows: after Step(1), Step(-1) runs half 0. Returns false when
// stopped or in timer mode.
bool SoftDriver::Step(int32_t half) {
  std::lock_guard lock(impl_->stepMu);
  if (!running_.load() || config_.mode != SoftDriverConfig::Mode::kStepped) return false;
  if (half < 0) half = nextHalf_;
  nextHalf_ = 1 - half;
  RunSwitch(half);
  return true;
}

// One complete switch: fill the inputs, call the host, capture the outputs, advance the counters.
// Step calls it under stepMu, the timer thread without it.
void SoftDriver::RunSwitch(int32_t half) {
  Impl& m = *impl_;
  switchThread_.store(std::this_thread::get_id());
  // Resets switchThread_ however the function is left. The default id matches no running thread,
  // so a later Stop takes its waiting path.
  struct Leave {
    std::atomic<std::thread::id>& t;
    ~Leave() { t.store(std::thread::id{}); }
  } leave{switchThread_};
  const size_t frames = static_cast<size_t>(bufferSize_);
  // Input generation into the half the host reads now.
  if (config_.input != SoftDriverConfig::Input::kUntouched) {
    for (int32_t c = 0; c < config_.inputs; ++c) {
      const ASIOSampleType t = TypeOf(true, c);
      const int w = SampleTypeBytes(t);
      unsigned char* dst = m.halves[half][c].data();
      // The sine by rotation from the exact phase at the switch start: two
      // transcendental calls per channel and switch instead of one per sample.
      const double step = 2.0 * std::numbers::pi * config_.sineHz / rate_;
      const double rs = std::sin(step), rc = std::cos(step);
      double sn = std::sin(m.phase[c]), cs = std::cos(m.phase[c]);
      for (size_t f = 0; f < frames; ++f) {
        float v = 0.0f;
        if (config_.input == SoftDriverConfig::Input::kSine) {
          v = static_cast<float>(config_.sineAmplitude * sn);
          // The angle-sum formulas need the old sine and cosine for both results, so the new sine
          // waits in next until cs is computed.
          const double next = sn * rc + cs * rs;
          cs = cs * rc - sn * rs;
          sn = next;
        } else if (config_.input == SoftDriverConfig::Input::kWav && !m.wav.empty()) {
          const size_t wavFrames = m.wav.size() / m.wavChannels;
          // Both the frame and the channel wrap: the file loops, and with a stereo file input 2
          // plays file channel 0 again.
          v = m.wav[((m.wavFrame + f) % wavFrames) * m.wavChannels + c % m.wavChannels];
        }
        EncodeSample(v, t, dst + f * w);
      }
      if (config_.input == SoftDriverConfig::Input::kSine) {
        // Carries the phase to the next switch so that the wave has no jump, and takes off whole
        // turns so that it stays small and precise. 480 frames of 1000 Hz at 48000 are ten turns
        // and bring it back to about where it was.
        m.phase[c] =
            std::fmod(m.phase[c] + step * static_cast<double>(frames), 2.0 * std::numbers::pi);
      }
    }
    // Advanced once, after the channel loop, so that all inputs read the same stretch. In a file
    // of 1000 frames, 900 plus 256 continues at 156.
    if (!m.wav.empty()) m.wavFrame = (m.wavFrame + frames) % (m.wav.size() / m.wavChannels);
  }
  const bool timed = config_.mode == SoftDriverConfig::Mode::kTimer;
  // Only the host's callback is timed, without input generation and capture, and only in timer
  // mode.
  const int64_t callStart = timed ? MonotonicNs() : 0;
  if (m.useTimeInfo) {
    ASIOTime time{};
    time.timeInfo.sampleRate = rate_;
    time.timeInfo.speed = 1.0;
    SplitU64(m.samplePosition.load(std::memory_order_relaxed), &time.timeInfo.samplePosition.hi,
             &time.timeInfo.samplePosition.lo);
    SplitU64(static_cast<uint64_t>(MonotonicNs()), &time.timeInfo.systemTime.hi,
             &time.timeInfo.systemTime.lo);
    time.timeInfo.flags = kSystemTimeValid | kSamplePositionValid;
    m.callbacks.bufferSwitchTimeInfo(&time, half, ASIOFalse);
  } else if (m.callbacks.bufferSwitch) {
    m.callbacks.bufferSwitch(half, ASIOFalse);
  }
  if (timed) RecordSoftDriverSwitch(MonotonicNs() - callStart);
  // Capture what the host wrote into this half.
  const size_t done = m.capturedFrames.load(std::memory_order_relaxed);
  if (done < config_.captureFrames) {
    // The last piece is cut to fit: with captureFrames 1000 and 256 frames per switch, three
    // switches store 768 and the fourth takes 232. Later switches capture nothing.
    const size_t take = std::min(frames, config_.captureFrames - done);
    for (int32_t o = 0; o < config_.outputs; ++o) {
      const int w = SampleTypeBytes(TypeOf(false, o));
      std::memcpy(m.capture[o].data() + done * w, m.halves[half][config_.inputs + o].data(),
                  take * w);
    }
    // Released after the copies so that a reader in Captured never counts frames still being
    // written.
    m.capturedFrames.store(done + take, std::memory_order_release);
  }
  m.samplePosition.fetch_add(frames, std::memory_order_relaxed);
  switches_.fetch_add(1, std::memory_order_relaxed);
}

void SoftDriver::TimerLoop() {
  base::NameThisThread("asio timer");  // for per-thread CPU figures
  sched_param sp{};
  sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);  // best effort
  // Nanoseconds per switch: 256 frames at 48000 Hz give 5333333.
  const int64_t period =
      static_cast<int64_t>(std::llround(1e9 * static_cast<double>(bufferSize_) / rate_));
  int64_t deadline = MonotonicNs() + period;
  int32_t half = 0;
  while (!impl_->timerStop.load() && running_.load()) {
    timespec ts{static_cast<time_t>(deadline / 1'000'000'000),
                static_cast<long>(deadline % 1'000'000'000)};
    // Sleeps to an absolute time, so late wake-ups do not add up and an interrupted sleep simply
    // resumes with the same deadline. The function returns the error code itself rather than
    // setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    // Checked again because Stop may have come during the sleep; no switch should start after it.
    if (impl_->timerStop.load() || !running_.load()) break;
    RunSwitch(half);
    half = 1 - half;
    deadline += period;
    // A switch that ran past the next deadline: the driver drops the missed
    // periods rather than running switches back to back.
    const int64_t now = MonotonicNs();
    // Keeps the deadlines on their original grid. With period 5, deadline 10 and now 17, the
    // lateness of 7 leaves 2 over, so the next deadline is 17 + 5 - 2 = 20, and the switches due
    // at 10 and 15 are dropped. Lateness of up to one period is caught up instead.
    if (now > deadline + period) deadline = now + period - (now - deadline) % period;
  }
}

}  // namespace asio
