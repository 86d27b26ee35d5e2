/*
 * Merges, compares and writes JSON values that are held longer than the documents they come from.
 * Held values allocate from one shared heap allocator, while answers and targets use the caller's,
 * so data crosses between the two by deep copy.
 */
#include "castplug/settings/held_json.h"

#include "castplug/settings/binders.h"

namespace castplug {

namespace {
// CrtAllocator keeps no state of its own, so one instance can serve all held values.
rapidjson::CrtAllocator g_heap;
}

CJsonResult MergeJSON(const JsonValue& source, HeldJsonValue& held, uint32_t flags) {
  if ((flags & kJsonMergeObjects) && held.IsObject()) return MergeJSONObject(source, held);
  held.CopyFrom(source, g_heap);
  return CJsonResult::Ok();
}

// Members missing from the source are kept, and a null overwrites instead of deleting. Merging
// {"a":{"y":3},"b":null} into {"a":{"x":1},"b":2} gives {"a":{"x":1,"y":3},"b":null}.
CJsonResult MergeJSONObject(const JsonValue& source, HeldJsonValue& held) {
  if (held.IsObject() && source.IsObject()) {
    for (auto m = source.MemberBegin(); m != source.MemberEnd(); ++m) {
      auto it = held.FindMember(m->name);
      if (it != held.MemberEnd()) {
        MergeJSONObject(m->value, it->value);
      } else {
        HeldJsonValue name(m->name, g_heap);
        HeldJsonValue value(m->value, g_heap);
        // AddMember moves both values and may reallocate the members, so the iterator is looked up
        // afresh on each pass.
        held.AddMember(name, value, g_heap);
      }
    }
  } else {
    held.CopyFrom(source, g_heap);
  }
  return CJsonResult::Ok();
}

namespace {

void ObjectDiff(JsonValue& answer, const HeldJsonValue& current, HeldJsonValue& snapshot,
                JsonAlloc& alloc) {
  answer.SetObject();
  for (auto m = current.MemberBegin(); m != current.MemberEnd(); ++m) {
    JsonValue part;
    auto s = snapshot.IsObject() ? snapshot.FindMember(m->name) : snapshot.MemberEnd();
    if (snapshot.IsObject() && s != snapshot.MemberEnd()) {
      JsonValueDiff(part, m->value, s->value, alloc);
    } else {
      part.CopyFrom(m->value, alloc);
    }
    if (!part.IsNull()) answer.AddMember(JsonValue(m->name, alloc), part, alloc);
  }
  if (answer.MemberCount() == 0) answer.SetNull();
  // Must follow the loop, which still compares against the old snapshot.
  snapshot.CopyFrom(current, g_heap);
}

}  // namespace

// An unchanged value leaves the answer untouched, so callers pass in a null one. From snapshot
// {"a":1,"b":2} and current {"a":1,"b":3} the answer is {"b":3}, and the snapshot then equals
// current. Arrays are replaced whole.
CJsonResult JsonValueDiff(JsonValue& answer, const HeldJsonValue& current, HeldJsonValue& snapshot,
                          JsonAlloc& alloc) {
  if (current.GetType() == snapshot.GetType()) {
    switch (current.GetType()) {
      // True and false are separate types in RapidJSON, so a flipped boolean takes the last
      // branch.
      case rapidjson::kNullType:
      case rapidjson::kFalseType:
      case rapidjson::kTrueType:
        break;
      case rapidjson::kObjectType:
        if (!(current == snapshot)) ObjectDiff(answer, current, snapshot, alloc);
        break;
      default:
        if (!(current == snapshot)) {
          answer.CopyFrom(current, alloc);
          snapshot.CopyFrom(current, g_heap);
        }
    }
  } else if (current.IsObject()) {
    ObjectDiff(answer, current, snapshot, alloc);
  } else {
    answer.CopyFrom(current, alloc);
    snapshot.CopyFrom(current, g_heap);
  }
  return CJsonResult::Ok();
}

CJsonResult JsonValueToJSON(JsonValue& target, uint32_t flags, const char* name,
                            const HeldJsonValue& held, JsonAlloc& alloc) {
  CJsonResult result = CJsonResult::Ok();
  if (!PrepareTarget(target, flags, result)) return result;
  // FindMember requires an object, so PrepareTarget has to come first.
  auto it = target.FindMember(name);
  bool has_template = false;
  JsonValue unused;
  if (!TakeTemplate(it, target.MemberEnd(), flags, false, unused, has_template, alloc)) {
    return result;
  }
  JsonValue copy(held, alloc);
  StoreMember(target, it, has_template, copy, name, alloc);
  return result;
}

CJsonResult JsonValueToJSON(JsonStream& target, uint32_t, const char* name,
                            const HeldJsonValue& held, JsonAlloc&) {
  target.Key(name);
  target.Put(held);
  return CJsonResult::Ok();
}

}  // namespace castplug
