// Trace activities of the stream audio path, written through the host's tracing provider.
// One ActivityStack per thread of use (the audio thread's processing context, each stream
// worker's own): no lock. Audio thread: no allocation; with no consumer an activity costs
// only the id bookkeeping.
#pragma once

#include <array>
#include <cstdint>

#include "abi/trace_provider.h"

namespace castplug {

using ActivityId = std::array<uint8_t, 16>;

enum class TraceEvent : uint8_t {
  kProcessPlanar,
  kProcessInterleaved,
  kGeneral,
  kAudioPeaksIn,
  kNoAudioStop,
  kNoAudioResume,
  kSrcCheckingStreams,
  kSrcCheckingStream,
  kSrc,
  kAddAudio,
  kThread,
  kWaitStart,
  kHandleEvent,
  kOpenPrepareConnect,
  kCreating,
  kOpening,
  kPreparing,
  kConnecting,
  kWaitingSynchro,
  kAudioProcessing,
  kAudioLoop,
  kWaitAudio,
  kGetAudio,
  kAdaptiveProcess,
  kEncodeLower,
  kEncodeUpper,
  kClosing,
};
inline constexpr int kTraceEventCount = 27;

struct TraceEventInfo {
  const char* name;
  uint8_t level;
  uint64_t keyword;
  bool streamno;  // carries `streamno` besides `inst_name`
};
const TraceEventInfo& TraceEventInfoOf(TraceEvent event);

class ActivityStack {
 public:
  static constexpr int kMaxDepth = 32;

  const TraceProvider* provider = nullptr;
  ActivityId current{};

  // The standard enablement test of the provider for one event's level and keyword.
  bool IsEnabled(uint8_t level, uint64_t keyword) const;
  // Pushes the current id (when set) and creates a fresh one.
  void PushNew();
  // current := the top of the parents, or zero.
  void Pop();
  int depth() const { return depth_ + overflow_; }
  const ActivityId* top() const {
    return depth_ > 0 && overflow_ == 0 ? &parents_[depth_ - 1] : nullptr;
  }

 private:
  ActivityId parents_[kMaxDepth] = {};
  int depth_ = 0;
  int overflow_ = 0;  // pushes beyond kMaxDepth, whose ids are not kept
};

// One write of an event: start (opcode 1) or stop (opcode 2).
void TraceStreamEvent(const TraceProvider* provider, TraceEvent event, uint8_t opcode,
                      const ActivityId* activity, const ActivityId* related, const char* inst_name,
                      uint64_t streamno);
void TraceInstanceEvent(const TraceProvider* provider, TraceEvent event, uint8_t opcode,
                        const ActivityId* activity, const ActivityId* related,
                        const char* inst_name);

// An activity from construction to destruction. Without a provider nothing happens; the
// stop goes through the provider of the start.
class TraceActivity {
 public:
  TraceActivity(ActivityStack& context, TraceEvent event, const char* inst_name,
                uint64_t streamno = 0);
  ~TraceActivity();
  TraceActivity(const TraceActivity&) = delete;
  TraceActivity& operator=(const TraceActivity&) = delete;

 private:
  ActivityStack& context_;
  const TraceProvider* provider_;
  TraceEvent event_;
  const char* inst_name_;
  uint64_t streamno_;
};

}  // namespace castplug
