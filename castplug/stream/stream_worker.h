// The body of a stream output's worker thread: it waits for configuration changes,
// retries and requests, brings the output's castio stream up step by step (create, open,
// prepare, connect, synchronised start), runs the audio phase that reads the output's FIFO,
// processes, encodes and sends it, closes the stream and reports the status after every
// step. All deadlines run on the worker's clock (the steady clock outside tests), and no
// wait that the audio thread may end sleeps longer than WorkerTimes::kWaitSlice without
// looking at its predicate again (the metadata sender, which it never wakes, sleeps until
// notified).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "castplug/host/castio_binding.h"
#include "castplug/stream/audio_fifo.h"
#include "castplug/stream/connect_config.h"
#include "castplug/stream/stereo_helper.h"
#include "castplug/stream/stream_output.h"
#include "castplug/stream/stream_status.h"
#include "castplug/stream/worker_clock.h"

namespace castplug {

enum class SetupStage { kFresh, kOk, kRetryPending, kFailed };

// Waits of the worker, in nanoseconds.
struct WorkerTimes {
  static constexpr int64_t kSecond = 1'000'000'000;
  static constexpr int64_t kIdleWake = 60 * kSecond;             // Fresh and Ok
  static constexpr int64_t kRetryConfigRefused = 5 * kSecond;    // castio refused the record
  static constexpr int64_t kRetryConnectTimeout = 10 * kSecond;  // no connection in time
  static constexpr int64_t kRetryConnectError = 15 * kSecond;    // castio reported an error
  static constexpr int64_t kRetryStreamError = 1 * kSecond;      // error while streaming
  static constexpr int64_t kConnectWindow = 10 * kSecond;
  static constexpr int64_t kSendWindow = 1 * kSecond;
  static constexpr int64_t kAudioWait = 1 * kSecond;
  // An output whose listeners buffer seconds (Icecast, Shoutcast, HLS) wakes its audio loop
  // about this often, for as many whole blocks as that is (at least one, at most
  // kMaxBlocksPerWake); such a stream lags its input by up to that much more.
  static constexpr uint64_t kAudioWakesPerSecond = 2;
  static constexpr uint64_t kMaxBlocksPerWake = 32;
  static constexpr int64_t kCallbackWait = 50'000'000;
  // The synchronised start waits this long for the members of its group that are neither
  // ready nor failed (a member may take the whole connect window), then starts without them.
  static constexpr int64_t kSyncWait = 15 * kSecond;
  // No wait on the output's condition sleeps longer than this without looking at its
  // predicate again: the audio thread's silence wake may miss a worker about to wait (its
  // audio wake is tried again at the next push). Each slice is a wake of every idle output.
  static constexpr int64_t kWaitSlice = 1 * kSecond;
};

// Whole blocks of `block_frames` at `rate_hz` that the audio loop of an output on the
// `protocol` setting waits for per wake. The real-time network transports (RTP, UDP, SRT,
// RTSP, RTMP), whose receivers may buffer as little as a block, take each block as it
// comes; the others about kAudioWakesPerSecond times a second.
uint64_t AudioWakeBlocks(int32_t protocol, uint64_t rate_hz, uint64_t block_frames);

// After an exception the worker publishes Error and starts afresh after this back-off:
// 1, 2, 5, 10, 30, then 60 s for the attempt numbered `attempt` (0 first), reset once a
// worker ran for 60 s without one.
int64_t ExceptionBackoff(uint32_t attempt);

// The operating system's form of a priority of the settings' scale (-15 idle, -2 lowest,
// -1 below normal, 0 normal, 1 above normal, 2 highest, 15 time-critical).
struct ThreadPriorityPlan {
  int fifo_priority = 0;  // SCHED_FIFO priority to try first; 0: none
  int nice = 0;           // the nice value otherwise
};
ThreadPriorityPlan PlanThreadPriority(int32_t priority);
// Sets the calling thread's priority: SCHED_FIFO where the process may, else the nice
// value. True when either took effect.
bool ApplyThreadPriority(int32_t priority);

// `text` with the user-info of any URL and every occurrence of the settings' password and
// private key replaced by "***".
std::string WithoutSecrets(std::string text, const StreamSettings& settings);

class StreamWorker {
 public:
  StreamWorker(CStreamOutput& output, WorkerClock& clock);
  // The exit steps: the metadata sender joined, the FIFO withdrawn, the stream destroyed.
  ~StreamWorker();
  StreamWorker(const StreamWorker&) = delete;
  StreamWorker& operator=(const StreamWorker&) = delete;

  // Thread start: the priority, then the main loop until the output is stopped. An
  // exception escapes to the caller (StreamThreadMain) after the ERROR line.
  void Run();
  // One turn of the main loop; false when the output asks the worker to end.
  bool RunIteration();

  // For the tests.
  SetupStage stage() const { return stage_; }
  int64_t retry_time() const { return retry_time_; }
  const StreamOutputStatus& status() const { return status_; }
  const StreamObjectParams& current() const { return current_; }
  uint64_t stream_position() const { return stream_position_; }
  uint64_t block_frames() const { return block_frames_; }
  uint64_t wake_values() const { return wake_values_; }  // the audio loop's wake threshold
  bool has_stream() const { return static_cast<bool>(stream_); }
  int64_t connected_since() const { return reporter_.connected_since; }

 private:
  bool Iterate();
  // Tells the output's group whether this set-up failed (for good or until a retry).
  void PublishSetupFailed();
  void StatusStep(bool refresh);
  void HandleEvent();
  void DestroyStream();
  void ResetProcessor();
  void Create();
  void Open();
  void Prepare();
  void Connect();
  void AudioPhase();
  void Closing();
  void StartMetadataSender();
  void StopMetadataSender();
  void MetadataSenderMain();
  intptr_t ConnectWait(uint8_t flag, int64_t deadline);
  intptr_t SendWait(uint8_t flag, int64_t deadline);
  bool EventSeen() const;
  bool GrowBuffers(uint64_t values);
  void TakeLiveChange();
  // Reads `frames` per plane from the FIFO, delivers their markers, processes and encodes
  // them; false when the read or the encode failed.
  bool EncodeFromFifo(AudioFifo& fifo, uint64_t frames, bool planar);

  CStreamOutput& out_;
  WorkerClock& clock_;
  const CastioBinding* castio_;
  const char* inst_;

  SetupStage stage_ = SetupStage::kFresh;
  int64_t retry_time_ = 0;
  bool retrying_ = false;  // the set-up runs again after a failure, until the stream runs
  uint64_t last_restart_ = 0;
  uint64_t last_live_ = 0;
  bool last_no_audio_stop_ = false;
  // A change taken from the output and not yet applied to the stream (it may arrive in
  // the same wake as a silence stop, which skips the set-up).
  bool event_pending_ = false;
  StreamObjectParams pending_;
  StreamObjectParams current_;
  CastioObject stream_;
  std::unique_ptr<StereoBufferHelper> processor_;
  StreamOutputStatus status_;
  StatusReporter reporter_;
  uint64_t block_frames_ = 2048;
  uint64_t wake_values_ = 0;
  FloatBuffer buffer_a_;
  FloatBuffer buffer_b_;
  uint64_t stream_position_ = 0;
  std::string encode_failed_;  // the audio loop's warning, made once per audio phase
  std::thread metadata_sender_;
  bool metadata_stop_ = false;  // guarded by the output's lock
};

// The worker thread's body: runs workers on `clock` until the output is stopped; a worker
// that ends by an exception publishes Error and is started afresh after a back-off.
void StreamThreadMain(CStreamOutput& output, WorkerClock& clock);
// The entry for StagesOwner::stream_worker (the steady clock unless one is given).
std::function<void(CStreamOutput&)> MakeStreamWorker(WorkerClock* clock = nullptr);

}  // namespace castplug
