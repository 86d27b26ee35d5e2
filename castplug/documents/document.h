// The settings document of an instance: {"settings", "preset", "vu", "status"} written
// from and read into one set of document records. The processing object owns the live
// set; every JSON client owns a second set, its snapshot. The writer honours template
// mode (only what the given object names is filled); the reader changes a field only from
// a valid value. No lock: the caller keeps other threads off the records.
#pragma once

#include <cstdint>

#include "castplug/settings/json_result.h"
#include "castplug/settings/json_stream.h"
#include "castplug/settings/json_util.h"
#include "castplug/settings/records.h"

namespace castplug {

struct DocumentRecords {
  PluginSettings settings;
  HeldJsonValue plugins;  // "preset"."plugins": the sub-plug-ins' held value, null when made
  LiveStatus live_status;
  InstanceStatus status;

  DocumentRecords() = default;
  DocumentRecords(const DocumentRecords& other);
  DocumentRecords& operator=(const DocumentRecords& other);
};

// Fills `document` in place: null asks for the whole document, an object in template mode
// only for the members it names.
CJsonResult DocumentToJSON(JsonValue& document, const DocumentRecords& records, uint32_t flags,
                           JsonAlloc& alloc);
// The whole document's members (template mode off) into the record that `document` has
// begun; `alloc` is not used.
CJsonResult DocumentToJSON(JsonStream& document, const DocumentRecords& records, uint32_t flags,
                           JsonAlloc& alloc);
// Reads "settings" and "preset"."plugins"; a document that names "vu" or "status" fails
// (after the rest was read).
CJsonResult DocumentFromJSON(const JsonValue& document, DocumentRecords& records, uint32_t flags);

// The state file's "settings" value into `settings`; with kJsonCollect every failed
// member becomes a collected warning and reading goes on. Password-type members stored in
// the protected form are decrypted.
CJsonResult StateSettingsFromJSON(const JsonValue& value, PluginSettings& settings, uint32_t flags);

}  // namespace castplug
