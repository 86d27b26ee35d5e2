/*
 * Writes what differs between live records and a caller's snapshot into a JSON tree and updates
 * the snapshot on the way, so that the next call reports only newer changes. DocumentChangesToJSON
 * leads down through the record writers to single members; ChangeFrame, or
 * StreamStatusListChangesToJSON for the status streams, decides whether a name appears at all.
 * Member tables drive both settings and status records. SpoilSnapshot walks these tables for the
 * opposite purpose: it makes the snapshot differ from the live records, so that the next pass
 * reports them in full.
 */
#include "castplug/documents/changes.h"

#include "castplug/settings/held_json.h"
#include "castplug/settings/settings_json.h"
#include "castplug/settings/status_fields.h"

namespace castplug {
namespace {

// Keys of the stream lists, which are JSON objects holding the changed indexes. AddMember gets
// them through StringRef, which keeps only the pointer, so they need static storage. A
// kStreamCount above six would leave null pointers at the end, and one below six does not compile.
constexpr const char* kIndexNames[kStreamCount] = {"0", "1", "2", "3", "4", "5"};

// Null or {} stands for nothing to report. An empty array does not, so a list that lost its last
// element is still sent as [].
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
  // When the target is refused, fill does not run and the snapshot keeps its old values, so the
  // change stays pending.
  if (!PrepareTarget(target, flags, result)) return result;
  JsonValue::MemberIterator it;
  if (indexed) {
    auto [found, index] = JsonFindMemberIndexed(target, name);
    // A negative index means the plain name was used. A single element cannot be asked for,
    // because fill writes the whole list.
    if (index >= 0) return result.Fail(kIndexingRefused);
    it = found;
  } else {
    it = target.FindMember(name);
  }
  const bool present = it != target.MemberEnd();
  if (flags & kJsonTemplate) {
    // A member the template leaves out is skipped before fill runs. Its snapshot stays old, so a
    // later call can still report the change.
    if (!present) return result;
    CJsonResult part = fill(it->value, flags);
    // The name goes onto this part before the merge, and the enclosing levels add theirs in turn,
    // so the path grows from the inside out.
    part.AddPath(name);
    result.Merge(part);
    if (!result.ok()) return result;
    // RapidJSON moves the last member into the gap, so the member order can change and the
    // iterator no longer stands for this member.
    if (IsEmptyCandidate(it->value)) target.RemoveMember(it);
    return result;
  }
  // fill works on a separate value here, so nothing changes target while the iterator points into
  // it, and a failure leaves the old member as it was.
  JsonValue candidate;
  CJsonResult part = fill(candidate, flags);
  part.AddPath(name);
  result.Merge(part);
  if (!result.ok()) return result;
  if (present) {
    if (IsEmptyCandidate(candidate)) {
      // A value left over from an earlier pass would read as a change, so it goes when there is
      // nothing new.
      target.RemoveMember(it);
    } else {
      // Assignment in RapidJSON moves the value: there is no deep copy, and candidate is null
      // afterwards.
      it->value = candidate;
    }
  } else if (!IsEmptyCandidate(candidate)) {
    // The key is stored as a pointer without a copy, so name must live as long as the document.
    // String literals and table names with static storage do.
    target.AddMember(rapidjson::StringRef(name), candidate, alloc);
  }
  return result;
}

// Compares, updates the snapshot and writes in one step. With live 5 and snapshot 3, the snapshot
// becomes 5 and 5 is written; the next call finds 5 on both sides and leaves the candidate alone.
// The snapshot is not set back when a later member fails.
template <typename T, typename Write>
CJsonResult ScalarChanges(JsonValue& target, uint32_t flags, const char* name, const T& live,
                          T& snapshot, JsonAlloc& alloc, Write&& write) {
  return ChangeFrame(target, flags, name, alloc, false, [&](JsonValue& c, uint32_t f) {
    // Needs only operator== of T. A NaN is unequal even to its own copy, so it is written on every
    // pass that reaches it.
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
  // Every nesting level has its own frame. An inner record that ends as null or {} is dropped and
  // can in turn leave its parent empty, so unchanged branches vanish from the bottom up.
  return ChangeFrame(target, flags, name, alloc, false,
                     [&](JsonValue& c, uint32_t f) { return WriteRecordValue(c, f, members); });
}

// Walks a record's member table with change-only writers. Both records have the same type,
// so a field's offset in the live record names the same field in the snapshot.
template <typename R>
class ChangeVisitor {
 public:
  // Keeps references to everything it is given, so it may not outlive the call that walks the
  // record.
  ChangeVisitor(JsonValue& object, uint32_t flags, const R& live, R& snapshot, JsonAlloc& alloc)
      : object_(object), flags_(flags), live_(live), snapshot_(snapshot), alloc_(alloc) {}

  // The handlers must take the field by reference. Snap works on its address, and a copy would
  // give an offset unrelated to the record.
  void Bool(const char* n, const bool& f) {
    seq_([&] { return BoolChangesToJSON(object_, flags_, n, f, Snap(f), alloc_); });
  }
  // The range is not used: the live number is written as it is, without a check against the
  // limits.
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
    // A field 24 bytes into the live record gives offset 24, and 24 bytes into the snapshot lies
    // its partner. This works only for a field stored inside live_ itself, not for one reached
    // through a pointer.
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

// Copies the text into the document's allocator, so the document does not depend on the record
// afterwards. The explicit length keeps embedded zero bytes.
void SetText(JsonValue& v, const std::string& text, JsonAlloc& alloc) {
  v.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), alloc);
}

// A list or array member whose elements are all written when any differs.
template <typename List, typename Element>
CJsonResult ListChanges(JsonValue& target, uint32_t flags, const char* name, const List& live,
                        List& snapshot, JsonAlloc& alloc, Element&& element) {
  return ChangeFrame(target, flags, name, alloc, true, [&](JsonValue& c, uint32_t) {
    if (live == snapshot) return CJsonResult::Ok();
    // A vector snapshot takes the live length first, so that snapshot[i] exists in the loop below.
    // std::array has no resize and skips this.
    if constexpr (requires { snapshot.resize(live.size()); }) snapshot.resize(live.size());
    // From here on the candidate is an array, which the frame places even when it has no elements.
    c.SetArray();
    c.Reserve(static_cast<rapidjson::SizeType>(live.size()), alloc);
    // One changed element sends them all: live [1,2,4] against [1,2,3] writes [1,2,4], so a reader
    // can replace its list without merging.
    for (size_t i = 0; i < live.size(); ++i) {
      JsonValue e;
      element(e, live[i]);
      c.PushBack(e, alloc);
      snapshot[i] = live[i];
    }
    return CJsonResult::Ok();
  });
}

// One status member's changes, as its table row says.
CJsonResult StatusMemberChanges(JsonValue& o, uint32_t f, const char* n, const bool& l, bool& s,
                                JsonBool, JsonAlloc& a) {
  return BoolChangesToJSON(o, f, n, l, s, a);
}
CJsonResult StatusMemberChanges(JsonValue& o, uint32_t f, const char* n, const std::string& l,
                                std::string& s, JsonText, JsonAlloc& a) {
  return StringChangesToJSON(o, f, n, l, s, a);
}
CJsonResult StatusMemberChanges(JsonValue& o, uint32_t f, const char* n, const int32_t& l,
                                int32_t& s, JsonInt, JsonAlloc& a) {
  return IntChangesToJSON(o, f, n, l, s, a);
}
// The field type is the same as for JsonInt. Only the tag in the table row makes the number come
// out as a display name.
CJsonResult StatusMemberChanges(JsonValue& o, uint32_t f, const char* n, const int32_t& l,
                                int32_t& s, JsonEnum e, JsonAlloc& a) {
  return EnumChangesToJSON(*e.table, o, f, n, l, s, a);
}
CJsonResult StatusMemberChanges(JsonValue& o, uint32_t f, const char* n,
                                const std::vector<int32_t>& l, std::vector<int32_t>& s,
                                JsonEnumList e, JsonAlloc& a) {
  return EnumListChangesToJSON(*e.table, o, f, n, l, s, a);
}
CJsonResult StatusMemberChanges(JsonValue& o, uint32_t f, const char* n,
                                const std::array<int32_t, kStreamCount>& l,
                                std::array<int32_t, kStreamCount>& s, JsonEnumList e,
                                JsonAlloc& a) {
  // EnumListChangesToJSON takes a vector, so the fixed array goes to ListChanges directly with the
  // same name lookup.
  return ListChanges(o, f, n, l, s, a, [&](JsonValue& v, int32_t number) {
    v.SetString(rapidjson::StringRef(EnumDisplayName(*e.table, number)));
  });
}
CJsonResult StatusMemberChanges(JsonValue& o, uint32_t f, const char* n,
                                const std::array<bool, kStreamCount>& l,
                                std::array<bool, kStreamCount>& s, JsonBoolList, JsonAlloc& a) {
  return LedFlagsChangesToJSON(o, f, n, l, s, a);
}
CJsonResult StatusMemberChanges(JsonValue& o, uint32_t f, const char* n,
                                const std::array<std::string, kStreamCount>& l,
                                std::array<std::string, kStreamCount>& s, JsonTextList,
                                JsonAlloc& a) {
  return LedTextsChangesToJSON(o, f, n, l, s, a);
}
CJsonResult StatusMemberChanges(JsonValue& o, uint32_t f, const char* n,
                                const std::vector<std::string>& l, std::vector<std::string>& s,
                                JsonTextList, JsonAlloc& a) {
  return StringListChangesToJSON(o, f, n, l, s, a);
}
CJsonResult StatusMemberChanges(JsonValue& o, uint32_t f, const char* n, const StreamShow& l,
                                StreamShow& s, JsonShow, JsonAlloc& a) {
  return StreamShowChangesToJSON(o, f, n, l, s, a);
}
CJsonResult StatusMemberChanges(JsonValue& o, uint32_t f, const char* n, const LevelMeter& l,
                                LevelMeter& s, JsonMeter meter, JsonAlloc& a) {
  // The limits come from the table row, as the meter record itself is passed without any.
  return LevelMeterChangesToJSON(o, f, n, l, s, *meter.range, a);
}

// The changed members of a status record in table order; the snapshot takes each change.
template <typename R>
CJsonResult StatusMembersChanges(JsonValue& o, uint32_t f, const R& live, R& snapshot,
                                 JsonAlloc& a) {
  MemberSequence seq;
  // Each row's member pointer is applied to both records, which pairs the fields without the
  // address arithmetic of ChangeVisitor. The type of field.json picks the StatusMemberChanges
  // overload at compile time, so a row with a new tag needs a new overload.
  ForEachStatusField<R>([&](const auto& field) {
    seq([&] {
      return StatusMemberChanges(o, f, field.name, live.*field.member, snapshot.*field.member,
                                 field.json, a);
    });
  });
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
  // The comparison uses the real text. A new password is therefore reported even though the client
  // sees the same placeholder as before.
  return ScalarChanges(target, flags, name, live, snapshot, alloc, [&](JsonValue& c, uint32_t f) {
    if (live.empty()) {
      // Empty stays empty in every mode, which tells the client that no password is set.
      c.SetString("", 0, alloc);
    } else if (f & kJsonStorage) {
      // A stored document needs the real text, or loading it would give back the placeholder.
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
    // Only the pointer is kept, so the display name must live as long as the document.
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
    // There is no comparison here: JsonValueDiff gets both values, and what it leaves in the
    // candidate is placed or dropped by the frame like any other.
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
      // Plugin data is written for storage only. Without the flag its snapshot is not touched, so
      // the change is still pending when a storing call comes.
      if (!(f & kJsonStorage)) return CJsonResult::Ok();
      return JsonValueChangesToJSON(o, f, alloc, "plugins", live.plugins, snapshot.plugins);
    });
  });
  seq([&] {
    // JSON names and record members differ here: live_status goes out as vu.settings, while the
    // status member carries just the version.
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
  // Null tells the caller that nothing changed. After an error the document stays as it is, even
  // when empty.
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
        // The general table also takes the flags, unlike the metadata and stream tables.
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
      // The list writer fills a value but knows no name, so the frame for the name is built here.
      // The null it gives for an unchanged list makes the frame remove the member.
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
  // Discards what the template held. The keys are stream indexes: when only stream 2 changed, the
  // list is {"2":{...}}.
  list.SetObject();
  for (int i = 0; i < kStreamCount; ++i) {
    if (!(live[i] == snapshot[i])) {
      JsonValue record;
      CJsonResult one = StreamSettingsChangesToJSON(record, live[i], snapshot[i], flags, alloc);
      one.AddPathIndex(static_cast<uint64_t>(i));
      result.Merge(one);
      list.AddMember(rapidjson::StringRef(kIndexNames[i]), record, alloc);
    }
    // Copies the whole record, so the comparison at the top also settles for a field that the
    // visitor does not write.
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
        return StatusMembersChanges(g, gf, live.general, snapshot.general, alloc);
      });
    });
    seq([&] {
      return RecordChanges(o, f, "metadata", alloc, [&](JsonValue& md, uint32_t mf) {
        return StatusMembersChanges(md, mf, live.metadata, snapshot.metadata, alloc);
      });
    });
    seq([&] {
      // This writer opens the member itself, so it needs no RecordChanges around it.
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
  // Does its own framing, because the client's value is never filled in place here: it is removed
  // when nothing changed and replaced when something did.
  CJsonResult result = CJsonResult::Ok();
  if (!PrepareTarget(target, flags, result)) return result;
  auto [it, index] = JsonFindMemberIndexed(target, name);
  if (index >= 0) return result.Fail(kIndexingRefused);
  const bool present = it != target.MemberEnd();
  const bool templ = (flags & kJsonTemplate) != 0;
  // Returns before the comparison, so the snapshot stays old and the change can be reported once a
  // template names the list.
  if (templ && !present) return result;

  // All records are compared before anything is built, since an unchanged list must leave no
  // member at all, not {}.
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
  // The records below start out empty. In template mode the member writers fill only names that
  // are already present, so with the flag still set they would write nothing.
  const uint32_t record_flags = flags & ~uint32_t(kJsonTemplate);
  for (int i = 0; i < kStreamCount; ++i) {
    if (!StreamStatusEqual(live[i], snapshot[i])) {
      JsonValue record;
      if (list.ok()) {
        record.SetObject();
        CJsonResult one = StatusMembersChanges(record, record_flags, live[i], snapshot[i], alloc);
        // Records can be unequal through a field that wrote no member. The entry is then null, and
        // the reader still learns which stream changed.
        if (one.ok() && record.MemberCount() == 0) record.SetNull();
        one.AddPathIndex(static_cast<uint64_t>(i));
        list.Merge(one);
      }
      value.AddMember(rapidjson::StringRef(kIndexNames[i]), record, alloc);
    }
    // Takes the whole record and not just the members written above. A field without a table row
    // would otherwise keep the two unequal, and the list would be sent on every call.
    snapshot[i] = live[i];
  }
  list.AddPath(name);
  result.Merge(list);
  // On failure the new list is dropped and the target keeps the member it had.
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
    // The two arrays are compared apart, so when only one has moved the other is left out.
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
    // A change from [-3,-9] to [-3,-6] writes both values, so a reader never has to pair a new
    // value with an old one.
    if (live[0] == snapshot[0] && live[1] == snapshot[1]) return r;
    c.SetArray();
    for (size_t i = 0; i < 2; ++i) {
      JsonValue e;
      CJsonResult one = DoubleValueToJSON(e, live[i], range);
      one.AddPathIndex(i);
      // The loop has no early exit: after a failed value the other one is still handled, and both
      // snapshot values are updated. The index on the path tells which one failed.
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
  // One character longer than the live text, so the two cannot be equal. An empty text gives "!".
  return text + "!";
}

namespace {

int32_t SpoilInt(int32_t v) {
  // Wraps at the top of the range instead of overflowing.
  return static_cast<int32_t>(static_cast<uint32_t>(v) + 1u);
}

int32_t SpoilEnum(int32_t v, const EnumTable& table) {
  // With a table of four values, 0 becomes 3 and 2 becomes 0, so the number differs and still lies
  // within the table.
  return v == 0 ? static_cast<int32_t>(table.values.size()) - 1 : 0;
}

// The length alone makes the difference: three live entries give an empty snapshot, and no live
// entries give a snapshot of exactly one.
template <typename T>
void SpoilList(const std::vector<T>& live, std::vector<T>& snapshot) {
  if (!live.empty()) {
    snapshot.clear();
  } else if (snapshot.empty()) {
    // The content of the default entry does not matter, as an empty live list differs from any
    // list of one.
    snapshot.emplace_back();
  } else {
    snapshot.erase(snapshot.begin() + 1, snapshot.end());  // keep one entry
  }
}

// Has the same handlers as ChangeVisitor, so the same Visit functions drive both, and a new kind
// of field needs a handler in each. Values come from the live field and not from the old snapshot,
// so a second run gives the same result.
template <typename R>
class SpoilVisitor {
 public:
  SpoilVisitor(const R& live, R& snapshot) : live_(live), snapshot_(snapshot) {}
  void Bool(const char*, const bool& f) { Snap(f) = !f; }
  void Int(const char*, const int32_t& f, const IntRange&) { Snap(f) = SpoilInt(f); }
  void Double(const char*, const double& f, const DoubleRange&) { Snap(f) = f + 1; }
  // The added mark does not reach a document: the writers output the live text and use the
  // snapshot only for comparison.
  void Text(const char*, const std::string& f) { Snap(f) = SnapshotInvalidText(f); }
  void Hidden(const char*, const std::string& f) { Snap(f) = SnapshotInvalidText(f); }
  void Enum(const char*, const int32_t& f, const EnumTable& t) { Snap(f) = SpoilEnum(f, t); }

 private:
  template <typename T>
  T& Snap(const T& field) {
    // The same address arithmetic as in ChangeVisitor, with the same condition that the field lies
    // inside live_.
    const auto offset =
        reinterpret_cast<const char*>(&field) - reinterpret_cast<const char*>(&live_);
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(&snapshot_) + offset);
  }
  const R& live_;
  R& snapshot_;
};

// The visit comes in as a generic lambda, because a Visit function that accepts several visitor
// types cannot be passed by its name alone.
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

// One status member of the snapshot made to differ from the live one, as its row says.
void SpoilStatusMember(const bool& l, bool& s, JsonBool) {
  s = !l;
}
void SpoilStatusMember(const std::string& l, std::string& s, JsonText) {
  s = SnapshotInvalidText(l);
}
void SpoilStatusMember(const int32_t& l, int32_t& s, JsonInt) {
  s = SpoilInt(l);
}
void SpoilStatusMember(const int32_t& l, int32_t& s, JsonEnum e) {
  s = SpoilEnum(l, *e.table);
}
// The tag's table is not needed, since SpoilList changes the length and not the numbers.
void SpoilStatusMember(const std::vector<int32_t>& l, std::vector<int32_t>& s, JsonEnumList) {
  SpoilList(l, s);
}
void SpoilStatusMember(const std::array<int32_t, kStreamCount>& l,
                       std::array<int32_t, kStreamCount>& s, JsonEnumList e) {
  // A fixed array cannot differ by length, so the entries themselves are altered.
  for (size_t i = 0; i < l.size(); ++i) s[i] = SpoilEnum(l[i], *e.table);
}
void SpoilStatusMember(const std::array<bool, kStreamCount>& l, std::array<bool, kStreamCount>& s,
                       JsonBoolList) {
  for (size_t i = 0; i < l.size(); ++i) s[i] = !l[i];
}
void SpoilStatusMember(const std::array<std::string, kStreamCount>& l,
                       std::array<std::string, kStreamCount>& s, JsonTextList) {
  for (size_t i = 0; i < l.size(); ++i) s[i] = SnapshotInvalidText(l[i]);
}
void SpoilStatusMember(const std::vector<std::string>& l, std::vector<std::string>& s,
                       JsonTextList) {
  SpoilList(l, s);
}
void SpoilStatusMember(const StreamShow& l, StreamShow& s, JsonShow) {
  SpoilRecord(l, s, [](const StreamShow& r, auto& v) { VisitStreamShow(r, v); });
}
void SpoilStatusMember(const LevelMeter& l, LevelMeter& s, JsonMeter) {
  SpoilMeter(l, s);
}

template <typename R>
void SpoilStatus(const R& live, R& snapshot) {
  // Walks the same rows as StatusMembersChanges, so a new row is covered without a change here,
  // provided that its tag has an overload in both sets.
  ForEachStatusField<R>([&](const auto& field) {
    SpoilStatusMember(live.*field.member, snapshot.*field.member, field.json);
  });
}

}  // namespace

// Changes only the snapshot. The effect lasts for one report: a change pass writes the live values
// it reaches and copies them back into the snapshot.
void SpoilSnapshot(const DocumentRecords& live, DocumentRecords& snapshot) {
  const PluginSettings& ls = live.settings;
  PluginSettings& ss = snapshot.settings;
  SpoilRecord(ls.general, ss.general,
              [](const GeneralSettings& r, auto& v) { VisitGeneralSettings(r, v, 0); });
  SpoilRecord(ls.metadata, ss.metadata,
              [](const MetadataSettings& r, auto& v) { VisitMetadataSettings(r, v); });
  for (int i = 0; i < kStreamCount; ++i) {
    // Every field has to differ, not just one per stream. The list writer picks streams by
    // comparing whole records, but the field writers then compare each field again and would skip
    // the equal ones.
    SpoilRecord(ls.stream[i], ss.stream[i],
                [](const StreamSettings& r, auto& v) { VisitStreamSettings(r, v); });
  }

  // Null and an empty array are different JSON values, so the two sides differ in both cases
  // without a look into the plugin data.
  if (live.plugins.IsNull()) {
    snapshot.plugins.SetArray();
  } else {
    snapshot.plugins.SetNull();
  }

  SpoilStatus(live.live_status.general, snapshot.live_status.general);
  SpoilStatus(live.live_status.metadata, snapshot.live_status.metadata);
  for (int i = 0; i < kStreamCount; ++i) {
    SpoilStatus(live.live_status.stream[i], snapshot.live_status.stream[i]);
  }
  // The version is the one field that the document's status member reports, so nothing else of
  // that record is altered.
  snapshot.status.version = SnapshotInvalidText(live.status.version);
}

}  // namespace castplug
