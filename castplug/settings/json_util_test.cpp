#include "castplug/settings/json_util.h"

#include <gtest/gtest.h>

#include "castplug/settings/test_util.h"

namespace castplug {
namespace {

using testing::Parse;

TEST(JsonFindMemberIndexed, Table) {
  struct Case {
    const char* json;
    const char* found;  // member name found, or null
    int64_t index;
  };
  const Case cases[] = {
      {R"({"led[2]":1,"led":2})", "led", -1},
      {R"({"led[2]":1,"led[5]":2})", "led[2]", 2},
      {R"({"led[ 7]":1})", "led[ 7]", 7},
      {R"({"led[3":1})", "led[3", 3},
      {R"({"led[3]x":1})", "led[3]x", 3},
      {R"({"led[-1]":1})", "led[-1]", -1},
      {R"({"led[-2]":1})", "led[-2]", -2},
      {R"({"LED[3]":1})", nullptr, -1},
      {R"({"ledger[3]":1})", nullptr, -1},
      {R"({"led[]":1})", nullptr, -1},
      {R"({})", nullptr, -1},
  };
  for (const auto& c : cases) {
    JsonDocument doc = Parse(c.json);
    auto [it, index] = JsonFindMemberIndexed(doc, "led");
    if (c.found) {
      ASSERT_NE(it, doc.MemberEnd()) << c.json;
      EXPECT_STREQ(it->name.GetString(), c.found);
    } else {
      EXPECT_EQ(it, doc.MemberEnd()) << c.json;
    }
    EXPECT_EQ(index, c.index) << c.json;
  }
}

TEST(JsonDescribe, Table) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"5", "Number (5)"},
      {"true", "True (true)"},
      {"false", "False (false)"},
      {"null", "Null (null)"},
      {"[1, 2]", "Array ([1,2])"},
      {R"({"a": "x\"y"})", R"(Object ({"a":"x\"y"}))"},
      {"\"\xC3\xA9\"", "String (\"\xC3\xA9\")"},
      {"0.1234567890123456", "Number (0.1234567890123)"},
      {"1e-20", "Number (0.0)"},
      {"1e-10", "Number (1e-10)"},
      {"5.0", "Number (5.0)"},
      {R"({"password":"s3cret","user":"u"})",
       "Object ({\"password\":\"\xE2\x91\xA3password hidden\xE2\x91\xA3\",\"user\":\"u\"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonDescribe(Parse(c.json)), c.want) << c.json;
}

TEST(JsonDescribe, LongValuesAreCut) {
  const std::string big = "\"" + std::string(5000, 'x') + "\"";
  const std::string d = JsonDescribe(Parse(big));
  EXPECT_LT(d.size(), kJsonDescribeLimit + 20);
  EXPECT_TRUE(d.ends_with("...)"));
}

// Deep texts stop at the limit while parsing: nothing deeper is built for a recursive walk.
TEST(JsonParse, DeepNestingStopsAtTheLimit) {
  auto deep = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  JsonDocument doc;
  std::string error;
  EXPECT_FALSE(JsonParse(deep(200000), doc, &error));
  EXPECT_EQ(error, "nested deeper than 256 at offset 256");
  EXPECT_TRUE(doc.IsNull());
  EXPECT_FALSE(JsonParse("{\"a\":" + deep(256) + "}", doc, &error));
  ASSERT_TRUE(JsonParse(deep(kMaxJsonDepth), doc));
  EXPECT_EQ(JsonToString(doc), deep(kMaxJsonDepth));
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(JsonParse("[\"" + std::string(1000, '[') + "\"]", doc));
  EXPECT_FALSE(JsonParse("{\"a\":", doc, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace castplug
