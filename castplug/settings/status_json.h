// JSON of castplug's status records (written only): the document member "vu"
// with "settings" holding "general", "metadata" and the six "stream" outputs.
#pragma once

#include "castplug/settings/settings_json.h"

namespace castplug {

CJsonResult LiveStatusToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const LiveStatus& status, JsonAlloc& alloc);
// The same into a stream (a null target's form); `alloc` is not used.
CJsonResult LiveStatusToJSON(JsonStream& target, uint32_t flags, const char* name,
                             const LiveStatus& status, JsonAlloc& alloc);
CJsonResult StatusSettingsToJSON(JsonValue& target, uint32_t flags, const char* name,
                                 const LiveStatus& status, JsonAlloc& alloc);
CJsonResult GeneralStatusToJSON(JsonValue& target, uint32_t flags, const char* name,
                                const GeneralStatus& status, JsonAlloc& alloc);
CJsonResult MetadataStatusToJSON(JsonValue& target, uint32_t flags, const char* name,
                                 const MetadataStatus& status, JsonAlloc& alloc);
CJsonResult StreamStatusListToJSON(JsonValue& target, uint32_t flags, const char* name,
                                   const std::array<StreamStatus, kStreamCount>& list,
                                   JsonAlloc& alloc);
// Value form: `value` is the output's own object.
CJsonResult StreamStatusToJSON(JsonValue& value, const StreamStatus& status, uint32_t flags,
                               JsonAlloc& alloc);
CJsonResult LevelMeterToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const LevelMeter& meter, const DoubleRange& range, JsonAlloc& alloc);
CJsonResult MeterArrayToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const std::array<double, 2>& levels, const DoubleRange& range,
                             JsonAlloc& alloc);
CJsonResult LedToJSON(JsonValue& target, uint32_t flags, const char* name, int32_t led,
                      JsonAlloc& alloc);
CJsonResult LedFlagsToJSON(JsonValue& target, uint32_t flags, const char* name,
                           const std::array<bool, kStreamCount>& leds, JsonAlloc& alloc);
CJsonResult LedTextsToJSON(JsonValue& target, uint32_t flags, const char* name,
                           const std::array<std::string, kStreamCount>& texts, JsonAlloc& alloc);

}  // namespace castplug
