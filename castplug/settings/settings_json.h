// JSON of castplug's settings records: one stream output's record, the list of six
// under `stream`, the general and metadata parts, the whole settings as written to
// the state file, `StreamShow` and `InstanceStatus`. The member tables (Visit*)
// are the one description of each record's members and their order; the writers,
// the readers and the change-only writers all walk them.
#pragma once

#include <cstring>

#include "castplug/settings/binders.h"
#include "castplug/settings/enums.h"
#include "castplug/settings/records.h"
#include "castplug/settings/stream_fields.h"

namespace castplug {

// Calls v.Bool / v.Int / v.Double / v.Text / v.Hidden / v.Enum for each member in
// record order, as the stream field table lists them. `S` is the record or a const record.
template <typename S, typename V>
void VisitStreamSettings(S& s, V& v) {
  ForEachStreamField([&](const auto& f) { VisitJsonMember(f.name, s.*f.member, f.json, v); });
}

// `adbreak` belongs to the general part except in the storage form.
template <typename S, typename V>
void VisitGeneralSettings(S& s, V& v, uint32_t flags) {
  v.Bool("on", s.on);
  v.Double("audio_level", s.audio_level, kRangeAudioLevel);
  v.Double("audio_time", s.audio_time, kRangeAudioTime);
  v.Bool("noaudio_stop", s.noaudio_stop);
  if (!(flags & kJsonStorage)) v.Bool("adbreak", s.adbreak);
}

template <typename S, typename V>
void VisitMetadataSettings(S& s, V& v) {
  v.Bool("on", s.on);
  v.Enum("metamode", s.metamode, kEnumMetaMode);
  v.Text("path", s.path);
  v.Int("port", s.port, kRangeMetadataPort);
  v.Double("polltime", s.polltime, kRangePollTime);
  v.Text("user", s.user);
  v.Hidden("password", s.password);
  v.Text("script", s.script);
  v.Text("set_known_scripts", s.set_known_scripts);
}

template <typename S, typename V>
void VisitStreamShow(S& s, V& v) {
  v.Bool("enable", s.enable);
  v.Bool("on", s.on);
  v.Bool("bitrate", s.bitrate);
  v.Bool("host", s.host);
  v.Bool("port", s.port);
  v.Bool("mount", s.mount);
  v.Bool("user", s.user);
  v.Bool("password", s.password);
  v.Bool("highquality", s.highquality);
  v.Bool("pubstream", s.pubstream);
  v.Bool("name", s.name);
  v.Bool("description", s.description);
  v.Bool("url", s.url);
  v.Bool("genre", s.genre);
  v.Bool("fragment", s.fragment);
  v.Bool("payload", s.payload);
  v.Bool("payloadsize", s.payloadsize);
  v.Bool("ttl", s.ttl);
  v.Bool("sdp", s.sdp);
  v.Bool("srcaddr", s.srcaddr);
  v.Bool("ssh", s.ssh);
  v.Bool("rtpfec", s.rtpfec);
  v.Bool("fecrowcol", s.fecrowcol);
  v.Bool("mpegts", s.mpegts);
  v.Bool("bitreservoir", s.bitreservoir);
  v.Bool("cutoff", s.cutoff);
  v.Bool("adbreak_copyright", s.adbreak_copyright);
}

// Writes each visited member into `object` (a JSON value or a stream); the first failure
// ends the record.
template <typename Target>
class MemberWriter {
 public:
  MemberWriter(Target& object, uint32_t flags, JsonAlloc& alloc)
      : object_(object), flags_(flags), alloc_(alloc) {}
  void Bool(const char* n, bool f) {
    seq_([&] { return BoolToJSON(object_, flags_, n, f, alloc_); });
  }
  void Int(const char* n, int32_t f, const IntRange&) {
    seq_([&] { return IntToJSON(object_, flags_, n, f, alloc_); });
  }
  void Double(const char* n, double f, const DoubleRange& r) {
    seq_([&] { return DoubleToJSON(object_, flags_, n, f, r, alloc_); });
  }
  void Text(const char* n, const std::string& f) {
    seq_([&] { return StringToJSON(object_, flags_, n, f, alloc_); });
  }
  void Hidden(const char* n, const std::string& f) {
    seq_([&] { return HiddenTextToJSON(object_, flags_, n, f, alloc_); });
  }
  void Enum(const char* n, int32_t f, const EnumTable& t) {
    seq_([&] { return EnumToJSON(t, object_, flags_, n, f, alloc_); });
  }
  CJsonResult Take() { return seq_.Take(); }

 private:
  Target& object_;
  uint32_t flags_;
  JsonAlloc& alloc_;
  MemberSequence seq_;
};

// Reads each visited member from `object`; the first failure ends the record
// (with kJsonCollect every member reader collects its own failure instead).
class MemberReader {
 public:
  MemberReader(const JsonValue& object, uint32_t flags) : object_(object), flags_(flags) {
    if (object.IsObject()) next_ = object.MemberBegin();
  }
  void Bool(const char* n, bool& f) {
    Read(n, [&](const JsonValue& v) { return BoolValueFromJSON(v, f); });
  }
  void Int(const char* n, int32_t& f, const IntRange& r) {
    Read(n, [&](const JsonValue& v) { return IntValueFromJSON(v, f, r); });
  }
  void Double(const char* n, double& f, const DoubleRange& r) {
    Read(n, [&](const JsonValue& v) { return DoubleValueFromJSON(v, f, r); });
  }
  void Text(const char* n, std::string& f) {
    Read(n, [&](const JsonValue& v) { return StringValueFromJSON(v, f, {}); });
  }
  void Hidden(const char* n, std::string& f) {
    Read(n, [&](const JsonValue& v) { return HiddenTextValueFromJSON(v, flags_, n, f); });
  }
  void Enum(const char* n, int32_t& f, const EnumTable& t) {
    Read(n, [&](const JsonValue& v) { return EnumValueFromJSON(t, v, f); });
  }
  CJsonResult Take() { return seq_.Take(); }

 private:
  template <typename Convert>
  void Read(const char* name, Convert&& convert) {
    seq_([&] {
      return ReadFoundMember(
          object_, flags_, name, [&] { return Find(name); }, convert);
    });
  }

  // The member under `name`. The members are asked for in record order, under names that
  // differ, and a text that the writers made holds them in that order: the member after the
  // last one found is tried first. Every member before it was found under another name, so
  // it is the first member under `name` when its name matches.
  JsonValue::ConstMemberIterator Find(const char* name) {
    const size_t length = std::strlen(name);
    if (next_ != object_.MemberEnd() && next_->name.GetStringLength() == length &&
        std::memcmp(next_->name.GetString(), name, length) == 0) {
      return next_++;
    }
    return object_.FindMember(name);
  }

  const JsonValue& object_;
  uint32_t flags_;
  JsonValue::ConstMemberIterator next_{};
  MemberSequence seq_;
};

// One stream output's record in value form (one element of the list).
CJsonResult StreamSettingsToJSON(JsonValue& value, const StreamSettings& settings, uint32_t flags,
                                 JsonAlloc& alloc);
// The list of six as an object with members "0" to "5".
CJsonResult StreamSettingsListToJSON(JsonValue& target, uint32_t flags, const char* name,
                                     const std::array<StreamSettings, kStreamCount>& list,
                                     JsonAlloc& alloc);
CJsonResult StreamSettingsListFromJSON(const JsonValue& source, uint32_t flags, const char* name,
                                       std::array<StreamSettings, kStreamCount>& list);
CJsonResult StreamShowToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const StreamShow& show, JsonAlloc& alloc);

CJsonResult GeneralSettingsToJSON(JsonValue& target, uint32_t flags, const char* name,
                                  const GeneralSettings& general, JsonAlloc& alloc);
CJsonResult MetadataSettingsToJSON(JsonValue& target, uint32_t flags, const char* name,
                                   const MetadataSettings& metadata, JsonAlloc& alloc);
CJsonResult GeneralSettingsFromJSON(const JsonValue& source, uint32_t flags, const char* name,
                                    GeneralSettings& general);
CJsonResult MetadataSettingsFromJSON(const JsonValue& source, uint32_t flags, const char* name,
                                     MetadataSettings& metadata);

// The whole settings as the member `name` of `target` (the state file passes
// "settings" and the flags 0x16).
CJsonResult StateSettingsToJSON(JsonValue& target, uint32_t flags, const char* name,
                                const PluginSettings& settings, JsonAlloc& alloc);
// Reads `general`, `metadata` and `stream` from the settings object.
CJsonResult PluginSettingsFromJSON(const JsonValue& settings_object, uint32_t flags,
                                   PluginSettings& settings);

CJsonResult InstanceStatusToJSON(JsonValue& target, uint32_t flags, const char* name,
                                 const InstanceStatus& status, JsonAlloc& alloc);

// The same writers into a stream (a null target's form); `alloc` is not used.
CJsonResult StreamSettingsToJSON(JsonStream& value, const StreamSettings& settings, uint32_t flags,
                                 JsonAlloc& alloc);
CJsonResult StreamSettingsListToJSON(JsonStream& target, uint32_t flags, const char* name,
                                     const std::array<StreamSettings, kStreamCount>& list,
                                     JsonAlloc& alloc);
CJsonResult StreamShowToJSON(JsonStream& target, uint32_t flags, const char* name,
                             const StreamShow& show, JsonAlloc& alloc);
CJsonResult GeneralSettingsToJSON(JsonStream& target, uint32_t flags, const char* name,
                                  const GeneralSettings& general, JsonAlloc& alloc);
CJsonResult MetadataSettingsToJSON(JsonStream& target, uint32_t flags, const char* name,
                                   const MetadataSettings& metadata, JsonAlloc& alloc);
CJsonResult StateSettingsToJSON(JsonStream& target, uint32_t flags, const char* name,
                                const PluginSettings& settings, JsonAlloc& alloc);
CJsonResult InstanceStatusToJSON(JsonStream& target, uint32_t flags, const char* name,
                                 const InstanceStatus& status, JsonAlloc& alloc);

// The member names of the list of six outputs.
inline constexpr const char* kOutputNames[kStreamCount] = {"0", "1", "2", "3", "4", "5"};

// The list steps shared by the settings and status lists of six outputs, written
// as an object with the members "0" to "5".
template <typename Element>
CJsonResult WriteOutputList(JsonValue& target, uint32_t flags, const char* name, JsonAlloc& alloc,
                            Element&& element) {
  CJsonResult result = CJsonResult::Ok();
  if (!PrepareTarget(target, flags, result)) return result;
  auto found = JsonFindMemberIndexed(target, name).first;
  bool has_template = false;
  JsonValue value;
  if (!TakeTemplate(found, target.MemberEnd(), flags, true, value, has_template, alloc)) {
    return result;
  }
  CJsonResult list = CJsonResult::Ok();
  auto one = [&](JsonValue& e, int i) {
    CJsonResult r = element(e, i, flags);
    r.AddPathIndex(static_cast<uint64_t>(i));
    list.Merge(r);
    if (list.ok()) return true;
    if (!(flags & kJsonCollect)) return false;
    list.Collect();
    return true;
  };
  if (value.IsNull()) {
    value.SetObject();
    for (int i = 0; i < kStreamCount; ++i) {
      JsonValue e;
      if (!one(e, i)) break;
      value.AddMember(JsonValue(rapidjson::StringRef(kOutputNames[i])), e, alloc);
    }
  } else if (value.IsObject()) {
    for (int i = 0; i < kStreamCount; ++i) {
      auto m = value.FindMember(kOutputNames[i]);
      if (m == value.MemberEnd()) continue;
      if (!one(m->value, i)) break;
    }
  } else {
    list.Fail(InvalidObjectText(value));
  }
  list.AddPath(name);
  result.Merge(list);
  if (result.ok()) StoreMember(target, found, has_template, value, name, alloc);
  return result;
}

// The same into a stream: the whole list, element i written by `element(stream, i, flags)`.
template <typename Element>
CJsonResult WriteOutputList(JsonStream& target, uint32_t flags, const char* name, JsonAlloc&,
                            Element&& element) {
  flags &= ~kJsonTemplate;
  target.Key(name);
  target.StartObject();
  CJsonResult list = CJsonResult::Ok();
  for (int i = 0; i < kStreamCount; ++i) {
    target.Key(kOutputNames[i]);
    if (!MergeListElement(list, element(target, i, flags), static_cast<uint64_t>(i), flags)) break;
  }
  target.EndObject();
  list.AddPath(name);
  return list;
}

}  // namespace castplug
