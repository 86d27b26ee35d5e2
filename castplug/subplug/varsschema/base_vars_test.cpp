/*
 * Checks the built base description against three references: a golden file of enumeration scales,
 * the settings model's enumeration tables, and the member lists of the settings records. Each test
 * reads the text into a fresh Process through Base() and looks elements up by id with Find. For
 * the records, the settings model's Visit functions call VarChecker once per member, and it
 * compares that member with the next variable of the description.
 */
#include "castplug/subplug/varsschema/base_vars.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "castplug/settings/enums.h"
#include "castplug/settings/settings_json.h"
#include "castplug/subplug/vars/vars.h"
#include "castplug/subplug/varsschema/validate.h"

namespace castplug {
namespace {

// When reading fails, the failure is recorded and an empty Process returned, so the test goes on
// to fail in its own checks instead of using a missing value.
vars::Process Base() {
  auto p = vars::ReadProcess(BaseVarsXml());
  EXPECT_TRUE(p) << p.error();
  return p ? std::move(*p) : vars::Process();
}

// Returns the first match as a pointer into `list`, so the Process that owns the list must outlive
// it.
const vars::Element* Find(const std::vector<vars::Element>& list, std::string_view id) {
  for (const vars::Element& e : list) {
    if (e.Get("id") == id) return &e;
  }
  return nullptr;
}

TEST(BaseVars, StoredFormIsTheWrittenForm) {
  const vars::Process p = Base();
  // Reading and writing again must reproduce the text exactly, so the base holds nothing that the
  // reader drops or the writer puts differently.
  EXPECT_EQ(p.MarshalXML("", " "), BaseVarsXml());
  EXPECT_EQ(p.Title, "Tarvel.ZQ");
  EXPECT_EQ(p.DefaultName, "");
  ASSERT_EQ(p.Define.size(), 3u);
  EXPECT_EQ(p.Scale.size(), 40u);
  EXPECT_EQ(p.Struct.size(), 2u);
  ASSERT_EQ(p.Object.size(), 4u);
  std::string error;
  // The base has to pass the same schema as the sub-plug-ins' descriptions.
  EXPECT_TRUE(ValidateVarsXml(BaseVarsXml(), error)) << error;
}

// Removes blanks and line ends only where they stand between '>' and '<', so "<a>\n <b>" becomes
// "<a><b>", while in "<a> x" the blank stays because text follows it.
std::string CollapseBlanksBetweenTags(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '>') {
      size_t j = i + 1;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\n')) ++j;
      if (j < text.size() && text[j] == '<') {
        out += '>';
        // The loop's own increment then lands on the '<', which is copied as usual.
        i = j - 1;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The enumeration scales as the settings enumerations list them, one scale per line: the
// values in order, the first numbered 0.
TEST(BaseVars, EnumerationScalesAsWritten) {
  std::ifstream in(VARSSCHEMA_TESTDATA "/enum_scales.golden.xml");
  ASSERT_TRUE(in);
  const std::string base = CollapseBlanksBetweenTags(BaseVarsXml());
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    ++count;
    // The golden line's opening tag, attributes included, is the key that finds the scale in the
    // base.
    const std::string open = line.substr(0, line.find('>') + 1);
    const size_t at = base.find(open);
    ASSERT_NE(at, std::string::npos) << open;
    const size_t end = base.find("</scale>", at);
    ASSERT_NE(end, std::string::npos) << open;
    // 8 is the length of "</scale>", so the compared piece includes the closing tag.
    EXPECT_EQ(base.substr(at, end + 8 - at), line);
  }
  EXPECT_EQ(count, 15u);
  // Counts from the other side: a scale in the base that the golden file does not list would make
  // the numbers differ. The search relies on mode being written as the first attribute.
  size_t enum_scales = 0;
  for (size_t at = 0; (at = base.find("<scale mode=\"enum\"", at)) != std::string::npos; ++at)
    ++enum_scales;
  EXPECT_EQ(enum_scales, count);
}

// The units of the stream settings' times and rates, as the settings record states them.
TEST(BaseVars, StreamScaleUnits) {
  const vars::Process p = Base();
  const std::pair<const char*, const char*> cases[] = {
      {"fragment_time", "s"}, {"pat_period", "s"},  {"sdt_period", "s"}, {"max_delay", "s"},
      {"pcr_period", "ms"},   {"muxrate", "bit/s"}, {"cutoff", "Hz"},
  };
  for (const auto& [id, unit] : cases) {
    const vars::Element* scale = Find(p.Scale, id);
    ASSERT_NE(scale, nullptr) << id;
    EXPECT_EQ(scale->Get("unit"), unit) << id;
  }
}

// Every enumeration of the settings model has a scale of the same name whose values are
// the table's, value by value.
TEST(BaseVars, EnumerationScalesAgreeWithTheTables) {
  const vars::Process p = Base();
  for (const EnumTable* table : AllEnumTables()) {
    const vars::Element* scale = Find(p.Scale, table->name);
    ASSERT_NE(scale, nullptr) << table->name;
    EXPECT_EQ(scale->Get("mode"), "enum");
    // Must stop the test on a mismatch, because the loop below uses the table's index on the
    // scale's children.
    ASSERT_EQ(scale->children.size(), table->values.size()) << table->name;
    for (size_t i = 0; i < table->values.size(); ++i) {
      const EnumEntry& entry = table->values[i];
      const vars::Element& value = scale->children[i];
      EXPECT_EQ(value.Get("id"), entry.id) << table->name << " " << i;
      EXPECT_EQ(value.Get("name"), entry.name) << table->name << " " << i;
      // An entry without a title gets no title attribute when the base is built, and Get is
      // expected to give an empty text for it.
      EXPECT_EQ(value.Get("title"), entry.title ? entry.title : "") << table->name << " " << i;
    }
  }
}

// Walks a record's member table beside an object's preset variables: names in order, and
// each variable's scale agrees with the member's type, range or enumeration.
class VarChecker {
 public:
  // Keeps pointers into `vars` and a reference to `p`, so both must outlive the checker. Children
  // with other tags are left out here, which is why the tests also compare children.size().
  VarChecker(const vars::Process& p, const vars::Element& vars) : p_(p) {
    vars.ForEach("var", [&](const vars::Element& v) { vars_.push_back(&v); });
  }
  // In this and the following methods the member's value is ignored; its name, type and range or
  // table are what is compared.
  void Bool(const char* n, const bool&) { Next(n, "onoff", "bool"); }
  void Text(const char* n, const std::string&) { Next(n, "text", "string"); }
  void Hidden(const char* n, const std::string&) { Next(n, "password", "password"); }
  void Enum(const char* n, const int32_t&, const EnumTable& t) { Next(n, t.name, "enum"); }
  void Int(const char* n, const int32_t&, const IntRange& r) {
    // A null scale id accepts a scale of any name; its mode and limits are compared instead.
    if (const vars::Element* s = Next(n, nullptr, "int")) {
      EXPECT_EQ(s->Get("min"), std::to_string(r.min)) << n;
      EXPECT_EQ(s->Get("max"), std::to_string(r.max)) << n;
    }
  }
  void Double(const char* n, const double&, const DoubleRange& r) {
    if (const vars::Element* s = Next(n, nullptr, "float")) {
      EXPECT_DOUBLE_EQ(std::stod(s->Get("min")), r.min) << n;
      EXPECT_DOUBLE_EQ(std::stod(s->Get("max")), r.max) << n;
      EXPECT_EQ(s->Get("precision"), std::to_string(r.decimals)) << n;
    }
  }
  size_t count() const { return index_; }

 private:
  // Pairs the call with the next variable by position, not by name. The index moves on even when a
  // check fails, so one missing variable shifts the pairs after it and the first mismatch reported
  // is the one to look at.
  const vars::Element* Next(const char* name, const char* scale_id, const char* mode) {
    const size_t i = index_++;
    if (i >= vars_.size()) {
      ADD_FAILURE() << "no variable for member " << name;
      return nullptr;
    }
    EXPECT_EQ(vars_[i]->Get("id"), name);
    const std::string& id = vars_[i]->Get("scale");
    if (scale_id) {
      EXPECT_EQ(id, scale_id) << name;
    }
    const vars::Element* scale = Find(p_.Scale, id);
    if (scale == nullptr) {
      ADD_FAILURE() << "no scale " << id << " for " << name;
      return nullptr;
    }
    EXPECT_EQ(scale->Get("mode"), mode) << name;
    return scale;
  }
  const vars::Process& p_;
  std::vector<const vars::Element*> vars_;
  size_t index_ = 0;
};

// The preset is taken to be the object's first child; the reference returned points into `p`.
const vars::Element& PresetOf(const vars::Process& p, std::string_view object) {
  const vars::Element* o = Find(p.Object, object);
  EXPECT_NE(o, nullptr) << object;
  return o->children.at(0);
}

TEST(BaseVars, PresetVariablesAgreeWithTheSettingsRecords) {
  const vars::Process p = Base();
  {
    VarChecker c(p, PresetOf(p, "stream"));
    StreamSettings s;
    VisitStreamSettings(s, c);
    EXPECT_EQ(c.count(), 42u);
    // The member count alone would miss surplus variables at the end, which the checker never
    // reaches; the number of children exposes them.
    EXPECT_EQ(PresetOf(p, "stream").children.size(), 42u);
  }
  {
    VarChecker c(p, PresetOf(p, "general"));
    GeneralSettings s;
    VisitGeneralSettings(s, c, 0);
    EXPECT_EQ(PresetOf(p, "general").children.size(), c.count());
  }
  {
    VarChecker c(p, PresetOf(p, "metadata"));
    MetadataSettings s;
    VisitMetadataSettings(s, c);
    EXPECT_EQ(PresetOf(p, "metadata").children.size(), c.count());
  }
  {
    const vars::Element* show = Find(p.Struct, "show");
    ASSERT_NE(show, nullptr);
    // A struct holds its variables directly, with no preset element in between.
    VarChecker c(p, *show);
    StreamShow s;
    VisitStreamShow(s, c);
    EXPECT_EQ(show->children.size(), 27u);
    EXPECT_EQ(c.count(), 27u);
  }
}

TEST(BaseVars, SettingsListAndPresetBar) {
  const vars::Process p = Base();
  std::vector<std::string> refs;
  // Joining tag and id lets one comparison check kind, name and order of the entries.
  for (const vars::Element& c : p.Settings.list.children) refs.push_back(c.tag + ":" + c.Get("id"));
  EXPECT_EQ(refs,
            (std::vector<std::string>{
                "insertpoint:PLUGIN_INSERTPOS_BEFOREINPUT", "insertpoint:PLUGIN_INSERTPOS_INPUT",
                "object:general", "object:metadata", "insertpoint:PLUGIN_INSERTPOS_BEFORECLIP",
                "object:stream", "object:streamconfig", "insertpoint:PLUGIN_INSERTPOS_BEFOREOUTPUT",
                "insertpoint:PLUGIN_INSERTPOS_OUTPUT"}));
  // Index 5 is object:stream in the list above.
  EXPECT_EQ(p.Settings.list.children[5].Get("title"), "Stream %IDX+1%");
  EXPECT_TRUE(p.Preset.list.children.empty());
  ASSERT_EQ(p.PresetBar.size(), 1u);
  EXPECT_EQ(p.PresetBar[0].Get("id"), "processtarvel");
  ASSERT_EQ(p.PresetBar[0].children.size(), 2u);
  EXPECT_EQ(p.PresetBar[0].children[0].tag, "save");
  EXPECT_EQ(p.PresetBar[0].children[1].Get("var"), "/settings.stream");
}

}  // namespace
}  // namespace castplug
