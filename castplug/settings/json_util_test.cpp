/*
 * Pins the exact results of the JSON helpers with tables of input and expected output: the indexed
 * member lookup, the description quoted in failure texts, the masking of secrets and the nesting
 * limit. The lookup and description rows are parsed into a document first, while the masking rows
 * go in as raw text, since masking has to work where no document can be built. The expected
 * strings are compared byte for byte, so a change in wording or number format shows up here.
 */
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
  // The exact name wins even when an indexed one comes first: in the first row "led" is found
  // although "led[2]" precedes it. Without an exact match the first indexed member in document
  // order counts, so "led[2]" beats "led[5]".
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
      // An index of -1 can mean an exact match, no match or a member named "led[-1]", so the
      // iterator has to be checked as well. The assertion stops the test before a past-the-end
      // iterator is dereferenced.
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
  // The number rows show the limit of 13 decimals: 1e-20 is too small for it and becomes 0.0,
  // while 1e-10 keeps its exponent form.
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
  // The slack of 20 covers the wrapping: "String (", "..." and ")" add 12 bytes to 512 bytes of
  // JSON, which gives 524, below 532.
  EXPECT_LT(d.size(), kJsonDescribeLimit + 20);
  EXPECT_TRUE(d.ends_with("...)"));
}

// Every password-type member's value, whatever its type and however its name is written,
// also in a text that does not parse.
TEST(MaskJsonText, MasksSecretsAlsoInTextsThatDoNotParse) {
  // The marker is expected as a quoted string even where a number, an array or an object stood.
  const std::string m = std::string("\"") + kPasswordHidden + "\"";
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {R"({"password":"a"})", "{\"password\":" + m + "}"},
      {R"({"sshprivkey" : "k\"ey","user":"u")", "{\"sshprivkey\" : " + m + ",\"user\":\"u\""},
      {R"({"password":""})", R"({"password":""})"},
      {R"({"user":"password","x":"password"})", R"({"user":"password","x":"password"})"},
      {R"(["password","hunter2"])", R"(["password","hunter2"])"},
      {R"({"password":"unterminated)", "{\"password\":" + m},
      {R"({"password":5})", "{\"password\":" + m + "}"},
      {R"({"password":-1.5e3,"on":true})", "{\"password\":" + m + ",\"on\":true}"},
      {R"({"password":true})", "{\"password\":" + m + "}"},
      {R"({"password":null})", "{\"password\":" + m + "}"},
      {R"({"password":{"a":"b}","c":[1]},"x":2})", "{\"password\":" + m + ",\"x\":2}"},
      {R"({"password":["s",{"t":1}],"x":2})", "{\"password\":" + m + ",\"x\":2}"},
      {R"({"password":[1,)", "{\"password\":" + m},
      {R"({"pass\u0077ord":"s"})", "{\"pass\\u0077ord\":" + m + "}"},
      {R"({"\u0070\u0061ssword":"s"})", "{\"\\u0070\\u0061ssword\":" + m + "}"},
      {R"({"ssh\u0050rivkey":"s"})", R"({"ssh\u0050rivkey":"s"})"},
      {R"({"sshpriv\u006bey":"s"})", "{\"sshpriv\\u006bey\":" + m + "}"},
      {R"({"pass\/word":"s","password\n":"t"})", R"({"pass\/word":"s","password\n":"t"})"},
      {R"({"password":,"x":1})", R"({"password":,"x":1})"},
      {R"({"a":{"password":"s"},"password":"t"})",
       "{\"a\":{\"password\":" + m + "},\"password\":" + m + "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskJsonText(c.text), c.logged) << c.text;
  // The limit counts only the text that is kept; the three dots come on top, so the result here
  // has 515 bytes.
  EXPECT_EQ(MaskJsonText(std::string(2000, 'x')), std::string(512, 'x') + "...");
  EXPECT_EQ(MaskJsonText(std::string(2000, 'x'), 10), std::string(10, 'x') + "...");
}

// Deep texts stop at the limit while parsing: nothing deeper is built for a recursive walk.
TEST(JsonParse, DeepNestingStopsAtTheLimit) {
  auto deep = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  JsonDocument doc;
  std::string error;
  EXPECT_FALSE(JsonParse(deep(200000), doc, &error));
  // Offset 256 is the 257th bracket, the first one past the limit.
  EXPECT_EQ(error, "nested deeper than 256 at offset 256");
  EXPECT_TRUE(doc.IsNull());
  // The enclosing object is a level too: 1 + 256 = 257, one too many.
  EXPECT_FALSE(JsonParse("{\"a\":" + deep(256) + "}", doc, &error));
  ASSERT_TRUE(JsonParse(deep(kMaxJsonDepth), doc));
  EXPECT_EQ(JsonToString(doc), deep(kMaxJsonDepth));
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(JsonParse("[\"" + std::string(1000, '[') + "\"]", doc));
  // A cut-off text fails on its syntax, not its depth, and must still give a reason.
  EXPECT_FALSE(JsonParse("{\"a\":", doc, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace castplug
