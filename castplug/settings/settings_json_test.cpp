/*
 * Pins the JSON text, the record values and the exact failure messages of the settings writers and
 * readers. A test fills records or parses a literal document, sends it through the functions of
 * settings_json.h, and compares the rendered text, the fields or the result's message. The flags
 * argument picks the form under test: plain, storage, template or collecting. Because texts and
 * counts are compared exactly, a changed member name, order, default, range or message wording
 * shows up here. Tests share no state, since each builds its own records and documents.
 */
#include "castplug/settings/settings_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "castplug/settings/test_util.h"

namespace castplug {
namespace {

using testing::Parse;
using testing::Text;

// A file that cannot be opened gives an empty string rather than an error, so a wrong path appears
// as a text mismatch in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SettingsJson, DefaultsGolden) {
  JsonDocument doc;
  doc.SetObject();
  const PluginSettings defaults;
  ASSERT_TRUE(StateSettingsToJSON(doc, 0, "settings", defaults, doc.GetAllocator()).ok());
  // SETTINGS_TESTDATA must be a macro for a string literal, as it is joined to the file name by
  // literal concatenation.
  const std::string want = ReadFile(SETTINGS_TESTDATA "/default_settings.json");
  EXPECT_EQ(JsonToStringPretty(doc) + "\n", want);
}

TEST(SettingsJson, StorageFormLeavesOutAdbreak) {
  JsonDocument doc;
  PluginSettings s;
  s.general.adbreak = true;
  StateSettingsToJSON(doc, 0x16, "settings", s, doc.GetAllocator());
  EXPECT_EQ(doc["settings"]["general"].MemberCount(), 4u);
  JsonDocument shown;
  StateSettingsToJSON(shown, 0, "settings", s, shown.GetAllocator());
  EXPECT_EQ(shown["settings"]["general"].MemberCount(), 5u);

  // Both reads fill the same `g`, so the storage read must come first: it never visits `adbreak`
  // and leaves the default false, while the plain read then sets it to true.
  GeneralSettings g;
  JsonDocument in = Parse(R"({"general":{"adbreak":true}})");
  GeneralSettingsFromJSON(in, kJsonStorage, "general", g);
  EXPECT_FALSE(g.adbreak);
  GeneralSettingsFromJSON(in, 0, "general", g);
  EXPECT_TRUE(g.adbreak);
}

TEST(SettingsJson, RoundTripGivesTheSameRecord) {
  PluginSettings s;
  s.general = {true, -45.5, 12.5, true, false};
  // The password, seventh value here, stays empty because a non-empty one is written as the hidden
  // marker in this form and its own text would not come back.
  s.metadata = {true, 2, "http://x/now.xml", 8000, 2.5, "u", "", "s.lua", "k"};
  for (int i = 0; i < kStreamCount; ++i) {
    // Many values depend on `i`, so records stored under the wrong index would differ: output 4
    // has protocol 16, stereomode 1 and adaptive 4. They must stay inside the readers' ranges.
    StreamSettings& st = s.stream[i];
    st.on = i % 2 == 0;
    st.source = i;
    st.protocol = 20 - i;
    st.encoder = 16 - i;
    st.bitrate = 64 + i;
    st.host = "host" + std::to_string(i);
    st.port = 8000 + i;
    st.stereomode = i % 3;
    st.samplerate = 9 - i;
    st.fragment_time = 2.25;
    st.fecmode = 10 - i;
    st.feckind = i % 3;
    st.service_type = i;
    st.adaptive = i % 5;
    st.gain = -1.5;
    st.max_delay = 3.5;
    st.name = "\xC3\xA9t\xC3\xA9 \"q\"";
  }
  JsonDocument doc;
  ASSERT_TRUE(StateSettingsToJSON(doc, 0, "settings", s, doc.GetAllocator()).ok());
  // Going through text, not straight from `doc`, also puts the escaping of the quotes and the
  // UTF-8 bytes in `name` under test.
  JsonDocument reparsed = Parse(Text(doc));
  PluginSettings back;
  const CJsonResult r = PluginSettingsFromJSON(reparsed["settings"], 0, back);
  ASSERT_TRUE(r.ok()) << r.ToString();
  EXPECT_EQ(back, s);
}

// The whole settings written member by member into a stream hold the bytes of the value
// writer's text, in the shown and the storage forms.
TEST(SettingsJson, StreamWriterWritesWhatTheValueWriterWrites) {
  PluginSettings s;
  // The zero byte is appended with an explicit length, since building a string from a literal
  // alone stops at the first zero. The closing \xFF is not valid UTF-8, so both writers must also
  // agree on malformed text.
  const std::string odd = std::string("\"\\/\x01\x1f\b\t\n\f\r\x7f") + std::string("\0", 1) +
                          "\xC3\xBC\xF0\x9F\x8E\xB5\xFF";
  s.general.adbreak = true;
  s.general.audio_time = std::numeric_limits<double>::infinity();
  s.metadata.script = odd;
  s.metadata.metamode = 42;
  for (int i = 0; i < kStreamCount; ++i) {
    s.stream[i].name = odd + std::to_string(i);
    // Far below the reader's minimum of 1, yet written: MemberWriter::Int ignores the range it is
    // given, and only reading checks it.
    s.stream[i].bitrate = std::numeric_limits<int32_t>::min() + i;
    s.stream[i].max_delay = 1e300 * i;
    s.stream[i].gain = 0.12345678901234567 - i;
  }
  for (uint32_t flags : {0u, 0x16u, 0x100u}) {
    JsonDocument value(rapidjson::kObjectType);
    ASSERT_TRUE(StateSettingsToJSON(value, flags, "settings", s, value.GetAllocator()).ok());
    JsonStream stream;
    // The stream writer emits just the key and its value, so the caller has to open and close the
    // enclosing object.
    stream.StartObject();
    ASSERT_TRUE(StateSettingsToJSON(stream, flags, "settings", s, value.GetAllocator()).ok());
    stream.EndObject();
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(stream.Take(), Text(value)) << flags;
  }
}

// The readers look a member up as the JSON library does: the first of repeated names, in
// whatever order the members come.
TEST(StreamSettingsList, ReaderTakesTheFirstOfRepeatedMembers) {
  // MemberReader::Find advances its cursor only when the name there matches; otherwise FindMember
  // searches from the start and returns the first match. The later 112, false and "b" are
  // therefore never taken.
  std::array<StreamSettings, kStreamCount> list;
  const JsonDocument doc =
      Parse(R"({"stream":{"1":{"bitrate":96,"on":true,"bitrate":112,"host":"a","on":false,)"
            R"("source":"Main","host":"b"}}})");
  ASSERT_TRUE(StreamSettingsListFromJSON(doc, 0, "stream", list).ok());
  EXPECT_EQ(list[1].bitrate, 96);
  EXPECT_TRUE(list[1].on);
  EXPECT_EQ(list[1].host, "a");
  EXPECT_EQ(list[1].source, 0);
}

TEST(StreamSettingsList, ReaderTable) {
  struct Case {
    const char* json;
    const char* want;  // rendered result ("" = ok)
  };
  // Index names follow C integer notation: "0x1" and " 1" both mean output 1, while "010" is octal
  // and gives 8, outside [0,5]. Trailing characters or an empty name are not integers, and
  // 99999999999 is clamped to 2147483647 before the range check.
  const Case cases[] = {
      {R"({"stream":{"1":{"bitrate":256}}})", ""},
      {R"({"stream":{"0x1":{"bitrate":256}}})", ""},
      {R"({"stream":{" 1":{"bitrate":256}}})", ""},
      {R"({"stream":{"010":{}}})", "JSON bad index value (8), range is [0,5] in stream"},
      {R"({"stream":{"1a":{}}})", "JSON bad index (1a), expect an integer in stream"},
      {R"({"stream":{"":{}}})", "JSON bad index (), expect an integer in stream"},
      {R"({"stream":{"-1":{}}})", "JSON bad index value (-1), range is [0,5] in stream"},
      {R"({"stream":{"99999999999":{}}})",
       "JSON bad index value (2147483647), range is [0,5] in stream"},
      {R"({"stream":[1]})", "JSON is not an object but Array ([1]) in stream"},
      {R"({"stream":{"2":5}})", " JSON is not an object but Number (5) in stream[2]"},
      {R"({"stream":{"3":{"bitrate":2000}}})",
       "JSON value 2000: out of range[1,1536] in stream[3].bitrate"},
      {R"({"stream":{"4":null}})", ""},
      // The ends of the transport ranges, the values just outside them.
      {R"({"stream":{"0":{"fec_row_d":2,"ttl":1}}})", ""},
      {R"({"stream":{"0":{"fec_row_d":24,"ttl":255}}})", ""},
      {R"({"stream":{"0":{"fec_row_d":1}}})",
       "JSON value 1: out of range[2,24] in stream[0].fec_row_d"},
      {R"({"stream":{"0":{"fec_row_d":25}}})",
       "JSON value 25: out of range[2,24] in stream[0].fec_row_d"},
      {R"({"stream":{"0":{"ttl":0}}})", "JSON value 0: out of range[1,255] in stream[0].ttl"},
      {R"({"stream":{"0":{"ttl":256}}})", "JSON value 256: out of range[1,255] in stream[0].ttl"},
  };
  for (const auto& c : cases) {
    std::array<StreamSettings, kStreamCount> list;
    JsonDocument doc = Parse(c.json);
    EXPECT_EQ(StreamSettingsListFromJSON(doc, 0, "stream", list).ToString(), c.want) << c.json;
  }
  // "05" addresses output 5, and whatever the document does not mention keeps its default.
  std::array<StreamSettings, kStreamCount> list;
  JsonDocument doc = Parse(R"({"stream":{"1":{"bitrate":256}, "05":{"port":9}}})");
  StreamSettingsListFromJSON(doc, 0, "stream", list);
  StreamSettings expected1, expected5;
  expected1.bitrate = 256;
  expected5.port = 9;
  EXPECT_EQ(list[1], expected1);
  EXPECT_EQ(list[5], expected5);
  EXPECT_EQ(list[0], StreamSettings{});
}

TEST(StreamSettingsList, CollectStopsAtABadIndex) {
  std::array<StreamSettings, kStreamCount> list;
  JsonDocument doc =
      Parse(R"({"stream":{"0":{"bitrate":2000,"port":70000},"7":{},"1":{"bitrate":300}}})");
  // Collected failures leave ok() true, so callers must look at collected() too. Output 0 adds two
  // failures and reading goes on, but the index 7 ends the list, so the valid 300 for output 1 is
  // never reached.
  CJsonResult r = StreamSettingsListFromJSON(doc, kJsonCollect, "stream", list);
  EXPECT_TRUE(r.ok());
  ASSERT_EQ(r.collected().size(), 3u);
  EXPECT_EQ(r.collected()[0].ToString(),
            "JSON value 2000: out of range[1,1536] in stream[0].bitrate");
  EXPECT_EQ(r.collected()[1].ToString(),
            "JSON value 70000: out of range[0,65535] in stream[0].port");
  EXPECT_EQ(r.collected()[2].ToString(), "JSON bad index value (7), range is [0,5] in stream");
  EXPECT_EQ(list[1].bitrate, 128);  // not read after the bad index
}

TEST(StreamSettingsList, WriterTemplates) {
  std::array<StreamSettings, kStreamCount> list;
  list[2].bitrate = 320;
  // The parsed document acts as the template: its shape selects what gets written, and null asks
  // for everything below it.
  auto write = [&](const char* json) {
    JsonDocument doc = Parse(json);
    CJsonResult r =
        StreamSettingsListToJSON(doc, kJsonTemplate, "stream", list, doc.GetAllocator());
    return r.ok() ? Text(doc) : r.ToString();
  };
  EXPECT_EQ(write(R"({"stream":{"2":{"bitrate":null}}})"), R"({"stream":{"2":{"bitrate":320}}})");
  EXPECT_EQ(write(R"({"stream":{},"x":1})"), R"({"x":1})");
  // An empty object asks for nothing. The list member itself is removed in that case, but an
  // output inside the list stays and becomes null.
  EXPECT_EQ(write(R"({"stream":{"2":{}}})"), R"({"stream":{"2":null}})");
  // The writer looks up only the names in kOutputNames, so a foreign member such as "9" is left as
  // it was.
  EXPECT_EQ(write(R"({"stream":{"9":1}})"), R"({"stream":{"9":1}})");
  const std::string whole = write(R"({"stream":{"2":null}})");
  JsonDocument w = Parse(whole);
  // This count follows the stream field table and has to change with its rows.
  EXPECT_EQ(w["stream"]["2"].MemberCount(), 42u);
  EXPECT_EQ(w["stream"].MemberCount(), 1u);
  EXPECT_EQ(write(R"({"stream":{"1":5}})"),
            "Invalid JSON syntax: waiting for an object but has Number (5) in stream[1]");
  // An indexed member name receives the whole list.
  JsonDocument indexed = Parse(write(R"({"stream[4]":null})"));
  EXPECT_EQ(indexed["stream[4]"].MemberCount(), 6u);
}

TEST(StreamSettingsList, PasswordsNeverLeaveInClear) {
  std::array<StreamSettings, kStreamCount> list;
  list[0].password = "pw";
  list[0].sshprivkey = "-----KEY-----";
  JsonDocument doc;
  StreamSettingsListToJSON(doc, 0, "stream", list, doc.GetAllocator());
  const std::string text = Text(doc);
  // The closing quote makes this search match a value ending in `pw`. A set password is written as
  // kPasswordHidden and an unset one as empty text, so the output still tells them apart.
  EXPECT_EQ(text.find("pw\""), std::string::npos);
  EXPECT_EQ(text.find("KEY"), std::string::npos);
  EXPECT_EQ(std::string(doc["stream"]["0"]["password"].GetString()), kPasswordHidden);
  EXPECT_EQ(std::string(doc["stream"]["1"]["password"].GetString()), "");
}

TEST(SettingsJson, GeneralAndMetadataFailures) {
  PluginSettings s;
  JsonDocument doc = Parse(R"({"general":{"audio_level":-95},"metadata":{"polltime":0.05}})");
  EXPECT_EQ(PluginSettingsFromJSON(doc, 0, s).ToString(),
            "JSON value -95: out of range [-90,-10] in general.audio_level");
  // Without kJsonCollect the failure in `general` ended the read; with it, `metadata` is read as
  // well and both are reported.
  CJsonResult r = PluginSettingsFromJSON(doc, kJsonCollect, s);
  ASSERT_EQ(r.collected().size(), 2u);
  EXPECT_EQ(r.collected()[1].ToString(),
            "JSON value 0: out of range [0.1,20] in metadata.polltime");
  JsonDocument not_object = Parse(R"({"general":3})");
  EXPECT_EQ(PluginSettingsFromJSON(not_object, 0, s).ToString(),
            " JSON is not an object but Number (3) in general");

  // A metamode of 3 comes out as empty text, and the member is still present.
  s.metadata.metamode = 3;
  JsonDocument out;
  StateSettingsToJSON(out, 0, "settings", s, out.GetAllocator());
  EXPECT_STREQ(out["settings"]["metadata"]["metamode"].GetString(), "");
}

TEST(SettingsJson, TemplatesOfTheWholeSettings) {
  const PluginSettings s;
  // `metadata` and `stream` are not in the template, so they are not added. `adbreak` appears
  // because the storage flag is not set.
  JsonDocument only_general = Parse(R"({"settings":{"general":null}})");
  StateSettingsToJSON(only_general, kJsonTemplate, "settings", s, only_general.GetAllocator());
  EXPECT_EQ(
      Text(only_general),
      R"({"settings":{"general":{"on":false,"audio_level":-60.0,"audio_time":10.0,"noaudio_stop":false,"adbreak":false}}})");
  JsonDocument empty = Parse(R"({"settings":{},"k":1})");
  StateSettingsToJSON(empty, kJsonTemplate, "settings", s, empty.GetAllocator());
  EXPECT_EQ(Text(empty), R"({"k":1})");
}

TEST(SettingsJson, StreamShowAndInstanceStatus) {
  StreamShow show;
  show.ssh = true;
  JsonDocument t = Parse(R"({"show":{"ssh":null}})");
  StreamShowToJSON(t, kJsonTemplate, "show", show, t.GetAllocator());
  EXPECT_EQ(Text(t), R"({"show":{"ssh":true}})");
  JsonDocument whole;
  StreamShowToJSON(whole, 0, "show", show, whole.GetAllocator());
  // One member for each v.Bool call in VisitStreamShow.
  EXPECT_EQ(whole["show"].MemberCount(), 27u);
  JsonDocument st;
  InstanceStatusToJSON(st, 0, "status", InstanceStatus{}, st.GetAllocator());
  // A default status writes its version alone; its other parts are left out, not written as null.
  EXPECT_EQ(Text(st), R"({"status":{"version":"2.0.1"}})");
}

}  // namespace
}  // namespace castplug
