/*
 * Sends JSON requests to a running instance through the Api table and checks the two results of
 * each: the answer text and the flag that asks the host to save. Many answers are compared as
 * whole text, so member order and number format (6.0, not 6) are part of what is tested. Each test
 * gets its own temporary directory and instance, so a preset or setting stored by one is not seen
 * by the next. Within a test the steps build on each other: a set, load or import comes first and
 * a later get, export or poll reads its effect.
 */
#include <gtest/gtest.h>

#include <string>

#include "outside/varno/varno_fixture.h"

namespace varno_test {
namespace {

// message_part is searched for as a substring, so a row pins the telling words of a message and
// not its full wording.
struct ErrorCase {
  const char* request;
  const char* message_part;
};

// Bad requests: an ERROR object with the message, no save flag, nothing changed.
const ErrorCase kErrorCases[] = {
    {"", "invalid JSON"},
    {"{\"get\":", "invalid JSON"},
    {"[1,2]", "exactly one command"},
    {R"({"get":{},"set":{}})", "exactly one command"},
    {R"({"frobnicate":1})", "unknown command \"frobnicate\""},
    {R"({"get":5})", "get needs an object"},
    {R"({"get":{"nosuch":null}})", "unknown member \"nosuch\""},
    {R"({"set":{"input_gain_db":"loud"}})", "needs a number"},
    {R"({"set":{"input_gain_db":30}})", "out of range"},
    {R"({"set":{"input_gain_db":3,"bypass":1}})", "needs true or false"},
    {R"({"set":{"processorname":7}})", "processorname needs a text"},
    {R"({"change":{"nosuch":1}})", "unknown member"},
    {R"({"load":"Nope"})", "unknown preset \"Nope\""},
    {R"({"load":""})", "needs a preset name"},
    {R"({"delete":"Nope"})", "unknown preset"},
    {R"({"export":"Nope"})", "unknown preset"},
    {R"({"exportfactory":"Nope"})", "unknown factory preset"},
    {R"({"import":{"preset":"A"}})", "needs a content"},
    {R"({"import":{"preset":"A","content":"{bad"}})", "import content"},
    {R"({"import":{"preset":"A","content":{"settings":{"bypass":2}}}})", "true or false"},
    {R"({"_auth":{"init":{}}})", "needs setup_account or unlogged_access"},
    {R"({"_auth":{"init":{"unlogged_access":"xQ"}}})", "unknown letter"},
    {R"({"_auth":{"init":{"setup_account":{"secret_clear":"a"}}}})", "needs a user"},
};

// Carries no state of its own; the instance is built inside the test body, so every row starts
// from a fresh one.
class CommandErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CommandErrorTest, AnswersErrorAndChangesNothing) {
  const ErrorCase& c = GetParam();
  Api& api = FullApi();
  TempDir dir;
  RunningInstance inst(api, dir.path(), "state.json");
  // Taken before the bad request and compared again at the end. The row with input_gain_db 3 and
  // bypass 1 depends on this: its first member is valid, yet it must not be applied once the
  // second is refused.
  const std::string before = inst.Json(R"({"get":{"settings":null,"processorname":""}})").first;
  auto [answer, flag] = inst.Json(c.request);
  rapidjson::Document doc;
  doc.Parse(answer.c_str());
  // The ASSERT checks stop the test here, because rapidjson must not be asked for a member of a
  // non-object or for one that is absent.
  ASSERT_TRUE(doc.IsObject()) << answer;
  ASSERT_TRUE(doc.HasMember("ERROR")) << answer;
  // ERROR has to be the first member of the answer, not merely present in it.
  EXPECT_STREQ(doc.MemberBegin()->name.GetString(), "ERROR");
  ASSERT_TRUE(doc["ERROR"]["message"].IsString());
  EXPECT_NE(std::string(doc["ERROR"]["message"].GetString()).find(c.message_part),
            std::string::npos)
      << answer;
  // A refused request must not make the host save.
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(inst.Json(R"({"get":{"settings":null,"processorname":""}})").first, before);
}

INSTANTIATE_TEST_SUITE_P(Requests, CommandErrorTest, ::testing::ValuesIn(kErrorCases));

// dir_ is declared before inst_ because inst_ is built from its path. Destruction runs in reverse,
// so the instance is gone before its directory object is.
class Commands : public ::testing::Test {
 protected:
  TempDir dir_;
  RunningInstance inst_{FullApi(), dir_.path(), "state.json"};
};

TEST_F(Commands, ProcessorNameGetAndSet) {
  // The empty text sent with a get only names the member; the answer carries the current value in
  // its place.
  EXPECT_EQ(inst_.Json(R"({"get":{"processorname":""}})").first,
            R"({"get":{"processorname":"Varno"}})");
  // A set answers with the value now in force, in the same shape as the request.
  auto [answer, flag] = inst_.Json(R"({"set":{"processorname":"Studio A"}})");
  EXPECT_EQ(answer, R"({"set":{"processorname":"Studio A"}})");
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(inst_.Json(R"({"get":{"processorname":""}})").first,
            R"({"get":{"processorname":"Studio A"}})");
  // The same value again changes nothing and asks for no save.
  EXPECT_EQ(inst_.Json(R"({"set":{"processorname":"Studio A"}})").second, 0);
}

TEST_F(Commands, StatusAndPresetChanged) {
  // The values in the request are ignored here too: version is sent empty and comes back filled
  // in.
  EXPECT_EQ(inst_.Json(R"({"get":{"status":{"preset_changed":false,"version":""}}})").first,
            R"({"get":{"status":{"preset_changed":false,"version":"7.0.3"}}})");
  // Moving one setting away from the loaded state is enough to raise preset_changed; loading a
  // preset below lowers it again.
  inst_.Json(R"({"set":{"input_gain_db":3}})");
  // Null asks for the whole status object instead of chosen members.
  auto doc = inst_.JsonDoc(R"({"get":{"status":null}})");
  EXPECT_TRUE(doc["get"]["status"]["preset_changed"].GetBool());
  inst_.Json(R"({"load":"Default"})");
  doc = inst_.JsonDoc(R"({"get":{"status":null}})");
  EXPECT_FALSE(doc["get"]["status"]["preset_changed"].GetBool());
}

TEST_F(Commands, ChangeAnswersOnlyWhatChangedSinceTheClientsLastChange) {
  // The same text is sent three times, so any difference between the answers comes from the state
  // and from what this client was told before.
  const char* poll = R"({"change":{"processorname":null,"settings":{"general":{"operate":null}},)"
                     R"("preset":{"agc":{"on":null}}}})";
  // The first poll answers everything asked.
  auto first = inst_.JsonDoc(poll);
  EXPECT_STREQ(first["change"]["processorname"].GetString(), "Varno");
  EXPECT_TRUE(first["change"]["settings"]["general"]["operate"].GetBool());
  EXPECT_TRUE(first["change"]["preset"]["agc"]["on"].GetBool());
  // Nothing changed: an empty answer, and no save asked.
  auto [same, flag] = inst_.Json(poll);
  EXPECT_EQ(same, R"({"change":{}})");
  EXPECT_EQ(flag, 0);
  // The page's own variables set the processing: bypass and the agc block.
  auto [set, set_flag] = inst_.Json(
      R"({"set":{"settings":{"general":{"operate":false}},"preset":{"agc":{"on":false}}}})");
  EXPECT_EQ(set_flag, 1);
  // The flat names bypass and agc_on come along although the poll asked only for the page's nested
  // ones. operate is the inverse of bypass, so operate false reads as bypass true. processorname
  // did not change and is left out.
  EXPECT_EQ(inst_.Json(poll).first,
            R"({"change":{"settings":{"bypass":true,"agc_on":false,"general":{"operate":false}},)"
            R"("preset":{"agc":{"on":false}}}})");
  EXPECT_EQ(inst_.Json(R"({"get":{"bypass":null,"agc_on":null}})").first,
            R"({"get":{"bypass":true,"agc_on":false}})");
}

TEST_F(Commands, PageMetersHoldEveryVariableOfTheProductsMeters) {
  auto doc = inst_.JsonDoc(R"({"get":{"vu":null}})");
  // A reference into doc, which therefore has to outlive it.
  const auto& vu = doc["get"]["vu"];
  EXPECT_EQ(vu["in"]["vu"]["pk"].Size(), 2u);
  EXPECT_EQ(vu["out"]["vu"]["vu"].Size(), 2u);
  EXPECT_EQ(vu["bandprocess"]["gain"]["hold"].Size(), 3u);
  EXPECT_TRUE(vu["in"]["standby"].GetBool());  // silence
  EXPECT_TRUE(vu["limiter"]["gain"]["pk"].IsNumber());
  EXPECT_TRUE(vu["agc"]["vu"]["hold"].IsNumber());
  // A number is refused for operate, just as it is for the flat bypass setting.
  auto bad = inst_.JsonDoc(R"({"set":{"settings":{"general":{"operate":1}}}})");
  EXPECT_TRUE(bad.HasMember("ERROR"));
}

TEST_F(Commands, Info) {
  auto doc = inst_.JsonDoc(R"({"_info":{"product":"","version":"","title":""}})");
  const auto& info = doc["_info"];
  EXPECT_STREQ(info["product"].GetString(), "Varno");
  EXPECT_STREQ(info["version"].GetString(), "7.0.3");
  EXPECT_STREQ(info["title"].GetString(), "Varno");
  // The request names only product, version and title, so this and the members below show that
  // _info answers more than it was asked for.
  EXPECT_TRUE(info["use_presets"].GetBool());
  EXPECT_FALSE(info["use_undoredo"].GetBool());
  ASSERT_EQ(info["_modules_"].Size(), 2u);
  EXPECT_STREQ(info["_modules_infos_"]["limiter"]["title"].GetString(), "Peak limiter");
}

TEST_F(Commands, FactoryPresetsListLoadAndExport) {
  auto doc = inst_.JsonDoc(R"({"get":{"factorylist":null}})");
  const auto& list = doc["get"]["factorylist"];
  // An ASSERT, since the checks below index into the list.
  ASSERT_EQ(list.Size(), 3u);
  EXPECT_STREQ(list[1]["name"].GetString(), "Loud");
  EXPECT_STREQ(list[1]["displayname"].GetString(), "Loud and dense");
  EXPECT_STREQ(list[1]["library"][0].GetString(), "Varno");
  EXPECT_STREQ(list[1]["tags"][1].GetString(), "dense");

  // Null until a preset has been loaded, so this has to run before the load.
  EXPECT_EQ(inst_.Json(R"({"get":{"presetinfo":null}})").first, R"({"get":{"presetinfo":null}})");
  auto [answer, flag] = inst_.Json(R"({"load":"Loud"})");
  EXPECT_EQ(answer, R"({"load":"Loud"})");
  EXPECT_EQ(flag, 1);
  // Proves that load applied the preset's settings and did not merely record its name.
  EXPECT_EQ(inst_.Json(R"({"get":{"input_gain_db":null}})").first,
            R"({"get":{"input_gain_db":6.0}})");
  doc = inst_.JsonDoc(R"({"get":{"presetinfo":null}})");
  EXPECT_STREQ(doc["get"]["presetinfo"]["name"].GetString(), "Loud");
  // For a factory preset both names are the same; a user preset can name a different factory
  // preset as its origin.
  EXPECT_STREQ(doc["get"]["presetinfo"]["factory_name"].GetString(), "Loud");

  // Gentle is exported while Loud is loaded: the export reads the named preset, not the current
  // settings.
  doc = inst_.JsonDoc(R"({"exportfactory":"Gentle"})");
  EXPECT_EQ(doc["exportfactory"]["presets"]["Gentle"]["settings"]["limiter_release_ms"].GetDouble(),
            400.0);
}

TEST_F(Commands, UserPresetsImportListExportDelete) {
  const std::string content =
      R"({"factory_name":"Loud","tags":["night"],"settings":{"input_gain_db":2,"bypass":true}})";
  // The content is spliced in as a raw JSON object, and the final two braces close import and the
  // request itself.
  auto [answer, flag] = inst_.Json(R"({"import":{"preset":"Night","content":)" + content + "}}");
  EXPECT_EQ(answer, R"({"import":{"preset":"Night"}})");
  EXPECT_EQ(flag, 1);
  // The content may also come as a text that holds the preset.
  EXPECT_EQ(inst_.Json(R"({"import":{"preset":"Day","content":"{\"settings\":{}}"}})").second, 1);

  auto doc = inst_.JsonDoc(R"({"get":{"presetlist":null}})");
  const auto& list = doc["get"]["presetlist"];
  ASSERT_EQ(list.Size(), 2u);
  // Night was imported before Day yet stands second, so the list does not follow the order of
  // import.
  EXPECT_STREQ(list[1]["name"].GetString(), "Night");
  EXPECT_STREQ(list[1]["factory_name"].GetString(), "Loud");
  EXPECT_EQ(std::string(list[1]["create"].GetString()).size(), 20u);  // 2024-03-01T10:00:00Z
  EXPECT_EQ(list[1]["create"].GetString()[10], 'T');
  EXPECT_STREQ(list[1]["tags"][0].GetString(), "night");
  EXPECT_FALSE(list[0].HasMember("tags"));  // left out when empty

  // Export gives back what import takes.
  doc = inst_.JsonDoc(R"({"export":"Night"})");
  const auto& exported = doc["export"]["presets"]["Night"];
  EXPECT_EQ(exported["settings"]["input_gain_db"].GetDouble(), 2.0);
  EXPECT_TRUE(exported["settings"]["bypass"].GetBool());

  // Importing only stored the preset; its bypass value takes effect with this load.
  inst_.Json(R"({"load":"Night"})");
  EXPECT_EQ(inst_.Json(R"({"get":{"bypass":null}})").first, R"({"get":{"bypass":true}})");
  EXPECT_EQ(inst_.Json(R"({"delete":"Night"})").first, R"({"delete":"Night"})");
  // Day is the one left.
  EXPECT_EQ(inst_.JsonDoc(R"({"get":{"presetlist":null}})")["get"]["presetlist"].Size(), 1u);
}

TEST_F(Commands, SaveStoresCurrentSettingsAsPreset) {
  // Gives the settings a value that the saved preset can be recognised by.
  inst_.Json(R"({"set":{"limiter_threshold_db":-4}})");
  EXPECT_EQ(inst_.Json(R"({"save":"Mine"})").second, 1);
  auto doc = inst_.JsonDoc(R"({"export":"Mine"})");
  EXPECT_EQ(doc["export"]["presets"]["Mine"]["settings"]["limiter_threshold_db"].GetDouble(), -4.0);
  // Saving also makes the new preset the current one, without a load.
  EXPECT_STREQ(
      inst_.JsonDoc(R"({"get":{"presetinfo":null}})")["get"]["presetinfo"]["name"].GetString(),
      "Mine");
}

TEST_F(Commands, AdminSetupAndUnloggedAccess) {
  // The account goes in with a clear password, and the answer repeats only the user name.
  auto [answer, flag] = inst_.Json(
      R"({"_auth":{"init":{"setup_account":{"user":"admin","secret_clear":"s3cret"},"setup_is_admin":true}}})");
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(answer.find("s3cret"), std::string::npos);  // the password never comes back
  EXPECT_FALSE(LogCapture::Contains("s3cret"));         // nor reaches the log
  EXPECT_EQ(
      answer,
      R"({"_auth":{"init":{"setup_account":{"user":"admin"},"setup_is_admin":true,"unlogged_access":""}}})");
  // Each init member can be sent alone; this request does not touch the account.
  auto doc = inst_.JsonDoc(R"({"_auth":{"init":{"unlogged_access":"x"}}})");
  EXPECT_STREQ(doc["_auth"]["init"]["unlogged_access"].GetString(), "x");
  // Null in place of an account is accepted and answered with null.
  doc = inst_.JsonDoc(R"({"_auth":{"init":{"setup_account":null,"setup_is_admin":true}}})");
  EXPECT_TRUE(doc["_auth"]["init"]["setup_account"].IsNull());
}

TEST_F(Commands, InvalidClientIsAnError) {
  Api& api = FullApi();
  int32_t flag = 0;
  // Even without a client the caller gets a real answer text, which it must release with
  // FreeJsonAnswer like any other.
  char* answer = api.ProcessJson(nullptr, R"({"get":{}})", &flag);
  EXPECT_NE(std::string(answer).find("\"ERROR\""), std::string::npos);
  api.FreeJsonAnswer(answer);
  EXPECT_EQ(api.NewClient(nullptr), nullptr);
}

}  // namespace
}  // namespace varno_test
