/*
 * Holds the parts of the stream stages that do not depend on the instruction set: creation,
 * settings hand-over, status and the helpers around each audio chunk. Settings travel from the
 * owner into pending_ under the mutex, and from there into running_, which the audio thread reads
 * without a lock. Live values go the other way, from running_ to pending_, where GetStatus picks
 * them up. The audio thread only ever tries the mutex in these hand-overs, so it never waits for a
 * settings or status call. For each chunk, outputs are pinned before their queues are used and
 * unpinned afterwards.
 */
#include "castplug/stream/stages.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "castplug/host/log_bridge.h"
#include "castplug/settings/records.h"
#include "castplug/stream/stages_build.h"
#include "tools/base/thread.h"

namespace castplug {

namespace {

void RefuseFrames(uint32_t frames) {
  if (!IsSupportedChunkFrames(frames)) {
    throw std::runtime_error("CreateStages with unsupported IO Frame Count");
  }
}

// Returns a new object that the caller owns. The build must already be one the processor can run,
// since nothing here checks that. A factory that returns null, or a build outside the enumeration,
// ends in the same exception as a refused chunk size.
StreamStages* MakeBuild(StagesOwner& owner, uint32_t frames, IsaBuild build, bool fixed) {
  StreamStages* made = nullptr;
  switch (build) {
    case IsaBuild::kSse2:
      made = isa_sse2::MakeStreamStages(owner, frames, fixed);
      break;
    case IsaBuild::kSse42:
      made = isa_sse42::MakeStreamStages(owner, frames, fixed);
      break;
    case IsaBuild::kAvx:
      made = isa_avx::MakeStreamStages(owner, frames, fixed);
      break;
    case IsaBuild::kAvx2Fma:
      made = isa_avx2fma::MakeStreamStages(owner, frames, fixed);
      break;
    case IsaBuild::kAvx512:
      made = isa_avx512::MakeStreamStages(owner, frames, fixed);
      break;
  }
  if (made == nullptr) throw std::runtime_error("CreateStages with unsupported IO Frame Count");
  made->set_build(build);
  return made;
}

// A level stored earlier by DetectCpuLevel is used as it is. Calling GetCpuLevel straight away
// could compute it again, because that function's once flag knows nothing of the earlier store.
CpuLevel TakeLevel() {
  const CpuLevel level = StoredCpuLevel();
  return level != 0 ? level : GetCpuLevel();
}

const CpuFeatures& RunningFeatures() {
  // Read once on first use. The initialisation of a local static is thread-safe, and the reference
  // stays valid until the process ends.
  static const CpuFeatures features = ReadCpuFeatures();
  return features;
}

void AppendBits(std::vector<int32_t>& list, uint64_t mask) {
  for (int32_t bit = 0; bit < 64; ++bit) {
    // Bits are listed in rising order, so the mask 0b1011 appends 0, 1 and 3. The 64-bit one is
    // needed because shifting a plain int would fail for the upper half.
    if ((mask & (uint64_t{1} << bit)) != 0) list.push_back(bit);
  }
}

// One output's part of the live status.
void BuildStreamStatus(const CStreamOutput& output, StreamStatus& destination) {
  // Works on a copy of what the output published, so the lists can be built here without touching
  // the output's own status.
  StreamOutputStatus copy = output.PublishedStatus();
  StreamStatus& s = copy.status;
  s.avail_encoders.clear();
  s.avail_samplerate.clear();
  s.avail_stereomode.clear();
  s.avail_feckind.clear();
  s.avail_fecmode.clear();
  if (copy.capabilities_known) {
    AppendBits(s.avail_encoders, copy.encoders);
    AppendBits(s.avail_samplerate, copy.sample_rates);
    AppendBits(s.avail_stereomode, copy.stereo_modes);
    // The bit 0x40000 opens kinds 0 and 1 and is the condition for any mode at all. Flags of
    // 0x240000 give kinds 0 and 1 and modes 0 to 8, while 0x80000 alone gives kind 2 and an empty
    // mode list.
    const bool fec = (copy.fec_flags & 0x40000) != 0;
    if (fec) {
      s.avail_feckind.push_back(0);
      s.avail_feckind.push_back(1);
    }
    if ((copy.fec_flags & 0x80000) != 0) s.avail_feckind.push_back(2);
    if (fec) {
      s.avail_fecmode.push_back(0);
      if ((copy.fec_flags & 0x200000) != 0) {
        for (int32_t m = 1; m <= 8; ++m) s.avail_fecmode.push_back(m);
      }
      if ((copy.fec_flags & 0x400000) != 0) s.avail_fecmode.push_back(9);
      if ((copy.fec_flags & 0x800000) != 0) s.avail_fecmode.push_back(10);
    }
  } else {
    // While the capabilities are unknown, the lists stay empty, and the display data and session
    // text are cleared too, so nothing stale is shown. The remaining status fields are still
    // passed on.
    s.show = StreamShow{};
    s.sdp.clear();
  }
  destination = std::move(s);
}

void FormatFullTexts(const std::string& name, char* full, size_t full_size, char* still,
                     size_t still_size) {
  // Both texts are built once at construction so that the audio thread can log a full buffer
  // without formatting. A name too long for the array is cut off by snprintf.
  std::snprintf(full, full_size, "%s buffer full", name.c_str());
  std::snprintf(still, still_size, "%s buffer full (still)", name.c_str());
}

}  // namespace

bool IsSupportedChunkFrames(uint32_t frames) {
  switch (frames) {
    case 32:
    case 48:
    case 64:
    case 128:
    case 240:
    case 256:
      return true;
    default:
      return false;
  }
}

// Copies everything except the live part, which travels in the opposite direction through
// PublishLive. A new settings member has to be added here as well, or the audio thread will never
// see it.
void CopyStagesSettings(StagesParams& to, const StagesParams& from) {
  to.on = from.on;
  for (int i = 0; i < kStreamCount; ++i) {
    to.streams[i].main = from.streams[i].main;
    to.streams[i].master = from.streams[i].master;
    to.streams[i].inGroup = from.streams[i].inGroup;
    to.streams[i].masterCopied = from.streams[i].masterCopied;
    to.streams[i].linked = from.streams[i].linked;
    to.linkedMask[i] = from.linkedMask[i];
  }
  to.metadataApplied = from.metadataApplied;
  to.silenceThreshold = from.silenceThreshold;
  to.silenceFrames = from.silenceFrames;
  to.stopOnSilence = from.stopOnSilence;
}

// ---- StreamStagesBase ----

StreamStagesBase::~StreamStagesBase() = default;
void StreamStagesBase::SetStorage(std::shared_ptr<CPreset_Provider>) {}
bool StreamStagesBase::StartMetadata(std::shared_ptr<CHostIo>) {
  return true;
}
void StreamStagesBase::StopMetadata() {}
void StreamStagesBase::ApplySettings() {
  SettingsChanged();
}
void StreamStagesBase::UpdateMetadata(metadata::MetadataValues&) {}

// ---- StreamStages: construction and destruction ----

StreamStages::StreamStages(StagesOwner& owner, uint32_t frames)
    : StreamStagesBase(*owner.settings),
      owner_(owner),
      frames_(frames),
      instName_(owner.instance_name.c_str()) {
  metadataSource_ = std::make_unique<metadata::MetadataSource>(
      owner.metadata_owner, &owner.settings->metadata, &owner.live_status->metadata);
  // The converter exists only when castio is bound, so its later uses have to ask has_converter()
  // first.
  if (owner.castio != nullptr) converter_ = owner.castio->CreateObject(kCastioObjectSrc, "SRC");
  for (int i = 0; i < kStreamCount; ++i) {
    // The outputs are shared pointers because the settings of a synchronised group hold links to
    // its other members.
    outputs_[i] = std::make_shared<CStreamOutput>(owner, static_cast<uint64_t>(i));
    FormatFullTexts(outputs_[i]->name, fullText_[i], sizeof(fullText_[i]), stillText_[i],
                    sizeof(stillText_[i]));
  }
  if (has_converter()) {
    converter_.api->SetChunkFrames(converter_.handle, static_cast<int32_t>(frames));
  } else {
    // Without castio nothing is converted or fed; the per-chunk path checks the converter.
    CP_LOG(2, "castio is not bound: no sample-rate conversion and no streams");
  }
  // The last chunk is dated ten seconds back, well beyond the one-second limit in GetStatus, so an
  // instance that has had no audio yet is not shown as running. Both copies need it, because
  // PublishLive overwrites the pending one with the running one.
  const int64_t now = SteadyNow();
  running_.live.lastChunkTime = now - 10'000'000'000;
  pending_.live.lastChunkTime = now - 10'000'000'000;
}

StreamStages::~StreamStages() {
  // The settings go first because their linked lists hold shared pointers to the outputs. With
  // those still in place, the resets below would not drop the last references held here.
  pending_ = StagesParams{};
  running_ = StagesParams{};
  for (auto& output : outputs_) output.reset();
  if (has_converter()) converter_.Release();
  metadataSource_.reset();
}

StreamStagesFixed::StreamStagesFixed(StagesOwner& owner, uint32_t frames)
    : StreamStages(owner, frames) {}

StreamStagesFixed::~StreamStagesFixed() = default;
// The fixed variant ignores later settings changes. It takes its settings a single time through
// ApplyOnce, which the factories call right after construction.
void StreamStagesFixed::ApplySettings() {}
void StreamStagesFixed::SettingsChanged() {}

void StreamStagesFixed::ApplyOnce() {
  // The qualified name bypasses the empty override. The function it reaches takes the snapshot
  // directly, because going through SettingsChanged would end in the other empty override.
  StreamStages::ApplySettings();
}

// ---- settings hand-over ----

void StreamStages::TakeSettingsSnapshot() {
  // The caller must hold the mutex, since this rewrites pending_ while the audio thread may be
  // trying to copy it.
  const PluginSettings& live = *owner_.settings;
  StagesParams& p = pending_;
  p.on = live.general.on ? 1 : 0;
  for (int i = 0; i < kStreamCount; ++i) {
    p.streams[i].main = live.stream[i];
    p.streams[i].linked.clear();
    p.streams[i].inGroup = 0;
    p.streams[i].masterCopied = 0;
    p.linkedMask[i] = 0;
  }
  // Walks down from the last stream looking for runs of kProtocolHlsSync and the stream in front
  // of each run, which leads it. With a sync stream at 2 and an HLS file stream at 1, v is 2, a is
  // 1, and both form a group. Index 0 neither joins nor leads one.
  for (int v = kStreamCount - 1; v >= 1;) {
    if (p.streams[v].main.protocol != kProtocolHlsSync) {
      --v;
      continue;
    }
    int a = v - 1;
    while (a >= 1 && p.streams[a].main.protocol == kProtocolHlsSync) --a;
    // The run reaches down to index 1 without a leader, so its streams stay ungrouped, and nothing
    // further down is left to look at.
    if (a < 1) break;
    const int32_t lead = p.streams[a].main.protocol;
    if (lead >= kProtocolHlsFile && lead <= kProtocolHlsFtp) {
      for (int m = a; m <= v; ++m) {
        StreamObjectParams& member = p.streams[m];
        member.inGroup = 1;
        // Only followers receive a copy of the leader's settings; the leader runs on its own.
        if (m > a) {
          member.master = p.streams[a].main;
          member.masterCopied = 1;
        }
        // A member switched off takes no part in the synchronised start: the others would
        // wait for it for good. It keeps its master for its set-up.
        if (!member.main.on) continue;
        // Links a member with all others of the group that are switched on. In a group of 1 to 3
        // with stream 2 off, stream 1 gets the mask 0b1000, stream 3 gets 0b0010 and stream 2 gets
        // none.
        for (int k = a; k <= v; ++k) {
          if (k == m || !p.streams[k].main.on) continue;
          member.linked.push_back(outputs_[k]);
          p.linkedMask[m] = static_cast<uint8_t>(p.linkedMask[m] | (1U << k));
        }
      }
    }
    // Continues below the leader, whether or not its protocol allowed a group.
    v = a - 1;
  }
  // Comes after the whole group scan, so each output receives its final master and links and not a
  // half-filled record.
  for (int i = 0; i < kStreamCount; ++i) outputs_[i]->UpdateConfig(p.streams[i]);
  metadataSource_->ConfigureSource(p.metadataApplied, live.general.on);
  // Turns decibels into a linear amplitude: -40 gives 10 to the power of -2, or 0.01.
  p.silenceThreshold = static_cast<float>(std::pow(10.0, live.general.audio_level / 20.0));
  // Counts at 48000 frames per second, so a time of 2 gives 96000 frames.
  p.silenceFrames = static_cast<uint64_t>(48000.0 * live.general.audio_time);
  p.stopOnSilence = live.general.noaudio_stop ? 1 : 0;
  const uint8_t adbreak = live.general.adbreak ? 1 : 0;
  // The ad-break flag is also set by UpdateMetadata. Writing it only when the setting itself
  // changes keeps an unrelated settings change from undoing what the metadata last said.
  if (adbreak != adBreakSetting_) {
    adBreakSetting_ = adbreak;
    adBreak_.store(adbreak);
  }
}

void StreamStages::SettingsChanged() {
  std::lock_guard guard(mutex);
  // Only pending_ is filled here. The flag tells the audio thread to copy it at its next chunk.
  TakeSettingsSnapshot();
  settingsPending_ = 1;
}

void StreamStages::ApplySettings() {
  std::lock_guard guard(mutex);
  for (auto& output : outputs_) output->ReadThreadPriority();
  TakeSettingsSnapshot();
  // Once chunks flow, the audio thread reads its settings without the lock (a host may feed
  // them from the instance's creation on, before LoadState): it takes these at its next one.
  if (audioRan_.load()) {
    settingsPending_ = 1;
    return;
  }
  CopyStagesSettings(running_, pending_);
  settingsPending_ = 0;
}

void StreamStages::StopOutputs() {
  for (auto& output : outputs_) output->Stop();
}

// ---- status, delay, metadata ----

void StreamStages::GetStatus() {
  std::lock_guard guard(mutex);
  LiveStatus& status = *owner_.live_status;
  // Reads the published live values and not running_.live, which the audio thread changes without
  // the lock.
  const GeneralLiveState& live = pending_.live;
  GeneralStatus& general = status.general;
  // Switched off gives status 0 without an error. Switched on, the live status 2 or 3 counts only
  // if the last chunk is at most one second old. Anything else becomes status 1 with the error
  // flag set.
  if (pending_.on == 0) {
    general.status = 0;
    general.error = false;
  } else if (SteadyNow() - live.lastChunkTime <= 1'000'000'000 &&
             (live.status == 2 || live.status == 3)) {
    general.status = live.status;
    general.error = false;
  } else {
    general.status = 1;
    general.error = true;
  }
  for (int i = 0; i < kStreamCount; ++i) BuildStreamStatus(*outputs_[i], status.stream[i]);
  metadataSource_->FillStatus(owner_.settings->metadata);
  general.noaudio = live.silent != 0;
  general.adbreak_active = adBreak_.load() != 0;
  // Has to follow BuildStreamStatus, which fills the per-stream values copied here.
  for (int i = 0; i < kStreamCount; ++i) {
    general.led[i] = status.stream[i].led;
    general.led_error[i] = status.stream[i].error;
    general.led_error_string[i] = status.stream[i].error_string;
  }
  // Source 0 is listed in every case, and the plugin in slot j appears as j + 1. With slots 0 and
  // 3 filled the list is 0, 1 and 4. A choice is offered only when there is more than source 0.
  general.audio_sources.assign(1, 0);
  if (owner_.plugin_sources != nullptr) {
    for (int j = 0; j < 6; ++j) {
      if ((*owner_.plugin_sources)[j]) general.audio_sources.push_back(j + 1);
    }
  }
  general.allow_source_select = general.audio_sources.size() > 1;
}

// Waits for whoever holds the mutex, then returns a constant. Neither the argument nor the
// settings influence it.
uint64_t StreamStages::GetEstimatedDelay(const char*) {
  { std::lock_guard guard(mutex); }
  return uint64_t{1} << 32;
}

bool StreamStages::StartMetadata(std::shared_ptr<CHostIo> services) {
  return metadataSource_->Start(std::move(services));
}

void StreamStages::StopMetadata() {
  metadataSource_->Stop();
}

void StreamStages::UpdateMetadata(metadata::MetadataValues& values) {
  std::optional<bool> adbreak;
  const std::optional<metadata::MetadataDocument> document =
      metadata::RunStagesMetadataUpdate(values, *metadataSource_, adbreak);
  // An ad-break change is taken even when the update yields no document. Without a document the
  // outputs keep the metadata they have.
  if (adbreak) adBreak_.store(*adbreak ? 1 : 0);
  if (!document) return;
  for (auto& output : outputs_) output->SetMetadata(*document);
}

// ---- the per-chunk helpers (audio thread) ----

void StreamStages::TakePendingSettings() {
  // From here on ApplySettings leaves running_ to the audio thread. The relaxed load first keeps
  // later chunks from repeating the costlier store.
  if (!audioRan_.load(std::memory_order_relaxed)) audioRan_.store(true);
  // If the lock is taken, this chunk runs with the old settings. The pending flag stays set, so a
  // later chunk picks the new ones up.
  if (!mutex.try_lock()) return;
  if (settingsPending_ != 0) {
    CopyStagesSettings(running_, pending_);
    settingsPending_ = 0;
  }
  mutex.unlock();
}

void StreamStages::PublishLive(int32_t reload) {
  if (!mutex.try_lock()) return;
  // Publishes on one of every reload + 1 calls that get the lock. With reload 3, the first call
  // copies, the next three count down to zero and the fifth copies again. Calls that miss the lock
  // do not count.
  if (publishCountdown_ <= 0) {
    publishCountdown_ = reload;
    pending_.live = running_.live;
  } else {
    --publishCountdown_;
  }
  mutex.unlock();
}

int64_t StreamStages::SteadyNow() {
  return base::NowNs();
}

void StreamStages::ReportInvalidInput() {
  const uint64_t previous = invalidRun_++;
  // Logs the first invalid chunk of a run and then every 256th, so lasting bad input does not
  // flood the log. InputValid ends the run, and the next bad chunk is logged at once.
  if (previous % 256 == 0) CP_AUDIO_LOG(3, " Got invalid process input -> injecting silence");
}

void StreamStages::InputValid() {
  invalidRun_ = 0;
}

void StreamStages::SetOutputsSilence(bool silent) {
  const bool stop = running_.stopOnSilence != 0;
  for (auto& output : outputs_) {
    AudioFifoSlot& slot = output->fifoSlot;
    bool changed;
    if (silent) {
      TraceActivity trace(owner_.trace, TraceEvent::kNoAudioStop, instName_);
      slot.no_audio.exchange(true);
      // Moves the stop flag to the current setting and reports whether that changed it. With stop
      // on, only the first silent call turns false into true. With stop off, a flag left over from
      // an earlier setting is cleared.
      bool expected = !stop;
      changed = slot.no_audio_stop.compare_exchange_strong(expected, stop);
    } else {
      TraceActivity trace(owner_.trace, TraceEvent::kNoAudioResume, instName_);
      slot.no_audio.store(false);
      bool expected = true;
      changed = slot.no_audio_stop.compare_exchange_strong(expected, false);
    }
    // The output is woken only on a real change, so repeated calls in the same state cost no
    // wake-up.
    if (changed) output->WakeFromAudio();
  }
}

void StreamStages::PinOutputs(OutputRoute routes[kStreamCount]) {
  for (int i = 0; i < kStreamCount; ++i) {
    AudioFifoSlot& slot = outputs_[i]->fifoSlot;
    // The pin keeps the queue usable for the rest of the chunk and is released by UnpinOutputs. It
    // is taken even when the output turns out to have no queue.
    slot.Pin();
    const AudioFifo* fifo = slot.pinned();
    routes[i].rateIndex = 0;
    routes[i].planar = 0;
    if (fifo == nullptr) continue;
    const int32_t r = fifo->rate_index();
    // A rate index of 0 in the route means that the output gets nothing this chunk. An index
    // outside the table is treated the same way.
    if (r < 1 || r >= kStagesRateCount) continue;
    routes[i].rateIndex = r;
    routes[i].planar = fifo->planar() ? 1 : 0;
  }
}

bool StreamStages::GroupHoldsFirstChunk(int i, uint8_t linked,
                                        const OutputRoute routes[kStreamCount]) const {
  // Output i must have a pinned queue, because the pointer is used without a check. Once anything
  // has been written to that queue, the output is never held back again.
  if (linked == 0 || outputs_[i]->fifoSlot.pinned()->written_total() != 0) return false;
  for (int k = 0; k < kStreamCount; ++k) {
    // Holds the first chunk while a linked stream is ready to start but has no usable route yet.
    // The group members can then begin with the same chunk. A partner that is not ready does not
    // hold anyone up.
    if ((linked & (1U << k)) != 0 && routes[k].rateIndex == 0 &&
        outputs_[k]->readyForSync.load(std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

void StreamStages::UnpinOutputs() {
  for (auto& output : outputs_) output->fifoSlot.Unpin();
}

uint32_t StreamStages::PluginSourceMask() const {
  if (owner_.plugin_sources == nullptr) return 0;
  uint32_t mask = 0;
  for (int j = 0; j < 6; ++j) {
    if ((*owner_.plugin_sources)[j]) mask |= 1U << j;
  }
  return mask;
}

void StreamStages::RunPluginSources(const float* input, const bool used[kStagesSourceCount],
                                    float* const buffers[6], float* scratch, uint32_t values) {
  if (owner_.plugin_sources == nullptr) return;
  const size_t bytes = size_t{values} * sizeof(float);
  for (int j = 0; j < 6; ++j) {
    CHostedPlugin* plugin = (*owner_.plugin_sources)[j].get();
    if (plugin == nullptr) continue;
    // State 0 means in use, 1 that the stages are switched off, and 2 that no one uses this
    // source. Only state 0 writes to the plugin's buffer, so callers must not read it in the other
    // two.
    uint32_t state;
    if (running_.on == 0) {
      state = 1;
    } else if (!used[j + 1]) {
      state = 2;
    } else {
      state = 0;
      if (plugin->IsOperating()) {
        // The plugin is given a destination on a 64-byte boundary. If the buffer is not on one,
        // the plugin writes to scratch and the result is copied over.
        const bool aligned = (reinterpret_cast<uintptr_t>(buffers[j]) & 63U) == 0;
        float* destination = aligned ? buffers[j] : scratch;
        plugin->ProcessAudio(input, destination, 4);
        if (!aligned) std::memcpy(buffers[j], scratch, bytes);
      } else {
        // A plugin that is not operating passes the input through, so the streams that use it
        // still get sound.
        std::memcpy(buffers[j], input, bytes);
      }
    }
    // The plugin hears of its state only when it changes. The number itself travels in the pointer
    // argument and must not be dereferenced.
    if (state != sourceState_[j]) {
      plugin->QueryInstanceValue(reinterpret_cast<void*>(static_cast<intptr_t>(state)), nullptr,
                                 nullptr);
      sourceState_[j] = state;
    }
  }
}

void StreamStages::PushToOutput(int i, const float* left, const float* right, uint64_t count,
                                uint32_t frames) {
  TraceActivity trace(owner_.trace, TraceEvent::kAddAudio, instName_, static_cast<uint64_t>(i));
  const bool ok =
      outputs_[i]->fifoSlot.PushAudio(left, right, count, static_cast<int64_t>(position_),
                                      static_cast<int64_t>(frames), adBreak_.load());
  if (ok) {
    overflowCount_[i] = 0;
    return;
  }
  const uint64_t previous = overflowCount_[i]++;
  // Logs the first failure and then every 256th. The counter is already raised here, so it is 1 at
  // the first failure, which gives the plain text, and 257 at the next report, which gives the
  // "(still)" text. One successful push starts this over.
  if (previous % 256 == 0) {
    if (overflowCount_[i] > 1) {
      CP_AUDIO_LOG(3, stillText_[i]);
    } else {
      CP_AUDIO_LOG(3, fullText_[i]);
    }
  }
}

// ---- factories ----

std::unique_ptr<StreamStages> MakeStagesOfBuild(StagesOwner& owner, uint32_t frames, IsaBuild build,
                                                bool fixed) {
  RefuseFrames(frames);
  // The object is owned before ApplyOnce runs, so an exception there frees it.
  std::unique_ptr<StreamStages> made(MakeBuild(owner, frames, build, fixed));
  if (fixed) static_cast<StreamStagesFixed*>(made.get())->ApplyOnce();
  return made;
}

StreamStagesBase* CreateStagesWith(StagesOwner& owner, uint32_t frames, CpuLevel level,
                                   const CpuFeatures& features) {
  owner.io_frames = frames;
  const IsaBuild build = ChooseBuild(level, features);
  RefuseFrames(frames);
  if (MainLogEnabled(9)) {
    WriteMainLog(9, __LINE__, std::string("Vectorize using :") + IsaBuildFeatureList(build));
    WriteMainLog(9, __LINE__, std::string("Active optimizations :") + CpuLevelName(level));
  }
  StreamStages* made = MakeBuild(owner, frames, build, false);
  // Makes the new stages current and returns the ones they replace, not the new ones. The caller
  // has to deal with the returned object, which may be null.
  return owner.current_stages.exchange(made);
}

std::unique_ptr<StreamStagesBase> CreateStagesFixedWith(StagesOwner& owner, uint32_t frames,
                                                        CpuLevel level,
                                                        const CpuFeatures& features) {
  const IsaBuild build = ChooseBuild(level, features);
  RefuseFrames(frames);
  std::unique_ptr<StreamStages> made(MakeBuild(owner, frames, build, true));
  // The cast relies on the build's factory making the fixed variant when its last argument is
  // true. These stages are handed to the caller and never become the owner's current ones.
  static_cast<StreamStagesFixed*>(made.get())->ApplyOnce();
  return made;
}

StreamStagesBase* CreateStages(StagesOwner& owner, uint32_t frames) {
  return CreateStagesWith(owner, frames, TakeLevel(), RunningFeatures());
}

std::unique_ptr<StreamStagesBase> CreateStagesFixed(StagesOwner& owner, uint32_t frames) {
  return CreateStagesFixedWith(owner, frames, TakeLevel(), RunningFeatures());
}

}  // namespace castplug
