/*
 * Checks the document writer and the two readers by feeding them JSON text and comparing the
 * outcome as text, member names, error strings and changed fields. The Document tests cover the
 * writer with and without templates and the reader of the live document; the StateReader tests
 * cover the settings of the state file, where failures are collected and reading goes on. Small
 * helpers turn documents and results into strings, so that expected values can be written as plain
 * literals. Error texts and paths are compared exactly, so a change of wording in the settings
 * code shows up here.
 */
#include "castplug/documents/document.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "castplug/settings/binders.h"
#include "castplug/settings/protect.h"
#include "castplug/settings/settings_json.h"
#include "castplug/settings/test_util.h"

namespace castplug {
namespace {

using testing::Parse;
using testing::Text;

// Parses the template, lets the writer fill it in place and returns the text. After a failure the
// text is whatever the document holds at that point; the error string is empty when the write went
// well.
std::string Write(const DocumentRecords& records, const std::string& templ, uint32_t flags,
                  std::string* error = nullptr) {
  JsonDocument doc = Parse(templ);
  CJsonResult r = DocumentToJSON(doc, records, flags, doc.GetAllocator());
  if (error != nullptr) *error = r.ok() ? "" : r.ToString();
  return Text(doc);
}

// Keeps the members' own order, so comparing the list checks the layout and not just which names
// are present.
std::vector<std::string> Names(const JsonValue& object) {
  std::vector<std::string> names;
  for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m)
    names.push_back(m->name.GetString());
  return names;
}

TEST(Document, WholeDocumentLayout) {
  DocumentRecords records;
  // A null template asks for everything; the text is parsed again so that members can be looked
  // up.
  JsonDocument doc = Parse(Write(records, "null", kJsonTemplate));
  EXPECT_EQ(Names(doc), (std::vector<std::string>{"settings", "preset", "vu", "status"}));
  EXPECT_EQ(Names(doc["settings"]), (std::vector<std::string>{"general", "metadata", "stream"}));
  // The streams form an object keyed by index, not an array.
  EXPECT_EQ(Names(doc["settings"]["stream"]),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  // These member counts pin the number of settings written; adding or removing one changes them.
  EXPECT_EQ(doc["settings"]["stream"]["5"].MemberCount(), 42u);
  EXPECT_EQ(doc["settings"]["general"].MemberCount(), 5u);
  // kJsonStorage is not among the flags, so the preset gets no member and collapses to null.
  EXPECT_TRUE(doc["preset"].IsNull());
  EXPECT_EQ(Text(doc["status"]), R"({"version":"2.0.1"})");
  EXPECT_EQ(Names(doc["vu"]["settings"]),
            (std::vector<std::string>{"general", "metadata", "stream"}));
  // The live status repeats the three-part layout of the settings, but with 18 members for a
  // stream instead of 42.
  EXPECT_EQ(doc["vu"]["settings"]["stream"]["0"].MemberCount(), 18u);
}

TEST(Document, Templates) {
  DocumentRecords records;
  // No text belongs to 7, so the writer gives an empty string for it and does not fail.
  records.settings.metadata.metamode = 7;
  // Written with two decimals: 6.456 is expected as 6.46.
  records.settings.stream[3].fragment_time = 6.456;
  // An empty object asks for nothing and collapses level by level, so {"settings":{"general":{}}}
  // ends as null. A named member is filled whatever placeholder it holds, a null object is filled
  // whole, and unknown names such as "x" and "y" keep their values.
  struct Case {
    const char* templ;
    const char* want;
  } cases[] = {
      {"{}", "null"},
      {R"({"settings":{}})", "null"},
      {R"({"settings":{"general":{}}})", "null"},
      {R"({"settings":{"general":{"on":0,"x":1}}})",
       R"({"settings":{"general":{"on":false,"x":1}}})"},
      {R"({"settings":{"general":null}})",
       R"({"settings":{"general":{"on":false,"audio_level":-60.0,"audio_time":10.0,"noaudio_stop":false,"adbreak":false}}})"},
      {R"({"preset":{"plugins":1}})", R"({"preset":{"plugins":1}})"},
      {R"({"preset":null})", R"({"preset":null})"},
      {R"({"settings":{"metadata":{"metamode":1}}})",
       R"({"settings":{"metadata":{"metamode":""}}})"},
      {R"({"settings":{"stream":{"3":{"fragment_time":0,"protocol":0}}}})",
       R"({"settings":{"stream":{"3":{"fragment_time":6.46,"protocol":"IceCast 2.x"}}}})"},
      {R"({"status":{"version":1},"y":[1]})", R"({"status":{"version":"2.0.1"},"y":[1]})"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(Write(records, c.templ, kJsonTemplate, &error), c.want) << c.templ;
    EXPECT_EQ(error, "") << c.templ;
  }
  // Null under "3" asks for that stream in full, while the streams not named stay out.
  JsonDocument one = Parse(Write(records, R"({"settings":{"stream":{"3":null}}})", kJsonTemplate));
  EXPECT_EQ(Names(one["settings"]["stream"]), std::vector<std::string>{"3"});
  EXPECT_EQ(one["settings"]["stream"]["3"].MemberCount(), 42u);
}

TEST(Document, WriterFailures) {
  DocumentRecords records;
  // A number or an array where an object is needed is refused at each depth. The path names the
  // place, with the stream key in index form: the key "2" becomes stream[2]. A wrong top-level
  // value has no path at all.
  struct Case {
    const char* templ;
    const char* error;
  } cases[] = {
      {R"({"settings":5})",
       "Invalid JSON syntax: waiting for an object but has Number (5) in settings"},
      {R"({"settings":{"general":5}})",
       "Invalid JSON syntax: waiting for an object but has Number (5) in settings.general"},
      {R"({"settings":{"stream":{"2":5}}})",
       "Invalid JSON syntax: waiting for an object but has Number (5) in settings.stream[2]"},
      {"[1]", "Invalid JSON syntax: waiting for an object but has Array ([1])"},
  };
  for (const Case& c : cases) {
    std::string error;
    Write(records, c.templ, kJsonTemplate, &error);
    EXPECT_EQ(error, c.error) << c.templ;
  }
}

TEST(Document, Reader) {
  // `on` is checked apart from the error, because a failed read can still have changed records.
  // With audio_level -5, outside [-90,-10], the result fails and yet `on` ends up true.
  struct Case {
    const char* doc;
    const char* error;  // ToString of the result, or null when ok
    bool on;
  } cases[] = {
      {"null", nullptr, false},
      {R"({"settings":{"general":{"audio_level":-5,"on":true}}})",
       "JSON value -5: out of range [-90,-10] in settings.general.audio_level", true},
      {R"({"settings":{"general":{"on":true}},"vu":{}})", "", true},
      {R"({"settings":{"general":{"on":true}},"status":null})", "", true},
      {"[1]", " JSON is not an object but Array ([1])", false},
      {R"({"settings":[]})", " JSON is not an object but Array ([]) in settings", false},
      {R"({"preset":3})", " JSON is not an object but Number (3) in preset", false},
  };
  for (const Case& c : cases) {
    // Fresh records for each case, so `on` starts false and a true value must come from this
    // document.
    DocumentRecords records;
    CJsonResult r = DocumentFromJSON(Parse(c.doc), records, kJsonNoRefresh);
    // A null error means success, while an empty one means a failure without text, as "vu" and
    // "status" give, even when the value is null.
    EXPECT_EQ(r.ok(), c.error == nullptr) << c.doc;
    if (c.error != nullptr) {
      EXPECT_EQ(r.ToString(), c.error) << c.doc;
    }
    EXPECT_EQ(records.settings.general.on, c.on) << c.doc;
  }
}

TEST(Document, ReaderMetamodeTexts) {
  // Texts match regardless of case: "url" and "URL" both give 2. "TCP" matches nothing, although
  // "tcp_server_2" is a valid text for 0.
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {{"url", true, 2},          {"URL", true, 2},  {"FILE", true, 1},
               {"tcp_server_2", true, 0}, {"File", true, 1}, {"TCP", false, 1}};
  for (const Case& c : cases) {
    DocumentRecords records;
    // Starting from 1 shows that a refused text leaves the field alone: after "TCP" it must still
    // be 1, not 0.
    records.settings.metadata.metamode = 1;
    JsonDocument doc =
        Parse(std::string(R"({"settings":{"metadata":{"metamode":")") + c.text + "\"}}}");
    EXPECT_EQ(DocumentFromJSON(doc, records, 2).ok(), c.ok) << c.text;
    EXPECT_EQ(records.settings.metadata.metamode, c.value) << c.text;
  }
}

TEST(Document, ReaderTakesPluginsAndStreams) {
  DocumentRecords records;
  ASSERT_TRUE(DocumentFromJSON(Parse(R"({"preset":{"plugins":{"a":[1,2]}},
      "settings":{"stream":{"4":{"bitrate":256,"protocol":"srt"}}}})"),
                               records, 2)
                  .ok());
  // The sub-plug-ins' value is held as it came. "preset" stands before "settings" in this text,
  // which does not matter because both are found by name.
  EXPECT_EQ(JsonToString(records.plugins), R"({"a":[1,2]})");
  EXPECT_EQ(records.settings.stream[4].bitrate, 256);
  // The protocol is given as text and kept as a number: "srt" becomes 8.
  EXPECT_EQ(records.settings.stream[4].protocol, 8);
}

// A page shows the marker for a stored secret; sending that document back must not replace
// the secret with the marker.
TEST(Document, MarkerRoundTripKeepsThePassword) {
  DocumentRecords records;
  records.settings.metadata.password = "meta-secret";
  records.settings.stream[2].password = "stream-secret";
  records.settings.stream[2].sshprivkey = "-----KEY-----";
  const std::string shown = Write(records, "null", kJsonTemplate);
  // The searches cover the whole output, so a secret showing up under some other member would be
  // caught too.
  EXPECT_EQ(shown.find("secret"), std::string::npos);
  EXPECT_EQ(shown.find("KEY"), std::string::npos);
  JsonDocument back = Parse(shown);
  // The reader fails on a document that names either of these, so they must go before it is sent
  // back.
  back.RemoveMember("vu");
  back.RemoveMember("status");
  // A real change in the same document proves that it was read and not skipped as a whole.
  back["settings"]["general"]["on"] = true;
  ASSERT_TRUE(DocumentFromJSON(back, records, 2).ok());
  EXPECT_TRUE(records.settings.general.on);
  EXPECT_EQ(records.settings.metadata.password, "meta-secret");
  EXPECT_EQ(records.settings.stream[2].password, "stream-secret");
  EXPECT_EQ(records.settings.stream[2].sshprivkey, "-----KEY-----");
  // Any other text does replace the stored one, and naming only this member is enough.
  ASSERT_TRUE(
      DocumentFromJSON(Parse(R"({"settings":{"stream":{"2":{"password":"new"}}}})"), records, 2)
          .ok());
  EXPECT_EQ(records.settings.stream[2].password, "new");
}

// Gives the collected entries as text in the order they were collected, so the tests check the
// sequence as well.
std::vector<std::string> Collected(const CJsonResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.collected()) out.push_back(c.ToString());
  return out;
}

TEST(StateReader, CollectsWarningsAndGoesOn) {
  PluginSettings s;
  s.general.adbreak = false;
  // One text mixes good and bad members in each of the three parts, to show that a bad member
  // stops neither its own part nor the next.
  CJsonResult r = StateSettingsFromJSON(Parse(R"({"general":{"on":true,"audio_level":-95,
      "audio_time":20,"noaudio_stop":true,"adbreak":true},
      "metadata":{"metamode":"TCP","port":70000,"path":"/x"},
      "stream":{"0":{"bitrate":64},"1":{"ttl":"x"},"3":null}})"),
                                        s, 0x316);
  // The result is ok although four members failed, since each became a collected entry.
  EXPECT_TRUE(r.ok());
  // The entries follow the reading order: general, metadata, stream. The metamode failure has no
  // message of its own, so only its path appears.
  EXPECT_EQ(Collected(r),
            (std::vector<std::string>{
                "JSON value -95: out of range [-90,-10] in general.audio_level",
                " in metadata.metamode", "JSON value 70000: out of range[0,65535] in metadata.port",
                " JSON is not a Int but String (\"x\") in stream[1].ttl"}));
  EXPECT_TRUE(s.general.on);
  // -95 lies below -90, so the default of -60 stays.
  EXPECT_EQ(s.general.audio_level, -60);
  EXPECT_EQ(s.general.audio_time, 20);
  EXPECT_TRUE(s.general.noaudio_stop);
  // The text says true, yet the field stays false and no entry mentions it: with these flags the
  // reader passes over adbreak.
  EXPECT_FALSE(s.general.adbreak);
  EXPECT_EQ(s.metadata.metamode, 0);
  // Read although metamode and port in the same object were refused.
  EXPECT_EQ(s.metadata.path, "/x");
  EXPECT_EQ(s.stream[0].bitrate, 64);
}

TEST(StateReader, StreamIndices) {
  {
    PluginSettings s;
    // Within element 0 the bad bitrate does not keep ttl from being read. The key "7" lies beyond
    // the last index, 5, and is reported against the list, not against an element.
    CJsonResult r = StateSettingsFromJSON(
        Parse(R"({"stream":{"0":{"bitrate":"x","ttl":9},"7":{"ttl":2}}})"), s, 0x316);
    EXPECT_TRUE(r.ok());
    // The settings model keeps what element 0 collected before the bad index.
    EXPECT_EQ(Collected(r), (std::vector<std::string>{
                                " JSON is not a Int but String (\"x\") in stream[0].bitrate",
                                "JSON bad index value (7), range is [0,5] in stream"}));
    EXPECT_EQ(s.stream[0].ttl, 9);
  }
  {
    PluginSettings s;
    // Keys are read as integers with a base prefix, so "0x2" names stream 2.
    EXPECT_TRUE(StateSettingsFromJSON(Parse(R"({"stream":{"0x2":{"ttl":7}}})"), s, 0x316).ok());
    EXPECT_EQ(s.stream[2].ttl, 7);
  }
  {
    PluginSettings s;
    // A key that is no integer at all has its own message, different from the one for an index out
    // of range.
    CJsonResult r = StateSettingsFromJSON(Parse(R"({"stream":{"a":{"ttl":7}}})"), s, 0x316);
    EXPECT_EQ(Collected(r),
              std::vector<std::string>{"JSON bad index (a), expect an integer in stream"});
  }
  {
    PluginSettings s;
    // A value other than the default shows that a null element changes nothing.
    s.stream[3].ttl = 11;
    EXPECT_TRUE(StateSettingsFromJSON(Parse(R"({"stream":{"3":null}})"), s, 0x316).ok());
    EXPECT_EQ(s.stream[3].ttl, 11);
  }
}

TEST(StateReader, NullAndNonObject) {
  PluginSettings s;
  // Null counts as nothing stored: success, with no entries and no change.
  CJsonResult r = StateSettingsFromJSON(Parse("null"), s, 0x316);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.collected().empty());
  // The outer value itself has the wrong type, so the result fails even though these flags
  // collect; the settings inside the array are not looked at.
  r = StateSettingsFromJSON(Parse(R"([{"general":{"on":true}}])"), s, 0x316);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.ToString(), R"( JSON is not an object but Array ([{"general":{"on":true}}]))");
  EXPECT_FALSE(s.general.on);
  // One level down the same kind of error is collected, and metadata is still read after it.
  r = StateSettingsFromJSON(Parse(R"({"general":4,"metadata":{"on":true}})"), s, 0x316);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(Collected(r),
            std::vector<std::string>{" JSON is not an object but Number (4) in general"});
  EXPECT_TRUE(s.metadata.on);
}

// The state file keeps secrets only in the protected form; reading gives the usable text.
TEST(StateReader, UndoesTheProtectedForm) {
  std::string base = ::testing::TempDir() + "docstateXXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable buffer that ends
  // in a null character.
  std::vector<char> dir(base.begin(), base.end());
  dir.push_back('\0');
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  setenv("XDG_CONFIG_HOME", dir.data(), 1);
  // Must come after the new directory is set and before the first protected write, so that a key
  // kept from an earlier test is not used here.
  ResetProtectionKeyForTests();

  PluginSettings stored;
  stored.metadata.password = "meta-pw";
  stored.stream[1].password = "s1-pw";
  stored.stream[5].sshprivkey = "ssh-key-text";
  JsonDocument state(rapidjson::kObjectType);
  // Written with the flags for storage, which put secrets into the protected form; the searches
  // below confirm that the plain texts are absent.
  ASSERT_TRUE(StateSettingsToJSON(state, 0x16, "settings", stored, state.GetAllocator()).ok());
  const std::string text = Text(state);
  EXPECT_EQ(text.find("meta-pw"), std::string::npos);
  EXPECT_EQ(text.find("ssh-key-text"), std::string::npos);

  PluginSettings loaded;
  // The parsed document is a temporary that lives until the end of this statement, long enough for
  // the reader to use the reference into it.
  CJsonResult r = StateSettingsFromJSON(Parse(text)["settings"], loaded, 0x316);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.collected().empty());
  EXPECT_EQ(loaded.metadata.password, "meta-pw");
  EXPECT_EQ(loaded.stream[1].password, "s1-pw");
  EXPECT_EQ(loaded.stream[5].sshprivkey, "ssh-key-text");
  // Reset once more, so that later tests do not go on with a key belonging to the directory that
  // is about to be removed.
  ResetProtectionKeyForTests();
  std::filesystem::remove_all(dir.data());
}

}  // namespace
}  // namespace castplug
