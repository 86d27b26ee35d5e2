/*
 * Checks the status JSON by writing sample records into parsed templates and comparing the
 * resulting text. Write folds success, a failure and collected errors into one string, so a single
 * table can hold all outcomes. With "{}" and no flags the complete document appears; with
 * kJsonTemplate only what the template names is filled.
 */
#include "castplug/settings/status_json.h"

#include <gtest/gtest.h>

#include "castplug/settings/test_util.h"

namespace castplug {
namespace {

using testing::Parse;
using testing::Text;

// The values are chosen to show in the output: the first three LEDs differ, -12.34 has one decimal
// more than is written, and two encoders leave index 5 out of range.
LiveStatus Sample() {
  LiveStatus s;
  s.general.led = {3, 1, 2, 0, 0, 0};
  s.general.audio_sources = {0, 1, 4};
  for (int i = 0; i < kStreamCount; ++i) {
    s.stream[i].vu.hold = {-12.34, -3.0};
    s.stream[i].avail_encoders = {0, 1};
  }
  return s;
}

// A failed write returns the error text alone, so a partly filled document is not compared.
// Collected errors do not fail the write; they follow the document, each after " | ".
std::string Write(const char* templ, uint32_t flags, const LiveStatus& s) {
  JsonDocument doc = Parse(templ);
  CJsonResult r = LiveStatusToJSON(doc, flags, "vu", s, doc.GetAllocator());
  if (!r.ok()) return r.ToString();
  std::string out = Text(doc);
  for (const auto& c : r.collected()) out += " | " + c.ToString();
  return out;
}

TEST(StatusJson, FullWriteShape) {
  JsonDocument doc = Parse(Write("{}", 0, Sample()));
  const JsonValue& settings = doc["vu"]["settings"];
  EXPECT_EQ(doc["vu"].MemberCount(), 1u);
  // An ASSERT, because the lines below look members up by name, and rapidjson's operator[]
  // requires them to exist.
  ASSERT_EQ(settings.MemberCount(), 3u);
  EXPECT_STREQ(settings.MemberBegin()->name.GetString(), "general");
  const JsonValue& stream = settings["stream"];
  ASSERT_EQ(stream.MemberCount(), 6u);
  EXPECT_EQ(stream["0"].MemberCount(), 18u);
  // The peak values were not set by Sample, so 0.0 here is the record's default.
  EXPECT_EQ(Text(stream["0"]["vu"]), R"({"hold":[-12.3,-3.0],"pk":[0.0,0.0]})");
  EXPECT_EQ(Text(settings["general"]["led"]), R"(["ok","warning","error","off","off","off"])");
  EXPECT_EQ(Text(settings["general"]["audio_sources"]), R"(["Main","Watermarking #1","Ipsos #1"])");
}

// Covers indexes above the table and below zero. Output 2 is left alone and reads "Off", which
// shows that the empty text comes from the bad index and not from the default.
TEST(StatusJson, StatusOutsideTheTableIsEmpty) {
  LiveStatus s;
  s.general.status = 7;
  s.metadata.status = 4;
  s.stream[0].status = 13;
  s.stream[1].status = -1;
  JsonDocument doc = Parse(Write("{}", 0, s));
  const JsonValue& st = doc["vu"]["settings"];
  EXPECT_STREQ(st["general"]["status"].GetString(), "");
  EXPECT_STREQ(st["metadata"]["status"].GetString(), "");
  EXPECT_STREQ(st["stream"]["0"]["status"].GetString(), "");
  EXPECT_STREQ(st["stream"]["1"]["status"].GetString(), "");
  EXPECT_STREQ(st["stream"]["2"]["status"].GetString(), "Off");
}

TEST(StatusJson, TemplateTable) {
  const LiveStatus s = Sample();
  struct Case {
    const char* templ;
    uint32_t flags;
    const char* want;
  };
  // Each row gives a template, its flags and the exact expected text, which is an error message
  // where the write fails. The last row has both: output 2 stops at its bad index, output 4 is
  // still written, and the error is appended.
  const Case cases[] = {
      {R"({"vu":{},"x":1})", kJsonTemplate, R"({"x":1})"},
      {R"({"vu":{"settings":{"general":{"led[2]":null}}}})", kJsonTemplate,
       R"({"vu":{"settings":{"general":{"led[2]":"error"}}}})"},
      {R"({"vu":{"settings":{"general":{"led[6]":null}}}})", kJsonTemplate,
       "JSON bad index 6 in an array of size 6 in vu.settings.general.led"},
      {R"({"vu":{"settings":{"stream":{"0":{"vu":{"hold[1]":null}}}}}})", kJsonTemplate,
       R"({"vu":{"settings":{"stream":{"0":{"vu":{"hold[1]":-3.0}}}}}})"},
      {R"({"vu":{"settings":{"stream":{"0":{"vu":{"hold[2]":null}}}}}})", kJsonTemplate,
       "JSON bad index 2 in an array of size 2 in vu.settings.stream[0].vu.hold"},
      {R"({"vu":{"settings":{"stream":{"3":{"status":null,"led":null}}}}})", kJsonTemplate,
       R"({"vu":{"settings":{"stream":{"3":{"status":"Off","led":"off"}}}}})"},
      {R"({"vu":{"settings":{"stream":{"3":{}}}}})", kJsonTemplate,
       R"({"vu":{"settings":{"stream":{"3":null}}}})"},
      {R"({"vu":{"settings":{"stream":{"7":1}}}})", kJsonTemplate,
       R"({"vu":{"settings":{"stream":{"7":1}}}})"},
      {R"({"vu":{"settings":{"stream":{"0":5}}}})", kJsonTemplate,
       "Invalid JSON syntax: waiting for an object but has Number (5) in vu.settings.stream[0]"},
      {R"({"vu":{"settings":{"stream":{"2":{"error":null,"avail_encoders[5]":null,"led":null},"4":{"led":null}}}}})",
       kJsonTemplate | kJsonCollect,
       R"({"vu":{"settings":{"stream":{"2":{"error":false,"avail_encoders[5]":null,"led":null},"4":{"led":"off"}}}}} | JSON bad index 5 in a vector of size 2 in vu.settings.stream[2].avail_encoders)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.templ, c.flags, s), c.want) << c.templ;
}

// The index in "stream[4]" does not select one output; all six are written under that literal
// name.
TEST(StatusJson, IndexedStreamMemberGetsAllOutputs) {
  JsonDocument doc =
      Parse(Write(R"({"vu":{"settings":{"stream[4]":null}}})", kJsonTemplate, Sample()));
  EXPECT_EQ(doc["vu"]["settings"]["stream[4]"].MemberCount(), 6u);
}

}  // namespace
}  // namespace castplug
