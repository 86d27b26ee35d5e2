/*
 * Turns the live status records into JSON through one set of templates that serve both a document
 * value and a stream. A whole status goes from LiveStatusTo through StatusSettingsTo to one writer
 * for each section. There StatusMembersTo walks the record's field table, and overload resolution
 * on StatusMemberTo picks how each member is written. The flags a writer hands to its callback are
 * passed on to nested records, so template and collect behaviour reaches down the tree. The
 * exported functions at the end only fix the target type, and nothing is kept between calls.
 */
#include "castplug/settings/status_json.h"

#include "castplug/settings/status_fields.h"

namespace castplug {

namespace {

// The length is passed explicitly, so a text holding a zero byte is written whole. In a rapidjson
// value the allocator form of SetString copies the characters, so the document does not depend on
// `texts` staying alive.
template <typename Target>
CJsonResult LedTextsTo(Target& target, uint32_t flags, const char* name,
                       const std::array<std::string, kStreamCount>& texts, JsonAlloc& alloc) {
  // The word "array" ends up in the error for a bad template index, as in "bad index 6 in an array
  // of size 6".
  return WriteList(
      target, flags, name, texts.size(), "array", alloc, [&](auto& v, size_t i, uint32_t) {
        v.SetString(texts[i].data(), static_cast<rapidjson::SizeType>(texts[i].size()), alloc);
        return CJsonResult::Ok();
      });
}

// A bool element needs no allocator and cannot fail, so each callback returns Ok; an error can
// come only from WriteList, for example for an index outside the list.
template <typename Target>
CJsonResult LedFlagsTo(Target& target, uint32_t flags, const char* name,
                       const std::array<bool, kStreamCount>& leds, JsonAlloc& alloc) {
  return WriteList(target, flags, name, leds.size(), "array", alloc,
                   [&](auto& v, size_t i, uint32_t) {
                     v.SetBool(leds[i]);
                     return CJsonResult::Ok();
                   });
}

// Reached only through LedToJSON. An int32_t member listed in a field table goes through the
// JsonInt or JsonEnum overload instead.
template <typename Target>
CJsonResult LedTo(Target& target, uint32_t flags, const char* name, int32_t led, JsonAlloc& alloc) {
  return WriteMember(target, flags, name, alloc,
                     [&](auto& v, uint32_t) { return LedToValue(v, led, alloc); });
}

// Both levels are converted against the same `range`; the test's hold of -12.34 comes out as
// -12.3. A template may ask for one element: "hold[1]" gets the second level, while "hold[2]"
// fails because the size is 2.
template <typename Target>
CJsonResult MeterArrayTo(Target& target, uint32_t flags, const char* name,
                         const std::array<double, 2>& levels, const DoubleRange& range,
                         JsonAlloc& alloc) {
  return WriteList(
      target, flags, name, levels.size(), "array", alloc,
      [&](auto& v, size_t i, uint32_t) { return DoubleValueToJSON(v, levels[i], range); });
}

// A full write lists "hold" before "pk", and the test compares that text exactly, so the order of
// the two steps is part of the output.
template <typename Target>
CJsonResult LevelMeterTo(Target& target, uint32_t flags, const char* name, const LevelMeter& meter,
                         const DoubleRange& range, JsonAlloc& alloc) {
  return WriteRecordMember(target, flags, name, alloc, [&](auto& o, uint32_t f) {
    MemberSequence seq;
    seq([&] { return MeterArrayTo(o, f, "hold", meter.hold, range, alloc); });
    seq([&] { return MeterArrayTo(o, f, "pk", meter.pk, range, alloc); });
    return seq.Take();
  });
}

// One status member, written as its table row says.
template <typename Target>
CJsonResult StatusMemberTo(Target& o, uint32_t f, const char* name, const bool& m, JsonBool,
                           JsonAlloc& alloc) {
  return BoolToJSON(o, f, name, m, alloc);
}
template <typename Target>
CJsonResult StatusMemberTo(Target& o, uint32_t f, const char* name, const std::string& m, JsonText,
                           JsonAlloc& alloc) {
  return StringToJSON(o, f, name, m, alloc);
}
template <typename Target>
CJsonResult StatusMemberTo(Target& o, uint32_t f, const char* name, const int32_t& m, JsonInt,
                           JsonAlloc& alloc) {
  return IntToJSON(o, f, name, m, alloc);
}
// Plain integers and enum indexes are both int32_t, so only the tag in the table row separates
// this overload from the JsonInt one. The tag's table pointer is dereferenced here and must not be
// null.
template <typename Target>
CJsonResult StatusMemberTo(Target& o, uint32_t f, const char* name, const int32_t& m, JsonEnum e,
                           JsonAlloc& alloc) {
  return EnumToJSON(*e.table, o, f, name, m, alloc);
}
// The number of elements varies with the vector, so a bad index is reported against the current
// count: "avail_encoders[5]" with two encoders gives "a vector of size 2".
template <typename Target>
CJsonResult StatusMemberTo(Target& o, uint32_t f, const char* name, const std::vector<int32_t>& m,
                           JsonEnumList e, JsonAlloc& alloc) {
  return EnumListToJSON(*e.table, o, f, name, m, alloc);
}
// The fixed-size counterpart of the vector overload, with the same tag; here the member type
// decides. It has kStreamCount elements whatever they hold, so the sample's led {3, 1, 2, 0, 0, 0}
// gives "ok", "warning", "error" and three times "off".
template <typename Target>
CJsonResult StatusMemberTo(Target& o, uint32_t f, const char* name,
                           const std::array<int32_t, kStreamCount>& m, JsonEnumList e,
                           JsonAlloc& alloc) {
  return WriteList(o, f, name, m.size(), "array", alloc, [&](auto& v, size_t i, uint32_t) {
    return EnumToValue(*e.table, v, m[i], alloc);
  });
}
template <typename Target>
CJsonResult StatusMemberTo(Target& o, uint32_t f, const char* name,
                           const std::array<bool, kStreamCount>& m, JsonBoolList,
                           JsonAlloc& alloc) {
  return LedFlagsTo(o, f, name, m, alloc);
}
template <typename Target>
CJsonResult StatusMemberTo(Target& o, uint32_t f, const char* name,
                           const std::array<std::string, kStreamCount>& m, JsonTextList,
                           JsonAlloc& alloc) {
  return LedTextsTo(o, f, name, m, alloc);
}
// Shares JsonTextList with the std::array overload above; the container type of the member picks
// between them.
template <typename Target>
CJsonResult StatusMemberTo(Target& o, uint32_t f, const char* name,
                           const std::vector<std::string>& m, JsonTextList, JsonAlloc& alloc) {
  return StringListToJSON(o, f, name, m, alloc);
}
template <typename Target>
CJsonResult StatusMemberTo(Target& o, uint32_t f, const char* name, const StreamShow& m, JsonShow,
                           JsonAlloc& alloc) {
  return StreamShowToJSON(o, f, name, m, alloc);
}
// The range comes by pointer from the table row and must not be null; it applies to "hold" and
// "pk" alike.
template <typename Target>
CJsonResult StatusMemberTo(Target& o, uint32_t f, const char* name, const LevelMeter& m,
                           JsonMeter meter, JsonAlloc& alloc) {
  return LevelMeterTo(o, f, name, m, *meter.range, alloc);
}

// The members of a status record in table order.
template <typename Target, typename R>
CJsonResult StatusMembersTo(Target& o, uint32_t f, const R& r, JsonAlloc& alloc) {
  // Each member is handed over as a lambda, so a step need not run once an earlier one has failed.
  // The collecting test case shows the effect: a bad "avail_encoders[5]" leaves "led" of the same
  // output null, while output 4 is still filled.
  MemberSequence seq;
  // The record type R selects the table. A row whose member type and tag match no StatusMemberTo
  // overload stops the build, so a new kind of member needs an overload above as well as its row.
  ForEachStatusField<R>([&](const auto& field) {
    seq([&] { return StatusMemberTo(o, f, field.name, r.*field.member, field.json, alloc); });
  });
  return seq.Take();
}

// Takes no name because the value is already located, and takes the record before the flags,
// unlike the named writers. Something other than an object in that place is an error, such as the
// number 5 under "0" in the tests.
template <typename Target>
CJsonResult StreamStatusTo(Target& value, const StreamStatus& s, uint32_t flags, JsonAlloc& alloc) {
  return WriteRecordValue(value, flags,
                          [&](auto& o, uint32_t f) { return StatusMembersTo(o, f, s, alloc); });
}

// The outputs form an object keyed "0", "1" and so on, not a JSON array. In a template, an unknown
// key such as "7" keeps its value, an empty object for an output becomes null, and "stream[4]"
// still receives the whole list.
template <typename Target>
CJsonResult StreamStatusListTo(Target& target, uint32_t flags, const char* name,
                               const std::array<StreamStatus, kStreamCount>& list,
                               JsonAlloc& alloc) {
  return WriteOutputList(target, flags, name, alloc, [&](auto& e, int i, uint32_t f) {
    return StreamStatusTo(e, list[i], f, alloc);
  });
}

// Unlike an output of the stream list, this record is a named member of its parent, so
// WriteRecordMember deals with the name before the table walk starts.
template <typename Target>
CJsonResult MetadataStatusTo(Target& target, uint32_t flags, const char* name,
                             const MetadataStatus& s, JsonAlloc& alloc) {
  return WriteRecordMember(target, flags, name, alloc,
                           [&](auto& o, uint32_t f) { return StatusMembersTo(o, f, s, alloc); });
}

template <typename Target>
CJsonResult GeneralStatusTo(Target& target, uint32_t flags, const char* name,
                            const GeneralStatus& s, JsonAlloc& alloc) {
  return WriteRecordMember(target, flags, name, alloc,
                           [&](auto& o, uint32_t f) { return StatusMembersTo(o, f, s, alloc); });
}

// The order of the three steps is the member order of a full write; the test expects "general"
// first.
template <typename Target>
CJsonResult StatusSettingsTo(Target& target, uint32_t flags, const char* name,
                             const LiveStatus& status, JsonAlloc& alloc) {
  return WriteRecordMember(target, flags, name, alloc, [&](auto& object, uint32_t f) {
    MemberSequence seq;
    seq([&] { return GeneralStatusTo(object, f, "general", status.general, alloc); });
    seq([&] { return MetadataStatusTo(object, f, "metadata", status.metadata, alloc); });
    seq([&] { return StreamStatusListTo(object, f, "stream", status.stream, alloc); });
    return seq.Take();
  });
}

// Adds the outer level, whose one member is "settings": with the name "vu", a general LED is found
// at vu.settings.general.led. An empty "vu" object in a template is removed from the result.
template <typename Target>
CJsonResult LiveStatusTo(Target& target, uint32_t flags, const char* name, const LiveStatus& status,
                         JsonAlloc& alloc) {
  return WriteRecordMember(target, flags, name, alloc, [&](auto& object, uint32_t f) {
    return StatusSettingsTo(object, f, "settings", status, alloc);
  });
}

}  // namespace

// The templates above are local to this unit, so callers reach them only through these fixed-type
// functions. A new writer needed elsewhere must get one too.
CJsonResult LiveStatusToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const LiveStatus& status, JsonAlloc& alloc) {
  return LiveStatusTo(target, flags, name, status, alloc);
}

CJsonResult StatusSettingsToJSON(JsonValue& target, uint32_t flags, const char* name,
                                 const LiveStatus& status, JsonAlloc& alloc) {
  return StatusSettingsTo(target, flags, name, status, alloc);
}

CJsonResult GeneralStatusToJSON(JsonValue& target, uint32_t flags, const char* name,
                                const GeneralStatus& s, JsonAlloc& alloc) {
  return GeneralStatusTo(target, flags, name, s, alloc);
}

CJsonResult MetadataStatusToJSON(JsonValue& target, uint32_t flags, const char* name,
                                 const MetadataStatus& s, JsonAlloc& alloc) {
  return MetadataStatusTo(target, flags, name, s, alloc);
}

CJsonResult StreamStatusListToJSON(JsonValue& target, uint32_t flags, const char* name,
                                   const std::array<StreamStatus, kStreamCount>& list,
                                   JsonAlloc& alloc) {
  return StreamStatusListTo(target, flags, name, list, alloc);
}

// Keeps the value form's argument order, with the record before the flags.
CJsonResult StreamStatusToJSON(JsonValue& value, const StreamStatus& s, uint32_t flags,
                               JsonAlloc& alloc) {
  return StreamStatusTo(value, s, flags, alloc);
}

CJsonResult LevelMeterToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const LevelMeter& meter, const DoubleRange& range, JsonAlloc& alloc) {
  return LevelMeterTo(target, flags, name, meter, range, alloc);
}

CJsonResult MeterArrayToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const std::array<double, 2>& levels, const DoubleRange& range,
                             JsonAlloc& alloc) {
  return MeterArrayTo(target, flags, name, levels, range, alloc);
}

CJsonResult LedToJSON(JsonValue& target, uint32_t flags, const char* name, int32_t led,
                      JsonAlloc& alloc) {
  return LedTo(target, flags, name, led, alloc);
}

CJsonResult LedFlagsToJSON(JsonValue& target, uint32_t flags, const char* name,
                           const std::array<bool, kStreamCount>& leds, JsonAlloc& alloc) {
  return LedFlagsTo(target, flags, name, leds, alloc);
}

CJsonResult LedTextsToJSON(JsonValue& target, uint32_t flags, const char* name,
                           const std::array<std::string, kStreamCount>& texts, JsonAlloc& alloc) {
  return LedTextsTo(target, flags, name, texts, alloc);
}

// Instantiates the whole tree a second time, for JsonStream. Every callback must therefore take
// its target as `auto&` and use only operations that both target kinds offer.
CJsonResult LiveStatusToJSON(JsonStream& target, uint32_t flags, const char* name,
                             const LiveStatus& status, JsonAlloc& alloc) {
  return LiveStatusTo(target, flags, name, status, alloc);
}

}  // namespace castplug
