// One stream output of a stages object: the meeting point of the control thread (settings
// and metadata hand-over), the audio thread (its FIFO slot and silence flags) and its own
// worker thread, started by the first configuration hand-over and joined by Stop.
//
// The worker's body is the owner's stream worker entry (StagesOwner::stream_worker); without
// one no thread is started. The audio thread touches only fifoSlot (Pin, Unpin, PushAudio and
// the two flags) and wakes the worker through WakeFromAudio, which never waits for `lock`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "castplug/metadata/source/metadata_source.h"
#include "castplug/settings/records.h"
#include "castplug/stream/audio_fifo.h"
#include "castplug/stream/trace.h"

namespace castplug {

struct StagesOwner;
class CStreamOutput;

inline constexpr int32_t kThreadPriorityUntouched = INT32_MIN;

// One output's configuration as the stages object hands it over.
struct StreamObjectParams {
  StreamSettings main;
  StreamSettings master;
  uint8_t inGroup = 0;
  uint8_t masterCopied = 0;
  std::vector<std::weak_ptr<CStreamOutput>> linked;
};

// What the worker publishes for the status readers.
struct StreamOutputStatus {
  StreamStatus status;
  bool capabilities_known = false;
  uint64_t fec_flags = 0;
  uint64_t encoders = 0;
  uint64_t sample_rates = 1;
  uint64_t stereo_modes = 0;
  int32_t effective_stereo_mode = 0;
  int32_t effective_bitrate = 0;
};

class CStreamOutput {
 public:
  // Control thread. `index` 0..5 names the output "Stream 1" .. "Stream 6".
  CStreamOutput(StagesOwner& owner, uint64_t index);
  // Stops and joins the worker.
  ~CStreamOutput();
  CStreamOutput(const CStreamOutput&) = delete;
  CStreamOutput& operator=(const CStreamOutput&) = delete;

  // Control thread: starts the worker on the first call; a configuration equal to the one
  // last seen changes nothing and wakes nothing. A change of the four live members alone
  // is live; any other change, `linked` included, needs a new connection.
  void UpdateConfig(const StreamObjectParams& config);
  // Control thread: STREAM_THREAD_PRIO, taken only when the whole text is an integer.
  void ReadThreadPriority();
  void SetMetadata(metadata::MetadataDocument document);
  void RequestResync();
  void Wake();
  // Ends the worker and waits for it; returns at once when it never started.
  void Stop();
  // Worker: the predicate of its waits, evaluated under `lock`.
  bool NeedsRestart(uint64_t last_restart_generation, bool last_no_audio_stop) const;

  // Audio thread: notifies `wakeup` after a change of the silence flags. Tries `lock`, never
  // waits for it (the worker may hold it around castio calls).
  void WakeFromAudio();

  // Status readers and the worker.
  StreamOutputStatus PublishedStatus() const;
  void PublishStatus(const StreamOutputStatus& status);

  StagesOwner& owner;
  const uint64_t index;
  const std::string name;
  mutable std::mutex lock;
  std::condition_variable wakeup;
  // The metadata sender's own condition (with `lock`): notified by a metadata hand-over
  // and the stop, so that the audio wakes of the worker do not wake the sender too.
  std::condition_variable metadataWakeup;

  // Guarded by `lock`.
  uint64_t restartGeneration = 0;
  uint64_t liveGeneration = 0;
  uint64_t metadataGeneration = 0;
  std::atomic<bool> stopRequested{false};
  StreamObjectParams active;
  metadata::MetadataDocument metadata;

  std::atomic<bool> readyForSync{false};
  std::atomic<bool> resyncRequested{false};
  // The worker's set-up failed (for good, or until a retry): the synchronised start of its
  // group does not wait for it.
  std::atomic<bool> setupFailed{false};
  // The worker started its synchronised stream and has not closed it yet: a member of its
  // group that becomes ready later joins at once.
  std::atomic<bool> syncStarted{false};
  int32_t threadPriority = kThreadPriorityUntouched;
  ActivityStack trace;
  AudioFifoSlot fifoSlot;

 private:
  void StartThread();
  void ApplyConfig(const StreamObjectParams& config);

  StreamObjectParams last_seen_;  // control thread only
  std::thread worker_;
  mutable std::mutex status_lock_;
  StreamOutputStatus published_status_;
};

// Names the calling thread (its first 15 characters: what the system keeps), as `top -H`
// and /proc/self/task/*/comm show it.
void NameThisThread(const std::string& name);

// Every member of `a` and `b` (both records and both flags) equal; `linked` takes no part.
bool StreamObjectParamsEqual(const StreamObjectParams& a, const StreamObjectParams& b);
// The same outputs, in the same order, in both `linked` lists.
bool SameLinked(const StreamObjectParams& a, const StreamObjectParams& b);

}  // namespace castplug
