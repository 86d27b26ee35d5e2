/*
 * Checks the completion of a read document and the define substitution beneath it. Most Initialize
 * tests read a document from a file or an inline string, run Initialize once with a module path or
 * with "", and compare ids, references, MergedModules or the error text. The path and define
 * tables instead fill a Process by hand and call the single step, so a failing case points at that
 * step alone.
 */
#include <gtest/gtest.h>

#include "castplug/subplug/vars/test_golden.h"
#include "castplug/subplug/vars/vars.h"

namespace castplug::vars {
namespace {

using testing::ExpectGolden;
using testing::ReadTestFile;

// A failed read is reported but does not stop the test, which goes on with an empty document. The
// message after EXPECT_TRUE is evaluated just on failure, when there is an error to read.
Process Read(std::string_view text) {
  auto p = ReadProcess(text);
  EXPECT_TRUE(p) << p.error();
  return p ? std::move(*p) : Process();
}

TEST(VarsInitialize, SubPluginDocumentWithModulePath) {
  Process p = Read(ReadTestFile("subplug_kantar.xml"));
  ASSERT_EQ(p.Initialize("kantar1"), std::nullopt);
  ExpectGolden("subplug_kantar.kantar1.golden.xml", p.MarshalXML("", "  "));
  // The module itself is the sole entry because no object reference in this document names a
  // module of its own.
  EXPECT_EQ(p.MergedModules, std::set<std::string>{"kantar1"});
  EXPECT_EQ(p.Preset.base_path, "kantar1.preset");
  EXPECT_EQ(p.Settings.base_path, "kantar1.settings");
}

// With an empty module no prefix is added anywhere, yet defines are still substituted, control and
// object variable texts trimmed and a missing preset bar id filled in.
TEST(VarsInitialize, BaseDocumentKeepsNamesButSubstitutesAndTrims) {
  Process p = Read(ReadTestFile("subplug_kantar.xml"));
  ASSERT_EQ(p.Initialize(""), std::nullopt);
  EXPECT_TRUE(p.MergedModules.empty());
  EXPECT_EQ(p.Preset.base_path, "preset");
  EXPECT_EQ(p.Settings.base_path, "settings");
  EXPECT_EQ(p.Scale[0].Get("id"), "dB");
  EXPECT_EQ(p.Scale[0].Get("min"), "-12");
  EXPECT_EQ(p.Scale[0].Get("max"), "12");
  const Element& object = p.Object[0];
  EXPECT_EQ(object.Get("id"), "kantar");
  const Element& preset = object.children[0];
  ASSERT_EQ(preset.tag, "preset");
  EXPECT_EQ(preset.children[0].text, "Watermarking on or off");
  EXPECT_EQ(preset.children[1].Get("channel"), "6");
  EXPECT_EQ(preset.children[1].Get("scale"), "wm_mode");
  // Struct variable texts are not trimmed; their defines are substituted.
  EXPECT_EQ(p.Struct[0].children[0].text, "  Peak level  ");
  EXPECT_EQ(p.Struct[0].children[0].Get("channel"), "2");
  EXPECT_EQ(p.PresetBar[0].Get("id"), "process");
  EXPECT_EQ(p.StatusBar.children[0].Get("var"), "/vu.settings.kantar.state");
  const Element& ref = p.Settings.list.children[1];
  EXPECT_EQ(ref.Get("object"), "kantar");
  // No module is written into the reference either, as there is none to give.
  EXPECT_EQ(ref.Get("_modulename"), "");
  EXPECT_EQ(ref.Get("channel"), "2");
}

TEST(VarsInitialize, VariablePaths) {
  Process p;
  // Filled by hand because Initialize, which would register the modules, is not run here.
  // "kantar1.a" beside "kantar1" makes the longest match count.
  p.MergedModules = {"kantar1", "kantar1.a", "show"};
  struct Case {
    const char* in;
    const char* out;
  };
  // "/a.x" first becomes "kantar1.a.x" and then matches "kantar1.a", while "show" alone gains a
  // dot because the module found is always joined to the rest with one.
  const Case cases[] = {
      {"/settings.stream", "/kantar1.settings.stream"},
      {"show_title", "show_title"},  // a module name only at a "." boundary
      {"show.title", "show.title"},
      {"showx.title", "showx.title"},
      {"show", "show."},
      {"kantar1.a.x", "kantar1.a.x"},
      {"/a.x", "/kantar1.a.x"},
      {"a:b", "a:b"},
      {"/x|/y", "/kantar1.x|/kantar1.y"},
      {"/x:y|z", "/kantar1.x:y|z"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.initialize_VarPath_recurse("kantar1", c.in), c.out) << c.in;
  }
  // Without a module even an absolute path stays as it is.
  EXPECT_EQ(p.initialize_VarPath_recurse("", "/settings.stream"), "/settings.stream");
}

// The input looks like a document in which module "a" has already been merged: its names carry
// "a_". Completing it for "b" must put "b" outermost in the object id and in the reference alike,
// or the two would no longer match.
TEST(VarsInitialize, MergedDocumentCompletedAgain) {
  Process p =
      Read(R"(<process title=""><objects><object id="a_x"/></objects>)"
           R"(<settings><object id="x" object="a_x" _modulename="a"/></settings></process>)");
  ASSERT_EQ(p.Initialize("b"), std::nullopt);
  const Element& ref = p.Settings.list.children[0];
  EXPECT_EQ(ref.Get("_modulename"), "b.a");
  EXPECT_EQ(ref.Get("object"), "b_a_x");
  EXPECT_EQ(p.Object[0].Get("id"), "b_a_x");
  EXPECT_EQ(p.MergedModules, (std::set<std::string>{"b", "b.a"}));
}

// The expected text has 'm_o' because the object id is prefixed before the clash is looked for.
TEST(VarsInitialize, SameVariableInPresetAndVu) {
  Process p = Read(R"(<process title=""><objects><object id="o"><preset><var id="level"/></preset>)"
                   R"(<vu><var id="level"/></vu></object></objects></process>)");
  EXPECT_EQ(p.Initialize("m"),
            "Can not use same name for variable in preset and vu (L&S compat): Id='level' in "
            "object 'm_o'");
}

// Keeps the given order, which is the order ReplaceDefines applies. Set with "" leaves the id
// absent, and Get then returns "", which is how the empty id case arises.
Process WithDefines(std::initializer_list<std::pair<const char*, const char*>> defines) {
  Process p;
  for (const auto& [id, value] : defines) {
    Element d(Kind::Define, "define");
    d.Set("id", id);
    d.Set("value", value);
    p.Define.push_back(std::move(d));
  }
  return p;
}

// "MAX_STREAMS" must not be replaced inside "MAX_STREAMSX", and "A" not in "xA" or "A_", but "-"
// and "*" do end a word.
TEST(VarsDefines, WholeWordsPassAfterPass) {
  const Process p = WithDefines(
      {{"MAX_STREAMS", "6"}, {"MAX_STREAM_KANTAR", "3"}, {"A", "B"}, {"B", "2"}, {"C", "A+A"}});
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"MAX_STREAMS", "6"},
      {"MAX_STREAM_KANTAR", "3"},
      {"MAX_STREAMSX", "MAX_STREAMSX"},
      {"A", "2"},
      {"C", "2+2"},
      {"-MAX_STREAMS*2", "-6*2"},
      {"xA A_ A", "xA A_ 2"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto r = p.ReplaceDefines(c.in);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // Without defines the text comes back unchanged.
  EXPECT_EQ(*Process().ReplaceDefines("MAX_STREAMS"), "MAX_STREAMS");
}

TEST(VarsDefines, BoundedInsteadOfEndless) {
  struct Case {
    Process p;
    const char* text;
    const char* error;
  };
  // In the last case each define multiplies the words by eight within the first pass. After E
  // there are 32768 words, with blanks 65535 bytes, just within the limit; F then makes 262144
  // words and the size test refuses it.
  Case cases[] = {
      {WithDefines({{"A", "A+1"}}), "A",
       "Define substitution of 'A' does not end: a define refers to itself"},
      {WithDefines({{"A", "B"}, {"B", "C"}, {"C", "A"}}), "x B",
       "Define substitution of 'x B' does not end: a define refers to itself"},
      {WithDefines({{"", "1"}}), "x", "Define with empty id"},
      {WithDefines({{"A", "B B B B B B B B"},
                    {"B", "C C C C C C C C"},
                    {"C", "D D D D D D D D"},
                    {"D", "E E E E E E E E"},
                    {"E", "F F F F F F F F"},
                    {"F", "G G G G G G G G"}}),
       "A", "Define substitution of 'A' grows beyond 65536 bytes"},
  };
  for (Case& c : cases) {
    auto r = c.p.ReplaceDefines(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  // A document with such a define is refused as a whole, used or not.
  Process self =
      Read(R"(<process title=""><defines><define id="N" value="N"/></defines></process>)");
  // The "Define 'N': " in front comes from the check in Run; ReplaceDefines itself returns the
  // rest.
  EXPECT_EQ(self.Initialize(""),
            "Define 'N': Define substitution of 'N' does not end: a define refers to itself");
  Process empty =
      Read(R"(<process title=""><defines><define id="" value="1"/></defines></process>)");
  // Run finds the empty id before it substitutes anything, so this message has no define name in
  // front.
  EXPECT_EQ(empty.Initialize("m"), "Define with empty id");
}

}  // namespace
}  // namespace castplug::vars
