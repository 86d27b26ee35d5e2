// Member binders of castplug's JSON: move one record field to or from one member
// of a JSON object, with the binder flags, template mode, range records and the
// failure texts every document of the plug-in shares. Record and list binders
// are built from these. No state, no lock: the caller keeps other threads off the
// record and the JSON values during a call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "castplug/settings/json_result.h"
#include "castplug/settings/json_stream.h"
#include "castplug/settings/json_util.h"

namespace castplug {

// Binder flags, handed on unchanged to every binder called below.
enum BinderFlags : uint32_t {
  kJsonTemplate = 0x1,       // writers: only members present in the target are written
  kJsonNoRefresh = 0x2,      // document writer: no refresh of the live status
  kJsonNullIsError = 0x8,    // readers: a null source object fails
  kJsonStorage = 0x10,       // storage form: protected secrets, no `adbreak`
  kJsonMergeObjects = 0x80,  // MergeJSON: merge objects member by member
  kJsonCollect = 0x100,      // go on after a failed member, collecting it
};

struct DoubleRange {
  double min;
  double max;
  int32_t decimals;
  double scale;
};
struct IntRange {
  int32_t min;
  int32_t max;
};

inline constexpr DoubleRange kRangeFragmentTime{1, 60, 2, 100};
inline constexpr DoubleRange kRangePatPeriod{0.01, 60, 2, 100};
inline constexpr DoubleRange kRangeSdtPeriod{0.01, 60, 2, 100};
inline constexpr DoubleRange kRangeMaxDelay{0, 10000000, 1, 10};
inline constexpr DoubleRange kRangeGain{-12, 0, 1, 10};
inline constexpr DoubleRange kRangeVuMeter{-36, 3, 1, 10};
inline constexpr DoubleRange kRangeProcessMeter{-6, 6, 1, 10};
inline constexpr DoubleRange kRangeAudioLevel{-90, -10, 1, 10};
inline constexpr DoubleRange kRangeAudioTime{1, 60, 1, 10};
inline constexpr DoubleRange kRangePollTime{0.1, 20, 1, 10};

inline constexpr IntRange kRangeBitrate{1, 1536};
inline constexpr IntRange kRangePort{0, 65535};
inline constexpr IntRange kRangeFragmentCount{1, 20};
inline constexpr IntRange kRangeFecRowD{2, 24};
inline constexpr IntRange kRangeFecColL{1, 24};
inline constexpr IntRange kRangePayloadType{0, 255};
inline constexpr IntRange kRangePayloadSize{0, 1500};
inline constexpr IntRange kRangeTtl{1, 255};
inline constexpr IntRange kRangePcrPeriod{5, 1000};
inline constexpr IntRange kRangeMuxrate{0, 1000000};
inline constexpr IntRange kRangeCutoff{0, 20000};
inline constexpr IntRange kRangeMetadataPort{0, 65535};

// A regular expression (ECMAScript) a text must match whole; empty accepts all.
using StringPattern = std::string_view;

std::string InvalidObjectText(const JsonValue& value);

// ---- member writers: target is the object that receives the member ----
CJsonResult BoolToJSON(JsonValue& target, uint32_t flags, const char* name, bool field,
                       JsonAlloc& alloc);
CJsonResult IntToJSON(JsonValue& target, uint32_t flags, const char* name, int32_t field,
                      JsonAlloc& alloc);
CJsonResult DoubleToJSON(JsonValue& target, uint32_t flags, const char* name, double field,
                         const DoubleRange& range, JsonAlloc& alloc);
CJsonResult StringToJSON(JsonValue& target, uint32_t flags, const char* name,
                         const std::string& field, JsonAlloc& alloc);
CJsonResult HiddenTextToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const std::string& field, JsonAlloc& alloc);
CJsonResult StringListToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const std::vector<std::string>& list, JsonAlloc& alloc);

// The same writers into a stream, as into a null target (template mode off); `alloc` is
// not used.
CJsonResult BoolToJSON(JsonStream& target, uint32_t flags, const char* name, bool field,
                       JsonAlloc& alloc);
CJsonResult IntToJSON(JsonStream& target, uint32_t flags, const char* name, int32_t field,
                      JsonAlloc& alloc);
CJsonResult DoubleToJSON(JsonStream& target, uint32_t flags, const char* name, double field,
                         const DoubleRange& range, JsonAlloc& alloc);
CJsonResult StringToJSON(JsonStream& target, uint32_t flags, const char* name,
                         const std::string& field, JsonAlloc& alloc);
CJsonResult HiddenTextToJSON(JsonStream& target, uint32_t flags, const char* name,
                             const std::string& field, JsonAlloc& alloc);
CJsonResult StringListToJSON(JsonStream& target, uint32_t flags, const char* name,
                             const std::vector<std::string>& list, JsonAlloc& alloc);

// Sets `value` to the number rounded to the range's decimals; never fails.
CJsonResult DoubleValueToJSON(JsonValue& value, double field, const DoubleRange& range);
CJsonResult DoubleValueToJSON(JsonStream& value, double field, const DoubleRange& range);
double RoundToRange(double value, const DoubleRange& range);

// ---- member readers: source is the object that holds the member ----
CJsonResult BoolFromJSON(const JsonValue& source, uint32_t flags, const char* name, bool& field);
CJsonResult IntFromJSON(const JsonValue& source, uint32_t flags, const char* name, int32_t& field,
                        const IntRange& range);
CJsonResult DoubleFromJSON(const JsonValue& source, uint32_t flags, const char* name, double& field,
                           const DoubleRange& range);
CJsonResult StringFromJSON(const JsonValue& source, uint32_t flags, const char* name,
                           std::string& field);
CJsonResult HiddenTextFromJSON(const JsonValue& source, uint32_t flags, const char* name,
                               std::string& field);
CJsonResult StringValueFromJSON(const JsonValue& value, std::string& field, StringPattern pattern);
// The value steps of the member readers: `value` is the present, non-null member value.
CJsonResult BoolValueFromJSON(const JsonValue& value, bool& field);
CJsonResult IntValueFromJSON(const JsonValue& value, int32_t& field, const IntRange& range);
CJsonResult DoubleValueFromJSON(const JsonValue& value, double& field, const DoubleRange& range);
CJsonResult HiddenTextValueFromJSON(const JsonValue& value, uint32_t flags, const char* name,
                                    std::string& field);

// ---- the shared steps, for record, enumeration and list binders ----

// Steps 1 and 2 of every writer: a null target becomes an object (template mode off
// below it); a target that is neither fails the result. False when it failed.
bool PrepareTarget(JsonValue& target, uint32_t& flags, CJsonResult& result);
// A stream is always written as a null target is.
inline bool PrepareTarget(JsonStream&, uint32_t& flags, CJsonResult&) {
  flags &= ~kJsonTemplate;
  return true;
}

// Step 4 in template mode: an absent member ends the writer (false); a non-null
// member becomes the template (copied into `value` when `copy` is set); a null
// member turns template mode off. `has_template` tells whether a template was taken.
bool TakeTemplate(JsonValue::MemberIterator it, JsonValue::MemberIterator end, uint32_t& flags,
                  bool copy, JsonValue& value, bool& has_template, JsonAlloc& alloc);

// Step 7: append the member under `name`, replace it in place, or remove it when a
// template asked for nothing (the new value is null or an empty object).
void StoreMember(JsonValue& target, JsonValue::MemberIterator it, bool has_template,
                 JsonValue& value, const char* name, JsonAlloc& alloc);

// The member-writer steps: `make(new_value, flags)` fills the new value (a copy
// of the template, or null) and returns its result.
template <typename Make>
CJsonResult WriteMember(JsonValue& target, uint32_t flags, const char* name, JsonAlloc& alloc,
                        Make&& make) {
  CJsonResult result = CJsonResult::Ok();
  if (!PrepareTarget(target, flags, result)) return result;
  auto it = target.FindMember(name);
  bool has_template = false;
  JsonValue value;
  if (!TakeTemplate(it, target.MemberEnd(), flags, true, value, has_template, alloc)) {
    return result;
  }
  CJsonResult member = make(value, flags);
  member.AddPath(name);
  result.Merge(member);
  if (result.ok()) StoreMember(target, it, has_template, value, name, alloc);
  return result;
}

// The member-writer steps into a stream: `make(stream, flags)` writes the value.
template <typename Make>
CJsonResult WriteMember(JsonStream& target, uint32_t flags, const char* name, JsonAlloc&,
                        Make&& make) {
  target.Key(name);
  CJsonResult member = make(target, flags & ~kJsonTemplate);
  member.AddPath(name);
  return member;
}

// The member-reader steps: `convert(value)` checks the present, non-null value and
// stores it in the field; `find()` gives the member under `name` of the object `source`.
template <typename Find, typename Convert>
CJsonResult ReadFoundMember(const JsonValue& source, uint32_t flags, const char* name, Find&& find,
                            Convert&& convert) {
  if (source.IsNull())
    return (flags & kJsonNullIsError) ? CJsonResult::Failed() : CJsonResult::Ok();
  CJsonResult result = CJsonResult::Ok();
  if (!source.IsObject()) return result.Fail(InvalidObjectText(source));
  auto it = find();
  if (it == source.MemberEnd() || it->value.IsNull()) return result;
  CJsonResult member = convert(it->value);
  member.AddPath(name);
  result.Merge(member);
  if (flags & kJsonCollect) result.Collect();
  return result;
}

template <typename Convert>
CJsonResult ReadMember(const JsonValue& source, uint32_t flags, const char* name,
                       Convert&& convert) {
  return ReadFoundMember(
      source, flags, name, [&] { return source.FindMember(name); }, convert);
}

// The list-writer steps for a list of `size` elements; `element(value, i, flags)`
// writes element i. `kind` is "vector" (variable length) or "array" (fixed).
template <typename Element>
CJsonResult WriteList(JsonValue& target, uint32_t flags, const char* name, size_t size,
                      const char* kind, JsonAlloc& alloc, Element&& element) {
  CJsonResult result = CJsonResult::Ok();
  if (!PrepareTarget(target, flags, result)) return result;
  auto [it, index] = JsonFindMemberIndexed(target, name);
  bool has_template = false;
  JsonValue value;
  if (!TakeTemplate(it, target.MemberEnd(), flags, false, value, has_template, alloc)) {
    return result;
  }
  CJsonResult list = CJsonResult::Ok();
  if (index >= 0) {
    if (static_cast<uint64_t>(index) >= size) {
      list.Fail("JSON bad index ", index, " in a", kind[0] == 'a' ? "n " : " ", kind, " of size ",
                size);
    } else {
      CJsonResult one = element(value, static_cast<size_t>(index), flags);
      one.AddPathIndex(static_cast<uint64_t>(index));
      list.Merge(one);
    }
  } else {
    value.SetArray();
    for (size_t i = 0; i < size; ++i) {
      JsonValue e;
      CJsonResult one = element(e, i, flags);
      one.AddPathIndex(i);
      list.Merge(one);
      if (!list.ok()) {
        if (!(flags & kJsonCollect)) break;
        list.Collect();
      }
      value.PushBack(e, alloc);
    }
  }
  list.AddPath(name);
  result.Merge(list);
  if (result.ok()) StoreMember(target, it, has_template, value, name, alloc);
  return result;
}

// One element's result into the list's, under the path element "[i]": false when the list
// ends there (a failure without kJsonCollect).
inline bool MergeListElement(CJsonResult& list, CJsonResult one, uint64_t index, uint32_t flags) {
  one.AddPathIndex(index);
  list.Merge(one);
  if (list.ok()) return true;
  if (!(flags & kJsonCollect)) return false;
  list.Collect();
  return true;
}

// The list-writer steps into a stream: the whole list, `element(stream, i, flags)` writing
// element i.
template <typename Element>
CJsonResult WriteList(JsonStream& target, uint32_t flags, const char* name, size_t size,
                      const char*, JsonAlloc&, Element&& element) {
  flags &= ~kJsonTemplate;
  target.Key(name);
  target.StartArray();
  CJsonResult list = CJsonResult::Ok();
  for (size_t i = 0; i < size; ++i) {
    if (!MergeListElement(list, element(target, i, flags), i, flags)) break;
  }
  target.EndArray();
  list.AddPath(name);
  return list;
}

// Value form of a record writer: `members(object, flags)` writes the record's
// members in order into the object. A record that ends without members is null.
template <typename Members>
CJsonResult WriteRecordValue(JsonValue& value, uint32_t flags, Members&& members) {
  CJsonResult result = CJsonResult::Ok();
  if (value.IsNull()) {
    value.SetObject();
    flags &= ~kJsonTemplate;
  } else if (!value.IsObject()) {
    return result.Fail(InvalidObjectText(value));
  }
  result.Merge(members(value, flags));
  if (result.ok() && value.MemberCount() == 0) value.SetNull();
  return result;
}

// The same into a stream: a record that gets no member is written as null.
template <typename Members>
CJsonResult WriteRecordValue(JsonStream& value, uint32_t flags, Members&& members) {
  value.BeginRecord();
  CJsonResult result = members(value, flags & ~kJsonTemplate);
  value.EndRecord();
  return result;
}

// Member form of a record writer; `Target` is a JSON value or a stream.
template <typename Target, typename Members>
CJsonResult WriteRecordMember(Target& target, uint32_t flags, const char* name, JsonAlloc& alloc,
                              Members&& members) {
  return WriteMember(target, flags, name, alloc,
                     [&](auto& value, uint32_t f) { return WriteRecordValue(value, f, members); });
}

// Member form of a record reader: `members(object, flags)` reads the members.
template <typename Members>
CJsonResult ReadRecordMember(const JsonValue& source, uint32_t flags, const char* name,
                             Members&& members) {
  if (source.IsNull())
    return (flags & kJsonNullIsError) ? CJsonResult::Failed() : CJsonResult::Ok();
  CJsonResult result = CJsonResult::Ok();
  if (!source.IsObject()) return result.Fail(InvalidObjectText(source));
  auto it = source.FindMember(name);
  if (it == source.MemberEnd() || it->value.IsNull()) return result;
  CJsonResult part = CJsonResult::Ok();
  if (!it->value.IsObject()) {
    part.Fail(" JSON is not an object but ", JsonDescribe(it->value));
  } else {
    part.Merge(members(it->value, flags));
  }
  part.AddPath(name);
  result.Merge(part);
  if (flags & kJsonCollect) result.Collect();
  return result;
}

// Runs member binders one after the other; the first failure ends the record.
class MemberSequence {
 public:
  template <typename Bind>
  MemberSequence& operator()(Bind&& bind) {
    if (result_.ok()) result_.Merge(bind());
    return *this;
  }
  CJsonResult Take() { return std::move(result_); }

 private:
  CJsonResult result_ = CJsonResult::Ok();
};

}  // namespace castplug
