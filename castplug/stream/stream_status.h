// The stream worker's status step: decides an output's state from the output's flags and
// its castio stream, fills the worker's working record, logs each change of state and
// publishes the record for the status readers. Worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "castplug/host/castio_binding.h"
#include "castplug/settings/records.h"
#include "castplug/stream/stream_output.h"
#include "castplug/stream/worker_clock.h"

namespace castplug {

class StereoBufferHelper;

// Values of `stream_status` the worker sets.
enum StreamStatusValue : int32_t {
  kStreamOff = 0,
  kStreamConfigError = 2,
  kStreamError = 3,
  kStreamConnecting = 4,
  kStreamRunning = 5,
  kStreamNetOverload = 6,
  kStreamWaitSync = 7,
  kStreamResync = 8,
  kStreamAudioDrops = 9,
  kStreamStoppedNoAudio = 10,
  kStreamRunningNoAudio = 11,
};

// Values of `led`.
enum LedValue : int32_t { kLedOff = 0, kLedWarning = 1, kLedError = 2, kLedOk = 3 };

// The worker's context of every status step.
struct StatusReporter {
  CStreamOutput* output = nullptr;
  const CastioObject* stream = nullptr;  // may hold no handle
  StreamOutputStatus* status = nullptr;
  const StreamSettings* settings = nullptr;  // the active main settings
  const StereoBufferHelper* processor = nullptr;
  WorkerClock* clock = nullptr;
  int64_t connected_since = 0;  // steady ns; 0 when not connected
  // The worker's set-up failed and is being retried, or waits for an event. While it is
  // clear, the states a stream passes on its way up (no stream yet, created, ready,
  // connecting) show as Connecting; while it is set they show as Error with the failure's
  // text, so that the status does not flap at each retry.
  bool failing = false;
  int64_t last_seconds = -1;
  std::string last_text;
};

// The state's name as the change log writes it.
const char* StreamStatusName(int32_t state);
// "00:00:07", "  1d 02:03:04", ">1000 days".
std::string ConnectedTimeText(int64_t seconds);

// Sets the working status; logs INFO "<name>: Status changed to <state>" on a change.
void LogStreamStatusChange(StatusReporter& reporter, int32_t state);
// Updates the working record (re-reading castio's show flags when `refresh`) and publishes
// it into the output.
void FormatStreamStatus(StatusReporter& reporter, bool refresh);

}  // namespace castplug
