#include "castplug/documents/changes.h"

#include "castplug/settings/held_json.h"
#include "castplug/settings/settings_json.h"

namespace castplug {
namespace {

constexpr const char* kIndexNames[kStreamCount] = {"0", "1", "2", "3", "4", "5"};

bool IsEmptyCandidate(const JsonValue& v) {
  return v.IsNull() || (v.IsObject() && v.MemberCount() == 0);
}

// The frame of every change-only member: opens the member `name` of `target` (found with
// the indexed lookup when `indexed`, whose bracket form is refused), lets `fill(candidate,
// flags)` compare and write, and places the candidate. In template mode the client's
// template value is the candidate, filled in place; an unchanged member keeps it unless it
// is null or an empty object.
template <typename Fill>
CJsonResult ChangeFrame(JsonValue& target, uint32_t flags, const char* name, JsonAlloc& alloc,
                        bool indexed, Fill&& fill) {
  CJsonResult result = CJsonResult::Ok();
  if (!PrepareTarget(target, flags, result)) return result;
  JsonValue::MemberIterator it;
  if (indexed) {
    auto [found, index] = JsonFindMemberIndexed(target, name);
    if (index >= 0) return result.Fail(kIndexingRefused);
    it = found;
  } else {
    it = target.FindMember(name);
  }
  const bool present = it != target.MemberEnd();
  if (flags & kJsonTemplate) {
    if (!present) return result;
    CJsonResult part = fill(it->value, flags);
    part.AddPath(name);
    result.Merge(part);
    if (!result.ok()) return result;
    if (IsEmptyCandidate(it->value)) target.RemoveMember(it);
    return result;
  }
  JsonValue candidate;
  CJsonResult part = fill(candidate, flags);
  part.AddPath(name);
  result.Merge(part);
  if (!result.ok()) return result;
  if (present) {
    if (IsEmptyCandidate(candidate)) {
      target.RemoveMember(it);
    } else {
      it->value = candidate;
    }
  } else if (!IsEmptyCandidate(candidate)) {
    target.AddMember(rapidjson::StringRef(name), candidate, alloc);
  }
  return result;
}

template <typename T, typename Write>
CJsonResult ScalarChanges(JsonValue& target, uint32_t flags, const char* name, const T& live,
                          T& snapshot, JsonAlloc& alloc, Write&& write) {
  return ChangeFrame(target, flags, name, alloc, false, [&](JsonValue& c, uint32_t f) {
    if (!(live == snapshot)) {
      snapshot = live;
      write(c, f);
    }
    return CJsonResult::Ok();
  });
}

// A record member: `members(object, flags)` visits the record's members in order.
template <typename Members>
CJsonResult RecordChanges(JsonValue& target, uint32_t flags, const char* name, JsonAlloc& alloc,
                          Members&& members) {
  return ChangeFrame(target, flags, name, alloc, false,
                     [&](JsonValue& c, uint32_t f) { return WriteRecordValue(c, f, members); });
}

// Walks a record's member table with change-only writers. Both records have the same type,
// so a field's offset in the live record names the same field in the snapshot.
template <typename R>
class ChangeVisitor {
 public:
  ChangeVisitor(JsonValue& object, uint32_t flags, const R& live, R& snapshot, JsonAlloc& alloc)
      : object_(object), flags_(flags), live_(live), snapshot_(snapshot), alloc_(alloc) {}

  void Bool(const char* n, const bool& f) {
    seq_([&] { return BoolChangesToJSON(object_, flags_, n, f, Snap(f), alloc_); });
  }
  void Int(const char* n, const int32_t& f, const IntRange&) {
    seq_([&] { return IntChangesToJSON(object_, flags_, n, f, Snap(f), alloc_); });
  }
  void Double(const char* n, const double& f, const DoubleRange& r) {
    seq_([&] { return DoubleChangesToJSON(object_, flags_, n, f, Snap(f), r, alloc_); });
  }
  void Text(const char* n, const std::string& f) {
    seq_([&] { return StringChangesToJSON(object_, flags_, n, f, Snap(f), alloc_); });
  }
  void Hidden(const char* n, const std::string& f) {
    seq_([&] { return HiddenTextChangesToJSON(object_, flags_, n, f, Snap(f), alloc_); });
  }
  void Enum(const char* n, const int32_t& f, const EnumTable& t) {
    seq_([&] { return EnumChangesToJSON(t, object_, flags_, n, f, Snap(f), alloc_); });
  }
  CJsonResult Take() { return seq_.Take(); }

 private:
  template <typename T>
  T& Snap(const T& field) {
    const auto offset =
        reinterpret_cast<const char*>(&field) - reinterpret_cast<const char*>(&live_);
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(&snapshot_) + offset);
  }

  JsonValue& object_;
  uint32_t flags_;
  const R& live_;
  R& snapshot_;
  JsonAlloc& alloc_;
  MemberSequence seq_;
};

void SetText(JsonValue& v, const std::string& text, JsonAlloc& alloc) {
  v.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), alloc);
}

// A list or array member whose elements are all written when any differs.
template <typename List, typename Element>
CJsonResult ListChanges(JsonValue& target, uint32_t flags, const char* name, const List& live,
                        List& snapshot, JsonAlloc& alloc, Element&& element) {
  return ChangeFrame(target, flags, name, alloc, true, [&](JsonValue& c, uint32_t) {
    if (live == snapshot) return CJsonResult::Ok();
    if constexpr (requires { snapshot.resize(live.size()); }) snapshot.resize(live.size());
    c.SetArray();
    c.Reserve(static_cast<rapidjson::SizeType>(live.size()), alloc);
    for (size_t i = 0; i < live.size(); ++i) {
      JsonValue e;
      element(e, live[i]);
      c.PushBack(e, alloc);
      snapshot[i] = live[i];
    }
    return CJsonResult::Ok();
  });
}

CJsonResult StreamStatusMembers(JsonValue& o, uint32_t f, const StreamStatus& l, StreamStatus& s,
                                JsonAlloc& a) {
  MemberSequence seq;
  seq([&] { return EnumChangesToJSON(kEnumStreamStatus, o, f, "status", l.status, s.status, a); });
  seq([&] { return BoolChangesToJSON(o, f, "error", l.error, s.error, a); });
  seq([&] { return StringChangesToJSON(o, f, "error_string", l.error_string, s.error_string, a); });
  seq([&] { return IntChangesToJSON(o, f, "bitrate_min", l.bitrate_min, s.bitrate_min, a); });
  seq([&] { return IntChangesToJSON(o, f, "bitrate_max", l.bitrate_max, s.bitrate_max, a); });
  seq([&] {
    return SampleRateChangesToJSON(o, f, "sampleratevu", l.sampleratevu, s.sampleratevu, a);
  });
  seq([&] { return StringChangesToJSON(o, f, "sdp", l.sdp, s.sdp, a); });
  seq([&] {
    return EnumListChangesToJSON(kEnumEncoder, o, f, "avail_encoders", l.avail_encoders,
                                 s.avail_encoders, a);
  });
  seq([&] {
    return EnumListChangesToJSON(kEnumSampleRate, o, f, "avail_samplerate", l.avail_samplerate,
                                 s.avail_samplerate, a);
  });
  seq([&] {
    return EnumListChangesToJSON(kEnumStereoMode, o, f, "avail_stereomode", l.avail_stereomode,
                                 s.avail_stereomode, a);
  });
  seq([&] {
    return EnumListChangesToJSON(kEnumFecKind, o, f, "avail_feckind", l.avail_feckind,
                                 s.avail_feckind, a);
  });
  seq([&] {
    return EnumListChangesToJSON(kEnumFecMode, o, f, "avail_fecmode", l.avail_fecmode,
                                 s.avail_fecmode, a);
  });
  seq([&] { return StreamShowChangesToJSON(o, f, "show", l.show, s.show, a); });
  seq([&] { return LevelMeterChangesToJSON(o, f, "vu", l.vu, s.vu, kRangeVuMeter, a); });
  seq([&] {
    return LevelMeterChangesToJSON(o, f, "process", l.process, s.process, kRangeProcessMeter, a);
  });
  seq([&] {
    return StringChangesToJSON(o, f, "connected_time", l.connected_time, s.connected_time, a);
  });
  seq([&] { return LedChangesToJSON(o, f, "led", l.led, s.led, a); });
  seq([&] { return StringChangesToJSON(o, f, "information", l.information, s.information, a); });
  return seq.Take();
}

}  // namespace

CJsonResult BoolChangesToJSON(JsonValue& target, uint32_t flags, const char* name, const bool& live,
                              bool& snapshot, JsonAlloc& alloc) {
  return ScalarChanges(target, flags, name, live, snapshot, alloc,
                       [&](JsonValue& c, uint32_t) { c.SetBool(live); });
}

CJsonResult IntChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const int32_t& live, int32_t& snapshot, JsonAlloc& alloc) {
  return ScalarChanges(target, flags, name, live, snapshot, alloc,
                       [&](JsonValue& c, uint32_t) { c.SetInt(live); });
}

CJsonResult DoubleChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                const double& live, double& snapshot, const DoubleRange& range,
                                JsonAlloc& alloc) {
  // Compared as stored: a NaN differs from everything, +0 equals -0.
  return ScalarChanges(target, flags, name, live, snapshot, alloc,
                       [&](JsonValue& c, uint32_t) { DoubleValueToJSON(c, live, range); });
}

CJsonResult StringChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                const std::string& live, std::string& snapshot, JsonAlloc& alloc) {
  return ScalarChanges(target, flags, name, live, snapshot, alloc,
                       [&](JsonValue& c, uint32_t) { SetText(c, live, alloc); });
}

CJsonResult HiddenTextChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                    const std::string& live, std::string& snapshot,
                                    JsonAlloc& alloc) {
  return ScalarChanges(target, flags, name, live, snapshot, alloc, [&](JsonValue& c, uint32_t f) {
    if (live.empty()) {
      c.SetString("", 0, alloc);
    } else if (f & kJsonStorage) {
      SetText(c, live, alloc);
    } else {
      c.SetString(rapidjson::StringRef(kPasswordHidden));
    }
  });
}

CJsonResult EnumChangesToJSON(const EnumTable& table, JsonValue& target, uint32_t flags,
                              const char* name, const int32_t& live, int32_t& snapshot,
                              JsonAlloc& alloc) {
  return ScalarChanges(target, flags, name, live, snapshot, alloc, [&](JsonValue& c, uint32_t) {
    c.SetString(rapidjson::StringRef(EnumDisplayName(table, live)));
  });
}

CJsonResult AdaptiveChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                  const int32_t& live, int32_t& snapshot, JsonAlloc& alloc) {
  return EnumChangesToJSON(kEnumAdaptive, target, flags, name, live, snapshot, alloc);
}

CJsonResult SampleRateChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                    const int32_t& live, int32_t& snapshot, JsonAlloc& alloc) {
  return EnumChangesToJSON(kEnumSampleRate, target, flags, name, live, snapshot, alloc);
}

CJsonResult ServiceTypeChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                     const int32_t& live, int32_t& snapshot, JsonAlloc& alloc) {
  return EnumChangesToJSON(kEnumServiceType, target, flags, name, live, snapshot, alloc);
}

CJsonResult LedChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const int32_t& live, int32_t& snapshot, JsonAlloc& alloc) {
  return EnumChangesToJSON(kEnumLed, target, flags, name, live, snapshot, alloc);
}

CJsonResult JsonValueChangesToJSON(JsonValue& target, uint32_t flags, JsonAlloc& alloc,
                                   const char* name, const HeldJsonValue& live,
                                   HeldJsonValue& snapshot) {
  return ChangeFrame(target, flags, name, alloc, false, [&](JsonValue& c, uint32_t) {
    return JsonValueDiff(c, live, snapshot, alloc);
  });
}

CJsonResult DocumentChangesToJSON(JsonValue& document, const DocumentRecords& live,
                                  DocumentRecords& snapshot, uint32_t flags, JsonAlloc& alloc) {
  CJsonResult result = CJsonResult::Ok();
  if (!PrepareTarget(document, flags, result)) return result;
  MemberSequence seq;
  seq([&] {
    return PluginSettingsChangesToJSON(document, flags, "settings", live.settings,
                                       snapshot.settings, alloc);
  });
  seq([&] {
    return RecordChanges(document, flags, "preset", alloc, [&](JsonValue& o, uint32_t f) {
      if (!(f & kJsonStorage)) return CJsonResult::Ok();
      return JsonValueChangesToJSON(o, f, alloc, "plugins", live.plugins, snapshot.plugins);
    });
  });
  seq([&] {
    return RecordChanges(document, flags, "vu", alloc, [&](JsonValue& o, uint32_t f) {
      return StatusSettingsChangesToJSON(o, f, "settings", live.live_status, snapshot.live_status,
                                         alloc);
    });
  });
  seq([&] {
    return RecordChanges(document, flags, "status", alloc, [&](JsonValue& o, uint32_t f) {
      return StringChangesToJSON(o, f, "version", live.status.version, snapshot.status.version,
                                 alloc);
    });
  });
  result.Merge(seq.Take());
  if (result.ok() && document.MemberCount() == 0) document.SetNull();
  return result;
}

CJsonResult PluginSettingsChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                        const PluginSettings& live, PluginSettings& snapshot,
                                        JsonAlloc& alloc) {
  return RecordChanges(target, flags, name, alloc, [&](JsonValue& o, uint32_t f) {
    MemberSequence seq;
    seq([&] {
      return RecordChanges(o, f, "general", alloc, [&](JsonValue& g, uint32_t gf) {
        ChangeVisitor<GeneralSettings> v(g, gf, live.general, snapshot.general, alloc);
        VisitGeneralSettings(live.general, v, gf);
        return v.Take();
      });
    });
    seq([&] {
      return RecordChanges(o, f, "metadata", alloc, [&](JsonValue& m, uint32_t mf) {
        ChangeVisitor<MetadataSettings> v(m, mf, live.metadata, snapshot.metadata, alloc);
        VisitMetadataSettings(live.metadata, v);
        return v.Take();
      });
    });
    seq([&] {
      return ChangeFrame(o, f, "stream", alloc, true, [&](JsonValue& list, uint32_t lf) {
        return StreamSettingsListChangesToJSON(list, live.stream, snapshot.stream, lf, alloc);
      });
    });
    return seq.Take();
  });
}

CJsonResult StreamSettingsListChangesToJSON(JsonValue& list,
                                            const std::array<StreamSettings, kStreamCount>& live,
                                            std::array<StreamSettings, kStreamCount>& snapshot,
                                            uint32_t flags, JsonAlloc& alloc) {
  // Unchanged: null, so that the template the client wrote here is not echoed.
  if (live == snapshot) {
    list.SetNull();
    return CJsonResult::Ok();
  }
  CJsonResult result = CJsonResult::Ok();
  list.SetObject();
  for (int i = 0; i < kStreamCount; ++i) {
    if (!(live[i] == snapshot[i])) {
      JsonValue record;
      CJsonResult one = StreamSettingsChangesToJSON(record, live[i], snapshot[i], flags, alloc);
      one.AddPathIndex(static_cast<uint64_t>(i));
      result.Merge(one);
      list.AddMember(rapidjson::StringRef(kIndexNames[i]), record, alloc);
    }
    snapshot[i] = live[i];
  }
  return result;
}

CJsonResult StreamSettingsChangesToJSON(JsonValue& record, const StreamSettings& live,
                                        StreamSettings& snapshot, uint32_t flags,
                                        JsonAlloc& alloc) {
  return WriteRecordValue(record, flags, [&](JsonValue& o, uint32_t f) {
    ChangeVisitor<StreamSettings> v(o, f, live, snapshot, alloc);
    VisitStreamSettings(live, v);
    return v.Take();
  });
}

CJsonResult StatusSettingsChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                        const LiveStatus& live, LiveStatus& snapshot,
                                        JsonAlloc& alloc) {
  return RecordChanges(target, flags, name, alloc, [&](JsonValue& o, uint32_t f) {
    MemberSequence seq;
    seq([&] {
      return RecordChanges(o, f, "general", alloc, [&](JsonValue& g, uint32_t gf) {
        const GeneralStatus& l = live.general;
        GeneralStatus& s = snapshot.general;
        MemberSequence m;
        m([&] {
          return EnumChangesToJSON(kEnumGeneralStatus, g, gf, "status", l.status, s.status, alloc);
        });
        m([&] { return BoolChangesToJSON(g, gf, "error", l.error, s.error, alloc); });
        m([&] {
          return StringChangesToJSON(g, gf, "error_string", l.error_string, s.error_string, alloc);
        });
        m([&] { return BoolChangesToJSON(g, gf, "noaudio", l.noaudio, s.noaudio, alloc); });
        m([&] {
          return ListChanges(g, gf, "led", l.led, s.led, alloc,
                             [&](JsonValue& e, int32_t led) { LedToValue(e, led, alloc); });
        });
        m([&] {
          return LedFlagsChangesToJSON(g, gf, "led_error", l.led_error, s.led_error, alloc);
        });
        m([&] {
          return LedTextsChangesToJSON(g, gf, "led_error_string", l.led_error_string,
                                       s.led_error_string, alloc);
        });
        m([&] {
          return AudioSourceListChangesToJSON(g, gf, "audio_sources", l.audio_sources,
                                              s.audio_sources, alloc);
        });
        m([&] {
          return BoolChangesToJSON(g, gf, "allow_source_select", l.allow_source_select,
                                   s.allow_source_select, alloc);
        });
        m([&] {
          return BoolChangesToJSON(g, gf, "adbreak_active", l.adbreak_active, s.adbreak_active,
                                   alloc);
        });
        return m.Take();
      });
    });
    seq([&] {
      return RecordChanges(o, f, "metadata", alloc, [&](JsonValue& md, uint32_t mf) {
        const MetadataStatus& l = live.metadata;
        MetadataStatus& s = snapshot.metadata;
        MemberSequence m;
        m([&] { return BoolChangesToJSON(md, mf, "show", l.show, s.show, alloc); });
        m([&] {
          return EnumChangesToJSON(kEnumMetadataStatus, md, mf, "status", l.status, s.status,
                                   alloc);
        });
        m([&] { return BoolChangesToJSON(md, mf, "error", l.error, s.error, alloc); });
        m([&] {
          return StringChangesToJSON(md, mf, "error_string", l.error_string, s.error_string, alloc);
        });
        m([&] {
          return StringChangesToJSON(md, mf, "source_error", l.source_error, s.source_error, alloc);
        });
        m([&] {
          return StringChangesToJSON(md, mf, "script_error", l.script_error, s.script_error, alloc);
        });
        m([&] { return StringChangesToJSON(md, mf, "title", l.title, s.title, alloc); });
        m([&] { return BoolChangesToJSON(md, mf, "has_title", l.has_title, s.has_title, alloc); });
        m([&] {
          return BoolChangesToJSON(md, mf, "has_known_scripts", l.has_known_scripts,
                                   s.has_known_scripts, alloc);
        });
        m([&] {
          return StringListChangesToJSON(md, mf, "known_scripts", l.known_scripts, s.known_scripts,
                                         alloc);
        });
        m([&] {
          return BoolChangesToJSON(md, mf, "show_title", l.show_title, s.show_title, alloc);
        });
        m([&] { return BoolChangesToJSON(md, mf, "show_path", l.show_path, s.show_path, alloc); });
        m([&] { return BoolChangesToJSON(md, mf, "show_port", l.show_port, s.show_port, alloc); });
        m([&] { return BoolChangesToJSON(md, mf, "show_poll", l.show_poll, s.show_poll, alloc); });
        m([&] { return BoolChangesToJSON(md, mf, "show_user", l.show_user, s.show_user, alloc); });
        return m.Take();
      });
    });
    seq([&] {
      return StreamStatusListChangesToJSON(o, f, "stream", live.stream, snapshot.stream, alloc);
    });
    return seq.Take();
  });
}

CJsonResult LedFlagsChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                  const std::array<bool, kStreamCount>& live,
                                  std::array<bool, kStreamCount>& snapshot, JsonAlloc& alloc) {
  return ListChanges(target, flags, name, live, snapshot, alloc,
                     [](JsonValue& e, bool on) { e.SetBool(on); });
}

CJsonResult LedTextsChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                  const std::array<std::string, kStreamCount>& live,
                                  std::array<std::string, kStreamCount>& snapshot,
                                  JsonAlloc& alloc) {
  return ListChanges(target, flags, name, live, snapshot, alloc,
                     [&](JsonValue& e, const std::string& text) { SetText(e, text, alloc); });
}

CJsonResult AudioSourceListChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                         const std::vector<int32_t>& live,
                                         std::vector<int32_t>& snapshot, JsonAlloc& alloc) {
  return EnumListChangesToJSON(kEnumAudioSource, target, flags, name, live, snapshot, alloc);
}

CJsonResult StringListChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                    const std::vector<std::string>& live,
                                    std::vector<std::string>& snapshot, JsonAlloc& alloc) {
  return ListChanges(target, flags, name, live, snapshot, alloc,
                     [&](JsonValue& e, const std::string& text) { SetText(e, text, alloc); });
}

CJsonResult EnumListChangesToJSON(const EnumTable& table, JsonValue& target, uint32_t flags,
                                  const char* name, const std::vector<int32_t>& live,
                                  std::vector<int32_t>& snapshot, JsonAlloc& alloc) {
  return ListChanges(target, flags, name, live, snapshot, alloc, [&](JsonValue& e, int32_t v) {
    e.SetString(rapidjson::StringRef(EnumDisplayName(table, v)));
  });
}

bool StreamStatusEqual(const StreamStatus& a, const StreamStatus& b) {
  return a == b;
}

CJsonResult StreamStatusListChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                          const std::array<StreamStatus, kStreamCount>& live,
                                          std::array<StreamStatus, kStreamCount>& snapshot,
                                          JsonAlloc& alloc) {
  CJsonResult result = CJsonResult::Ok();
  if (!PrepareTarget(target, flags, result)) return result;
  auto [it, index] = JsonFindMemberIndexed(target, name);
  if (index >= 0) return result.Fail(kIndexingRefused);
  const bool present = it != target.MemberEnd();
  const bool templ = (flags & kJsonTemplate) != 0;
  if (templ && !present) return result;

  bool all_equal = true;
  for (int i = 0; i < kStreamCount; ++i)
    all_equal = all_equal && StreamStatusEqual(live[i], snapshot[i]);
  if (all_equal) {
    // Nothing to report: the client's template is not echoed, so that a polling client never
    // reads its own nulls back as values.
    if (present) target.RemoveMember(it);
    return result;
  }

  JsonValue value(rapidjson::kObjectType);
  CJsonResult list = CJsonResult::Ok();
  const uint32_t record_flags = flags & ~uint32_t(kJsonTemplate);
  for (int i = 0; i < kStreamCount; ++i) {
    if (!StreamStatusEqual(live[i], snapshot[i])) {
      JsonValue record;
      if (list.ok()) {
        record.SetObject();
        CJsonResult one = StreamStatusMembers(record, record_flags, live[i], snapshot[i], alloc);
        if (one.ok() && record.MemberCount() == 0) record.SetNull();
        one.AddPathIndex(static_cast<uint64_t>(i));
        list.Merge(one);
      }
      value.AddMember(rapidjson::StringRef(kIndexNames[i]), record, alloc);
    }
    snapshot[i] = live[i];
  }
  list.AddPath(name);
  result.Merge(list);
  if (!result.ok()) return result;
  if (present) {
    it->value = value;
  } else {
    target.AddMember(rapidjson::StringRef(name), value, alloc);
  }
  return result;
}

CJsonResult StreamShowChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                    const StreamShow& live, StreamShow& snapshot,
                                    JsonAlloc& alloc) {
  return RecordChanges(target, flags, name, alloc, [&](JsonValue& o, uint32_t f) {
    ChangeVisitor<StreamShow> v(o, f, live, snapshot, alloc);
    VisitStreamShow(live, v);
    return v.Take();
  });
}

CJsonResult LevelMeterChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                    const LevelMeter& live, LevelMeter& snapshot,
                                    const DoubleRange& range, JsonAlloc& alloc) {
  return RecordChanges(target, flags, name, alloc, [&](JsonValue& o, uint32_t f) {
    MemberSequence seq;
    seq([&] {
      return MeterArrayChangesToJSON(o, f, "hold", live.hold, snapshot.hold, range, alloc);
    });
    seq([&] { return MeterArrayChangesToJSON(o, f, "pk", live.pk, snapshot.pk, range, alloc); });
    return seq.Take();
  });
}

CJsonResult MeterArrayChangesToJSON(JsonValue& target, uint32_t flags, const char* name,
                                    const std::array<double, 2>& live,
                                    std::array<double, 2>& snapshot, const DoubleRange& range,
                                    JsonAlloc& alloc) {
  return ChangeFrame(target, flags, name, alloc, true, [&](JsonValue& c, uint32_t f) {
    CJsonResult r = CJsonResult::Ok();
    if (live[0] == snapshot[0] && live[1] == snapshot[1]) return r;
    c.SetArray();
    for (size_t i = 0; i < 2; ++i) {
      JsonValue e;
      CJsonResult one = DoubleValueToJSON(e, live[i], range);
      one.AddPathIndex(i);
      r.Merge(one);
      if (!r.ok() && (f & kJsonCollect)) r.Collect();
      c.PushBack(e, alloc);
      snapshot[i] = live[i];
    }
    return r;
  });
}

// ---- reset ----

std::string SnapshotInvalidText(const std::string& text) {
  return text + "!";
}

namespace {

int32_t SpoilInt(int32_t v) {
  // Wraps at the top of the range instead of overflowing.
  return static_cast<int32_t>(static_cast<uint32_t>(v) + 1u);
}

int32_t SpoilEnum(int32_t v, const EnumTable& table) {
  return v == 0 ? static_cast<int32_t>(table.values.size()) - 1 : 0;
}

template <typename T>
void SpoilList(const std::vector<T>& live, std::vector<T>& snapshot) {
  if (!live.empty()) {
    snapshot.clear();
  } else if (snapshot.empty()) {
    snapshot.emplace_back();
  } else {
    snapshot.erase(snapshot.begin() + 1, snapshot.end());  // keep one entry
  }
}

template <typename R>
class SpoilVisitor {
 public:
  SpoilVisitor(const R& live, R& snapshot) : live_(live), snapshot_(snapshot) {}
  void Bool(const char*, const bool& f) { Snap(f) = !f; }
  void Int(const char*, const int32_t& f, const IntRange&) { Snap(f) = SpoilInt(f); }
  void Double(const char*, const double& f, const DoubleRange&) { Snap(f) = f + 1; }
  void Text(const char*, const std::string& f) { Snap(f) = SnapshotInvalidText(f); }
  void Hidden(const char*, const std::string& f) { Snap(f) = SnapshotInvalidText(f); }
  void Enum(const char*, const int32_t& f, const EnumTable& t) { Snap(f) = SpoilEnum(f, t); }

 private:
  template <typename T>
  T& Snap(const T& field) {
    const auto offset =
        reinterpret_cast<const char*>(&field) - reinterpret_cast<const char*>(&live_);
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(&snapshot_) + offset);
  }
  const R& live_;
  R& snapshot_;
};

template <typename R, typename Visit>
void SpoilRecord(const R& live, R& snapshot, Visit&& visit) {
  SpoilVisitor<R> v(live, snapshot);
  visit(live, v);
}

void SpoilMeter(const LevelMeter& live, LevelMeter& snapshot) {
  for (size_t i = 0; i < 2; ++i) {
    snapshot.hold[i] = live.hold[i] + 1;
    snapshot.pk[i] = live.pk[i] + 1;
  }
}

void SpoilStreamStatus(const StreamStatus& l, StreamStatus& s) {
  s.status = SpoilEnum(l.status, kEnumStreamStatus);
  s.error = !l.error;
  s.error_string = SnapshotInvalidText(l.error_string);
  s.bitrate_min = SpoilInt(l.bitrate_min);
  s.bitrate_max = SpoilInt(l.bitrate_max);
  s.sampleratevu = SpoilEnum(l.sampleratevu, kEnumSampleRate);
  s.sdp = SnapshotInvalidText(l.sdp);
  SpoilList(l.avail_encoders, s.avail_encoders);
  SpoilList(l.avail_samplerate, s.avail_samplerate);
  SpoilList(l.avail_stereomode, s.avail_stereomode);
  SpoilList(l.avail_feckind, s.avail_feckind);
  SpoilList(l.avail_fecmode, s.avail_fecmode);
  SpoilRecord(l.show, s.show, [](const StreamShow& r, auto& v) { VisitStreamShow(r, v); });
  SpoilMeter(l.vu, s.vu);
  SpoilMeter(l.process, s.process);
  s.connected_time = SnapshotInvalidText(l.connected_time);
  s.led = SpoilEnum(l.led, kEnumLed);
  s.information = SnapshotInvalidText(l.information);
}

}  // namespace

void SpoilSnapshot(const DocumentRecords& live, DocumentRecords& snapshot) {
  const PluginSettings& ls = live.settings;
  PluginSettings& ss = snapshot.settings;
  SpoilRecord(ls.general, ss.general,
              [](const GeneralSettings& r, auto& v) { VisitGeneralSettings(r, v, 0); });
  SpoilRecord(ls.metadata, ss.metadata,
              [](const MetadataSettings& r, auto& v) { VisitMetadataSettings(r, v); });
  for (int i = 0; i < kStreamCount; ++i) {
    SpoilRecord(ls.stream[i], ss.stream[i],
                [](const StreamSettings& r, auto& v) { VisitStreamSettings(r, v); });
  }

  if (live.plugins.IsNull()) {
    snapshot.plugins.SetArray();
  } else {
    snapshot.plugins.SetNull();
  }

  const GeneralStatus& lg = live.live_status.general;
  GeneralStatus& sg = snapshot.live_status.general;
  sg.status = SpoilEnum(lg.status, kEnumGeneralStatus);
  sg.error = !lg.error;
  sg.error_string = SnapshotInvalidText(lg.error_string);
  sg.noaudio = !lg.noaudio;
  for (int i = 0; i < kStreamCount; ++i) {
    sg.led[i] = SpoilEnum(lg.led[i], kEnumLed);
    sg.led_error[i] = !lg.led_error[i];
    sg.led_error_string[i] = SnapshotInvalidText(lg.led_error_string[i]);
  }
  SpoilList(lg.audio_sources, sg.audio_sources);
  sg.allow_source_select = !lg.allow_source_select;
  sg.adbreak_active = !lg.adbreak_active;

  const MetadataStatus& lm = live.live_status.metadata;
  MetadataStatus& sm = snapshot.live_status.metadata;
  sm.show = !lm.show;
  sm.status = SpoilEnum(lm.status, kEnumMetadataStatus);
  sm.error = !lm.error;
  sm.error_string = SnapshotInvalidText(lm.error_string);
  sm.source_error = SnapshotInvalidText(lm.source_error);
  sm.script_error = SnapshotInvalidText(lm.script_error);
  sm.title = SnapshotInvalidText(lm.title);
  sm.has_title = !lm.has_title;
  sm.has_known_scripts = !lm.has_known_scripts;
  SpoilList(lm.known_scripts, sm.known_scripts);
  sm.show_title = !lm.show_title;
  sm.show_path = !lm.show_path;
  sm.show_port = !lm.show_port;
  sm.show_poll = !lm.show_poll;
  sm.show_user = !lm.show_user;

  for (int i = 0; i < kStreamCount; ++i) {
    SpoilStreamStatus(live.live_status.stream[i], snapshot.live_status.stream[i]);
  }
  snapshot.status.version = SnapshotInvalidText(live.status.version);
}

}  // namespace castplug
