// The stages objects of an instance's stream audio path. The host's audio thread hands every
// chunk of N stereo frames at 48000 Hz to the current object (Process_Interleaved or
// Process_Planar): it takes pending settings over when the object's mutex is free, replaces
// a non-finite chunk by silence, meters it, detects silence, runs the sub-plug-in sources,
// converts each source to each rate an output needs through castio's converter and pushes
// the result into the outputs' FIFOs. Control threads hand settings over, read the status,
// the delay and pass metadata on.
//
// One class per frame count (32, 48, 64, 128, 240, 256) and instruction-set build, made by
// the factories below. Audio thread: Process_Interleaved and Process_Planar only; they
// allocate nothing once the settings stand, never wait for a lock and log only into the
// audio-path queue. Everything else runs on control threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "castplug/documents/stages_view.h"
#include "castplug/host/castio_binding.h"
#include "castplug/metadata/source/metadata_source.h"
#include "castplug/settings/records.h"
#include "castplug/stream/cpu_level.h"
#include "castplug/stream/stages_owner.h"
#include "castplug/stream/stream_output.h"

namespace castplug {

class CHostIo;
class CPreset_Provider;

inline constexpr uint32_t kStagesValidMarker = 0xcafebabe;
inline constexpr int kStagesSourceCount = 7;  // main audio and the six sub-plug-in sources
inline constexpr int kStagesRateCount = 10;   // samplerate values 1..9 (0 is Auto)

// What the audio thread found, for the general status.
struct GeneralLiveState {
  int32_t status = 0;  // general_status: 0 Off, 2 Running, 3 No Audio
  int64_t lastChunkTime = 0;
  uint8_t silent = 1;
};

// The settings the stages object works from: `running` (audio thread) and `pending`
// (control side, under the object's mutex).
struct StagesParams {
  uint8_t on = 0;
  StreamObjectParams streams[kStreamCount];
  // Bit k set: output k is in this output's group (the audio thread's form of `linked`).
  uint8_t linkedMask[kStreamCount] = {};
  MetadataSettings metadataApplied;
  float silenceThreshold = 0.001f;
  uint64_t silenceFrames = 480000;
  uint8_t stopOnSilence = 0;
  GeneralLiveState live;
};

// Every member but `live`.
void CopyStagesSettings(StagesParams& to, const StagesParams& from);

// The frames per chunk a stages object (and so an instance) may be made with.
bool IsSupportedChunkFrames(uint32_t frames);

// The interface the processing object holds its stages objects by. 64-byte aligned.
class alignas(64) StreamStagesBase : public IStreamStages {
 public:
  explicit StreamStagesBase(PluginSettings& settings) : settingsRecords(settings) {}
  ~StreamStagesBase() override;

  // Audio thread: one chunk of 2N interleaved floats, or two channel buffers of N floats.
  // The output pointers are not used: the host's audio passes through unchanged.
  virtual void Process_Interleaved(const float* input, float* output) = 0;
  virtual void Process_Planar(const float* const* inputs, float* const* outputs) = 0;
  virtual void SetStorage(std::shared_ptr<CPreset_Provider> storage);
  virtual bool StartMetadata(std::shared_ptr<CHostIo> services);
  virtual void StopMetadata();
  virtual void ApplySettings();
  // Delay in frames in the low half, the rate it is counted in (1) in the high half.
  virtual uint64_t GetEstimatedDelay(const char* output_id) = 0;
  virtual void UpdateMetadata(metadata::MetadataValues& values);

  uint32_t marker = kStagesValidMarker;
  std::mutex mutex;
  PluginSettings& settingsRecords;
};

// The per-chunk constants of a frame count.
struct StagesConstants {
  uint32_t frames;
  float peakHold;         // N * ln(10) / 2400
  int32_t publishReload;  // 384 / N - 1
};
constexpr StagesConstants StagesConstantsOf(uint32_t n) {
  return {n, static_cast<float>(n * 2.302585092994046 / 2400.0), static_cast<int32_t>(384 / n) - 1};
}

// Where one output's pinned FIFO wants its audio for this chunk.
// A plain record (no member initialisers) for the builds' code.
struct OutputRoute {
  int32_t rateIndex;  // 1..9; 0: no FIFO or a rate the conversion does not know
  uint8_t planar;
};

// The stages object with settings hand-over; its per-chunk path is the build's.
class StreamStages : public StreamStagesBase {
 public:
  StreamStages(StagesOwner& owner, uint32_t frames);
  ~StreamStages() override;

  bool StartMetadata(std::shared_ptr<CHostIo> services) override;
  void StopMetadata() override;
  void ApplySettings() override;
  void SettingsChanged() override;
  void GetStatus() override;
  uint64_t GetEstimatedDelay(const char* output_id) override;
  void UpdateMetadata(metadata::MetadataValues& values) override;
  // Ends the six workers and waits for them; the fixed object's, once the full object is
  // current, so that no two workers serve one output number.
  void StopOutputs();

  // For tests and the status: read under `mutex` by the caller where it matters.
  const StagesParams& running() const { return running_; }
  const StagesParams& pending() const { return pending_; }
  CStreamOutput& output(int i) const { return *outputs_[i]; }
  const std::shared_ptr<CStreamOutput>& output_ref(int i) const { return outputs_[i]; }
  bool adBreak() const { return adBreak_.load() != 0; }
  uint64_t position() const { return position_; }
  uint32_t frames() const { return frames_; }
  IsaBuild build() const { return build_; }
  void set_build(IsaBuild build) { build_ = build; }
  bool has_converter() const { return converter_.api != nullptr && converter_.handle != nullptr; }

 protected:
  // The settings snapshot into `pending`, with the mutex held. Every caller holds the
  // owner's instance mutex too (the update tick's hand-over, the start step, a JSON set, a
  // state load or reload), the one under which the live settings change: instance mutex
  // first, then this object's.
  void TakeSettingsSnapshot();

  // ---- called by the builds' per-chunk path (audio thread) ----
  // Try-lock; takes `pending` over when it holds new settings.
  void TakePendingSettings();
  // Try-lock; refreshes the published live state every `reload` + 1 chunks.
  void PublishLive(int32_t reload);
  static int64_t SteadyNow();
  void ReportInvalidInput();
  void InputValid();
  // The six outputs' silence flags, with their trace activities and worker wake.
  void SetOutputsSilence(bool silent);
  // Pins the six FIFOs; a FIFO with a rate outside 1..9 gets no route.
  void PinOutputs(OutputRoute routes[kStreamCount]);
  void UnpinOutputs();
  // Bit j set: sub-plug-in source j + 1 is present.
  uint32_t PluginSourceMask() const;
  // Step of the sub-plug-in sources: `used` per source 0..6; input 64-byte aligned.
  void RunPluginSources(const float* input, const bool used[kStagesSourceCount],
                        float* const buffers[6], float* scratch, uint32_t values);
  // A group starts with the same chunk in every member: output i's first chunk waits while
  // a member of `linked` (bit k: output k) is ready and has yet to publish its FIFO. A
  // member that is not ready (late, failed) holds nobody; a fed output is never held again.
  bool GroupHoldsFirstChunk(int i, uint8_t linked, const OutputRoute routes[kStreamCount]) const;
  // One push into output i's pinned FIFO, with the refusal count and its throttled warning.
  void PushToOutput(int i, const float* left, const float* right, uint64_t count, uint32_t frames);

  StagesOwner& owner_;
  const uint32_t frames_;
  IsaBuild build_ = IsaBuild::kSse2;
  const char* instName_;
  std::unique_ptr<metadata::MetadataSource> metadataSource_;
  CastioObject converter_;
  std::shared_ptr<CStreamOutput> outputs_[kStreamCount];
  uint64_t position_ = 0;
  std::atomic<uint8_t> adBreak_{0};
  uint8_t adBreakSetting_ = 0;
  float peakLeft_ = 0;
  float peakRight_ = 0;
  uint64_t silenceCountdown_ = 0;
  uint32_t sourceState_[6] = {};
  uint64_t overflowCount_[kStreamCount] = {};
  uint64_t invalidRun_ = 0;
  uint8_t settingsPending_ = 0;
  std::atomic<bool> audioRan_{false};  // set by the audio thread at its first chunk
  int32_t publishCountdown_ = 0;
  StagesParams running_;
  StagesParams pending_;

 private:
  char fullText_[kStreamCount][40] = {};
  char stillText_[kStreamCount][48] = {};
};

// Settings applied once, at creation; ApplySettings and SettingsChanged do nothing.
class StreamStagesFixed : public StreamStages {
 public:
  StreamStagesFixed(StagesOwner& owner, uint32_t frames);
  ~StreamStagesFixed() override;
  void ApplySettings() override;
  void SettingsChanged() override;
  // The one application at creation.
  void ApplyOnce();
};

// Builds a StreamStages object for `frames` (32, 48, 64, 128, 240 or 256) in the build the
// processor's level selects and exchanges it into owner.current_stages; returns the object
// it replaced (neither stopped nor deleted). Stores `frames` into owner.io_frames first.
// Throws std::runtime_error "CreateStages with unsupported IO Frame Count" for other counts.
StreamStagesBase* CreateStages(StagesOwner& owner, uint32_t frames);
// A StreamStagesFixed object with its settings applied; stored nowhere. Same refusal.
std::unique_ptr<StreamStagesBase> CreateStagesFixed(StagesOwner& owner, uint32_t frames);

// The factories with a given level and processor features (the detector forced, in tests).
StreamStagesBase* CreateStagesWith(StagesOwner& owner, uint32_t frames, CpuLevel level,
                                   const CpuFeatures& features);
std::unique_ptr<StreamStagesBase> CreateStagesFixedWith(StagesOwner& owner, uint32_t frames,
                                                        CpuLevel level,
                                                        const CpuFeatures& features);
// One object of a given build (which the processor must run); tests and the benchmark.
std::unique_ptr<StreamStages> MakeStagesOfBuild(StagesOwner& owner, uint32_t frames, IsaBuild build,
                                                bool fixed);

}  // namespace castplug
