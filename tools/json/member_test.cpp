/*
 * Tests both lookups on parsed JSON text, mostly through tables in which "-" stands for no result.
 * Member cases go through Parse and Found; the DuplicateMember table parses in its own loop. A
 * failing row prints its JSON.
 */
#include "tools/json/member.h"

#include <gtest/gtest.h>

#include <string>

namespace jsonutil {
namespace {

rapidjson::Document Parse(const char* text) {
  rapidjson::Document doc;
  doc.Parse(text);
  // EXPECT rather than ASSERT, which needs a function returning void; the caller goes on with the
  // document even after a parse error.
  EXPECT_FALSE(doc.HasParseError()) << text;
  return doc;
}

// The member found, shown by its value; "-" when none.
std::string Found(const rapidjson::Value& object, std::string_view name) {
  const rapidjson::Value* v = Member(object, name);
  if (v == nullptr) return "-";
  // "?" keeps a member found with a non-string value apart from "-", no member at all.
  return v->IsString() ? v->GetString() : "?";
}

TEST(Member, TableOfCases) {
  struct Case {
    const char* json;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {R"({"Cmd":"exact"})", "Cmd", "exact"},
      {R"({"CMD":"folded"})", "Cmd", "folded"},
      {R"({"cmd":"first","CMD":"second"})", "Cmd", "first"},  // first folded match
      {R"({"cmd":"folded","Cmd":"exact"})", "Cmd", "exact"},  // exact wins wherever it stands
      {R"({"Cmds":"longer"})", "Cmd", "-"},
      {R"({})", "Cmd", "-"},
      {R"({"N\u00c4ME":"x"})", "n\xc3\xa4me", "-"},  // only ASCII letters fold
      {R"({"":"empty"})", "", "empty"},
  };
  for (const Case& c : cases) {
    const rapidjson::Document doc = Parse(c.json);
    EXPECT_EQ(Found(doc, c.name), c.want) << c.json << " / " << c.name;
  }
}

TEST(Member, NotAnObjectHasNoMembers) {
  for (const char* json : {"[1,2]", "\"Cmd\"", "3", "null", "true"}) {
    const rapidjson::Document doc = Parse(json);
    EXPECT_EQ(Member(doc, "Cmd"), nullptr) << json;
  }
}

TEST(Member, NamesWithNulBytesCompareWhole) {
  const rapidjson::Document doc = Parse(R"({"a\u0000B":"nul"})");
  EXPECT_EQ(Found(doc, std::string_view("A\0b", 3)), "nul");
  EXPECT_EQ(Found(doc, "a"), "-");
}

}  // namespace
}  // namespace jsonutil

namespace jsonutil {
namespace {

// The row {"x":{"a":1,"A":2}} stands twice: without deep the inner object is not entered, with it
// "A" is found.
TEST(DuplicateMember, TableOfCases) {
  struct Case {
    const char* text;
    bool deep;
    const char* found;  // "-" when none
  } cases[] = {
      {R"({"a":1,"b":2})", false, "-"},           {R"({"a":1,"a":2})", false, "a"},
      {R"({"Cmd":1,"cmd":2})", false, "cmd"},     {R"({"x":{"a":1,"A":2}})", false, "-"},
      {R"({"x":{"a":1,"A":2}})", true, "A"},      {R"({"x":[1,{"k":1,"K":1}]})", true, "K"},
      {R"([{"k":1,"k":1}])", true, "k"},          {R"("text")", true, "-"},
      {R"({"\u00c4":1,"\u00e4":2})", false, "-"},  // only ASCII letters fold
  };
  for (const Case& c : cases) {
    rapidjson::Document doc;
    doc.Parse(c.text);
    ASSERT_FALSE(doc.HasParseError()) << c.text;
    auto dup = DuplicateMember(doc, c.deep);
    EXPECT_EQ(dup ? *dup : std::string("-"), c.found) << c.text;
  }
}

}  // namespace
}  // namespace jsonutil
