/*
 * Tests how JSON requests read and change a processing object's documents, both through
 * ProcessJson and through direct calls to GetJSON, SetJSON and DiffToJSON. Each JsonClient carries
 * a snapshot of what it was last told, and "change" answers with the difference from it. The
 * recording stages count the calls made into them and can supply the live status. Time comes from
 * a fake clock that only the tests move, so status refreshes happen at known points.
 */
#include <gtest/gtest.h>

#include "castplug/core/processing.h"
#include "castplug/documents/changes.h"
#include "castplug/jsoncmd/json_command.h"
#include "castplug/jsoncmd/test_stages.h"
#include "castplug/settings/test_util.h"

namespace castplug {
namespace {

using testing::Parse;
using testing::Text;

class DocumentAccessTest : public ::testing::Test {
 protected:
  // The fake time is static and shared by all tests, so each one starts it again from the same
  // value.
  void SetUp() override {
    p_.status_clock = &FakeClock::Now;
    FakeClock::now = 1'000'000'000;
  }

  // The client's own reset flag is passed by reference, so what one request leaves in it governs
  // the next. `out` receives the flag that ProcessJson raises after a successful "set".
  std::string Ask(JsonClient& client, const std::string& request, uint8_t* out = nullptr) {
    uint8_t flag = 0;
    std::string answer = ProcessJson(p_, request, client, client.reset, flag);
    if (out != nullptr) *out = flag;
    return answer;
  }

  WithRecordingStages<> p_{OptionMap{}};
  // Initialised from p_, so it has to be declared after it.
  RecordingStages* stages_ = &p_.stages;
};

TEST_F(DocumentAccessTest, LiveStatusIsRefreshedAtMostEvery16ms) {
  JsonDocument doc;
  auto get = [&](uint32_t flags) {
    JsonValue v;
    ASSERT_TRUE(p_.GetJSON(v, flags, doc.GetAllocator()).ok());
  };
  get(kJsonTemplate);
  EXPECT_EQ(stages_->get_status, 1);
  // The steps add up to 10,000,000, then 15,999,999, then 16,000,000 ns since the refresh. Only
  // the last reaches 16 ms, so the count rises exactly there.
  FakeClock::now += 10'000'000;
  get(kJsonTemplate);
  EXPECT_EQ(stages_->get_status, 1);
  FakeClock::now += 5'999'999;
  get(kJsonTemplate);
  EXPECT_EQ(stages_->get_status, 1);
  FakeClock::now += 1;
  get(kJsonTemplate);
  EXPECT_EQ(stages_->get_status, 2);
  // 100 ms is far past the limit, so only the no-refresh flag can hold the count at 2.
  FakeClock::now += 100'000'000;
  get(kJsonTemplate | kJsonNoRefresh);
  EXPECT_EQ(stages_->get_status, 2);
}

TEST_F(DocumentAccessTest, GetShowsWhatGetStatusFilled) {
  // The hook runs while the status is being fetched, so its text can appear in the answer only if
  // the refresh comes before the read. The 0 in the request is just a placeholder that the answer
  // overwrites.
  stages_->fill = [](LiveStatus& s) { s.stream[2].information = "fed"; };
  JsonClient a(&p_);
  EXPECT_EQ(Ask(a, R"({"get":{"vu":{"settings":{"stream":{"2":{"information":0}}}}}})"),
            R"({"get":{"vu":{"settings":{"stream":{"2":{"information":"fed"}}}}}})");
}

TEST_F(DocumentAccessTest, TwoClientsInStep) {
  JsonClient a(&p_), b(&p_);
  const std::string templ = R"({"change":{"settings":null}})";
  // The first "change" of each client reports everything and brings its snapshot up to date.
  // Without these two calls the later answers would not be limited to the new setting.
  EXPECT_NE(Ask(a, templ), R"({"change":null})");
  EXPECT_NE(Ask(b, templ), R"({"change":null})");
  uint8_t out = 0;
  EXPECT_EQ(Ask(a, R"({"set":{"settings":{"general":{"on":true}}}})", &out),
            R"({"OK":{"command":"set"}})");
  EXPECT_EQ(out, 1);
  EXPECT_EQ(stages_->settings_changed, 1);
  EXPECT_TRUE(stages_->pending.general.on);
  // The "set" also updated a's snapshot, so a is not told of its own change. Client b still has
  // the old value and is told exactly once.
  EXPECT_EQ(Ask(a, templ), R"({"change":null})");
  EXPECT_EQ(Ask(b, templ), R"({"change":{"settings":{"general":{"on":true}}}})");
  EXPECT_EQ(Ask(b, templ), R"({"change":null})");
}

TEST_F(DocumentAccessTest, SetNamingVuFailsAndChangesNothing) {
  JsonClient a(&p_);
  JsonValue v;
  JsonDocument doc = Parse(R"({"settings":{"general":{"on":true}},"vu":{}})");
  CJsonResult r = p_.SetJSON(doc, kJsonNoRefresh, &a.snapshot);
  EXPECT_FALSE(r.ok());
  // The failure has no text, which is why the "set" envelope for such a request carries an empty
  // message.
  EXPECT_EQ(r.ToString(), "");
  EXPECT_FALSE(p_.documents.settings.general.on);
  EXPECT_FALSE(a.snapshot.settings.general.on);
  // The stages are notified once even though the set failed and the settings kept their old
  // values.
  EXPECT_EQ(stages_->settings_changed, 1);
}

TEST_F(DocumentAccessTest, FailedSetRollsBackEveryMember) {
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      // Fails in the settings, before the sub-plug-in values are read.
      {R"({"set":{"settings":{"general":{"on":true,"audio_level":-5}},"preset":{"plugins":1}}})",
       R"({"ERROR":{"command":"set","message":"JSON value -5: out of range [-90,-10] in settings.general.audio_level"}})"},
      // Fails after the settings and the sub-plug-in values were written.
      {R"({"set":{"settings":{"general":{"on":true}},"preset":{"plugins":{"k":7}},"vu":{}}})",
       R"({"ERROR":{"command":"set","message":""}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    JsonClient a(&p_);
    rapidjson::CrtAllocator heap;
    // The processing object is shared by both cases, so the held value is put back to {"k":4} each
    // time.
    p_.documents.plugins.SetObject();
    p_.documents.plugins.AddMember("k", 4, heap);
    uint8_t out = 0;
    EXPECT_EQ(Ask(a, c.request, &out), c.answer);
    EXPECT_EQ(out, 0);
    EXPECT_FALSE(p_.documents.settings.general.on);
    ASSERT_TRUE(p_.documents.plugins.IsObject());
    // In the second case 7 had already replaced 4, so finding 4 here proves that the old value was
    // restored.
    EXPECT_EQ(JsonToString(p_.documents.plugins), R"({"k":4})");
    EXPECT_FALSE(a.snapshot.settings.general.on);
  }
}

TEST_F(DocumentAccessTest, ResetAnswersLikeGet) {
  JsonClient a(&p_);
  p_.documents.settings.stream[1].host = "h";
  p_.documents.live_status.stream[4].vu.pk = {-3.0, -4.0};
  const std::string templ = R"({"settings":{"general":null},"vu":null})";
  const std::string got = Ask(a, R"({"get":)" + templ + "}");
  // The text {"get" is six characters long, so substr(6) starts at the colon and the rest can
  // follow {"change" unaltered.
  EXPECT_EQ(Ask(a, R"({"change":)" + templ + "}"), R"({"change")" + got.substr(6));
  // A successful "change" clears the flag, so the next one compares with the snapshot and finds
  // nothing.
  EXPECT_FALSE(a.reset);
  EXPECT_EQ(Ask(a, R"({"change":)" + templ + "}"), R"({"change":null})");
}

TEST_F(DocumentAccessTest, ResetWithNullHeldValueSpoilsItToAnEmptyArray) {
  JsonClient a(&p_);
  JsonDocument doc;
  JsonValue v;
  // The last argument asks for a full report although nothing changed. What matters here is the
  // client's snapshot afterwards, not the value produced.
  ASSERT_TRUE(p_.DiffToJSON(a.snapshot, v, kJsonTemplate, doc.GetAllocator(), true).ok());
  EXPECT_TRUE(a.snapshot.plugins.IsArray());
}

TEST_F(DocumentAccessTest, ResetNamingOnlySettingsLeavesTheRestSpoiled) {
  JsonClient a(&p_);
  // This request uses up the reset flag but names only the settings. The later request for "vu"
  // must still get everything, so the snapshot itself has to remember what was not yet reported.
  Ask(a, R"({"change":{"settings":null}})");
  const std::string vu = Ask(a, R"({"change":{"vu":null}})");
  JsonDocument got = Parse(vu);
  // The clock stands still, so the status is not refreshed between the two requests and they can
  // be compared as text.
  JsonDocument full = Parse(Ask(a, R"({"get":{"vu":null}})"));
  EXPECT_EQ(Text(got["change"]), Text(full["get"]));
  EXPECT_EQ(Ask(a, R"({"change":{"vu":null}})"), R"({"change":null})");
}

TEST_F(DocumentAccessTest, SnapshotInvalidText) {
  // The added character makes the result differ from its input, even when that is empty.
  EXPECT_EQ(SnapshotInvalidText("abc"), "abc!");
  EXPECT_EQ(SnapshotInvalidText(""), "!");
}

}  // namespace
}  // namespace castplug
