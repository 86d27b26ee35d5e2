// The enumerations of castplug's settings and status records: each value's
// identifier, display name and optional title, the conversions between a number
// and a text, and the enumeration member and list binders. Writers produce display
// names; readers accept display names, identifiers and titles (ASCII case ignored)
// or a text that begins with exactly one identifier. Constant tables: any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "castplug/settings/json_result.h"
#include "castplug/settings/json_stream.h"
#include "castplug/settings/json_util.h"

namespace castplug {

struct EnumEntry {
  const char* id;
  const char* name;
  const char* title;  // null when the value has none
};

struct EnumTable {
  const char* name;  // used in log lines and as the parameter-description scale id
  std::span<const EnumEntry> values;
};

extern const EnumTable kEnumAdaptive;
extern const EnumTable kEnumSampleRate;
extern const EnumTable kEnumStereoMode;
extern const EnumTable kEnumServiceType;
extern const EnumTable kEnumFecKind;
extern const EnumTable kEnumFecMode;
extern const EnumTable kEnumEncoder;
extern const EnumTable kEnumProtocol;
extern const EnumTable kEnumAudioSource;
extern const EnumTable kEnumMetaMode;
extern const EnumTable kEnumLed;
// Written only, never read.
extern const EnumTable kEnumGeneralStatus;
extern const EnumTable kEnumMetadataStatus;
extern const EnumTable kEnumStreamStatus;

// Every enumeration of the settings and status records, in a fixed order.
std::span<const EnumTable* const> AllEnumTables();

// The display name of `number`, or "" outside the table.
const char* EnumDisplayName(const EnumTable& table, int32_t number);
// Sets `value` to a copy of the display name (or ""); always Ok.
CJsonResult EnumToValue(const EnumTable& table, JsonValue& value, int32_t number, JsonAlloc& alloc);
CJsonResult EnumToValue(const EnumTable& table, JsonStream& value, int32_t number,
                        JsonAlloc& alloc);
// The enumeration text rule; on failure logs "Failed to convert '<text>' to enum <name>"
// at WARN and leaves `number` untouched.
bool EnumFromName(const EnumTable& table, std::string_view text, int32_t& number);

CJsonResult EnumToJSON(const EnumTable& table, JsonValue& target, uint32_t flags, const char* name,
                       int32_t field, JsonAlloc& alloc);
CJsonResult EnumFromJSON(const EnumTable& table, const JsonValue& source, uint32_t flags,
                         const char* name, int32_t& field);
// The value step of EnumFromJSON: `value` is the present, non-null member value.
CJsonResult EnumValueFromJSON(const EnumTable& table, const JsonValue& value, int32_t& field);
CJsonResult EnumListToJSON(const EnumTable& table, JsonValue& target, uint32_t flags,
                           const char* name, const std::vector<int32_t>& list, JsonAlloc& alloc);
// The same writers into a stream (a null target's form).
CJsonResult EnumToJSON(const EnumTable& table, JsonStream& target, uint32_t flags, const char* name,
                       int32_t field, JsonAlloc& alloc);
CJsonResult EnumListToJSON(const EnumTable& table, JsonStream& target, uint32_t flags,
                           const char* name, const std::vector<int32_t>& list, JsonAlloc& alloc);

// The named entry points of each enumeration.
#define CASTPLUG_ENUM_OPS(Name)                                                                 \
  CJsonResult Name##ToValue(JsonValue& value, int32_t number, JsonAlloc& alloc);                \
  bool Name##FromName(std::string_view text, int32_t& number);                                  \
  CJsonResult Name##ToJSON(JsonValue& target, uint32_t flags, const char* name, int32_t field,  \
                           JsonAlloc& alloc);                                                   \
  CJsonResult Name##ToJSON(JsonStream& target, uint32_t flags, const char* name, int32_t field, \
                           JsonAlloc& alloc);                                                   \
  CJsonResult Name##FromJSON(const JsonValue& source, uint32_t flags, const char* name,         \
                             int32_t& field);
CASTPLUG_ENUM_OPS(Adaptive)
CASTPLUG_ENUM_OPS(SampleRate)
CASTPLUG_ENUM_OPS(StereoMode)
CASTPLUG_ENUM_OPS(ServiceType)
CASTPLUG_ENUM_OPS(FecKind)
CASTPLUG_ENUM_OPS(FecMode)
CASTPLUG_ENUM_OPS(Encoder)
CASTPLUG_ENUM_OPS(Protocol)
CASTPLUG_ENUM_OPS(AudioSource)
CASTPLUG_ENUM_OPS(MetaMode)
#undef CASTPLUG_ENUM_OPS
CJsonResult LedToValue(JsonValue& value, int32_t number, JsonAlloc& alloc);
CJsonResult LedToValue(JsonStream& value, int32_t number, JsonAlloc& alloc);

CJsonResult AudioSourceListToJSON(JsonValue& target, uint32_t flags, const char* name,
                                  const std::vector<int32_t>& list, JsonAlloc& alloc);
CJsonResult FecModeListToJSON(JsonValue& target, uint32_t flags, const char* name,
                              const std::vector<int32_t>& list, JsonAlloc& alloc);
CJsonResult AudioSourceListToJSON(JsonStream& target, uint32_t flags, const char* name,
                                  const std::vector<int32_t>& list, JsonAlloc& alloc);
CJsonResult FecModeListToJSON(JsonStream& target, uint32_t flags, const char* name,
                              const std::vector<int32_t>& list, JsonAlloc& alloc);

}  // namespace castplug
