// From one stream output's settings to its connection record, and the member-by-member
// comparison the stream output uses to tell whether new settings change anything. Both walk
// the settings model's member table of the stream record. Control and worker threads.
#pragma once

#include <cstdint>

#include "castplug/host/stream_connect_config.h"
#include "castplug/settings/records.h"

namespace castplug {

// castio's protocol code for a `protocol` index (i + 1, 0 out of range) and its encoder
// code for an `encoder` index (unchanged, 0 out of range).
int32_t CastioProtocolCodeOf(int32_t protocol);
int32_t CastioEncoderCodeOf(int32_t encoder);

// Every default of the record, then the members the settings fill. The transport-stream
// members, the service type and the texts the worker sets stay at their defaults.
StreamConnectConfig BuildStreamConnectConfig(const StreamSettings& settings);

// True when all members are equal; doubles numerically (a NaN equals nothing). Stops at
// the first difference.
bool StreamSettingsEqual(const StreamSettings& a, const StreamSettings& b);

// The members a worker applies without reconnecting.
void TakeLiveStreamMembers(StreamSettings& target, const StreamSettings& from);

// Members of the stream record, as the member table walks them.
int StreamSettingsMemberCount();

}  // namespace castplug
