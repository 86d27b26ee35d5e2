/*
 * Checks the command client and the record codecs against a scripted library client, with no real
 * processing instance. A test queues answers, calls an operation, then compares the result and the
 * recorded request text. The queue, the request log and the close counter sit in a shared block
 * that the test and the fake both hold. Answers are used in the order queued, so each must be in
 * place before the call that consumes it.
 */
#include "process/commands/commands.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace {

// A library client that answers from a script and records every request.
class ScriptedClient : public procloader::Client {
 public:
  // Kept apart from the client because WrapClient takes ownership of the fake; through this block
  // a test can still read requests and the close count, even after the client is destroyed.
  struct Shared {
    std::deque<procloader::JsonAnswer> answers;
    std::vector<std::string> requests;
    int closed = 0;
  };
  explicit ScriptedClient(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void Close() override { ++s_->closed; }
  procloader::JsonAnswer ProcessJSONString(std::string_view request) override {
    s_->requests.emplace_back(request);
    // A call with nothing queued gets an empty text, which typed operations report as the
    // empty-answer error instead of hanging or crashing the test.
    if (s_->answers.empty()) return {};
    auto a = s_->answers.front();
    s_->answers.pop_front();
    return a;
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Gives each test a fresh script and a wrapped client, so requests and leftover answers do not
// carry over.
class CommandsClient : public ::testing::Test {
 protected:
  CommandsClient() : s(std::make_shared<ScriptedClient::Shared>()) {
    client = commands::WrapClient(std::make_unique<ScriptedClient>(s));
  }
  void Answer(std::string text, bool save = false) {
    s->answers.push_back({std::move(text), save});
  }
  // Returns a copy, so it stays valid when later requests make the vector grow.
  std::string LastRequest() const { return s->requests.empty() ? "" : s->requests.back(); }

  std::shared_ptr<ScriptedClient::Shared> s;
  std::unique_ptr<commands::Client> client;
};

// Pins down which answers count as errors and which text they carry. Leading blanks are allowed,
// but ERROR must be the first member with its colon directly behind it. The two answers that miss
// this rule go on to normal reading, where GetStatus succeeds.
TEST_F(CommandsClient, ErrorAnswers) {
  struct Case {
    std::string answer;
    bool is_error;
    std::string message;
  } cases[] = {
      {R"({"ERROR":{"command":"get","message":"unknown member \"x\""}})", true,
       "unknown member \"x\""},
      {" \n{ \t\"ERROR\":\"old style\"}", true, "old style"},
      {R"({"get":{"status":{"version":"1"}},"ERROR":"late"})", false, ""},
      {R"({"ERROR":42})", true, "json: member \"ERROR\" needs an object"},
      {R"({"ERROR":{"message":5}})", true, "json: member \"message\" needs a text"},
      {R"({"ERROR" : "blank before the colon is no error answer"})", false, ""},
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    auto st = client->GetStatus();
    EXPECT_EQ(!st.has_value(), c.is_error) << c.answer;
    // Repeats the has-value test because EXPECT_EQ does not stop the test, and error() must not be
    // read from a result that holds a value.
    if (c.is_error && !st) {
      EXPECT_EQ(st.error().Message(), c.message) << c.answer;
    }
  }
}

// Contrasts the typed path, where an empty answer is an error, with SendCommand, which hands back
// the text and the save flag as they came.
TEST_F(CommandsClient, EmptyAnswer) {
  Answer("");
  auto st = client->GetStatus();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), commands::ErrEmptyAnswer());

  Answer("", true);
  const auto passed = client->SendCommand(R"({"get":{"meters":null}})");
  EXPECT_EQ(passed.text, "");
  EXPECT_TRUE(passed.save);
  EXPECT_EQ(LastRequest(), R"({"get":{"meters":null}})");  // unchanged, no line feed

  // Even an error answer passes through SendCommand as plain text.
  Answer(R"({"ERROR":"kept as text"})");
  EXPECT_EQ(client->SendCommand("{}").text, R"({"ERROR":"kept as text"})");
}

// Fixes the exact wire text of the operations, including member order and compact form: spaces
// inside raw values disappear, so { "gain" : 1.5 } is sent as {"gain":1.5}. Quotes are escaped,
// while the snowman stays as UTF-8.
TEST_F(CommandsClient, RequestsAsSent) {
  struct Case {
    std::function<void(commands::Client&)> call;
    std::string request;
  } cases[] = {
      {[](auto& c) { (void)c.GetStatus(); },
       R"({"get":{"status":{"preset_changed":false,"version":""}}})"},
      {[](auto& c) { (void)c.GetInfo(); },
       R"({"_info":{"product":"","version":"","title":"","use_presets":false,"use_undoredo":false}})"},
      {[](auto& c) {
         (void)c.SetupAdmin(commands::SetupAccount{"admin", "pa\"ss"}, true);
       },
       R"({"_auth":{"init":{"setup_account":{"user":"admin","secret_clear":"pa\"ss"},"setup_is_admin":true}}})"},
      {[](auto& c) { (void)c.SetupAdmin(std::nullopt, true); },
       R"({"_auth":{"init":{"setup_account":null,"setup_is_admin":true}}})"},
      {[](auto& c) { (void)c.SetupUnloggedAccess("x"); },
       R"({"_auth":{"init":{"unlogged_access":"x"}}})"},
      {[](auto& c) { (void)c.Set(R"({ "gain" : 1.5 })"); }, R"({"set":{"gain":1.5}})"},
      {[](auto& c) { (void)c.GetProcessorName(); }, R"({"get":{"processorname":""}})"},
      {[](auto& c) { (void)c.SetProcessorName("Studio ☃"); },
       R"({"set":{"processorname":"Studio ☃"}})"},
      {[](auto& c) { (void)c.LoadPreset("Rock"); }, R"({"load":"Rock"})"},
      {[](auto& c) { (void)c.GetFactoryList(); }, R"({"get":{"factorylist":null}})"},
      {[](auto& c) { (void)c.GetPresetList(); }, R"({"get":{"presetlist":null}})"},
      {[](auto& c) { (void)c.GetOnAirPresetInfo(); }, R"({"get":{"presetinfo":null}})"},
      {[](auto& c) { (void)c.ImportPreset("Mine", R"({"gain": 2})"); },
       R"({"import":{"preset":"Mine","content":{"gain":2}}})"},
      {[](auto& c) { (void)c.ExportPreset("Mine"); }, R"({"export":"Mine"})"},
      {[](auto& c) { (void)c.ExportFactoryPreset("Rock"); }, R"({"exportfactory":"Rock"})"},
      {[](auto& c) { (void)c.DeletePreset("Mine"); }, R"({"delete":"Mine"})"},
  };
  for (const auto& c : cases) {
    // An empty object gets past the answer checks but holds no data, so some calls, such as
    // GetOnAirPresetInfo, return an error. The results are ignored because the request is what
    // counts here.
    Answer("{}");
    c.call(*client);
    EXPECT_EQ(LastRequest(), c.request + "\n");
  }
  // Counting before and after shows that the failure came before sending; the error alone could
  // also have come from the empty script.
  const size_t sent = s->requests.size();
  EXPECT_FALSE(client->Set("{not json"));
  EXPECT_EQ(s->requests.size(), sent);  // a bad value never reaches the library
}

// Follows the save flag out of Set and the raw record through Get and Change, which overwrite it
// in place.
TEST_F(CommandsClient, SaveFlagAndRawRecords) {
  Answer(R"({"set":{}})", true);
  auto saved = client->Set(R"({"gain":1})");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(*saved);

  Answer(R"({"get":{"gain":-3,"name":"x"}})");
  commands::RawJson record{R"({"gain":null,"name":null})"};
  ASSERT_TRUE(client->Get(record));
  EXPECT_EQ(LastRequest(), "{\"get\":{\"gain\":null,\"name\":null}}\n");
  EXPECT_EQ(record.text, R"({"gain":-3,"name":"x"})");

  // The upper-case member shows that the lookup ignores case. The request sent here carries the
  // record left by Get, and the answer then replaces its text.
  Answer(R"({"CHANGE":{"gain":4}})");
  ASSERT_TRUE(client->Change(record));
  EXPECT_EQ(record.text, R"({"gain":4})");

  // Valid JSON, but not an object, so Set refuses it. The next answer lacks a delete member and
  // still passes, since DeletePreset does not look inside.
  Answer(R"(["not","an","object"])");
  EXPECT_FALSE(client->Set(R"({"gain":1})"));
  Answer(R"({"ok":true})");
  EXPECT_TRUE(client->DeletePreset("x"));
}

// Reads an answer with a differently cased name, an unknown member and a nested module record,
// then writes it back.
TEST_F(CommandsClient, InfoDecoding) {
  Answer(R"({"_info":{"Product":"R7","version":"1.0","title":"Main","use_presets":true,
     "use_undoredo":false,"unknown":[1,2],"_modules_":["r7","castplug"],
     "_modules_infos_":{"castplug":{"product":"castplug","version":"2.0.1","default_name":"d"}}}})");
  auto info = client->GetInfo();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->product, "R7");
  EXPECT_EQ(info->version, "1.0");
  EXPECT_TRUE(info->use_presets);
  EXPECT_EQ(info->modules, (std::vector<std::string>{"r7", "castplug"}));
  ASSERT_EQ(info->modules_infos.count("castplug"), 1u);
  EXPECT_EQ(info->modules_infos.at("castplug").version, "2.0.1");
  // Empty optional fields vanish on writing: preset_extension appears nowhere and default_name
  // just in the nested record, whereas title is written there even when blank.
  EXPECT_EQ(commands::ToJson(*info),
            R"({"product":"R7","version":"1.0","title":"Main","use_presets":true,)"
            R"("use_undoredo":false,"_modules_":["r7","castplug"],"_modules_infos_":{"castplug":)"
            R"({"product":"castplug","version":"2.0.1","title":"","default_name":"d",)"
            R"("use_presets":false,"use_undoredo":false}}})");

  // A number where a text belongs fails the whole read instead of leaving the field at its
  // default.
  Answer(R"({"get":{"status":{"version":5}}})");
  auto bad = client->GetStatus();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: member \"version\" needs a text");
}

// Covers list reading, the on-air preset, exports and the processor name.
TEST_F(CommandsClient, PresetsAndNames) {
  Answer(R"({"get":{"presetlist":[{"name":"Mine","factory_name":"Rock",
     "create":"2024-03-01T10:00:00+01:00","modify":"2024-03-02 08:30:00","tags":["a"]}]}})");
  auto list = client->GetPresetList();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].factory_name, "Rock");
  // The first time keeps its own offset when printed; the second came without one, is taken as UTC
  // and ends in Z.
  EXPECT_EQ((*list)[0].create.String(), "2024-03-01T10:00:00+01:00");
  EXPECT_EQ((*list)[0].modify.String(), "2024-03-02T08:30:00Z");
  EXPECT_EQ((*list)[0].tags, std::vector<std::string>{"a"});

  Answer(R"({"get":{"factorylist":[{"name":"Rock","displayname":"Rock!","library":["l"]}]}})");
  auto factory = client->GetFactoryList();
  ASSERT_TRUE(factory);
  EXPECT_EQ((*factory)[0].displayname, "Rock!");

  // A null member and a missing one must lead to the same error.
  for (const char* answer : {R"({"get":{"presetinfo":null}})", R"({"get":{}})"}) {
    Answer(answer);
    auto none = client->GetOnAirPresetInfo();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), commands::ErrNoPresetInfo());
  }
  Answer(R"({"get":{"presetinfo":{"name":"OnAir"}}})");
  EXPECT_EQ(client->GetOnAirPresetInfo().value().name, "OnAir");

  // The near-match comes first, so a lookup that ignored case would return {"x":0}. The space in
  // [1, 2] is gone because the value is serialised anew.
  Answer(R"({"export":{"presets":{"mine":{"x":0},"Mine":{"gain":[1, 2]}}}})");
  EXPECT_EQ(client->ExportPreset("Mine").value(), R"({"gain":[1,2]})");
  // A preset absent from the answer gives the same error as an empty answer.
  Answer(R"({"exportfactory":{"presets":{}}})");
  auto missing = client->ExportFactoryPreset("Rock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), commands::ErrEmptyAnswer());

  Answer(R"({"get":{"processorname":"FM 1"}})");
  EXPECT_EQ(client->GetProcessorName().value(), "FM 1");
}

// 10:00 at +01:00 is 09:00 UTC, so both texts name one instant and compare equal although their
// offsets differ.
TEST(CommandsPresetTime, Reading) {
  const auto a = commands::PresetTime::Parse("2024-03-01T10:00:00+01:00");
  const auto b = commands::PresetTime::Parse("2024-03-01 09:00:00");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a == *b);
  EXPECT_EQ(b->String(), "2024-03-01T09:00:00Z");
  // The good cases show that uneven quotes are dropped and that the half second is not printed.
  // The bad ones show that the T form needs an offset, the blank form refuses one, and 30 February
  // is rejected.
  struct Case {
    const char* text;
    const char* want;  // null: fails
  } cases[] = {
      {"\"\"2024-03-01T09:00:00Z\"", "2024-03-01T09:00:00Z"},
      {"2024-12-31T23:59:59.5-05:30", "2024-12-31T23:59:59-05:30"},
      {"null", nullptr},
      {"", nullptr},
      {"2024-03-01T09:00:00", nullptr},
      {"2024-03-01 09:00:00Z", nullptr},
      {"2024-02-30T09:00:00Z", nullptr},
      {"2024-03-01x09:00:00Z", nullptr},
  };
  for (const auto& c : cases) {
    auto t = commands::PresetTime::Parse(c.text);
    EXPECT_EQ(t.has_value(), c.want != nullptr) << c.text;
    if (t && c.want) {
      EXPECT_EQ(t->String(), c.want);
    }
  }
  commands::PresetDescr d;
  // A number is no time and fails, while null is accepted and leaves the field as it was.
  EXPECT_FALSE(commands::FromJson(R"({"create":12})", d));
  EXPECT_TRUE(commands::FromJson(R"({"create":null})", d));
}

// The inner scope ends the wrapper's life while the counter lives on in s.
TEST(CommandsClientClose, ClosesTheLibraryClient) {
  auto s = std::make_shared<ScriptedClient::Shared>();
  {
    auto c = commands::WrapClient(std::make_unique<ScriptedClient>(s));
    c->Close();
    EXPECT_EQ(s->closed, 1);
  }
  // The destructor closes again, which raises the count to 2; the check asks for at least one, so
  // closing just once would pass too.
  EXPECT_GE(s->closed, 1);
}

}  // namespace
