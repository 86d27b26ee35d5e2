/*
 * Runs the JSON member binders on small parsed texts and compares the JSON that results, or the
 * rendered failure with its member path. Spacing and number format in those failure texts are
 * therefore part of what is pinned down. The writer cases cover template mode, records, rounding
 * and indexed lists; the reader cases cover type, range, null and collected failures. The secret
 * cases also touch the disk and the environment, so they share a fixture that gives them their own
 * key directory and resets the protection key around each test.
 */
#include "castplug/settings/binders.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "castplug/settings/protect.h"
#include "castplug/settings/test_util.h"

namespace castplug {
namespace {

using testing::Parse;
using testing::Text;

TEST(MemberWriter, TargetsAndTemplateMode) {
  JsonDocument doc;
  JsonValue target;  // null becomes an object
  EXPECT_TRUE(BoolToJSON(target, 0, "on", true, doc.GetAllocator()).ok());
  EXPECT_EQ(Text(target), R"({"on":true})");

  // A target that is neither null nor an object fails in the first writer step, before the member
  // name is added to the result, which is why the path stays empty.
  JsonDocument arr = Parse("[1,2]");
  CJsonResult r = BoolToJSON(arr, 0, "on", true, arr.GetAllocator());
  EXPECT_EQ(r.ToString(), "Invalid JSON syntax: waiting for an object but has Array ([1,2])");
  EXPECT_TRUE(r.path().empty());

  // Three template states: the null `a` turns template mode off for its value, the 5 in `b` is
  // copied as the template and then overwritten, and the absent `c` ends its writer with success.
  JsonDocument tmpl = Parse(R"({"a":null,"b":5})");
  EXPECT_TRUE(IntToJSON(tmpl, kJsonTemplate, "a", 1, tmpl.GetAllocator()).ok());
  EXPECT_TRUE(IntToJSON(tmpl, kJsonTemplate, "b", 2, tmpl.GetAllocator()).ok());
  EXPECT_TRUE(IntToJSON(tmpl, kJsonTemplate, "c", 3, tmpl.GetAllocator()).ok());
  EXPECT_EQ(Text(tmpl), R"({"a":1,"b":2})");  // absent member c not written, in place
}

// Template mode passes down through a record: each row varies what the target holds under `rec`
// and shows which of the members x and y get written.
TEST(MemberWriter, RecordTemplates) {
  auto write = [](const char* json) {
    JsonDocument doc = Parse(json);
    auto members = [&](JsonValue& o, uint32_t f) {
      MemberSequence seq;
      seq([&] { return IntToJSON(o, f, "x", 1, doc.GetAllocator()); });
      seq([&] { return IntToJSON(o, f, "y", 2, doc.GetAllocator()); });
      return seq.Take();
    };
    EXPECT_TRUE(WriteRecordMember(doc, kJsonTemplate, "rec", doc.GetAllocator(), members).ok());
    return Text(doc);
  };
  // With `{}` as template, x and y are both absent and thus skipped; the memberless record turns
  // null, and a null made from a template removes `rec` from the target.
  EXPECT_EQ(write(R"({"rec":{},"z":0})"), R"({"z":0})");  // empty template: removed
  // A null `rec` asks for everything: template mode goes off below it, so both members are
  // written.
  EXPECT_EQ(write(R"({"rec":null})"), R"({"rec":{"x":1,"y":2}})");
  // Only y is present in the template, so x is skipped; the null y is then filled with 2.
  EXPECT_EQ(write(R"({"rec":{"y":null}})"), R"({"rec":{"y":2}})");
  // Without `rec` in the target the writer stops before the member binders run, and the document
  // stays as it was.
  EXPECT_EQ(write(R"({"other":1})"), R"({"other":1})");
}

TEST(DoubleValueToJSON, RoundsHalvesToEvenAndReplacesNonFinite) {
  struct Case {
    double in;
    const DoubleRange& range;
    const char* want;
  };
  // Worked with scale 10: -0.25 becomes -2.5, whose even neighbour is -2, giving -0.2; -0.75
  // becomes -7.5, then -8, giving -0.8. Rounding halves away from zero would give -0.3 for the
  // first. The last row is 2^52, from where on a double has no fraction bits.
  const Case cases[] = {
      {-0.25, kRangeGain, "-0.2"},
      {-0.75, kRangeGain, "-0.8"},
      {6.4, kRangeFragmentTime, "6.4"},
      {5, kRangeGain, "5.0"},  // outside the range: written unchanged
      {std::nan(""), kRangeGain, "888880000.0"},
      {std::numeric_limits<double>::infinity(), kRangeGain, "9999900000.0"},
      {-std::numeric_limits<double>::infinity(), kRangeGain, "-9999900000.0"},
      {-12.34, kRangeVuMeter, "-12.3"},
      // Huge finite values have no fraction to round: written as they are, never overflowed.
      {std::numeric_limits<double>::max(), kRangeVuMeter, "1.7976931348623157e308"},
      {-std::numeric_limits<double>::max(), kRangeGain, "-1.7976931348623157e308"},
      {1e300, kRangeFragmentTime, "1e300"},
      {4503599627370496.0, kRangeGain, "4503599627370496.0"},
  };
  for (const auto& c : cases) {
    JsonValue v;
    EXPECT_TRUE(DoubleValueToJSON(v, c.in, c.range).ok());
    EXPECT_EQ(Text(v), c.want) << c.in;
  }
}

TEST(DoubleValueToJSON, LeavesTheCallersFloatingPointFlags) {
  // Floating-point flags are sticky, so anything raised earlier in the process must be cleared
  // before the calls under test.
  std::feclearexcept(FE_ALL_EXCEPT);
  JsonValue v;
  DoubleValueToJSON(v, std::numeric_limits<double>::infinity(), kRangeGain);
  // Multiplying the largest double by this range's scale of 100 would overflow and raise
  // FE_OVERFLOW, so the value must not go through the scaling.
  DoubleValueToJSON(v, std::numeric_limits<double>::max(), kRangeFragmentTime);
  EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO));
}

// The fields start at a recognisable value, 7 or 1.5, so a row that expects it back shows that a
// failed or null member leaves the field untouched.
TEST(MemberReaders, Table) {
  struct Case {
    const char* member;  // JSON of the member value
    const char* want;    // rendered failure, or "" for success
    const char* field;   // field afterwards, as text
  };
  auto run_int = [](const char* value, const IntRange& range, int32_t& field) {
    JsonDocument doc = Parse(std::string(R"({"m":)") + value + "}");
    return IntFromJSON(doc, 0, "m", field, range).ToString();
  };
  // An integer must be written as one: 128.0 and 1e2 are refused despite their whole values.
  // 3000000000 exceeds the int32_t maximum of 2147483647 and so fails as a wrong type, while 2000
  // fits the type and fails on the range. Null returns before any conversion.
  const Case int_cases[] = {
      {"128", "", "128"},
      {"128.0", " JSON is not a Int but Number (128.0) in m", "7"},
      {"1e2", " JSON is not a Int but Number (100.0) in m", "7"},
      {"3000000000", " JSON is not a Int but Number (3000000000) in m", "7"},
      {"2000", "JSON value 2000: out of range[1,1536] in m", "7"},
      {"\"5\"", " JSON is not a Int but String (\"5\") in m", "7"},
      {"null", "", "7"},
  };
  for (const auto& c : int_cases) {
    int32_t field = 7;
    EXPECT_EQ(run_int(c.member, kRangeBitrate, field), c.want) << c.member;
    EXPECT_EQ(std::to_string(field), c.field) << c.member;
  }

  struct DCase {
    const char* value;
    const DoubleRange& range;
    const char* want;
    double field;
  };
  // Rounding comes before the range check. 59.996 scales to 5999.6, rounds to 6000 and is accepted
  // as 60; 60.006 rounds to 60.01 and is refused, the message quoting the rounded value. At the
  // lower end 0.005 scales to 0.5, rounds to the even 0 and falls below 0.01.
  const DCase dcases[] = {
      {"59.996", kRangeFragmentTime, "", 60},
      {"60.006", kRangeFragmentTime, "JSON value 60.01: out of range [1,60] in m", 1.5},
      {"0.05", kRangeGain, "", 0},
      {"0.06", kRangeGain, "JSON value 0.1: out of range [-12,0] in m", 1.5},
      {"0.005", kRangePatPeriod, "JSON value 0: out of range [0.01,60] in m", 1.5},
      {"2e7", kRangeMaxDelay, "JSON value 2e+07: out of range [0,1e+07] in m", 1.5},
      {"-3", kRangeGain, "", -3},
      {"0.04", kRangePollTime, "JSON value 0: out of range [0.1,20] in m", 1.5},
      {"0.06", kRangePollTime, "", 0.1},
      {"-95", kRangeAudioLevel, "JSON value -95: out of range [-90,-10] in m", 1.5},
      {"true", kRangeGain, " JSON is not a Number but True (true) in m", 1.5},
  };
  for (const auto& c : dcases) {
    JsonDocument doc = Parse(std::string(R"({"m":)") + c.value + "}");
    double field = 1.5;
    EXPECT_EQ(DoubleFromJSON(doc, 0, "m", field, c.range).ToString(), c.want) << c.value;
    EXPECT_DOUBLE_EQ(field, c.field) << c.value;
  }

  // No conversion from other types takes place: the number 1 and the text "true" are both refused.
  const std::pair<const char*, const char*> bool_cases[] = {
      {"1", " JSON is not a Bool but Number (1) in m"},
      {"\"true\"", " JSON is not a Bool but String (\"true\") in m"},
      {"true", ""},
  };
  for (const auto& [value, want] : bool_cases) {
    JsonDocument doc = Parse(std::string(R"({"m":)") + value + "}");
    bool field = false;
    EXPECT_EQ(BoolFromJSON(doc, 0, "m", field).ToString(), want) << value;
  }
}

TEST(MemberReaders, NullSourcesAndAbsentMembers) {
  JsonValue null_source;
  bool field = true;
  EXPECT_TRUE(BoolFromJSON(null_source, 0, "on", field).ok());
  // The flag makes a null source fail, but the failure carries no text, so callers must test ok()
  // and not look for a message.
  CJsonResult strict = BoolFromJSON(null_source, kJsonNullIsError, "on", field);
  EXPECT_FALSE(strict.ok());
  EXPECT_EQ(strict.ToString(), "");
  JsonDocument doc = Parse(R"({"on":null})");
  // kJsonNullIsError concerns the source object alone; a null or absent member of a real object
  // still succeeds and keeps the field.
  EXPECT_TRUE(BoolFromJSON(doc, kJsonNullIsError, "on", field).ok());
  EXPECT_TRUE(BoolFromJSON(doc, kJsonNullIsError, "absent", field).ok());
  EXPECT_TRUE(field);
  JsonDocument arr = Parse("[]");
  EXPECT_EQ(BoolFromJSON(arr, 0, "on", field).ToString(),
            "Invalid JSON syntax: waiting for an object but has Array ([])");
}

// With kJsonCollect a reader moves its failure into the collected list and reports ok, so the
// sequence goes on to the next binder. Without the flag the bad bitrate would end the sequence and
// ttl would stay 64.
TEST(MemberReaders, CollectGoesOnAfterAFailure) {
  JsonDocument doc = Parse(R"({"bitrate":2000,"port":70000,"ttl":9})");
  int32_t bitrate = 128, port = 0, ttl = 64;
  MemberSequence seq;
  seq([&] { return IntFromJSON(doc, kJsonCollect, "bitrate", bitrate, kRangeBitrate); });
  seq([&] { return IntFromJSON(doc, kJsonCollect, "port", port, kRangePort); });
  seq([&] { return IntFromJSON(doc, kJsonCollect, "ttl", ttl, kRangeTtl); });
  CJsonResult r = seq.Take();
  // An ok result does not mean that every member was accepted; the collected list, kept in binder
  // order, has to be looked at too.
  EXPECT_TRUE(r.ok());
  ASSERT_EQ(r.collected().size(), 2u);
  EXPECT_EQ(r.collected()[0].ToString(), "JSON value 2000: out of range[1,1536] in bitrate");
  EXPECT_EQ(r.collected()[1].ToString(), "JSON value 70000: out of range[0,65535] in port");
  EXPECT_EQ(ttl, 9);
}

// Gives each test a fresh configuration directory, so that key files are made and deleted there
// and not in the user's own settings.
class HiddenText : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time from sharing a key
    // file.
    dir_ =
        std::filesystem::temp_directory_path() / ("settings_hidden_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The last argument makes setenv replace a value already present in the environment.
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    ResetProtectionKeyForTests();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ResetProtectionKeyForTests();
  }
  std::filesystem::path dir_;
};

TEST_F(HiddenText, MarkerStorageFormAndReadBack) {
  JsonDocument doc;
  JsonValue shown;
  // Without kJsonStorage the marker is written in place of the secret.
  HiddenTextToJSON(shown, 0, "password", "s3cret", doc.GetAllocator());
  EXPECT_EQ(Text(shown), "{\"password\":\"\xE2\x91\xA3password hidden\xE2\x91\xA3\"}");
  JsonValue empty;
  HiddenTextToJSON(empty, kJsonStorage, "password", "", doc.GetAllocator());
  EXPECT_EQ(Text(empty), R"({"password":""})");

  JsonValue stored;
  HiddenTextToJSON(stored, kJsonStorage, "password", "s3cret", doc.GetAllocator());
  const std::string text = stored["password"].GetString();
  EXPECT_TRUE(text.starts_with(kProtectedPrefix));
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  const auto mode = std::filesystem::status(dir_ / "KELMOR" / "castplug-protect.key").permissions();
  // Compared for equality under the permission mask, so a missing owner bit fails the test just as
  // an extra group or other bit does.
  EXPECT_EQ(mode & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::string field = "old";
  EXPECT_TRUE(HiddenTextFromJSON(stored, kJsonStorage, "password", field).ok());
  EXPECT_EQ(field, "s3cret");
  EXPECT_TRUE(HiddenTextFromJSON(shown, 0, "password", field).ok());  // marker keeps it
  EXPECT_EQ(field, "s3cret");
  JsonDocument clear = Parse(R"({"password":"plain"})");
  HiddenTextFromJSON(clear, 0, "password", field);
  EXPECT_EQ(field, "plain");
  // An empty text clears the password, unlike the marker, which keeps it.
  JsonDocument blank = Parse(R"({"password":""})");
  HiddenTextFromJSON(blank, 0, "password", field);
  EXPECT_EQ(field, "");
}

TEST_F(HiddenText, ForeignProtectedTextIsNeverTakenAsThePassword) {
  JsonDocument doc;
  JsonValue stored;
  HiddenTextToJSON(stored, kJsonStorage, "password", "s3cret", doc.GetAllocator());
  // Another user's key: the text no longer decrypts.
  std::filesystem::remove(dir_ / "KELMOR" / "castplug-protect.key");
  // Deleting the file is not enough for the test; the key state held by the process is reset as
  // well.
  ResetProtectionKeyForTests();
  std::string field = "current";
  EXPECT_TRUE(HiddenTextFromJSON(stored, kJsonStorage, "password", field).ok());
  // Kept in its stored form until a new one is set, and never used as a password.
  EXPECT_EQ(field, stored["password"].GetString());
  EXPECT_EQ(UsableSecret(field), "");
  // The failure text shows the marker and not 1234, so a mistyped secret does not end up in an
  // error message.
  JsonDocument number = Parse(R"({"password":1234})");
  EXPECT_EQ(
      HiddenTextFromJSON(number, 0, "password", field).ToString(),
      " JSON is not a String but Number (\xE2\x91\xA3password hidden\xE2\x91\xA3) in password");
}

// Only the state file holds the protected form: a command that sends a text in that form,
// whether it decrypts here or not, is refused and changes nothing.
TEST_F(HiddenText, ProtectedFormIsRefusedOnTheCommandRoad) {
  JsonDocument doc;
  JsonValue own;
  HiddenTextToJSON(own, kJsonStorage, "password", "s3cret", doc.GetAllocator());
  JsonDocument foreign = Parse(R"({"password":"kprot1:bm90IGEga2V5"})");
  // Both texts are sent with flags 0: one made with the current key, the other a fixed text that
  // was not.
  const JsonValue* sent_texts[] = {&own, &foreign};
  for (const JsonValue* sent : sent_texts) {
    std::string field = "current";
    const CJsonResult result = HiddenTextFromJSON(*sent, 0, "password", field);
    EXPECT_FALSE(result.ok());
    EXPECT_NE(result.ToString().find("protected"), std::string::npos) << result.ToString();
    EXPECT_EQ(field, "current");
  }
}

// A member name may carry an index: in template mode "known_scripts[1]" is answered with that one
// element under the same key, and an index at or past the list size fails.
TEST(StringListToJSON, IndexedAndWholeLists) {
  const std::vector<std::string> list = {"a", "b", "c"};
  auto write = [&](const char* json, uint32_t flags, const std::vector<std::string>& l) {
    JsonDocument doc = Parse(json);
    CJsonResult r = StringListToJSON(doc, flags, "known_scripts", l, doc.GetAllocator());
    return r.ok() ? Text(doc) : r.ToString();
  };
  EXPECT_EQ(write(R"({"known_scripts[1]":null})", kJsonTemplate, list),
            R"({"known_scripts[1]":"b"})");
  // The index appears in the message but not in the path, since no element was reached.
  EXPECT_EQ(write(R"({"known_scripts[5]":null})", kJsonTemplate, list),
            "JSON bad index 5 in a vector of size 3 in known_scripts");
  EXPECT_EQ(write("{}", 0, list), R"({"known_scripts":["a","b","c"]})");
  // An empty list is written as an empty array, neither null nor left out.
  EXPECT_EQ(write("{}", 0, {}), R"({"known_scripts":[]})");
}

}  // namespace
}  // namespace castplug
