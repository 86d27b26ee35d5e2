/*
 * Checks in JSON text how held values are merged, compared with a snapshot and written into an
 * outgoing document. Held copies each input out of a short-lived document, and results are
 * compared as compact text, so member order counts as well as content. The tables build fresh
 * values for each row, since MergeJSON and JsonValueDiff change their arguments.
 */
#include "castplug/settings/held_json.h"

#include <gtest/gtest.h>

#include "castplug/settings/binders.h"
#include "castplug/settings/test_util.h"

namespace castplug {
namespace {

using testing::Parse;
using testing::Text;

// CrtAllocator keeps no state and goes straight to malloc and free, so the deep copy may outlive
// this local allocator and the parsed document.
HeldJsonValue Held(const char* json) {
  rapidjson::CrtAllocator heap;
  HeldJsonValue v;
  v.CopyFrom(Parse(json), heap);
  return v;
}

std::string HeldText(const HeldJsonValue& v) {
  return JsonToString(v);
}

// With kJsonMergeObjects only a pair of objects is merged: y stays and x is added behind it. In
// other pairs the source wins whole, so [1] replaces [2,3] and null replaces 5.
TEST(MergeJSON, Table) {
  struct Case {
    const char* held;
    const char* source;
    uint32_t flags;
    const char* want;
  };
  const Case cases[] = {
      {R"({"b":2})", R"({"a":1})", 0, R"({"a":1})"},
      {R"({"a":{"y":2},"b":3})", R"({"a":{"x":1}})", kJsonMergeObjects,
       R"({"a":{"y":2,"x":1},"b":3})"},
      {R"({"a":1})", "[1]", kJsonMergeObjects, "[1]"},
      {R"({"a":[2,3]})", R"({"a":[1]})", kJsonMergeObjects, R"({"a":[1]})"},
      {R"({"a":5})", R"({"a":null})", kJsonMergeObjects, R"({"a":null})"},
      {"null", R"({"a":1})", kJsonMergeObjects, R"({"a":1})"},
  };
  for (const auto& c : cases) {
    HeldJsonValue held = Held(c.held);
    {
      JsonDocument source = Parse(c.source);  // the held value outlives the document
      EXPECT_TRUE(MergeJSON(source, held, c.flags).ok());
    }
    EXPECT_EQ(HeldText(held), c.want) << c.held << " <- " << c.source;
  }
}

// A member missing from current is not reported: {"a":1} against {"a":1,"b":2} answers null, yet
// the snapshot loses b. 1 and 1.0 are equal because numbers compare by value when either is a
// double.
TEST(JsonValueDiff, Table) {
  struct Case {
    const char* current;
    const char* snapshot;
    const char* answer;  // after the call; the caller passes null
  };
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})", "null"},
      {R"({"a":1,"b":2})", R"({"a":1,"b":3})", R"({"b":2})"},
      {R"({"a":1})", R"({"a":1,"b":2})", "null"},
      {R"({"a":null})", R"({"a":5})", "null"},
      {"[1,2,3]", "[1,2,4]", "[1,2,3]"},
      {"1", "1.0", "null"},
      {"\"x\"", "5", "\"x\""},
      {"true", "false", "true"},
      {R"({"o":{"p":1,"q":2}})", R"({"o":{"p":1,"q":1}})", R"({"o":{"q":2}})"},
  };
  for (const auto& c : cases) {
    HeldJsonValue current = Held(c.current);
    HeldJsonValue snapshot = Held(c.snapshot);
    // Taken before the call, because JsonValueDiff changes the snapshot.
    const bool differs = !(current == snapshot);
    JsonDocument doc;
    JsonValue answer;
    EXPECT_TRUE(JsonValueDiff(answer, current, snapshot, doc.GetAllocator()).ok());
    EXPECT_EQ(Text(answer), c.answer) << c.current << " vs " << c.snapshot;
    if (differs) {
      EXPECT_TRUE(current == snapshot) << "snapshot not brought up to date";
    }
  }
}

TEST(JsonValueDiff, UnchangedValueLeavesTheAnswerAsPassed) {
  HeldJsonValue current = Held(R"({"a":1})");
  HeldJsonValue snapshot = Held(R"({"a":1})");
  JsonDocument answer = Parse(R"({"keep":true})");
  JsonValueDiff(answer, current, snapshot, answer.GetAllocator());
  EXPECT_EQ(Text(answer), R"({"keep":true})");
}

// In template mode a null target receives the member, an object without that name stays as it is,
// and an empty held object removes the name.
TEST(JsonValueToJSON, TemplatesAndTargets) {
  const HeldJsonValue empty = Held("{}");
  const HeldJsonValue value = Held(R"({"kantar":{"x":1}})");
  JsonDocument t1 = Parse(R"({"plugins":{"a":1},"z":2})");
  EXPECT_TRUE(JsonValueToJSON(t1, kJsonTemplate, "plugins", empty, t1.GetAllocator()).ok());
  EXPECT_EQ(Text(t1), R"({"z":2})");
  JsonValue t2;
  JsonDocument doc;
  JsonValueToJSON(t2, kJsonTemplate, "plugins", value, doc.GetAllocator());
  EXPECT_EQ(Text(t2), R"({"plugins":{"kantar":{"x":1}}})");
  JsonDocument t3 = Parse(R"({"other":1})");
  JsonValueToJSON(t3, kJsonTemplate, "plugins", value, t3.GetAllocator());
  EXPECT_EQ(Text(t3), R"({"other":1})");
  JsonDocument t4 = Parse("7");
  EXPECT_EQ(JsonValueToJSON(t4, 0, "plugins", value, t4.GetAllocator()).ToString(),
            "Invalid JSON syntax: waiting for an object but has Number (7)");
}

}  // namespace
}  // namespace castplug
