// Change-only writers of the settings document: each compares a live value with the
// asking client's snapshot, writes the member into the answer only when they differ and
// then copies the live value into the snapshot, so that every change reaches every client
// once. Template mode (bit 1) visits only the members the client's template names; the
// template is filled in place. Member names are constant texts the answer refers to.
// No lock: the caller holds the instance mutex and keeps JSON calls one at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "castplug/documents/document.h"
#include "castplug/settings/binders.h"
#include "castplug/settings/enums.h"

namespace castplug {

inline constexpr const char* kIndexingRefused = "Indexing is not possible for checking changes";

// ---- member writers: (target object, flags, name, live, snapshot) ----
CJsonResult BoolChangesToJSON(JsonValue& target, uint32_t flags, const char* name, const bool& live,
                              bool& snapshot, JsonAlloc& alloc);
CJsonResult IntChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const int32_t& live, int32_t& snapshot, JsonAlloc& alloc);
CJsonResult DoubleChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                const double& live, double& snapshot, const DoubleRange& range,
                                JsonAlloc& alloc);
CJsonResult StringChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                const std::string& live, std::string& snapshot, JsonAlloc& alloc);
CJsonResult HiddenTextChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                    const std::string& live, std::string& snapshot,
                                    JsonAlloc& alloc);
// Enumerations, written as display texts ("" outside the table).
CJsonResult EnumChangesToJSON(const EnumTable& table, JsonValue& target, uint32_t flags,
                              const char* name, const int32_t& live, int32_t& snapshot,
                              JsonAlloc& alloc);
CJsonResult AdaptiveChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                  const int32_t& live, int32_t& snapshot, JsonAlloc& alloc);
CJsonResult SampleRateChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                    const int32_t& live, int32_t& snapshot, JsonAlloc& alloc);
CJsonResult ServiceTypeChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                     const int32_t& live, int32_t& snapshot, JsonAlloc& alloc);
CJsonResult LedChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const int32_t& live, int32_t& snapshot, JsonAlloc& alloc);
CJsonResult JsonValueChangesToJSON(JsonValue& target, uint32_t flags, JsonAlloc& alloc,
                                   const char* name, const HeldJsonValue& live,
                                   HeldJsonValue& snapshot);

// ---- the settings side ----
CJsonResult DocumentChangesToJSON(JsonValue& document, const DocumentRecords& live,
                                  DocumentRecords& snapshot, uint32_t flags, JsonAlloc& alloc);
CJsonResult PluginSettingsChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                        const PluginSettings& live, PluginSettings& snapshot,
                                        JsonAlloc& alloc);
// `list` is the value of "stream": it becomes an object of the changed records only, or null
// when no record changed (whatever the template held there).
CJsonResult StreamSettingsListChangesToJSON(JsonValue& list,
                                            const std::array<StreamSettings, kStreamCount>& live,
                                            std::array<StreamSettings, kStreamCount>& snapshot,
                                            uint32_t flags, JsonAlloc& alloc);
CJsonResult StreamSettingsChangesToJSON(JsonValue& record, const StreamSettings& live,
                                        StreamSettings& snapshot, uint32_t flags, JsonAlloc& alloc);

// ---- the live status ("vu") ----
CJsonResult StatusSettingsChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                        const LiveStatus& live, LiveStatus& snapshot,
                                        JsonAlloc& alloc);
CJsonResult LedFlagsChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                  const std::array<bool, kStreamCount>& live,
                                  std::array<bool, kStreamCount>& snapshot, JsonAlloc& alloc);
CJsonResult LedTextsChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                  const std::array<std::string, kStreamCount>& live,
                                  std::array<std::string, kStreamCount>& snapshot,
                                  JsonAlloc& alloc);
CJsonResult AudioSourceListChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                         const std::vector<int32_t>& live,
                                         std::vector<int32_t>& snapshot, JsonAlloc& alloc);
CJsonResult StringListChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                    const std::vector<std::string>& live,
                                    std::vector<std::string>& snapshot, JsonAlloc& alloc);
// An enumeration list ("avail_*" of a stream output).
CJsonResult EnumListChangesToJSON(const EnumTable& table, JsonValue& target, uint32_t flags,
                                  const char* name, const std::vector<int32_t>& live,
                                  std::vector<int32_t>& snapshot, JsonAlloc& alloc);
CJsonResult StreamStatusListChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                          const std::array<StreamStatus, kStreamCount>& live,
                                          std::array<StreamStatus, kStreamCount>& snapshot,
                                          JsonAlloc& alloc);
CJsonResult StreamShowChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                    const StreamShow& live, StreamShow& snapshot, JsonAlloc& alloc);
CJsonResult LevelMeterChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                    const LevelMeter& live, LevelMeter& snapshot,
                                    const DoubleRange& range, JsonAlloc& alloc);
CJsonResult MeterArrayChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                    const std::array<double, 2>& live,
                                    std::array<double, 2>& snapshot, const DoubleRange& range,
                                    JsonAlloc& alloc);

// Stream status records are equal when every field is; a meter value that is not a
// number never equals anything.
bool StreamStatusEqual(const StreamStatus& a, const StreamStatus& b);

// ---- reset ----
// The live text followed by "!".
std::string SnapshotInvalidText(const std::string& text);
// Sets every member of the snapshot to a value that differs from the live one.
void SpoilSnapshot(const DocumentRecords& live, DocumentRecords& snapshot);

}  // namespace castplug
