/*
 * Checks the change-only document writers from end to end. A typical test builds a live and a
 * snapshot DocumentRecords, alters a field and passes both through the helper Changes, which
 * parses a JSON template, has DocumentChangesToJSON fill it and returns the resulting text and
 * error. The snapshot carries state between calls: a reported change is copied into it, so the
 * order of calls within a test matters and a repeated call usually answers "null". The last tests
 * cover spoiling a snapshot, which makes the whole document pending again, and the held plugin
 * value, which depends on the flags.
 */
#include "castplug/documents/changes.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "castplug/settings/test_util.h"

namespace castplug {
namespace {

using testing::Parse;
using testing::Text;

// One change-only answer for `templ`, as text, and its failure text ("" when ok).
struct Answer {
  // The template after it was filled in place, so members the writers left alone show up here as
  // well.
  std::string text;
  std::string error;
};

// Advances `snapshot` as a side effect, so calling it just to bring the snapshot up to date is a
// valid use, and several tests do so.
Answer Changes(const DocumentRecords& live, DocumentRecords& snapshot, const std::string& templ,
               uint32_t flags = kJsonTemplate) {
  JsonDocument doc = Parse(templ);
  // The document is both template and answer. New nodes come from its own allocator, so the text
  // has to be taken before `doc` goes out of scope.
  CJsonResult r = DocumentChangesToJSON(doc, live, snapshot, flags, doc.GetAllocator());
  return {Text(doc), r.ok() ? "" : r.ToString()};
}

// Writes the live records without comparing them to a snapshot. The reset test uses the result as
// its expected answer.
std::string Full(const DocumentRecords& live, const std::string& templ) {
  JsonDocument doc = Parse(templ);
  EXPECT_TRUE(DocumentToJSON(doc, live, kJsonTemplate, doc.GetAllocator()).ok());
  return Text(doc);
}

TEST(Changes, FreshRecordsAgreeAndNothingIsReported) {
  DocumentRecords live, snapshot;
  EXPECT_EQ(Changes(live, snapshot, "null").text, "null");
  EXPECT_EQ(Changes(live, snapshot, "{}").text, "null");
}

// The first call moves 200 into the snapshot, so the second finds both sides equal and answers
// "null".
TEST(Changes, EachChangeIsReportedOnce) {
  DocumentRecords live, snapshot;
  live.settings.stream[3].bitrate = 200;
  EXPECT_EQ(Changes(live, snapshot, "null").text,
            R"({"settings":{"stream":{"3":{"bitrate":200}}}})");
  EXPECT_EQ(Changes(live, snapshot, "null").text, "null");
  EXPECT_EQ(snapshot.settings.stream[3].bitrate, 200);
}

TEST(Changes, SettingsTemplates) {
  struct Case {
    const char* name;
    // Applied to the live records alone; the snapshot keeps its starting values, so whatever is
    // set here is a pending change.
    void (*change)(DocumentRecords&);
    const char* templ;
    const char* want;
  } cases[] = {
      {"general only",
       [](DocumentRecords& r) { r.settings.general.on = true, r.settings.metadata.port = 9; },
       R"({"settings":{"general":null}})", R"({"settings":{"general":{"on":true}}})"},
      {"unchanged member kept as written", [](DocumentRecords&) {},
       R"({"settings":{"general":{"on":true}}})", R"({"settings":{"general":{"on":true}}})"},
      {"unchanged null member removed", [](DocumentRecords&) {},
       R"({"settings":{"general":{"on":null}}})", "null"},
      {"unknown member echoed", [](DocumentRecords&) {}, R"({"settings":{"foo":1}})",
       R"({"settings":{"foo":1}})"},
      // An unchanged stream list answers nothing, as an unchanged "general" does: a polling
      // client never reads the nulls of its own template back as values.
      {"unchanged stream template answers null", [](DocumentRecords&) {},
       R"({"settings":{"stream":{"0":null,"3":null}}})", "null"},
      {"unchanged stream record template answers null", [](DocumentRecords&) {},
       R"({"settings":{"general":null,"stream":{"2":{"on":null}}}})", "null"},
      {"unchanged status stream template answers null", [](DocumentRecords&) {},
       R"({"vu":{"settings":{"stream":{"1":null}}}})", "null"},
      {"stream list is a fresh object", [](DocumentRecords& r) { r.settings.stream[3].on = true; },
       R"({"settings":{"stream":{"1":null}}})", R"({"settings":{"stream":{"3":{"on":true}}}})"},
      {"password", [](DocumentRecords& r) { r.settings.stream[0].password = "x"; }, "null",
       R"({"settings":{"stream":{"0":{"password":"④password hidden④"}}}})"},
      {"gain rounded, compared unrounded",
       [](DocumentRecords& r) { r.settings.stream[1].gain = -3.03; }, "null",
       R"({"settings":{"stream":{"1":{"gain":-3.0}}}})"},
      {"enumeration outside its table",
       [](DocumentRecords& r) {
         // Neither 21 nor 5 has a display text in its table. The change is still reported, with ""
         // as its value, and the call succeeds.
         r.settings.stream[2].protocol = 21, r.settings.metadata.metamode = 5;
       },
       "null", R"({"settings":{"metadata":{"metamode":""},"stream":{"2":{"protocol":""}}}})"},
      {"status version", [](DocumentRecords& r) { r.status.version = "3"; },
       R"({"status":null,"preset":{"a":1}})", R"({"status":{"version":"3"},"preset":{"a":1}})"},
  };
  // Fresh records for each case keep one case's snapshot from hiding the changes of the next.
  for (const Case& c : cases) {
    DocumentRecords live, snapshot;
    // Both sides start at -3.04, so gain stays out of the answers until a case changes it. The
    // gain case sets -3.03: both values round to -3.0, yet the member is written, because the
    // comparison uses the unrounded numbers.
    live.settings.stream[1].gain = -3.04;
    snapshot.settings.stream[1].gain = -3.04;
    c.change(live);
    Answer a = Changes(live, snapshot, c.templ);
    EXPECT_EQ(a.text, c.want) << c.name;
    EXPECT_EQ(a.error, "") << c.name;
  }
}

// A change the template does not name must not be copied into the snapshot, or it would be lost.
// Here the path stays pending through the first call and comes out in the second, while `on`,
// already reported, does not come back.
TEST(Changes, PendingOutsideTheTemplate) {
  DocumentRecords live, snapshot;
  live.settings.general.on = true;
  live.settings.metadata.path = "/m";
  EXPECT_EQ(Changes(live, snapshot, R"({"settings":{"general":null}})").text,
            R"({"settings":{"general":{"on":true}}})");
  EXPECT_EQ(Changes(live, snapshot, "null").text, R"({"settings":{"metadata":{"path":"/m"}}})");
}

// An empty password is written as "" and a non-empty one as the fixed hidden text. Going from "a"
// to "b" is reported although the written text is the same for both, since the real texts are
// compared.
TEST(Changes, PasswordBecomesEmpty) {
  DocumentRecords live, snapshot;
  snapshot.settings.metadata.password = "old";
  live.settings.metadata.password = "";
  EXPECT_EQ(Changes(live, snapshot, "null").text, R"({"settings":{"metadata":{"password":""}}})");
  live.settings.metadata.password = "a";
  // Moves "a" into the snapshot, so that the next answer can come only from the step from "a" to
  // "b".
  Changes(live, snapshot, "null");
  live.settings.metadata.password = "b";
  EXPECT_EQ(Changes(live, snapshot, "null").text,
            R"({"settings":{"metadata":{"password":"④password hidden④"}}})");
}

// NaN compares unequal even to itself, so copying it into the snapshot does not settle the change
// and both passes write it, as 888880000.0. By contrast 0.0 == -0.0 holds, so a differing zero
// sign is no change.
TEST(Changes, NotANumberIsAlwaysWrittenZeroSignIsNot) {
  DocumentRecords live, snapshot;
  live.settings.stream[4].max_delay = std::nan("");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Changes(live, snapshot, "null").text,
              R"({"settings":{"stream":{"4":{"max_delay":888880000.0}}}})");
  }
  DocumentRecords zero, negative_zero;
  zero.settings.stream[0].gain = 0.0;
  negative_zero.settings.stream[0].gain = -0.0;
  EXPECT_EQ(Changes(zero, negative_zero, "null").text, "null");
}

// A refused member stops the call but undoes nothing: `general` was handled first and its change
// is already in the snapshot, while output 2 stays pending. The error names the enclosing object,
// "settings", not the indexed member.
TEST(Changes, IndexedStreamListIsRefused) {
  DocumentRecords live, snapshot;
  live.settings.general.on = true;
  live.settings.stream[2].on = true;
  Answer a = Changes(live, snapshot, R"({"settings":{"general":null,"stream[2]":null}})");
  EXPECT_EQ(a.error, "Indexing is not possible for checking changes in settings");
  EXPECT_TRUE(snapshot.settings.general.on);
  EXPECT_FALSE(snapshot.settings.stream[2].on);
}

// The failure text quotes the type and value found, and adds the path when the bad value lies
// below the root. At the root there is no path to add.
TEST(Changes, NonObjectTemplates) {
  DocumentRecords live, snapshot;
  EXPECT_EQ(Changes(live, snapshot, "5").error,
            "Invalid JSON syntax: waiting for an object but has Number (5)");
  EXPECT_EQ(Changes(live, snapshot, R"({"settings":{"general":[]}})").error,
            "Invalid JSON syntax: waiting for an object but has Array ([]) in settings.general");
}

// Lists are written whole: changing one led puts all six texts in the answer, since an array has
// no way to name a single changed position.
TEST(StatusChanges, GeneralAndMetadata) {
  struct Case {
    const char* name;
    void (*change)(LiveStatus&);
    const char* want;  // the "vu" member, or null when nothing is written
  } cases[] = {
      {"led of output 3", [](LiveStatus& s) { s.general.led[3] = 3; },
       R"({"settings":{"general":{"led":["off","off","off","ok","off","off"]}}})"},
      {"status outside its table", [](LiveStatus& s) { s.general.status = 9; },
       R"({"settings":{"general":{"status":""}}})"},
      {"sources grow",
       [](LiveStatus& s) {
         // Replaces the whole list. The numbers are table values rather than positions, so 4 gives
         // the third text of the answer.
         s.general.audio_sources = {0, 1, 4};
       },
       R"({"settings":{"general":{"audio_sources":["Main","Watermarking #1","Ipsos #1"]}}})"},
      {"led texts", [](LiveStatus& s) { s.general.led_error_string[5] = "x"; },
       R"({"settings":{"general":{"led_error_string":["","","","","","x"]}}})"},
      {"metadata title", [](LiveStatus& s) { s.metadata.title = "T", s.metadata.status = 3; },
       R"({"settings":{"metadata":{"status":"Automatic","title":"T"}}})"},
  };
  for (const Case& c : cases) {
    DocumentRecords live, snapshot;
    c.change(live.live_status);
    Answer a = Changes(live, snapshot, "null");
    EXPECT_EQ(a.text, std::string(R"({"vu":)") + c.want + "}") << c.name;
    // A second call proves that the first one copied the live value, lists included, into the
    // snapshot.
    EXPECT_EQ(Changes(live, snapshot, "null").text, "null") << c.name;
  }
}

// The snapshot must take over the new length as well as the entries: three sources shrink to one.
// A list that became empty is a change like any other and is written as [], not left out.
TEST(StatusChanges, ListsShrinkAndEmpty) {
  DocumentRecords live, snapshot;
  live.live_status.general.audio_sources = {0, 1, 2};
  Changes(live, snapshot, "null");
  EXPECT_EQ(snapshot.live_status.general.audio_sources.size(), 3u);
  live.live_status.general.audio_sources = {0};
  EXPECT_EQ(Changes(live, snapshot, "null").text,
            R"({"vu":{"settings":{"general":{"audio_sources":["Main"]}}}})");
  snapshot.live_status.metadata.known_scripts = {"a.lua"};
  EXPECT_EQ(Changes(live, snapshot, "null").text,
            R"({"vu":{"settings":{"metadata":{"known_scripts":[]}}}})");
}

// Unlike the whole member, a single indexed entry is refused, and the snapshot entry keeps its old
// 0, so the led change is still pending afterwards.
TEST(StatusChanges, IndexedMembersAreRefused) {
  DocumentRecords live, snapshot;
  live.live_status.general.led[1] = 2;
  Answer a = Changes(live, snapshot, R"({"vu":{"settings":{"general":{"led[1]":null}}}})");
  EXPECT_EQ(a.error, "Indexing is not possible for checking changes in vu.settings.general");
  EXPECT_EQ(snapshot.live_status.general.led[1], 0);
  a = Changes(live, snapshot, R"({"vu":{"settings":{"stream[1]":null}}})");
  EXPECT_EQ(a.error, "Indexing is not possible for checking changes in vu.settings");
}

TEST(StatusChanges, TemplateNamingOnlyMetadataLeavesGeneralPending) {
  DocumentRecords live, snapshot;
  live.live_status.general.noaudio = true;
  EXPECT_EQ(Changes(live, snapshot, R"({"vu":{"settings":{"metadata":null}}})").text, "null");
  EXPECT_FALSE(snapshot.live_status.general.noaudio);
  EXPECT_EQ(Changes(live, snapshot, R"({"vu":{"settings":{"general":null}}})").text,
            R"({"vu":{"settings":{"general":{"noaudio":true}}}})");
}

// Changed records are keyed by output number, so outputs 1 and 4 appear without the ones between
// them, and each record holds just its changed members.
TEST(StreamStatusChanges, Records) {
  struct Case {
    const char* name;
    void (*change)(std::array<StreamStatus, kStreamCount>&);
    const char* want;  // "stream" of "vu"."settings"
  } cases[] = {
      {"pk of output 2",
       [](auto& s) {
         // Both numbers of the pair are written together, rounded to one decimal: -12.04 becomes
         // -12.0.
         s[2].vu.pk = {-12.04, -6.0};
       },
       R"({"2":{"vu":{"pk":[-12.0,-6.0]}}})"},
      {"outputs 1 and 4", [](auto& s) { s[1].led = 3, s[4].information = "i"; },
       R"({"1":{"led":"ok"},"4":{"information":"i"}})"},
      {"show flag", [](auto& s) { s[0].show.sdp = true; }, R"({"0":{"show":{"sdp":true}}})"},
      {"status outside its table", [](auto& s) { s[5].status = -1; }, R"({"5":{"status":""}})"},
      {"encoders",
       [](auto& s) {
         // 40 has no text in the table. It is written as "" instead of being dropped, so the
         // positions in the answer still match the live list.
         s[0].avail_encoders = {0, 16, 40};
       },
       R"({"0":{"avail_encoders":["MP3","SMPTE 302M",""]}})"},
  };
  for (const Case& c : cases) {
    DocumentRecords live, snapshot;
    c.change(live.live_status.stream);
    Answer a = Changes(live, snapshot, "null");
    EXPECT_EQ(a.text, std::string(R"({"vu":{"settings":{"stream":)") + c.want + "}}}") << c.name;
    EXPECT_EQ(Changes(live, snapshot, "null").text, "null") << c.name;
    // Compares the stored values, not the written text. This can hold because no case here uses
    // NaN, which would keep the records unequal for good.
    EXPECT_TRUE(live.live_status.stream == snapshot.live_status.stream) << c.name;
  }
}

// Going from -12.04 to -12.03 is reported although both are written as -12.0. NaN is written on
// every pass, but negative infinity equals itself, so it is written once, as -9999900000.0, and
// then settles.
TEST(StreamStatusChanges, MeterRoundingAndNotANumber) {
  DocumentRecords live, snapshot;
  live.live_status.stream[0].vu.hold = {-12.04, -3.0};
  Changes(live, snapshot, "null");
  live.live_status.stream[0].vu.hold[0] = -12.03;
  EXPECT_EQ(Changes(live, snapshot, "null").text,
            R"({"vu":{"settings":{"stream":{"0":{"vu":{"hold":[-12.0,-3.0]}}}}}})");
  live.live_status.stream[1].process.pk[1] = std::nan("");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Changes(live, snapshot, "null").text,
              R"({"vu":{"settings":{"stream":{"1":{"process":{"pk":[0.0,888880000.0]}}}}}})");
  }
  live.live_status.stream[1].process.pk[1] = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(Changes(live, snapshot, "null").text,
            R"({"vu":{"settings":{"stream":{"1":{"process":{"pk":[0.0,-9999900000.0]}}}}}})");
  EXPECT_EQ(Changes(live, snapshot, "null").text, "null");
}

// The template decides whether "stream" is visited, but its contents do not choose the outputs:
// naming output 3 still reports the change of output 5. A template without "stream" leaves that
// change pending.
TEST(StreamStatusChanges, Templates) {
  DocumentRecords live, snapshot;
  live.live_status.stream[5].led = 1;
  EXPECT_EQ(Changes(live, snapshot, R"({"vu":{"settings":{"general":null}}})").text, "null");
  EXPECT_EQ(Changes(live, snapshot, R"({"vu":{"settings":{"stream":{"3":null}}}})").text,
            R"({"vu":{"settings":{"stream":{"5":{"led":"warning"}}}}})");
  // Nothing changed: whatever the template holds under "stream", nothing is reported.
  for (const char* templ :
       {R"({"vu":{"settings":{"stream":{"3":null}}}})", R"({"vu":{"settings":{"stream":null}}})",
        R"({"vu":{"settings":{"stream":{"3":1}}}})"}) {
    EXPECT_EQ(Changes(live, snapshot, templ).text, "null") << templ;
  }
}

// After spoiling, every member differs: the change-only answer is the whole document (but
// for "preset", which the change writers leave out without the full form).
TEST(Reset, SpoiledSnapshotReportsEverything) {
  DocumentRecords live, snapshot;
  // The largest value has nothing above it. The spoiled snapshot is expected at INT32_MIN, which
  // still differs from the live bitrate.
  live.settings.stream[2].bitrate = INT32_MAX;
  live.settings.stream[2].samplerate = 9;
  // An empty list cannot be made different by clearing it, so its snapshot gets one entry, {0}. A
  // filled list, such as the scripts below, is spoiled by emptying it.
  live.live_status.general.audio_sources = {};
  live.live_status.metadata.known_scripts = {"a", "b"};
  live.live_status.stream[3].avail_fecmode = {1, 2};
  live.plugins.SetObject();
  SpoilSnapshot(live, snapshot);
  EXPECT_EQ(snapshot.settings.stream[2].bitrate, INT32_MIN);
  EXPECT_EQ(snapshot.settings.stream[2].samplerate, 0);
  EXPECT_EQ(snapshot.settings.stream[0].protocol, 20);
  EXPECT_EQ(snapshot.settings.stream[0].encoder, 16);
  EXPECT_EQ(snapshot.settings.stream[0].source, 6);
  EXPECT_EQ(snapshot.settings.stream[0].fecmode, 10);
  EXPECT_EQ(snapshot.settings.stream[0].adaptive, 4);
  EXPECT_EQ(snapshot.settings.metadata.metamode, 2);
  EXPECT_EQ(snapshot.settings.stream[0].stereomode, 0);
  // The live path is empty; the added "!" makes the snapshot differ even then, because it is
  // always one character longer.
  EXPECT_EQ(snapshot.settings.metadata.path, "!");
  EXPECT_EQ(snapshot.live_status.general.audio_sources, std::vector<int32_t>{0});
  EXPECT_TRUE(snapshot.live_status.metadata.known_scripts.empty());
  EXPECT_TRUE(snapshot.plugins.IsNull());
  EXPECT_EQ(snapshot.status.version, "2.0.1!");

  JsonDocument whole = Parse(Full(live, "null"));
  whole.EraseMember("preset");
  // Texts are compared, so the change writers must also produce the members in the same order as
  // the full writer.
  EXPECT_EQ(Changes(live, snapshot, "null").text, Text(whole));
  EXPECT_EQ(Changes(live, snapshot, "null").text, "null");

  // A held value that is null cannot be spoiled with null, so the snapshot gets an empty array;
  // the live object above was spoiled with null instead.
  DocumentRecords null_held, spoiled;
  SpoilSnapshot(null_held, spoiled);
  EXPECT_TRUE(spoiled.plugins.IsArray());
  EXPECT_EQ(spoiled.plugins.Size(), 0u);
}

TEST(Changes, HeldValueInFullForm) {
  DocumentRecords live, snapshot;
  JsonDocument held = Parse(R"({"a":1,"b":{"c":2,"d":3}})");
  // The held value takes its memory from this allocator, so the copy does not depend on the pool
  // of `held`.
  rapidjson::CrtAllocator heap;
  live.plugins.CopyFrom(held, heap);
  snapshot.plugins.SetObject();
  // Without the storage flag the held value is neither written nor copied into the snapshot. It
  // stays pending, and the next call, which has the flag, reports it whole.
  EXPECT_EQ(Changes(live, snapshot, "null", 0).text, "null");
  EXPECT_EQ(Changes(live, snapshot, "null", kJsonStorage).text,
            R"({"preset":{"plugins":{"a":1,"b":{"c":2,"d":3}}}})");
  EXPECT_EQ(Changes(live, snapshot, "null", kJsonStorage).text, "null");
}

}  // namespace
}  // namespace castplug
