/*
 * Converts the settings and status records to JSON, either into a value tree or onto a stream, and
 * reads the settings back. A visitor per record lists its members and is used with a MemberWriter
 * for output and a MemberReader for input, so both directions follow one list. On the way out,
 * public overloads for the two targets forward to one template each. On the way in, values go
 * straight into the caller's record, and failures are merged upwards with the path to the
 * offending member.
 */
#include "castplug/settings/settings_json.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace castplug {

namespace {

// Target is JsonValue or JsonStream; the generic lambda lets one body serve both. It has to use
// the flags handed to it as f, not the outer ones, because the enclosing helper decides what the
// members are written with.
template <typename Target>
CJsonResult StreamSettingsTo(Target& value, const StreamSettings& settings, uint32_t flags,
                             JsonAlloc& alloc) {
  return WriteRecordValue(value, flags, [&](auto& object, uint32_t f) {
    MemberWriter w(object, f, alloc);
    VisitStreamSettings(settings, w);
    return w.Take();
  });
}

template <typename Target>
CJsonResult StreamSettingsListTo(Target& target, uint32_t flags, const char* name,
                                 const std::array<StreamSettings, kStreamCount>& list,
                                 JsonAlloc& alloc) {
  // The helper supplies the element and its number i, which picks the stream directly from the
  // array without a range check here.
  return WriteOutputList(target, flags, name, alloc, [&](auto& e, int i, uint32_t f) {
    return StreamSettingsTo(e, list[i], f, alloc);
  });
}

template <typename Target>
CJsonResult StreamShowTo(Target& target, uint32_t flags, const char* name, const StreamShow& show,
                         JsonAlloc& alloc) {
  return WriteRecordMember(target, flags, name, alloc, [&](auto& object, uint32_t f) {
    MemberWriter w(object, f, alloc);
    VisitStreamShow(show, w);
    return w.Take();
  });
}

template <typename Target>
CJsonResult GeneralSettingsTo(Target& target, uint32_t flags, const char* name,
                              const GeneralSettings& general, JsonAlloc& alloc) {
  return WriteRecordMember(target, flags, name, alloc, [&](auto& object, uint32_t f) {
    MemberWriter w(object, f, alloc);
    // Unlike the other visitors, this one also takes the flags; GeneralSettingsFromJSON passes
    // them in the same way, so that writing and reading treat the members alike.
    VisitGeneralSettings(general, w, f);
    return w.Take();
  });
}

template <typename Target>
CJsonResult MetadataSettingsTo(Target& target, uint32_t flags, const char* name,
                               const MetadataSettings& metadata, JsonAlloc& alloc) {
  return WriteRecordMember(target, flags, name, alloc, [&](auto& object, uint32_t f) {
    MemberWriter w(object, f, alloc);
    VisitMetadataSettings(metadata, w);
    return w.Take();
  });
}

template <typename Target>
CJsonResult StateSettingsTo(Target& target, uint32_t flags, const char* name,
                            const PluginSettings& settings, JsonAlloc& alloc) {
  return WriteRecordMember(target, flags, name, alloc, [&](auto& object, uint32_t f) {
    // Each part is passed as a lambda rather than as a finished result, which leaves it to the
    // sequence to run it. The parts go in the order general, metadata, stream, and
    // PluginSettingsFromJSON reads them in that order too.
    MemberSequence seq;
    seq([&] { return GeneralSettingsTo(object, f, "general", settings.general, alloc); });
    seq([&] { return MetadataSettingsTo(object, f, "metadata", settings.metadata, alloc); });
    seq([&] { return StreamSettingsListTo(object, f, "stream", settings.stream, alloc); });
    return seq.Take();
  });
}

template <typename Target>
CJsonResult InstanceStatusTo(Target& target, uint32_t flags, const char* name,
                             const InstanceStatus& status, JsonAlloc& alloc) {
  // With a single member there is nothing to gather, so its result is returned directly without a
  // MemberWriter.
  return WriteRecordMember(target, flags, name, alloc, [&](auto& object, uint32_t f) {
    return StringToJSON(object, f, "version", status.version, alloc);
  });
}

}  // namespace

// The templates above are private to this file; these plain overloads are what callers link
// against. This pair fills the given value itself, while the pairs below take the name of a member
// to write within the target.
CJsonResult StreamSettingsToJSON(JsonValue& value, const StreamSettings& settings, uint32_t flags,
                                 JsonAlloc& alloc) {
  return StreamSettingsTo(value, settings, flags, alloc);
}
CJsonResult StreamSettingsToJSON(JsonStream& value, const StreamSettings& settings, uint32_t flags,
                                 JsonAlloc& alloc) {
  return StreamSettingsTo(value, settings, flags, alloc);
}

CJsonResult StreamSettingsListToJSON(JsonValue& target, uint32_t flags, const char* name,
                                     const std::array<StreamSettings, kStreamCount>& list,
                                     JsonAlloc& alloc) {
  return StreamSettingsListTo(target, flags, name, list, alloc);
}
CJsonResult StreamSettingsListToJSON(JsonStream& target, uint32_t flags, const char* name,
                                     const std::array<StreamSettings, kStreamCount>& list,
                                     JsonAlloc& alloc) {
  return StreamSettingsListTo(target, flags, name, list, alloc);
}

CJsonResult StreamShowToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const StreamShow& show, JsonAlloc& alloc) {
  return StreamShowTo(target, flags, name, show, alloc);
}
CJsonResult StreamShowToJSON(JsonStream& target, uint32_t flags, const char* name,
                             const StreamShow& show, JsonAlloc& alloc) {
  return StreamShowTo(target, flags, name, show, alloc);
}

CJsonResult GeneralSettingsToJSON(JsonValue& target, uint32_t flags, const char* name,
                                  const GeneralSettings& general, JsonAlloc& alloc) {
  return GeneralSettingsTo(target, flags, name, general, alloc);
}
CJsonResult GeneralSettingsToJSON(JsonStream& target, uint32_t flags, const char* name,
                                  const GeneralSettings& general, JsonAlloc& alloc) {
  return GeneralSettingsTo(target, flags, name, general, alloc);
}

CJsonResult MetadataSettingsToJSON(JsonValue& target, uint32_t flags, const char* name,
                                   const MetadataSettings& metadata, JsonAlloc& alloc) {
  return MetadataSettingsTo(target, flags, name, metadata, alloc);
}
CJsonResult MetadataSettingsToJSON(JsonStream& target, uint32_t flags, const char* name,
                                   const MetadataSettings& metadata, JsonAlloc& alloc) {
  return MetadataSettingsTo(target, flags, name, metadata, alloc);
}

CJsonResult StateSettingsToJSON(JsonValue& target, uint32_t flags, const char* name,
                                const PluginSettings& settings, JsonAlloc& alloc) {
  return StateSettingsTo(target, flags, name, settings, alloc);
}
CJsonResult StateSettingsToJSON(JsonStream& target, uint32_t flags, const char* name,
                                const PluginSettings& settings, JsonAlloc& alloc) {
  return StateSettingsTo(target, flags, name, settings, alloc);
}

CJsonResult InstanceStatusToJSON(JsonValue& target, uint32_t flags, const char* name,
                                 const InstanceStatus& status, JsonAlloc& alloc) {
  return InstanceStatusTo(target, flags, name, status, alloc);
}
CJsonResult InstanceStatusToJSON(JsonStream& target, uint32_t flags, const char* name,
                                 const InstanceStatus& status, JsonAlloc& alloc) {
  return InstanceStatusTo(target, flags, name, status, alloc);
}

namespace {

// A list member name read like strtol with automatic base, clamped to 32 bits.
bool ParseIndexName(std::string_view name, int32_t* index) {
  // strtoll needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string text(name);
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts prefixes: "0x2" is 2 and "010" is 8, which the caller then refuses as out of
  // range. Leading blanks and a sign are accepted too.
  const long long v = std::strtoll(text.c_str(), &end, 0);
  // Refuses a name without any digits, such as "abc", and one with something left over, such as
  // "2x".
  if (end == text.c_str() || *end != '\0') return false;
  *index = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
  return true;
}

}  // namespace

// The list is an object keyed by stream number, not an array, and may be partial: {"2":{...}}
// touches list[2] and leaves the other five streams as they are. Nothing is rolled back on
// failure, so streams read before the error keep their new values.
CJsonResult StreamSettingsListFromJSON(const JsonValue& source, uint32_t flags, const char* name,
                                       std::array<StreamSettings, kStreamCount>& list) {
  // kJsonNullIsError matters only for a null source; a null list or a null element further down is
  // skipped whatever the flags say.
  if (source.IsNull())
    return (flags & kJsonNullIsError) ? CJsonResult::Failed() : CJsonResult::Ok();
  CJsonResult result = CJsonResult::Ok();
  if (!source.IsObject()) return result.Fail(InvalidObjectText(source));
  auto it = source.FindMember(name);
  if (it == source.MemberEnd() || it->value.IsNull()) return result;
  // Kept apart from result so that the list's name can be put on the path of these failures before
  // they are merged.
  CJsonResult listres = CJsonResult::Ok();
  if (!it->value.IsObject()) {
    listres.Fail("JSON is not an object but ", JsonDescribe(it->value));
  } else {
    // Members are applied in document order, and two spellings of one number, such as "1" and
    // "0x1", both land on the same stream.
    for (auto m = it->value.MemberBegin(); m != it->value.MemberEnd(); ++m) {
      const std::string_view mname(m->name.GetString(), m->name.GetStringLength());
      int32_t index = 0;
      // A bad key ends the loop even with kJsonCollect, unlike a failing element, after which
      // collecting goes on with the next one.
      if (!ParseIndexName(mname, &index)) {
        listres.Merge(CJsonResult().Fail("JSON bad index (", mname, "), expect an integer"));
        break;
      }
      // Must come before list[index] is used. A huge key such as "99999999999" was clamped to
      // 2147483647 and is caught here instead of wrapping to a valid number.
      if (index < 0 || index >= kStreamCount) {
        listres.Merge(CJsonResult().Fail("JSON bad index value (", index, "), range is [0,",
                                         kStreamCount - 1, "]"));
        break;
      }
      // A null element leaves its stream unchanged, but its key has already had to pass the checks
      // above.
      if (m->value.IsNull()) continue;
      CJsonResult element = CJsonResult::Ok();
      if (!m->value.IsObject()) {
        element.Fail(" JSON is not an object but ", JsonDescribe(m->value));
      } else {
        MemberReader r(m->value, flags);
        VisitStreamSettings(list[index], r);
        element.Merge(r.Take());
      }
      // The path grows from the inside out: the stream number is added here and the list's name
      // after the loop, so a failure can be traced to one stream.
      element.AddPathIndex(static_cast<uint64_t>(index));
      listres.Merge(element);
      if (!listres.ok()) {
        // Without kJsonCollect the first failing stream ends the reading; with it the failure is
        // collected and the remaining streams are still read.
        if (!(flags & kJsonCollect)) break;
        listres.Collect();
      }
    }
  }
  listres.AddPath(name);
  result.Merge(listres);
  if (flags & kJsonCollect) result.Collect();
  return result;
}

CJsonResult GeneralSettingsFromJSON(const JsonValue& source, uint32_t flags, const char* name,
                                    GeneralSettings& general) {
  return ReadRecordMember(source, flags, name, [&](const JsonValue& object, uint32_t f) {
    MemberReader r(object, f);
    VisitGeneralSettings(general, r, f);
    return r.Take();
  });
}

CJsonResult MetadataSettingsFromJSON(const JsonValue& source, uint32_t flags, const char* name,
                                     MetadataSettings& metadata) {
  return ReadRecordMember(source, flags, name, [&](const JsonValue& object, uint32_t f) {
    MemberReader r(object, f);
    VisitMetadataSettings(metadata, r);
    return r.Take();
  });
}

// Expects the object that holds "general", "metadata" and "stream" directly. StateSettingsToJSON
// writes that object under a name of its own, so a caller reading such output has to step into
// that member first.
CJsonResult PluginSettingsFromJSON(const JsonValue& settings_object, uint32_t flags,
                                   PluginSettings& settings) {
  MemberSequence seq;
  seq([&] { return GeneralSettingsFromJSON(settings_object, flags, "general", settings.general); });
  seq([&] {
    return MetadataSettingsFromJSON(settings_object, flags, "metadata", settings.metadata);
  });
  seq([&] {
    return StreamSettingsListFromJSON(settings_object, flags, "stream", settings.stream);
  });
  return seq.Take();
}

}  // namespace castplug
