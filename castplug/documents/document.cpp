/*
 * Converts document records to JSON and back. Both writers share DocumentMembers, so a value
 * filled in place and a streamed record get their members by the same code and in the same order.
 * Both readers share ReadSettingsObject and differ only in how they find the stream list. A step
 * runs only while the result so far is ok, and errors gain their path from the inside out. With
 * kJsonCollect a failure is set aside instead, so later steps still run.
 */
#include "castplug/documents/document.h"

#include "castplug/settings/held_json.h"
#include "castplug/settings/settings_json.h"
#include "castplug/settings/status_json.h"

namespace castplug {
namespace {

// CrtAllocator is a stateless wrapper over malloc and free, so one object can serve the copies of
// held values without tying them to a document's pool.
rapidjson::CrtAllocator g_held_alloc;

CJsonResult NotAnObject(const JsonValue& value) {
  return CJsonResult().Fail(" JSON is not an object but ", JsonDescribe(value));
}

// Callers add their path first, so that the error is complete when it is collected.
void CollectIf(CJsonResult& result, uint32_t flags) {
  if (!result.ok() && (flags & kJsonCollect)) result.Collect();
}

// "general", "metadata" and "stream" of a settings object; `stream` reads the list.
template <typename Stream>
CJsonResult ReadSettingsObject(const JsonValue& object, PluginSettings& settings, uint32_t flags,
                               Stream&& stream) {
  // Nothing is rolled back: if metadata fails, the general settings already read stay changed.
  CJsonResult result = CJsonResult::Ok();
  result.Merge(GeneralSettingsFromJSON(object, flags, "general", settings.general));
  if (result.ok())
    result.Merge(MetadataSettingsFromJSON(object, flags, "metadata", settings.metadata));
  // The callable runs only when general and metadata went well or had their failures collected.
  if (result.ok()) result.Merge(stream());
  return result;
}

}  // namespace

DocumentRecords::DocumentRecords(const DocumentRecords& other)
    : settings(other.settings), live_status(other.live_status), status(other.status) {
  // Copied in the body because CopyFrom needs an allocator.
  plugins.CopyFrom(other.plugins, g_held_alloc);
}

DocumentRecords& DocumentRecords::operator=(const DocumentRecords& other) {
  // Without this test CopyFrom would release the very value it is about to read.
  if (this == &other) return *this;
  settings = other.settings;
  plugins.CopyFrom(other.plugins, g_held_alloc);
  live_status = other.live_status;
  status = other.status;
  return *this;
}

namespace {

// The document's members into `document`, an object or a begun record.
template <typename Target>
CJsonResult DocumentMembers(Target& document, const DocumentRecords& records, uint32_t flags,
                            JsonAlloc& alloc) {
  // This sequence fixes the member order of the document; the first failure ends it.
  CJsonResult result = CJsonResult::Ok();
  result.Merge(StateSettingsToJSON(document, flags, "settings", records.settings, alloc));
  if (result.ok()) {
    result.Merge(WriteRecordMember(document, flags, "preset", alloc, [&](auto& preset, uint32_t f) {
      // Without kJsonStorage the held plug-in value is not written, so a whole document shows
      // "preset" as null.
      if (!(f & kJsonStorage)) return CJsonResult::Ok();
      return JsonValueToJSON(preset, f, "plugins", records.plugins, alloc);
    }));
  }
  if (result.ok())
    result.Merge(LiveStatusToJSON(document, flags, "vu", records.live_status, alloc));
  if (result.ok())
    result.Merge(InstanceStatusToJSON(document, flags, "status", records.status, alloc));
  return result;
}

}  // namespace

CJsonResult DocumentToJSON(JsonValue& document, const DocumentRecords& records, uint32_t flags,
                           JsonAlloc& alloc) {
  CJsonResult result = CJsonResult::Ok();
  if (!PrepareTarget(document, flags, result)) return result;
  result.Merge(DocumentMembers(document, records, flags, alloc));
  // The template {} therefore comes back as null; after a failure the target stays as it stands.
  if (result.ok() && document.MemberCount() == 0) document.SetNull();
  return result;
}

CJsonResult DocumentToJSON(JsonStream& document, const DocumentRecords& records, uint32_t flags,
                           JsonAlloc& alloc) {
  // A record being streamed has no given members to match, so the template bit is cleared.
  return DocumentMembers(document, records, flags & ~kJsonTemplate, alloc);
}

CJsonResult DocumentFromJSON(const JsonValue& document, DocumentRecords& records, uint32_t flags) {
  if (document.IsNull()) return CJsonResult::Ok();
  if (!document.IsObject()) return NotAnObject(document);
  CJsonResult result = CJsonResult::Ok();

  auto settings = document.FindMember("settings");
  // A missing or null member means no change, not a reset to defaults.
  if (settings != document.MemberEnd() && !settings->value.IsNull()) {
    CJsonResult part = CJsonResult::Ok();
    if (!settings->value.IsObject()) {
      part = NotAnObject(settings->value);
    } else {
      part = ReadSettingsObject(settings->value, records.settings, flags, [&] {
        return StreamSettingsListFromJSON(settings->value, flags, "stream",
                                          records.settings.stream);
      });
    }
    part.AddPath("settings");
    CollectIf(part, flags);
    result.Merge(part);
  }

  // An uncollected error in "settings" leaves the plug-in value untouched.
  if (result.ok()) {
    auto preset = document.FindMember("preset");
    if (preset != document.MemberEnd() && !preset->value.IsNull()) {
      CJsonResult part = CJsonResult::Ok();
      if (!preset->value.IsObject()) {
        part = NotAnObject(preset->value);
      } else if (auto plugins = preset->value.FindMember("plugins");
                 plugins != preset->value.MemberEnd() && !plugins->value.IsNull()) {
        CJsonResult held = MergeJSON(plugins->value, records.plugins, flags);
        // The inner name goes on first; the outer step then adds "preset" in front of it.
        held.AddPath("plugins");
        CollectIf(held, flags);
        part.Merge(held);
      }
      part.AddPath("preset");
      CollectIf(part, flags);
      result.Merge(part);
    }
  }

  // A null value counts as named too. CollectIf is not applied here, so kJsonCollect does not
  // soften this failure.
  if (result.ok() && (document.HasMember("vu") || document.HasMember("status"))) result.Fail();
  return result;
}

CJsonResult StateSettingsFromJSON(const JsonValue& value, PluginSettings& settings,
                                  uint32_t flags) {
  if (value.IsNull()) return CJsonResult::Ok();
  // Returned directly, so a value of the wrong type fails even with kJsonCollect. No "settings"
  // path is added: errors start at "general", "metadata" or "stream".
  if (!value.IsObject()) return NotAnObject(value);
  return ReadSettingsObject(value, settings, flags, [&] {
    auto [member, index] = JsonFindMemberIndexed(value, "stream");
    if (member == value.MemberEnd() || member->value.IsNull()) return CJsonResult::Ok();
    // A negative index means the plain name was found, and the list reader looks it up in the
    // value itself.
    if (index < 0) return StreamSettingsListFromJSON(value, flags, "stream", settings.stream);
    // Only the indexed form is present: its value is read as the whole list.
    JsonDocument holder(rapidjson::kObjectType);
    // AddMember takes over the value it is given, so the const input is first copied into the
    // holder's own allocator.
    holder.AddMember("stream", JsonValue(member->value, holder.GetAllocator()),
                     holder.GetAllocator());
    return StreamSettingsListFromJSON(holder, flags, "stream", settings.stream);
  });
}

}  // namespace castplug
