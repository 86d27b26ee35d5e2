// From one stream output's settings to its connection record: the builder, and the worker's
// step that settles the bitrate within the encoder's range and takes the connection from the
// group master where the protocol needs one. Also the member-by-member comparison the stream
// output uses to tell whether new settings change anything, and the copy of the members a
// running stream takes live. All of them walk the stream field table (stream_fields.h).
// Control and worker threads.
#pragma once

#include <cstdint>
#include <string>

#include "castplug/host/stream_connect_config.h"
#include "castplug/settings/records.h"

namespace castplug {

// Every default of the record, then the members the settings fill. The transport-stream
// members, the service type and the texts the worker sets stay at their defaults.
StreamConnectConfig BuildStreamConnectConfig(const StreamSettings& settings);

// What the worker learnt from the codec before it settles the connection record.
struct EncoderChoice {
  int32_t samplerate = 0;    // castio's sample-rate value of the chosen rate
  int32_t channel_mode = 1;  // 0 mono, 1 stereo, 2 joint, as the codec offers them
  uint32_t min_bps = 0;      // the encoder's bitrate range at that rate and channel count
  uint32_t max_bps = 0;
};

struct SettledConnectConfig {
  StreamConnectConfig config;
  uint32_t bps = 0;               // the bitrate in bits per second, within the encoder's range
  bool bitrate_replaced = false;  // the requested bitrate was outside that range
};

// The record the worker hands to castio: built from `main`; the bitrate (`bitrate` kbit/s)
// clamped to the encoder's range, the sample-rate value and the channel mode as chosen; the
// members the table marks as the group's from `master` when the protocol needs one (null:
// from `main`), with a follower's own mount beside the master's when it has none; only
// secrets that decrypted here; the service-type text.
SettledConnectConfig SettleStreamConnectConfig(const StreamSettings& main,
                                               const StreamSettings* master,
                                               const EncoderChoice& choice, uint64_t index);

// The name of a group follower that has no mount of its own: beside its master's, with its
// output number ("live" gives "live_stream3" for output index 2), so that the two never
// write the same files.
std::string FollowerMount(const StreamSettings& master, uint64_t index);

// The service-type text castio takes for a `service_type` value; two of them end in a blank.
const char* ServiceTypeText(int32_t value);

// True when all members are equal; doubles numerically (a NaN equals nothing). Stops at
// the first difference.
bool StreamSettingsEqual(const StreamSettings& a, const StreamSettings& b);

// The members a worker applies without reconnecting.
void TakeLiveStreamMembers(StreamSettings& target, const StreamSettings& from);

// Members of the stream record, as the member table walks them.
int StreamSettingsMemberCount();

}  // namespace castplug
