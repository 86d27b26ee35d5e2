/*
 * Checks the text rule of EnumFromName, the consistency of the enumeration tables, and the JSON
 * member and list binders built on them. The table test walks AllEnumTables, so a table added
 * there is covered without a new test. Expected numbers are row positions, so reordering a table
 * breaks these cases.
 */
#include "castplug/settings/enums.h"

#include <gtest/gtest.h>

#include <set>

#include "castplug/settings/binders.h"
#include "castplug/settings/test_util.h"

namespace castplug {
namespace {

using testing::Parse;
using testing::Text;

TEST(EnumFromName, TextRule) {
  struct Case {
    const EnumTable& table;
    const char* text;
    int32_t want;  // -1: fails
  };
  // The failing rows cover a leading space, a text shorter than the identifiers, and texts that
  // begin with several identifiers. "100" gives 2 because it begins with "10", while "100rec3" and
  // "100rec4" are longer than the text and cannot be its prefix.
  const Case cases[] = {
      {kEnumAdaptive, "HE-AAC V2 16", 3},
      {kEnumAdaptive, "HEAACV2_16", 3},
      {kEnumAdaptive, "heaacv2_16 ", 3},
      {kEnumAdaptive, " Off", -1},
      {kEnumAdaptive, "He-AAC 16 kbps", -1},
      {kEnumAdaptive, "heaacv2", -1},
      {kEnumEncoder, "HEAAC+", 2},
      {kEnumEncoder, "HEAACv2 x", -1},
      {kEnumEncoder, "MP3 128k", 0},
      {kEnumProtocol, "RTMP2", 15},
      {kEnumProtocol, "RTMPTS1", -1},
      {kEnumProtocol, "rtmps", 19},
      {kEnumProtocol, "RTMP/SSL", 19},
      {kEnumFecMode, "100", 2},
      {kEnumFecMode, "50 %", -1},
      {kEnumFecMode, "5 %", 1},
      {kEnumFecMode, "2d-fec", 10},
      {kEnumSampleRate, "48kHz", 9},
      {kEnumSampleRate, "48000", -1},
      {kEnumSampleRate, "AUTO", 0},
      {kEnumAudioSource, "Kantar #2", 2},
      {kEnumAudioSource, "KANTAR2", 2},
      {kEnumAudioSource, "Watermarking #2", 2},
      {kEnumAudioSource, "kantar", -1},
      {kEnumAudioSource, "main and more", 0},
      {kEnumMetaMode, "", -1},
  };
  for (const auto& c : cases) {
    // 99 is no row in these tables, so finding it unchanged after a failure shows that the output
    // was left alone.
    int32_t n = 99;
    const bool ok = EnumFromName(c.table, c.text, n);
    EXPECT_EQ(ok, c.want >= 0) << c.table.name << ": '" << c.text << "'";
    EXPECT_EQ(n, c.want >= 0 ? c.want : 99) << c.table.name << ": '" << c.text << "'";
  }
}

// Reading back must give the same row, which also catches a text that an earlier row or an earlier
// pass of EnumFromName would claim.
TEST(EnumTables, EveryValueReadsBackByEachOfItsTexts) {
  for (const EnumTable* t : AllEnumTables()) {
    std::set<std::string> seen;
    for (size_t i = 0; i < t->values.size(); ++i) {
      const EnumEntry& e = t->values[i];
      for (const char* text : {e.name, e.id, e.title}) {
        if (!text) continue;
        int32_t n = -1;
        EXPECT_TRUE(EnumFromName(*t, text, n)) << t->name << " " << text;
        EXPECT_EQ(n, static_cast<int32_t>(i)) << t->name << " " << text;
      }
      EXPECT_TRUE(seen.insert(e.name).second) << "duplicate display name in " << t->name;
    }
  }
  // Fixed sizes make an added or removed row show up here, even when the remaining rows still read
  // back correctly.
  EXPECT_EQ(kEnumProtocol.values.size(), 21u);
  EXPECT_EQ(kEnumEncoder.values.size(), 17u);
  EXPECT_EQ(kEnumFecMode.values.size(), 11u);
  EXPECT_EQ(kEnumStreamStatus.values.size(), 12u);
}

TEST(EnumBinders, WritersAndReaders) {
  JsonDocument doc;
  JsonValue out;
  AdaptiveToJSON(out, 0, "adaptive", 5, doc.GetAllocator());  // outside the table
  ProtocolToJSON(out, 0, "protocol", 13, doc.GetAllocator());
  SampleRateToJSON(out, 0, "samplerate", -1, doc.GetAllocator());
  // The x delimiter is needed because "HLS (sync)" puts a parenthesis right before a quote, which
  // would end a plain raw string early.
  EXPECT_EQ(Text(out), R"x({"adaptive":"","protocol":"HLS (sync)","samplerate":""})x");

  int32_t field = 1;
  JsonDocument number = Parse(R"({"adaptive":2})");
  EXPECT_EQ(AdaptiveFromJSON(number, 0, "adaptive", field).ToString(),
            " JSON is not a String but Number (2) in adaptive");
  JsonDocument bad = Parse(R"({"adaptive":"nope"})");
  CJsonResult r = AdaptiveFromJSON(bad, 0, "adaptive", field);
  EXPECT_FALSE(r.ok());
  // The unmatched text adds no message, so only the member name appears, unlike the type error
  // above.
  EXPECT_EQ(r.ToString(), " in adaptive");
  EXPECT_EQ(field, 1);
  // With kJsonCollect the same bad text no longer makes the call fail.
  EXPECT_TRUE(AdaptiveFromJSON(bad, kJsonCollect, "adaptive", field).ok());
  JsonDocument good = Parse(R"({"adaptive":"He-AAC 24"})");
  EXPECT_TRUE(AdaptiveFromJSON(good, 0, "adaptive", field).ok());
  EXPECT_EQ(field, 2);
}

TEST(EnumBinders, Lists) {
  JsonDocument doc;
  JsonValue out;
  AudioSourceListToJSON(out, 0, "audio_sources", {0, 4}, doc.GetAllocator());
  // An empty list is still written, as an empty array, and the member is not left out.
  FecModeListToJSON(out, 0, "avail_fecmode", {}, doc.GetAllocator());
  EXPECT_EQ(Text(out), R"({"audio_sources":["Main","Ipsos #1"],"avail_fecmode":[]})");
}

}  // namespace
}  // namespace castplug
