/*
 * Drives ProcessJson with literal JSON requests and compares answers byte for byte, so member
 * order, number format and escaping are all pinned. Use installs a processing object and two
 * clients that share its live records but keep separate snapshots and reset flags. Ask sends one
 * request for one client, and Replay runs a script of them in which later steps build on the state
 * left by earlier ones. The sub-plug-in tests build the processing object with WithPlugins, and
 * the whole-"get" tests compare the direct text route with AskThroughValues. The last test calls
 * ParseJsonRequest alone, without an instance.
 */
#include "castplug/jsoncmd/json_command.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "castplug/jsoncmd/test_stages.h"
#include "castplug/settings/binders.h"
#include "castplug/settings/test_util.h"
#include "castplug/subplug/subplug_test_support.h"
#include "outside/pluginhost/plugin_host.h"
#include "tools/base/escape.h"

namespace castplug {
namespace {

using testing::LogCount;
using testing::Parse;
using testing::StartLogCapture;
using testing::Text;

// Backs the array and object that a case below copies into the live records. It has namespace
// scope because the records keep those values after the case's lambda has returned.
rapidjson::CrtAllocator g_test_heap;

// The one answer to text that does not parse and to a root that is not a non-empty object. The
// command is "_unknown_" because none could be read, and the exact reason goes to the log only.
constexpr const char* kBadJson = R"({"ERROR":{"command":"_unknown_","message":"Bad JSON string"}})";
// "general" of a fresh instance. The doubles carry ".0" even when whole, and the members must stay
// in this order because answers are compared as text.
constexpr const char* kGeneralDefaults =
    R"({"on":false,"audio_level":-60.0,"audio_time":10.0,"noaudio_stop":false,"adbreak":false})";

// One request of a command script: which client asks, what, and the exact answer and out-flag.
struct Step {
  // Index into the fixture's clients_, so 0 or 1.
  int client;
  std::string request;
  std::string answer;
  // Expected out-flag; only the steps with a successful "set" give 1.
  int out = 0;
};

// Holds one instance with two clients. A test must call Use before Ask or Replay, since both go
// through p_ and clients_.
class JsonCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { StartLogCapture(); }

  // The fixture owns the processing object, so that the clients go first.
  template <typename P>
  CVarnoProcessing& Use(std::unique_ptr<WithRecordingStages<P>> owned) {
    // Taken while the pointer still has its concrete type: after the move only the base type is
    // left, and that gives no access to `stages`.
    stages_ = &owned->stages;
    owned_ = std::move(owned);
    CVarnoProcessing& p = *owned_;
    p_ = &p;
    // Time moves only when a test advances FakeClock::now, so no live status refresh depends on
    // how fast the test runs.
    p.status_clock = &FakeClock::Now;
    clients_.clear();
    // Both clients start with reset set, so the first "change" that compares a record reports it
    // in full.
    clients_.push_back(std::make_unique<JsonClient>(&p));
    clients_.push_back(std::make_unique<JsonClient>(&p));
    return p;
  }

  // c.reset is passed by reference, so what one request does to the flag carries over to that
  // client's next one. The local flag starts at 0, so a 1 in `out` was written by this request.
  std::string Ask(int client, const std::string& request, uint8_t* out = nullptr) {
    JsonClient& c = *clients_[client];
    uint8_t flag = 0;
    std::string answer = ProcessJson(*p_, request, c, c.reset, flag);
    if (out != nullptr) *out = flag;
    return answer;
  }

  void Replay(const std::vector<Step>& script) {
    for (size_t i = 0; i < script.size(); ++i) {
      const Step& s = script[i];
      // 9 is neither flag value, so an unwritten flag could not match a step.
      uint8_t out = 9;
      EXPECT_EQ(Ask(s.client, s.request, &out), s.answer) << "step " << i << ": " << s.request;
      EXPECT_EQ(out, s.out) << "step " << i << ": " << s.request;
    }
  }

  // The answer to a "get" through the document value, the route of every argument but null:
  // the answer to {"get":null, ...}, written straight into its text, must hold its bytes.
  std::string AskThroughValues(int client, const std::string& request) {
    JsonDocument doc = Parse(request);
    // Answers in place: the first member's value is both the argument and the target, and the
    // document's own allocator keeps the result alive until it is written out. The command must
    // therefore be the first member of the request.
    EXPECT_TRUE(ProcessJsonGet(*p_, *clients_[client], doc.MemberBegin()->value, kJsonTemplate,
                               doc.GetAllocator(), false, false)
                    .ok());
    return Text(doc);
  }

  // `plugins` lists name=kind pairs separated by "|". The name before "=" is the member name that
  // requests use, so "k=kantar|i=ipsos" makes "k" and "i" routable.
  std::unique_ptr<WithRecordingStages<CCastplugProcessing>> WithPlugins(
      const std::string& plugins) {
    InstanceParameters parameters;
    parameters.options.Set("KELMOR_PLUGINS", plugins);
    parameters.options.Set("KELMOR_PLUGINS_NODEFAULT", "1");
    auto p = std::make_unique<WithRecordingStages<CCastplugProcessing>>(parameters.options);
    EXPECT_TRUE(p->InstallPlugins(host_.record(), parameters, SubPluginCreationInfo{}));
    return p;
  }

  // Declared before owned_, and so destroyed after it: the sub-plug-ins in the processing object
  // were installed from this host's record.
  pluginhost::PluginHost host_;
  std::unique_ptr<CVarnoProcessing> owned_;
  CVarnoProcessing* p_ = nullptr;
  // Borrowed from *owned_; valid only as long as that object lives.
  RecordingStages* stages_ = nullptr;
  std::vector<std::unique_ptr<JsonClient>> clients_;
};

TEST_F(JsonCommandTest, TwoClientScript) {
  Use(std::make_unique<WithRecordingStages<>>(OptionMap{}));
  const std::string general = R"({"settings":{"general":null}})";
  // What client 1 must get on its first "change": all five members because of its reset flag,
  // although only "on" differs from the defaults.
  const std::string on_true =
      R"({"on":true,"audio_level":-60.0,"audio_time":10.0,"noaudio_stop":false,"adbreak":false})";
  // Client 0's first "change" reports all of "general", the second null. After its own "set" of
  // "on" it still gets null, as a client is not told of its own change. When client 1 sets
  // audio_time to 20, client 0 gets just {"audio_time":20.0}. The later steps check refusals, a
  // skipped byte order mark, echoed extra members, and doubles cut to 13 decimals:
  // 0.12345678901234567 comes back as 0.1234567890123.
  Replay({
      {0, R"({"get":{"settings":{"general":null}},"x":1})",
       std::string(R"({"get":{"settings":{"general":)") + kGeneralDefaults + R"(}},"x":1})"},
      {0, R"({"change":)" + general + "}",
       std::string(R"({"change":{"settings":{"general":)") + kGeneralDefaults + "}}}"},
      {0, R"({"change":)" + general + "}", R"({"change":null})"},
      {0, R"({"set":{"settings":{"general":{"on":true}}}})", R"({"OK":{"command":"set"}})", 1},
      {0, R"({"change":)" + general + "}", R"({"change":null})"},
      {1, R"({"change":)" + general + "}",
       R"({"change":{"settings":{"general":)" + on_true + "}}}"},
      {1, R"({"set":{"settings":{"general":{"audio_time":20}}}})", R"({"OK":{"command":"set"}})",
       1},
      {0, R"({"change":)" + general + "}",
       R"({"change":{"settings":{"general":{"audio_time":20.0}}}})"},
      {1, R"({"change":)" + general + "}", R"({"change":null})"},
      {0, R"({"set":{"settings":{"general":{"audio_level":-5}}}})",
       R"({"ERROR":{"command":"set","message":"JSON value -5: out of range [-90,-10] in settings.general.audio_level"}})"},
      {0, "{}", kBadJson},
      {1, "[]", kBadJson},
      {0, "5", kBadJson},
      {0, "", kBadJson},
      {0, " \t\r\n", kBadJson},
      {0, R"({"get":null} {})", kBadJson},
      {0, R"({"get":null,})", kBadJson},
      {0, R"({"GET":null})", R"({"ERROR":{"command":"GET","message":"unknown command"}})"},
      {1, R"({"set":null})", R"({"OK":{"command":"set"}})", 1},
      {0, "\xEF\xBB\xBF{\"_image\":123}", R"({"_image":""})"},
      {1, R"({"_ico":null,"z":[2]})", R"({"_ico":"","z":[2]})"},
      {0, R"({"_vars_xml":null})", R"({"_vars_xml":""})"},
      {0, R"({"_info":null})",
       R"({"_info":{"product":"KELMOR Tarvel.ZQ","version":"2.0.1","title":"Tarvel.ZQ","use_presets":false,"use_undoredo":false,"_modules_":[""],"_modules_infos_":{}}})"},
      {0, "{\"a\\\"b\\\\c\\nd\":1}",
       R"({"ERROR":{"command":"a\"b\\c\nd","message":"unknown command"}})"},
      {0, R"({"get":{"settings":{"general":{"x":0.12345678901234567}}}})",
       R"({"get":{"settings":{"general":{"x":0.1234567890123}}}})"},
  });
}

// A polling client that names stream members gets null while nothing changed, as it does for
// "general", never its own template back.
TEST_F(JsonCommandTest, UnchangedStreamTemplateAnswersNull) {
  CVarnoProcessing& p = Use(std::make_unique<WithRecordingStages<>>(OptionMap{}));
  const std::string poll =
      R"({"change":{"settings":{"stream":{"0":null,"2":null}},"vu":{"settings":{"stream":{"1":null}}}}})";
  // Uses up the client's reset flag and brings its snapshot level with the live records; without
  // this the next poll would report everything.
  Ask(0, poll);
  EXPECT_EQ(Ask(0, poll), R"({"change":null})");
  // Stream 4 is not among the named members 0 and 2, yet the next poll reports it: the keys under
  // "stream" do not narrow the comparison. The unchanged "vu" part is left out of that answer.
  p.documents.settings.stream[4].bitrate = 96;
  EXPECT_EQ(Ask(0, poll), R"({"change":{"settings":{"stream":{"4":{"bitrate":96}}}}})");
  EXPECT_EQ(Ask(0, poll), R"({"change":null})");
}

// A finite status value near the double's maximum is written; it fails neither "get" nor
// "change".
TEST_F(JsonCommandTest, HugeStatusValuesAreWritten) {
  Use(std::make_unique<WithRecordingStages<>>(OptionMap{}));
  // Supplies the live status values, here the largest finite double and its negative.
  stages_->fill = [](LiveStatus& s) {
    s.stream[2].vu.pk = {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()};
  };
  // Moves time on so that the next request takes a new live status through `fill` instead of
  // answering from an earlier one.
  FakeClock::now += 1'000'000'000;
  // Such a number is written with its full digits and an exponent, not with the 13 decimals that
  // smaller ones get.
  const std::string want =
      R"({"settings":{"stream":{"2":{"vu":{"pk":[1.7976931348623157e308,-1.7976931348623157e308]}}}}})";
  EXPECT_EQ(Ask(0, R"({"get":{"vu":{"settings":{"stream":{"2":{"vu":{"pk":null}}}}}}})"),
            R"({"get":{"vu":)" + want + "}}");
  // The first "change" reports the whole of "vu", so only the absence of an error is checked.
  EXPECT_EQ(Ask(0, R"({"change":{"vu":null}})").find(R"("ERROR")"), std::string::npos);
  FakeClock::now += 1'000'000'000;
  // The refresh before this delivered the same two values, so comparing them must find no
  // difference, even at the limits of the type.
  EXPECT_EQ(Ask(0, R"({"change":{"vu":null}})"), R"({"change":null})");
}

// A null argument asks for the whole document: all four top-level members in a fixed order, with
// "preset" present although it is null.
TEST_F(JsonCommandTest, WholeDocument) {
  Use(std::make_unique<WithRecordingStages<>>(OptionMap{}));
  JsonDocument answer = Parse(Ask(0, R"({"get":null})"));
  ASSERT_TRUE(answer.IsObject());
  const JsonValue& doc = answer["get"];
  std::vector<std::string> names;
  for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) names.push_back(m->name.GetString());
  EXPECT_EQ(names, (std::vector<std::string>{"settings", "preset", "vu", "status"}));
  EXPECT_TRUE(doc["preset"].IsNull());
  EXPECT_EQ(doc["settings"]["stream"].MemberCount(), 6u);
}

TEST_F(JsonCommandTest, WholeGetWritesWhatTheDocumentValueWrites) {
  CVarnoProcessing& p = Use(std::make_unique<WithRecordingStages<>>(OptionMap{}));
  // The cases below write into live_status, and a refresh during a later request could overwrite
  // them. After this request the clock stands still, so both routes read the same values.
  Ask(0, R"({"get":null})");  // takes any pending refresh of the live status
  const std::string odd_text = std::string("q\"b\\s/\x01\x1f\b\t\n\f\r\x7f") +
                               std::string("\0z", 2) +
                               "Z\xC3\xBCrich \xE6\x9D\xB1 \xF0\x9F\x8E\xB5 \xFF\xFE";
  struct Case {
    const char* what;
    std::function<void(DocumentRecords&)> change;
  };
  // The changes add up: the records are not put back between cases, so each case also carries what
  // earlier ones left and did not overwrite.
  const std::vector<Case> cases = {
      {"defaults", [](DocumentRecords&) {}},
      {"escaped and unicode texts",
       [&](DocumentRecords& d) {
         d.settings.stream[1].name = odd_text;
         d.settings.metadata.path = odd_text;
         d.settings.metadata.password = odd_text;
         d.live_status.metadata.title = odd_text;
         d.live_status.metadata.known_scripts = {odd_text, ""};
         d.live_status.general.led_error_string[5] = odd_text;
         d.status.version = odd_text;
       }},
      {"big and odd numbers",
       [](DocumentRecords& d) {
         d.settings.stream[0].bitrate = std::numeric_limits<int32_t>::max();
         d.settings.stream[0].port = std::numeric_limits<int32_t>::min();
         d.settings.stream[2].max_delay = 1e300;
         d.settings.stream[2].gain = -1e-300;
         d.settings.stream[3].gain = std::numeric_limits<double>::quiet_NaN();
         d.settings.stream[4].gain = -std::numeric_limits<double>::infinity();
         d.settings.stream[5].fragment_time = 0.12345678901234567;
         d.settings.general.audio_level = 9007199254740993.0;
         d.live_status.stream[2].vu.pk = {std::numeric_limits<double>::max(),
                                          -std::numeric_limits<double>::denorm_min()};
         d.settings.stream[1].protocol = 99;
         d.live_status.stream[0].status = -1;
       }},
      {"empty and filled lists",
       [](DocumentRecords& d) {
         d.live_status.general.audio_sources.clear();
         d.live_status.stream[1].avail_encoders = {0, 1, 4, 5, 6, 77};
         d.live_status.stream[1].avail_fecmode = {2};
         d.live_status.general.led = {1, 2, 3, 0, 1, 2};
         d.live_status.general.led_error = {true, false, true, false, true, false};
         JsonDocument held = Parse(R"({"a":[],"b":{}})");
         d.plugins.CopyFrom(held, g_test_heap);
       }},
      {"the defaults document of the state file",
       [](DocumentRecords& d) {
         std::ifstream in(SETTINGS_TESTDATA "/default_settings.json");
         std::stringstream text;
         text << in.rdbuf();
         JsonDocument stored = Parse(text.str());
         ASSERT_TRUE(StateSettingsFromJSON(stored["settings"], d.settings, 0).ok());
       }},
  };
  // The members after the null "get" must come through both routes alike: empty containers,
  // escapes with a surrogate pair, the largest unsigned and smallest signed 64-bit integers, and
  // doubles. The second "get" checks that only the first member is answered and a later one of the
  // same name is copied as it stands.
  const std::string request =
      R"({"get":null,"x":[],"y":{},"z":"\u0001\u00e9\ud83c\udfb5","n":18446744073709551615,)"
      R"("m":-9223372036854775808,"d":1.5e300,"f":0.12345678901234567,"get":[null,true]})";
  for (const Case& c : cases) {
    c.change(p.documents);
    EXPECT_EQ(Ask(0, R"({"get":null})"), AskThroughValues(0, R"({"get":null})")) << c.what;
    EXPECT_EQ(Ask(0, request), AskThroughValues(0, request)) << c.what;
  }
}

TEST_F(JsonCommandTest, WholeGetWithSubPluginsWritesWhatTheValuesWrite) {
  CVarnoProcessing& p = Use(WithPlugins("k=kantar|i=ipsos"));
  Ask(0, R"({"get":null})");
  // A control character followed by the same three bytes that enclose the hidden-password text in
  // the log. In a stream name they are ordinary text.
  p.documents.settings.stream[2].name = "\x02\xE2\x91\xA3";
  const std::string request = R"({"get":null,"x":1})";
  const std::string answer = Ask(0, request);
  // Comparing the two routes would also pass if both lost the sub-plug-ins. This pins "i" as the
  // last member inside "get", before the request's own "x".
  EXPECT_NE(
      answer.find(R"(,"i":{"on":true,"gain":-6.0,"station":"none","password":"secret"}},"x":1})"),
      std::string::npos);
  EXPECT_EQ(answer, AskThroughValues(0, request));
}

// A failed comparison may already have taken changes into the snapshot; the next "change"
// must report everything again instead of losing them.
TEST_F(JsonCommandTest, FailedChangeSetsTheResetFlag) {
  CVarnoProcessing& p = Use(std::make_unique<WithRecordingStages<>>(OptionMap{}));
  const std::string general = R"({"change":{"settings":{"general":null}}})";
  Ask(0, general);
  p.documents.settings.general.on = true;
  // "general" is compared before "stream[1]" is refused, so the new "on" may already be in the
  // snapshot though the client never received it.
  EXPECT_EQ(
      Ask(0, R"({"change":{"settings":{"general":null,"stream[1]":null}}})"),
      R"({"ERROR":{"command":"change","message":"Indexing is not possible for checking changes in settings"}})");
  EXPECT_TRUE(clients_[0]->reset);
  // All five members return, not only "on": with the flag set the snapshot is not relied on. A
  // comparison that succeeds clears the flag again.
  EXPECT_EQ(
      Ask(0, general),
      R"({"change":{"settings":{"general":{"on":true,"audio_level":-60.0,"audio_time":10.0,"noaudio_stop":false,"adbreak":false}}}})");
  EXPECT_FALSE(clients_[0]->reset);
}

TEST_F(JsonCommandTest, PasswordMarkerRoundTripKeepsTheSecret) {
  CVarnoProcessing& p = Use(std::make_unique<WithRecordingStages<>>(OptionMap{}));
  uint8_t out = 0;
  Ask(0, R"({"set":{"settings":{"metadata":{"password":"s3cret","user":"u"}}}})", &out);
  ASSERT_EQ(out, 1);
  // The answer carries a marker in place of the password, so a client can show and edit the
  // settings without seeing the secret.
  const std::string shown = Ask(0, R"({"get":{"settings":{"metadata":null}}})");
  EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  JsonDocument doc = Parse(shown);
  JsonDocument edited(rapidjson::kObjectType);
  // Turns the "get" answer into a "set" request, as an editing client would. The value is
  // deep-copied into the allocator of `edited`, because each document owns its own storage.
  edited.AddMember("set", JsonValue(doc["get"], edited.GetAllocator()), edited.GetAllocator());
  edited["set"]["settings"]["metadata"]["user"].SetString("v");
  EXPECT_EQ(Ask(0, Text(edited), &out), R"({"OK":{"command":"set"}})");
  // The marker that came back as the password leaves the stored one alone, while the edited user
  // name is taken.
  EXPECT_EQ(p.documents.settings.metadata.password, "s3cret");
  EXPECT_EQ(p.documents.settings.metadata.user, "v");
}

TEST_F(JsonCommandTest, MalformedRequestsAreLoggedMasked) {
  Use(std::make_unique<WithRecordingStages<>>(OptionMap{}));
  // Two closing braces are missing, so masking has to work on text that never became a document.
  EXPECT_EQ(Ask(0, R"({"set":{"settings":{"metadata":{"password":"hunter2","user":"x"}})"),
            kBadJson);
  EXPECT_EQ(LogCount(" ProcessJson parse error: Missing a comma or '}' after an object member."),
            1u);
  EXPECT_EQ(LogCount("  message was: "), 1u);
  EXPECT_EQ(LogCount("hunter2"), 0u);
  // Only the password's value is replaced; the rest of the message stays readable in the log.
  EXPECT_EQ(LogCount("\"password\":\"\xE2\x91\xA3password hidden\xE2\x91\xA3\",\"user\":\"x\""),
            1u);
  // Valid JSON, but with an array as its root: the client gets the same answer, and the log gives
  // a different reason.
  EXPECT_EQ(Ask(0, "[1]"), kBadJson);
  EXPECT_EQ(LogCount(" ProcessJson parse error: not a non-empty JSON object"), 1u);
}

TEST_F(JsonCommandTest, DeepNestingIsRefusedBeforeParsing) {
  Use(std::make_unique<WithRecordingStages<>>(OptionMap{}));
  // The outer object counts as the first level, so `depth` levels take depth - 1 arrays.
  auto nested = [](int depth) {
    return R"({"get":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // One object and 256 arrays make 257 levels, one too many. With 255 arrays the request sits
  // exactly on the limit of 256 and must parse.
  EXPECT_EQ(Ask(0, nested(257)), kBadJson);
  EXPECT_EQ(LogCount(" ProcessJson parse error: nested deeper than 256"), 1u);
  EXPECT_NE(Ask(0, nested(256)), kBadJson);
  // Brackets inside strings do not count.
  EXPECT_EQ(Ask(0, R"({"_image":")" + std::string(400, '[') + R"("})"), R"({"_image":""})");
  // Depth far past the limit, and never closed, must still end in an ordinary answer.
  EXPECT_EQ(Ask(0, std::string(100000, '[')), kBadJson);
}

TEST_F(JsonCommandTest, JsonQuote) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r\x01\x1f", R"("\b\t\n\f\r\u0001\u001F")"},
      {std::string("cut\0here", 8), "\"cut\""},
      {"\xE2\x91\xA3/", "\"\xE2\x91\xA3/\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::JsonQuote(c.text, base::kJsonLibraryQuote), c.quoted);
    // The answers mix these texts with what the JSON library writes: both write alike.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // Passing a C string stops the library at the first NUL as well, which is why "cut\0here"
    // gives "cut" on both sides.
    writer.String(c.text.c_str());
    EXPECT_EQ(std::string(buffer.GetString(), buffer.GetSize()), c.quoted);
  }
}

TEST_F(JsonCommandTest, RoutingToSubPlugins) {
  CVarnoProcessing* p = &Use(WithPlugins("k=kantar|e=kantar_echo"));
  ASSERT_EQ(p->plugins().size(), 2u);

  // The answer of "k" before the script's "set" and, in the next constant, after it; the two
  // differ only in "on".
  const std::string k0 = R"({"on":true,"level":-40.0,"station":"none","password":"secret"})";
  const std::string k1 = R"({"on":false,"level":-40.0,"station":"none","password":"secret"})";
  // Answers put the instance's own members first and the routed ones after them, so "k" moves
  // behind "settings" even when it was asked first. For "e", `raw` is the text that the
  // sub-plug-in answers with. Without a "get" member in it, as in {"OK":{}}, "e" is dropped from
  // the answer; text that does not parse fails the whole request and the message names "e".
  Replay({
      {0, R"({"GET":1})", R"({"ERROR":{"command":"GET","message":"unknown command"}})"},
      {0, R"({"get":{"k":null,"settings":{"general":{"on":0}}}})",
       R"({"get":{"settings":{"general":{"on":false}},"k":)" + k0 + "}}"},
      {0, R"({"set":{"k":{"on":false},"settings":{"general":{"on":true}}}})",
       R"({"OK":{"command":"set"}})", 1},
      {1, R"({"get":{"settings":{"general":{"on":0}},"k":null}})",
       R"({"get":{"settings":{"general":{"on":true}},"k":)" + k1 + "}}"},
      {0, R"({"set":{"k":5,"settings":{"general":{"noaudio_stop":true}}}})",
       R"({"ERROR":{"command":"set","message":"set needs an object in k"}})"},
      {0, R"({"get":{"e":{"raw":"{\"OK\":{}}"}}})", R"({"get":{}})"},
      {0, R"({"get":{"e":{"raw":"nope"}}})",
       R"({"ERROR":{"command":"get","message":"ProcessJson parse error: Invalid value. in e"}})"},
      {0, R"({"get":{"e":{"raw":"{\"get\":[1,2]}"},"x":1}})", R"({"get":{"x":1,"e":[1,2]}})"},
      {1, R"({"change":{"k":null}})", R"({"change":{"k":)" + k1 + "}}"},
      {0, R"({"_image":null})", R"({"_image":""})"},
  });
  // The step with "k":5 failed, so its own part of the "set" was not applied either.
  EXPECT_FALSE(p->documents.settings.general.noaudio_stop);
  // Keeps the next comparison from passing on two empty texts.
  ASSERT_FALSE(p->instance_vars().empty());
  EXPECT_EQ(
      Ask(0, R"({"_vars_xml":null})"),
      R"({"_vars_xml":)" + base::JsonQuote(p->instance_vars(), base::kJsonLibraryQuote) + "}");
  EXPECT_EQ(clients_[0]->plugin_clients.size(), 2u);
  // The clients are in the order of the plugins string, so "e" is second.
  EXPECT_EQ(clients_[0]->plugin_clients[1]->name, "e");
  // The change above named only sub-plug-in members: the own snapshot was not compared, and
  // the reset flag was cleared all the same.
  EXPECT_FALSE(clients_[1]->reset);
  // No reset is needed for this report: client 1's snapshot still holds the fresh default false
  // for "on", while client 0's "set" made the live value true.
  EXPECT_EQ(Ask(1, R"({"change":{"settings":{"general":{"on":null}}}})"),
            R"({"change":{"settings":{"general":{"on":true}}}})");
}

TEST_F(JsonCommandTest, NullArgumentAsksEverySubPlugin) {
  Use(WithPlugins("k=kantar|i=ipsos"));

  JsonDocument answer = Parse(Ask(0, R"({"get":null})"));
  const JsonValue& doc = answer["get"];
  std::vector<std::string> names;
  for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) names.push_back(m->name.GetString());
  // Sub-plug-ins follow the four own members in the order in which they were configured.
  EXPECT_EQ(names, (std::vector<std::string>{"settings", "preset", "vu", "status", "k", "i"}));
  EXPECT_EQ(Text(doc["i"]), R"({"on":true,"gain":-6.0,"station":"none","password":"secret"})");
  JsonDocument info = Parse(Ask(0, R"({"_info":null})"));
  // The empty first entry is there without sub-plug-ins too; the configured names come after it.
  EXPECT_EQ(Text(info["_info"]["_modules_"]), R"(["","k","i"])");
  EXPECT_EQ(info["_info"]["_modules_infos_"]["i"]["name"], "ipsos");
  EXPECT_EQ(info["_info"]["_modules_infos_"]["k"]["config"], "k");
}

TEST_F(JsonCommandTest, NullArgumentWithAnEmptySubPluginAnswerFails) {
  // An empty answer is a parse failure and fails the "get", unlike an answer that parses but has
  // no "get" member, which only leaves the sub-plug-in out.
  Use(WithPlugins("e=kantar_echo"));

  // {"null":1} makes the echo stand-in answer nothing at all.
  EXPECT_EQ(
      Ask(0, R"({"get":{"e":{"null":1}}})"),
      R"({"ERROR":{"command":"get","message":"ProcessJson parse error: The document is empty. in e"}})");
}

// A sub-plug-in's answer takes the same bounded parse as a request, before anything copies
// or writes it: one nested far deeper than the stack allows is a failure, not a crash, in
// "get" and in "_info" alike.
TEST_F(JsonCommandTest, DeepSubPluginAnswersAreRefused) {
  Use(WithPlugins("e=kantar_echo"));
  auto nested = [](const char* command, int depth) {
    return std::string(R"({")") + command + R"(":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // With "raw" the text answers this very request; with "next" it is held back and answers the
  // following one. That is how a text reaches "_info", whose request has no room for an argument
  // to the sub-plug-in.
  auto echo = [](const char* how, const std::string& answer) {
    return std::string(R"({"get":{"e":{")") + how + R"(":)" +
           base::JsonQuote(answer, base::kJsonLibraryQuote) + "}}}";
  };
  EXPECT_EQ(
      Ask(0, echo("raw", nested("get", 300000))),
      R"({"ERROR":{"command":"get","message":"ProcessJson parse error: nested deeper than 256 in e"}})");
  // An answer exactly at the limit passes: one object and 255 arrays, of which the arrays become
  // the value of "e".
  EXPECT_EQ(Ask(0, echo("raw", nested("get", 256))),
            R"({"get":{"e":)" + std::string(255, '[') + std::string(255, ']') + "}}");

  // Must come directly before the "_info" request, which then receives the stored text.
  EXPECT_EQ(Ask(0, echo("next", nested("_info", 300000))), R"({"get":{}})");
  JsonDocument info = Parse(Ask(0, R"({"_info":null})"));
  // In "_info" a refused answer costs only that sub-plug-in's entry, which becomes null and is
  // logged; the rest is still delivered.
  EXPECT_TRUE(info["_info"]["_modules_infos_"]["e"].IsNull());
  EXPECT_EQ(LogCount("Plugin e did not answer to _info"), 1u);
}

// A "set" that fails after a sub-plug-in took its values gives that sub-plug-in its old
// values back, so that the failure does not hide a change.
TEST_F(JsonCommandTest, FailedSetRollsBackSubPlugins) {
  Use(WithPlugins("k=kantar|i=ipsos"));

  uint8_t out = 0;
  // Gives "k" a value other than its default, so that a roll-back to the previous state can be
  // told from a reset to defaults.
  Ask(0, R"({"set":{"k":{"station":"before"}}})", &out);
  ASSERT_EQ(out, 1);
  // "k" takes both new values before "i" is refused. The "get" that follows shows "before" and
  // -40.0 again, so the undo covers every member the "set" had changed.
  EXPECT_EQ(Ask(0, R"({"set":{"k":{"station":"after","level":-3},"i":7}})", &out),
            R"({"ERROR":{"command":"set","message":"set needs an object in i"}})");
  EXPECT_EQ(out, 0);
  EXPECT_EQ(Ask(0, R"({"get":{"k":null}})"),
            R"({"get":{"k":{"on":true,"level":-40.0,"station":"before","password":"secret"}}})");

  // The same when the instance's own settings refuse the value: they are applied after the
  // sub-plug-ins, so "k" has already changed by then.
  EXPECT_EQ(
      Ask(0, R"({"set":{"k":{"station":"after"},"settings":{"general":{"audio_time":99}}}})", &out),
      R"({"ERROR":{"command":"set","message":"JSON value 99: out of range [1,60] in settings.general.audio_time"}})");
  EXPECT_EQ(Ask(0, R"({"get":{"k":null}})"),
            R"({"get":{"k":{"on":true,"level":-40.0,"station":"before","password":"secret"}}})");
}

// The sub-plug-in whose own "set" failed may have applied part of it: it gets its undo
// value too.
TEST_F(JsonCommandTest, PartlyAppliedFailedSetIsRolledBack) {
  Use(WithPlugins("k=kantar|i=ipsos"));
  const std::string before =
      R"({"get":{"k":{"on":true,"level":-40.0,"station":"none","password":"secret"}}})";
  uint8_t out = 9;
  // kantar takes "station" and then refuses "volume".
  EXPECT_EQ(Ask(0, R"({"set":{"k":{"station":"after","volume":1}}})", &out),
            R"({"ERROR":{"command":"set","message":"bad member volume in k"}})");
  EXPECT_EQ(out, 0);
  EXPECT_EQ(Ask(0, R"({"get":{"k":null}})"), before);

  // The same after another sub-plug-in took its values: both are given theirs back.
  EXPECT_EQ(Ask(0, R"({"set":{"i":{"station":"moved"},"k":{"level":-3,"volume":1}}})", &out),
            R"({"ERROR":{"command":"set","message":"bad member volume in k"}})");
  EXPECT_EQ(Ask(0, R"({"get":{"k":null}})"), before);
  EXPECT_EQ(Ask(0, R"({"get":{"i":null}})"),
            R"({"get":{"i":{"on":true,"gain":-6.0,"station":"none","password":"secret"}}})");
}

// A roll-back that the sub-plug-in refuses is not a roll-back: the answer says so.
TEST_F(JsonCommandTest, RefusedRollBackShowsInTheAnswer) {
  Use(WithPlugins("e=kantar_echo"));
  uint8_t out = 9;
  // The echo stand-in answers the undo read with {"bogus":1}, refuses the set ("raw" is not
  // one of its members), and then refuses {"bogus":1} as its undo.
  EXPECT_EQ(
      Ask(0, R"({"set":{"e":{"raw":"{\"get\":{\"bogus\":1}}"}}})", &out),
      R"({"ERROR":{"command":"set","message":"bad member raw (new values kept by e) in e"}})");
  EXPECT_EQ(out, 0);
  EXPECT_EQ(LogCount("set failed after sub-plug-ins took their values; kept in: e"), 1u);
}

}  // namespace
}  // namespace castplug

namespace castplug {
namespace {

// Without an undo value the sub-plug-in can not be given its old values: the failure says
// which sub-plug-in kept the new ones.
TEST_F(JsonCommandTest, FailedSetWithoutUndoNamesWhatChanged) {
  Use(WithPlugins("k=kantar"));
  uint8_t out = 0;
  // The undo values are read for the whole argument at once, so the 5 under "settings" makes that
  // read fail for "k" as well. The "set" still goes ahead, "k" takes "new", and then the 5 is
  // refused.
  EXPECT_EQ(
      Ask(0, R"({"set":{"k":{"station":"new"},"settings":5}})", &out),
      R"({"ERROR":{"command":"set","message":" JSON is not an object but Number (5) (new values kept by k) in settings"}})");
  EXPECT_EQ(out, 0);
  EXPECT_EQ(LogCount("3 Undoredo GetValueForUndo FAILED"), 1u);
  // "new" is still in place, which is just what the error message announced.
  EXPECT_EQ(Ask(0, R"({"get":{"k":null}})"),
            R"({"get":{"k":{"on":true,"level":-40.0,"station":"new","password":"secret"}}})");
}

}  // namespace
}  // namespace castplug

namespace castplug {
namespace {

// Pins the accepted grammar and the exact error texts, which reach clients in sub-plug-in
// failures. A leading byte order mark and surrounding whitespace are accepted; NaN, comments,
// trailing commas and a second value after the root are not.
TEST(ParseJsonRequest, Rules) {
  struct Case {
    std::string text;
    std::string error;  // empty when it parses
  } cases[] = {
      {"\xEF\xBB\xBF{\"a\":1}", ""},
      {"", "The document is empty."},
      {"{\"a\":1} x", "The document root must not be followed by other values."},
      {"{\"a\":NaN}", "Invalid value."},
      {"{\"a\":1,}", "Missing a name for object member."},
      {"// c\n{}", "Invalid value."},
      {" \t\r\n{}\n", ""},
  };
  for (const Case& c : cases) {
    JsonDocument doc;
    std::string error;
    EXPECT_EQ(ParseJsonRequest(c.text, doc, error), c.error.empty()) << c.text;
    // On success the error text must stay empty, which the empty `error` of those cases checks.
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
}  // namespace castplug
