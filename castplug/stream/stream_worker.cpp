#include "castplug/stream/stream_worker.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "castplug/host/log_bridge.h"
#include "castplug/settings/protect.h"
#include "castplug/settings/records.h"
#include "castplug/stream/connect_config.h"
#include "castplug/stream/stages_owner.h"
#include "castplug/stream/trace.h"
#include "tools/base/thread.h"

namespace castplug {

namespace {

constexpr int32_t kError = 2;
constexpr int32_t kWarn = 3;
constexpr int32_t kVerb2 = 6;
constexpr int32_t kVerb4 = 8;

constexpr int32_t kCastioReady = 2;
constexpr int32_t kCastioConfigError = 7;
constexpr int32_t kCastioConnectError = 8;

class SteadyClock final : public WorkerClock {
 public:
  int64_t Now() override { return base::NowNs(); }
  // Sleeps in slices of at most WorkerTimes::kWaitSlice, each ending with a look at the
  // predicate: a change whose notification came while the waiter held the lock before it
  // slept (the audio thread never waits for the lock) is seen within one slice.
  WaitResult WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                       int64_t deadline, const std::function<bool()>& predicate) override {
    for (;;) {
      const int64_t now = Now();
      if (now >= deadline) return predicate() ? WaitResult::kCondition : WaitResult::kDeadline;
      const int64_t slice_end =
          deadline - now > WorkerTimes::kWaitSlice ? now + WorkerTimes::kWaitSlice : deadline;
      const std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(slice_end)};
      if (condition.wait_until(lock, until, predicate)) return WaitResult::kCondition;
    }
  }
};

void Log(const CStreamOutput& out, int32_t severity, std::string_view text) {
  if (!MainLogEnabled(severity)) return;
  std::string line = out.name;
  line += text;
  WriteMainLog(severity, __LINE__, line);
}

struct ChannelChoice {
  uint32_t mode;      // 0 mono, 1 stereo, 2 joint
  int32_t effective;  // the effective stereo mode to write, -1: unchanged
};

ChannelChoice ChooseChannelMode(int32_t requested, uint32_t offered) {
  const bool mono = (offered & 0x2) != 0;
  const bool stereo = (offered & 0x4) != 0;
  const bool joint = (offered & 0x8) != 0;
  switch (requested) {
    case 0:
      if (mono) return {0, -1};
      if (stereo) return {1, 1};
      if (joint) return {2, 2};
      return {0, 0};
    case 2:
      if (joint) return {2, -1};
      if (stereo) return {1, 1};
      return {0, 0};
    default:
      if (stereo) return {1, -1};
      if (joint) return {2, 2};
      return {0, 0};
  }
}

}  // namespace

std::string WithoutSecrets(std::string text, const StreamSettings& settings) {
  // The user-info part of any URL in the text: scheme://user:password@host.
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const size_t start = at + 3;
    const size_t stop = text.find_first_of("/ \t\r\n", start);
    const size_t sign = text.rfind('@', stop == std::string::npos ? text.size() : stop);
    if (sign != std::string::npos && sign >= start) text.replace(start, sign + 1 - start, "***@");
  }
  for (const std::string* secret : {&settings.password, &settings.sshprivkey}) {
    if (secret->empty()) continue;
    for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) {
      text.replace(at, secret->size(), "***");
      at += 3;
    }
  }
  return text;
}

WorkerClock& SteadyWorkerClock() {
  static SteadyClock clock;
  return clock;
}

uint64_t AudioWakeBlocks(int32_t protocol, uint64_t rate_hz, uint64_t block_frames) {
  const bool listeners_buffer = (protocol >= 0 && protocol <= kProtocolShoutcastV1) ||
                                (protocol >= kProtocolHlsFile && protocol <= kProtocolHlsSync);
  if (!listeners_buffer) return 1;
  return std::clamp<uint64_t>(
      rate_hz / (WorkerTimes::kAudioWakesPerSecond * std::max<uint64_t>(block_frames, 1)), 1,
      WorkerTimes::kMaxBlocksPerWake);
}

int64_t ExceptionBackoff(uint32_t attempt) {
  static constexpr int64_t kSeconds[] = {1, 2, 5, 10, 30, 60};
  const uint32_t last = static_cast<uint32_t>(std::size(kSeconds)) - 1;
  return kSeconds[std::min(attempt, last)] * WorkerTimes::kSecond;
}

ThreadPriorityPlan PlanThreadPriority(int32_t priority) {
  // Above normal asks for real-time scheduling; at and below normal only the nice value
  // changes.
  if (priority >= 15) return {50, -15};
  if (priority >= 2) return {20, -10};
  if (priority >= 1) return {10, -5};
  if (priority == 0) return {0, 0};
  if (priority == -1) return {0, 5};
  if (priority >= -14) return {0, 10};
  return {0, 19};
}

bool ApplyThreadPriority(int32_t priority) {
  const ThreadPriorityPlan plan = PlanThreadPriority(priority);
  if (plan.fifo_priority > 0) {
    sched_param param{};
    param.sched_priority = plan.fifo_priority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return true;
  }
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), plan.nice) == 0;
}

// ---- construction and exit ----

StreamWorker::StreamWorker(CStreamOutput& output, WorkerClock& clock)
    : out_(output),
      clock_(clock),
      castio_(output.owner.castio),
      inst_(output.owner.instance_name.c_str()) {
  buffer_a_.Resize(2048);
  buffer_b_.Resize(2048);
  processor_ = CreateStereoBufferHelper();
  status_.effective_stereo_mode = 1;
  status_.effective_bitrate = 0;
  status_.sample_rates = 0;
  reporter_.output = &out_;
  reporter_.stream = &stream_;
  reporter_.status = &status_;
  reporter_.settings = &current_.main;
  reporter_.processor = processor_.get();
  reporter_.clock = &clock_;
  std::lock_guard guard(out_.lock);
  last_restart_ = out_.restartGeneration - 1;
  last_live_ = out_.liveGeneration - 1;
}

StreamWorker::~StreamWorker() {
  StopMetadataSender();
  if (reporter_.connected_since != 0 || out_.fifoSlot.owned() != nullptr) {
    out_.fifoSlot.ArmStart(0);
    out_.fifoSlot.Publish(nullptr);
    out_.fifoSlot.overflow_time.store(0);
  }
  out_.readyForSync.store(false);
  out_.syncStarted.store(false);
  out_.setupFailed.store(false);
  processor_.reset();
  DestroyStream();
}

void StreamWorker::DestroyStream() {
  if (stream_) stream_.api->DestroyStream(stream_.handle);
  stream_ = CastioObject{};
}

void StreamWorker::ResetProcessor() {
  if (processor_ == nullptr) return;
  processor_->SetupPreset(0, 48000);
  processor_->SetGain(0.0f, true);
}

// ---- main loop ----

void StreamWorker::StatusStep(bool refresh) {
  // A stopping worker closes its stream for the stop, not to connect again: it reports
  // nothing more.
  if (out_.stopRequested.load()) return;
  reporter_.failing =
      retrying_ || stage_ == SetupStage::kRetryPending || stage_ == SetupStage::kFailed;
  FormatStreamStatus(reporter_, refresh);
}

bool StreamWorker::EventSeen() const {
  return out_.NeedsRestart(last_restart_, last_no_audio_stop_) || out_.liveGeneration != last_live_;
}

void StreamWorker::Run() {
  TraceActivity thread(out_.trace, TraceEvent::kThread, inst_, out_.index);
  if (out_.threadPriority != kThreadPriorityUntouched) {
    const std::string value = std::to_string(out_.threadPriority);
    if (ApplyThreadPriority(out_.threadPriority)) {
      Log(out_, kVerb2, ": thread priority set to " + value);
    } else {
      Log(out_, kWarn, ": Failed to set thread priority to " + value);
    }
  }
  while (RunIteration()) {
  }
}

bool StreamWorker::RunIteration() {
  if (out_.stopRequested.load()) return false;
  const bool going_on = Iterate();
  PublishSetupFailed();
  return going_on;
}

void StreamWorker::PublishSetupFailed() {
  const bool failed = stage_ == SetupStage::kFailed || stage_ == SetupStage::kRetryPending;
  if (out_.setupFailed.exchange(failed) == failed || !failed) return;
  // A member of the group may wait for this output's synchronised start.
  for (const auto& weak : current_.linked) {
    if (auto other = weak.lock()) other->Wake();
  }
}

bool StreamWorker::Iterate() {
  ForwardLogLevelToCastio();
  {
    TraceActivity wait(out_.trace, TraceEvent::kWaitStart, inst_, out_.index);
    const int64_t now = clock_.Now();
    int64_t deadline = now + WorkerTimes::kIdleWake;
    if (stage_ == SetupStage::kRetryPending) deadline = std::min(deadline, retry_time_);
    // While failed for good or silence-stopped only an event of the output wakes the worker.
    if (stage_ == SetupStage::kFailed || last_no_audio_stop_) deadline = kNoDeadline;
    std::unique_lock lock(out_.lock);
    const WaitResult woke =
        clock_.WaitUntil(lock, out_.wakeup, deadline, [this] { return EventSeen(); });
    if (woke == WaitResult::kAbandoned) return true;
    if (out_.stopRequested.load()) return false;
    if (out_.restartGeneration != last_restart_ || out_.liveGeneration != last_live_) {
      last_restart_ = out_.restartGeneration;
      last_live_ = out_.liveGeneration;
      pending_ = out_.active;
      event_pending_ = true;
    }
    const bool no_audio_stop = out_.fifoSlot.no_audio_stop.load();
    if (no_audio_stop != last_no_audio_stop_) {
      last_no_audio_stop_ = no_audio_stop;
      if (no_audio_stop) {
        lock.unlock();
        StatusStep(true);
        return true;
      }
    }
  }

  if (event_pending_ || out_.resyncRequested.load()) {
    {
      TraceActivity handle(out_.trace, TraceEvent::kHandleEvent, inst_, out_.index);
      event_pending_ = false;
      // The request is consumed here: left set, it would wake every wait at once while
      // the new set-up fails or waits.
      out_.resyncRequested.store(false);
      current_ = pending_;
      DestroyStream();
      status_.capabilities_known = false;
      status_.status.sdp.clear();
      out_.readyForSync.store(false);
      out_.syncStarted.store(false);
      ResetProcessor();
      reporter_.connected_since = 0;
    }
    stage_ = SetupStage::kFresh;
    retrying_ = false;  // a new configuration: a first attempt
  }

  TraceActivity setup(out_.trace, TraceEvent::kOpenPrepareConnect, inst_, out_.index);
  if (last_no_audio_stop_) {
    // Silence-stopped: the stream comes up again when the silence ends.
    StatusStep(true);
    return true;
  }
  if (stage_ == SetupStage::kRetryPending) {
    if (clock_.Now() < retry_time_) {
      StatusStep(true);
      return true;
    }
    DestroyStream();
    status_.status.sdp.clear();
    StatusStep(true);
    stage_ = SetupStage::kFresh;
    retrying_ = true;
  }
  StatusStep(true);
  if (stream_) {
    Open();
  } else if (stage_ == SetupStage::kFailed) {
    StatusStep(true);
    return true;
  } else {
    Create();
  }
  StatusStep(true);
  return true;
}

// ---- set-up ----

void StreamWorker::Create() {
  {
    TraceActivity creating(out_.trace, TraceEvent::kCreating, inst_, out_.index);
    DestroyStream();
    if (castio_ != nullptr) {
      stream_ = castio_->CreateStream(CastioProtocolCode(current_.main.protocol), out_.name);
    }
    if (!stream_) {
      stream_ = CastioObject{};
      status_.capabilities_known = false;
      stage_ = SetupStage::kFailed;
      return;
    }
    status_.capabilities_known = true;
    status_.encoders = stream_.api->GetEncoders(stream_.handle);
    status_.sample_rates = 1;
    status_.stereo_modes = 0;
    status_.status.sdp.clear();
    stage_ = SetupStage::kOk;
  }
  Open();
}

void StreamWorker::Open() {
  StatusStep(true);
  if (!stream_.api->IsOpen(stream_.handle)) {
    TraceActivity opening(out_.trace, TraceEvent::kOpening, inst_, out_.index);
    if (!stream_.api->Open(stream_.handle, CastioEncoderCode(current_.main.encoder))) {
      Log(out_, kError, ": failed to open");
      stage_ = SetupStage::kFailed;
      return;
    }
    stage_ = SetupStage::kOk;
  }
  Prepare();
}

void StreamWorker::Prepare() {
  const CastioApi* api = stream_.api;
  CastioHandle h = stream_.handle;
  const StreamSettings& main = current_.main;
  StatusStep(true);
  if (api->IsPrepared(h)) {
    StatusStep(true);
    if (main.on) {
      Connect();
    } else {
      stage_ = SetupStage::kOk;
    }
    return;
  }
  uint32_t rate_hz = 0;
  {
    TraceActivity preparing(out_.trace, TraceEvent::kPreparing, inst_, out_.index);
    const int32_t rate_code = main.samplerate;
    status_.status.sampleratevu = rate_code;
    rate_hz = api->SampleRateHz(static_cast<uint32_t>(rate_code));

    const uint32_t offered = api->ChannelModes(h);
    if (offered & 0x2) status_.stereo_modes |= 1;
    if (offered & 0x4) status_.stereo_modes |= 2;
    if (offered & 0x8) status_.stereo_modes |= 4;
    const ChannelChoice choice = ChooseChannelMode(main.stereomode, offered);
    if (choice.effective >= 0) status_.effective_stereo_mode = choice.effective;
    const uint32_t channels = choice.mode == 0 ? 1 : 2;

    if (rate_hz == 0) {
      const uint32_t requested = static_cast<uint32_t>(std::max<int32_t>(main.bitrate, 0)) * 1000u;
      rate_hz = api->PickSampleRate(h, channels, requested);
      status_.status.sampleratevu = static_cast<int32_t>(api->SampleRateIndex(rate_hz));
    }
    const uint32_t min_bps = api->GetMinBitrate(h, channels, rate_hz);
    const uint32_t max_bps = api->GetMaxBitrate(h, channels, rate_hz);
    const bool needs_master = api->NeedsMaster(h) != 0;
    const SettledConnectConfig settled =
        SettleStreamConnectConfig(main, needs_master ? &current_.master : nullptr,
                                  {static_cast<int32_t>(api->SampleRateIndex(rate_hz)),
                                   static_cast<int32_t>(choice.mode), min_bps, max_bps},
                                  out_.index);
    const uint32_t bps = settled.bps;
    if (settled.bitrate_replaced) status_.effective_bitrate = static_cast<int32_t>(bps);

    if (needs_master) {
      if (current_.inGroup == 0) {
        Log(out_, kError, ": need master stream");
        api->SetErrorText(h, "need master stream");
        stage_ = SetupStage::kFailed;
        return;
      }
      api->SetMasterProtocol(h, CastioProtocolCode(current_.master.protocol));
    }

    const bool accepted = stream_.ApplyStreamConfig(settled.config) != 0;
    status_.sample_rates |= api->SampleRates(h, channels, bps);
    status_.fec_flags = api->GetFecCaps(h);
    if (!accepted) {
      Log(out_, kError, ": failed to open");
      if (api->GetState(h) == kCastioConfigError) {
        stage_ = SetupStage::kFailed;
      } else {
        stage_ = SetupStage::kRetryPending;
        retry_time_ = clock_.Now() + WorkerTimes::kRetryConfigRefused;
      }
      return;
    }
    if (processor_ != nullptr) {
      processor_->SetupPreset(static_cast<uint32_t>(main.adaptive), static_cast<int32_t>(rate_hz));
      processor_->SetGain(static_cast<float>(main.gain), main.safety_clipper);
    }
    stage_ = SetupStage::kOk;
    out_.resyncRequested.store(false);
  }
  StatusStep(true);
  if (main.on) Connect();
}

bool StreamWorker::GrowBuffers(uint64_t values) {
  bool ok = true;
  for (FloatBuffer* b : {&buffer_a_, &buffer_b_}) {
    if (b->capacity < values && !b->Grow(values)) {
      ok = false;
      continue;
    }
    b->size = values;
  }
  return ok;
}

void StreamWorker::Connect() {
  const CastioApi* api = stream_.api;
  CastioHandle h = stream_.handle;
  if (api->GetState(h) == kCastioReady) {
    TraceActivity connecting(out_.trace, TraceEvent::kConnecting, inst_, out_.index);
    const int64_t deadline = clock_.Now() + WorkerTimes::kConnectWindow;
    CastioEventFn wait = [this, deadline](uint8_t flag, size_t, size_t) {
      return ConnectWait(flag, deadline);
    };
    if (stream_.Connect(&wait)) {
      stage_ = SetupStage::kOk;
    } else {
      if (out_.stopRequested.load()) return;
      const int32_t state = api->GetState(h);
      if (state == kCastioConfigError) {
        Log(out_, kWarn, ": connect config error");
        stage_ = SetupStage::kFailed;
      } else if (clock_.Now() < deadline) {
        if (state == kCastioConnectError) {
          // castio's text may quote the connection it tried; no secret reaches the log.
          const char* text = api->GetErrorText(h);
          const StreamSettings& used = api->NeedsMaster(h) ? current_.master : current_.main;
          Log(out_, kWarn, ": connect error:" + WithoutSecrets(text != nullptr ? text : "", used));
          stage_ = SetupStage::kRetryPending;
          retry_time_ = clock_.Now() + WorkerTimes::kRetryConnectError;
        }
      } else {
        Log(out_, kWarn, ": connect timeout");
        api->SetErrorText(h, "connect time-out");
        stage_ = SetupStage::kRetryPending;
        retry_time_ = clock_.Now() + WorkerTimes::kRetryConnectTimeout;
      }
      return;
    }
  }
  StatusStep(true);
  if (api->IsWaitingSync(h)) {
    block_frames_ = api->GetBlockSize(h);
    const uint64_t values = api->IsPlanar(h) ? block_frames_ : 2 * block_frames_;
    out_.fifoSlot.ArmStart(values);
    GrowBuffers(values);
    out_.readyForSync.store(true);
    if (!current_.linked.empty()) {
      for (const auto& weak : current_.linked) {
        if (auto other = weak.lock()) other->Wake();
      }
      TraceActivity sync(out_.trace, TraceEvent::kWaitingSynchro, inst_, out_.index);
      // The start waits for the members that may still come: not for a failed one, and
      // not at all once a member streams (this one joins it). A member that is not ready
      // when the wait ends starts later and joins then.
      const int64_t deadline = clock_.Now() + WorkerTimes::kSyncWait;
      std::unique_lock lock(out_.lock);
      auto ready_or_event = [this] {
        if (EventSeen()) return true;
        bool all_ready = true;
        for (const auto& weak : current_.linked) {
          auto other = weak.lock();
          if (!other) continue;
          if (other->syncStarted.load()) return true;
          if (!other->readyForSync.load() && !other->setupFailed.load()) all_ready = false;
        }
        return all_ready;
      };
      const WaitResult woke = clock_.WaitUntil(lock, out_.wakeup, deadline, ready_or_event);
      if (woke == WaitResult::kAbandoned || EventSeen()) {
        out_.readyForSync.store(false);
        stream_position_ = 0;
        return;
      }
    }
    api->StartStream(h);
    out_.syncStarted.store(true);
    stream_position_ = 0;
  }
  StatusStep(true);
  if (api->IsRunning(h)) {
    AudioPhase();
  } else {
    Closing();
  }
}

intptr_t StreamWorker::ConnectWait(uint8_t flag, int64_t deadline) {
  StatusStep(true);
  if (flag == 0) {
    std::lock_guard guard(out_.lock);
    return (EventSeen() || clock_.Now() >= deadline) ? 1 : 0;
  }
  const int64_t until = clock_.Now() + WorkerTimes::kCallbackWait;
  {
    std::unique_lock lock(out_.lock);
    if (clock_.WaitUntil(lock, out_.wakeup, until, [this] { return EventSeen(); }) ==
        WaitResult::kCondition) {
      lock.unlock();
      Log(out_, kVerb4, ": event while waiting connection, cancelling");
      return 1;
    }
  }
  if (clock_.Now() >= deadline) {
    Log(out_, kVerb4, ": timeout while waiting connection, cancelling");
    return 1;
  }
  return 0;
}

// ---- audio phase ----

void StreamWorker::TakeLiveChange() {
  const CastioApi* api = stream_.api;
  CastioHandle h = stream_.handle;
  TakeLiveStreamMembers(current_.main, out_.active.main);
  current_.master.adbreak_copyright = out_.active.master.adbreak_copyright;
  const bool copyright =
      api->NeedsMaster(h) ? current_.master.adbreak_copyright : current_.main.adbreak_copyright;
  api->SetCopyright(h, copyright ? 1 : 0);
  const uint32_t rate = api->SampleRateHz(static_cast<uint32_t>(status_.status.sampleratevu));
  if (processor_ != nullptr) {
    processor_->SetupPreset(static_cast<uint32_t>(current_.main.adaptive),
                            static_cast<int32_t>(rate));
    processor_->SetGain(static_cast<float>(current_.main.gain), current_.main.safety_clipper);
  }
  last_live_ = out_.liveGeneration;
}

bool StreamWorker::EncodeFromFifo(AudioFifo& fifo, uint64_t frames, bool planar) {
  const uint64_t values = planar ? frames : 2 * frames;
  if (buffer_a_.capacity < values || (planar && buffer_b_.capacity < values)) return false;
  buffer_a_.size = values;
  if (planar) buffer_b_.size = values;
  const bool read =
      planar ? fifo.ReadPlanar(buffer_a_, buffer_b_) : fifo.ReadInterleaved(buffer_a_);
  if (!read) {
    out_.fifoSlot.overflow_time.store(clock_.Now());
    return false;
  }
  TraceActivity encode(out_.trace, TraceEvent::kEncodeLower, inst_, out_.index);
  fifo.TakeDueMarkers([this](const FifoMarker& marker, uint64_t offset) {
    stream_.api->Marker(stream_.handle, static_cast<uint32_t>(marker.tag) & 1u,
                        stream_position_ + offset != 0 ? 1 : 0);
  });
  const int64_t deadline = clock_.Now() + WorkerTimes::kSendWindow;
  {
    TraceActivity adaptive(out_.trace, TraceEvent::kAdaptiveProcess, inst_, out_.index);
    if (planar) {
      processor_->ProcessPlanar(buffer_a_, buffer_b_);
    } else {
      processor_->Process(buffer_a_);
    }
  }
  int64_t result = 0;
  {
    TraceActivity send(out_.trace, TraceEvent::kEncodeUpper, inst_, out_.index);
    CastioEventFn wait = [this, deadline](uint8_t flag, size_t, size_t) {
      return SendWait(flag, deadline);
    };
    result = stream_.Encode(buffer_a_.data, buffer_a_.data, buffer_b_.data,
                            static_cast<uint32_t>(frames), stream_position_, &wait);
  }
  if (result != 0) {
    CP_AUDIO_LOG(kWarn, encode_failed_.c_str());
    return false;
  }
  stream_position_ += frames;
  return true;
}

void StreamWorker::AudioPhase() {
  const CastioApi* api = stream_.api;
  CastioHandle h = stream_.handle;
  StartMetadataSender();
  const bool planar = api->IsPlanar(h) != 0;
  const uint64_t values = planar ? block_frames_ : 2 * block_frames_;
  GrowBuffers(values);
  out_.fifoSlot.Publish(std::make_unique<AudioFifo>(status_.status.sampleratevu, planar));
  out_.fifoSlot.overflow_time.store(0);
  reporter_.connected_since = clock_.Now();
  retrying_ = false;
  encode_failed_ = out_.name + ": encode failed";
  // Where the listeners buffer, the worker wakes once per many blocks, not once per block:
  // each wake of a sleeping thread costs the encoder its warm caches, which at one frame per
  // wake makes a running output cost well over its encoder's batch cost (still up to 1.3
  // times at five wakes a second, about 1.1 at two). The blocks are still encoded one by one.
  const uint64_t rate = api->SampleRateHz(static_cast<uint32_t>(status_.status.sampleratevu));
  const uint64_t wake_blocks = AudioWakeBlocks(current_.main.protocol, rate, block_frames_);
  const uint64_t wake_values = wake_blocks * values;
  wake_values_ = wake_values;
  {
    TraceActivity processing(out_.trace, TraceEvent::kAudioProcessing, inst_, out_.index);
    while (api->IsRunning(h)) {
      ForwardLogLevelToCastio();
      TraceActivity loop(out_.trace, TraceEvent::kAudioLoop, inst_, out_.index);
      AudioFifo* fifo = out_.fifoSlot.owned();
      {
        TraceActivity wait(out_.trace, TraceEvent::kWaitAudio, inst_, out_.index);
        const int64_t deadline = clock_.Now() + WorkerTimes::kAudioWait;
        std::unique_lock lock(out_.lock);
        out_.fifoSlot.ArmStart(wake_values);
        out_.fifoSlot.SetWorkerWaiting(true);
        clock_.WaitUntil(lock, out_.wakeup, deadline,
                         [&] { return EventSeen() || fifo->Fill() >= wake_values; });
        out_.fifoSlot.SetWorkerWaiting(false);
        if (out_.NeedsRestart(last_restart_, last_no_audio_stop_)) break;
        if (out_.liveGeneration != last_live_) {
          TakeLiveChange();
        } else if (out_.fifoSlot.no_audio_stop.load()) {
          break;
        }
      }
      {
        TraceActivity get(out_.trace, TraceEvent::kGetAudio, inst_, out_.index);
        // Every whole block there (after a short wait too), up to twice a wake's worth, so
        // that a worker that fell behind catches up without leaving events unseen for long.
        if (fifo->rate_index() == status_.status.sampleratevu) {
          for (uint64_t n = 0; n < 2 * wake_blocks && fifo->Fill() >= values; ++n) {
            if (!EncodeFromFifo(*fifo, block_frames_, planar)) break;
          }
        }
      }
      StatusStep(false);
      if (api->GetState(h) == kCastioConnectError && stage_ != SetupStage::kRetryPending) {
        stage_ = SetupStage::kRetryPending;
        retry_time_ = clock_.Now() + WorkerTimes::kRetryStreamError;
      }
    }
    // An event ended a running stream: what the FIFO holds is encoded before it closes,
    // the last partial block too (castio pads the encoder's last frame at the close).
    AudioFifo* fifo = out_.fifoSlot.owned();
    if (api->IsRunning(h) && fifo->rate_index() == status_.status.sampleratevu) {
      const uint64_t frame_values = planar ? 1 : 2;
      for (uint64_t fill = fifo->Fill(); fill >= frame_values; fill = fifo->Fill()) {
        const uint64_t frames = std::min<uint64_t>(fill / frame_values, block_frames_);
        if (!EncodeFromFifo(*fifo, frames, planar)) break;
      }
    }
    GrowBuffers(values);
    StopMetadataSender();
    out_.fifoSlot.ArmStart(0);
    out_.fifoSlot.Publish(nullptr);
    out_.fifoSlot.overflow_time.store(0);
    DrainAudioLog();
  }
  Closing();
}

intptr_t StreamWorker::SendWait(uint8_t flag, int64_t deadline) {
  if (flag == 0) {
    std::lock_guard guard(out_.lock);
    return EventSeen() ? 1 : 0;
  }
  const int64_t until = clock_.Now() + WorkerTimes::kCallbackWait;
  {
    std::unique_lock lock(out_.lock);
    if (clock_.WaitUntil(lock, out_.wakeup, until, [this] { return EventSeen(); }) ==
        WaitResult::kCondition) {
      lock.unlock();
      if (AudioLogEnabled(kVerb4)) {
        const std::string text = out_.name + ": event while sending audio, cancelling";
        WriteAudioLog(kVerb4, __LINE__, text.c_str());
      }
      return 1;
    }
  }
  if (clock_.Now() >= deadline) {
    if (AudioLogEnabled(kVerb4)) {
      const std::string text = out_.name + ": timeout while sending audio, cancelling";
      WriteAudioLog(kVerb4, __LINE__, text.c_str());
    }
    return 1;
  }
  return 0;
}

void StreamWorker::Closing() {
  TraceActivity closing(out_.trace, TraceEvent::kClosing, inst_, out_.index);
  ResetProcessor();
  reporter_.connected_since = 0;
  out_.readyForSync.store(false);
  out_.syncStarted.store(false);
  // A stream closed because its output stops (the instance goes) asks nobody to
  // resynchronise: the others stop too and would only reconnect before their own stop.
  if (!current_.linked.empty() && !out_.resyncRequested.load() && !out_.stopRequested.load()) {
    for (const auto& weak : current_.linked) {
      if (auto other = weak.lock()) other->RequestResync();
    }
  }
  stream_.api->Close(stream_.handle);
}

// ---- metadata sender ----

void StreamWorker::StartMetadataSender() {
  {
    std::lock_guard guard(out_.lock);
    metadata_stop_ = false;
  }
  metadata_sender_ = std::thread([this] { MetadataSenderMain(); });
}

void StreamWorker::StopMetadataSender() {
  if (!metadata_sender_.joinable()) return;
  {
    std::lock_guard guard(out_.lock);
    metadata_stop_ = true;
    out_.metadataWakeup.notify_all();
  }
  metadata_sender_.join();
}

void StreamWorker::MetadataSenderMain() {
  SetThreadLogHeader(out_.owner.log_header.c_str());
  base::NameThisThread(out_.name + " meta");
  uint64_t sent_generation;
  {
    std::lock_guard guard(out_.lock);
    sent_generation = out_.metadataGeneration - 1;
  }
  for (;;) {
    metadata::MetadataDocument document;
    uint64_t generation;
    {
      std::unique_lock lock(out_.lock);
      const auto due = [&] {
        return out_.stopRequested.load() || metadata_stop_ ||
               out_.metadataGeneration != sent_generation;
      };
      // Every change it waits for is made under the lock and notified: no slices needed.
      out_.metadataWakeup.wait(lock, due);
      if (out_.stopRequested.load() || metadata_stop_) return;
      document = out_.metadata;
      generation = out_.metadataGeneration;
    }
    stream_.SendText(metadata::DocumentToText(document));
    sent_generation = generation;
  }
}

// ---- thread body ----

void StreamThreadMain(CStreamOutput& output, WorkerClock& clock) {
  uint32_t attempt = 0;
  for (;;) {
    int64_t started = clock.Now();
    std::string failure;
    try {
      StreamWorker worker(output, clock);
      started = clock.Now();
      worker.Run();
      return;
    } catch (const std::exception& e) {
      failure = e.what();
      Log(output, kError, std::string(": stream thread aborted by exception: ") + e.what());
    } catch (...) {
      failure = "unknown exception";
      Log(output, kError, ": stream thread aborted by unknown exception");
    }
    // The worker's exit steps ran in its destructor; the status says what happened until
    // the next worker reports.
    if (clock.Now() - started >= WorkerTimes::kIdleWake) attempt = 0;
    {
      StreamOutputStatus status = output.PublishedStatus();
      status.status.status = kStreamError;
      status.status.led = kLedError;
      status.status.error = true;
      status.status.error_string = "stream thread aborted: " + failure;
      status.status.information = status.status.error_string;
      status.status.connected_time.clear();
      output.PublishStatus(status);
    }
    const int64_t deadline = clock.Now() + ExceptionBackoff(attempt++);
    std::unique_lock lock(output.lock);
    const WaitResult woke =
        clock.WaitUntil(lock, output.wakeup, deadline, [&] { return output.stopRequested.load(); });
    if (woke == WaitResult::kAbandoned || output.stopRequested.load()) return;
  }
}

std::function<void(CStreamOutput&)> MakeStreamWorker(WorkerClock* clock) {
  WorkerClock* use = clock != nullptr ? clock : &SteadyWorkerClock();
  return [use](CStreamOutput& output) { StreamThreadMain(output, *use); };
}

}  // namespace castplug
