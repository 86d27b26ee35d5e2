/*
 * Runs merges against the built-in base description, using small inline documents and two test
 * files as the added side. Both sides are first read and initialized by the same helper, as the
 * merge requires. The results are flattened into strings, so one comparison covers order and
 * attributes together. Most cases start from a new base, because a merge changes the receiving
 * document and a failed one leaves it half done.
 */
#include "castplug/subplug/varsmuxer/merge.h"

#include <gtest/gtest.h>

#include "castplug/subplug/vars/test_golden.h"
#include "castplug/subplug/varsschema/base_vars.h"

namespace castplug::vars {
namespace {

using testing::ReadTestFile;

// Reads and initializes a document as MergePosition expects it. A read error is recorded as a test
// failure and an empty Process is returned, so the missing value is never dereferenced and the
// test runs on.
Process Completed(std::string_view text, std::string_view module) {
  auto p = ReadProcess(text);
  EXPECT_TRUE(p) << p.error();
  if (!p) return {};
  EXPECT_EQ(p->Initialize(module), std::nullopt);
  return std::move(*p);
}

// The empty module name leaves the base's own ids and paths without a prefix, the same way
// MuxVarsCreate completes it.
Process Base() {
  return Completed(BaseVarsXml(), "");
}

// "tag:id:pos" of each child of an object list.
std::vector<std::string> Refs(const ObjectList& list) {
  std::vector<std::string> out;
  for (const Element& c : list.list.children) {
    std::string s = c.tag + ":" + c.Get("id");
    // A position cleared by the merge counts as absent, so such a reference prints as "object:o"
    // with no trailing colon.
    if (c.Has("pos")) s += ":" + c.Get("pos");
    out.push_back(s);
  }
  return out;
}

// Expects the completed id, such as "a1_o" for object "o" of module "a1". The pointer refers into
// `p` and is null when nothing matches.
const Element* FindObject(const Process& p, std::string_view id) {
  for (const Element& o : p.Object) {
    if (o.Get("id") == id) return &o;
  }
  return nullptr;
}

// Gives "id|flavor|title" for each workspace; an absent attribute leaves its part empty, as in
// "processp||".
std::vector<std::string> Workspaces(const Element& object) {
  std::vector<std::string> out;
  object.ForEach("workspace", [&](const Element& ws) {
    out.push_back(ws.Get("id") + "|" + ws.Get("flavor") + "|" + ws.Get("title"));
  });
  return out;
}

// One object with a titled and an untitled workspace, and two references to it, one titled and one
// not. This covers both the repeated adjustment of a shared object and the reference that has no
// title to extend.
constexpr const char* kOne =
    R"(<process title="one"><objects><object id="o"><workspace id="processo" title="T">)"
    R"(<diagram title="D"/><item title="I"/></workspace><workspace id="processp"/></object>)"
    R"(</objects><settings><object id="o" object="o" title="T"/><object id="n" object="o"/>)"
    R"(</settings></process>)";

// Two merges at position 16 show that the marker survives: the references of "a2" follow those of
// "a1", and the marker stays behind all four.
TEST(MergePosition, NamedPositionInsertsBeforeTheMarker) {
  Process base = Base();
  MergeConfig c;
  c.Pos = 16;
  ASSERT_EQ(MergePosition(base, Completed(kOne, "a1"), c), std::nullopt);
  ASSERT_EQ(MergePosition(base, Completed(kOne, "a2"), c), std::nullopt);
  EXPECT_EQ(Refs(base.Settings),
            (std::vector<std::string>{
                "insertpoint:PLUGIN_INSERTPOS_BEFOREINPUT", "insertpoint:PLUGIN_INSERTPOS_INPUT",
                "object:general", "object:metadata", "insertpoint:PLUGIN_INSERTPOS_BEFORECLIP",
                "object:stream", "object:streamconfig", "insertpoint:PLUGIN_INSERTPOS_BEFOREOUTPUT",
                "object:o:PLUGIN_INSERTPOS_OUTPUT", "object:n:PLUGIN_INSERTPOS_OUTPUT",
                "object:o:PLUGIN_INSERTPOS_OUTPUT", "object:n:PLUGIN_INSERTPOS_OUTPUT",
                "insertpoint:PLUGIN_INSERTPOS_OUTPUT"}));
  // Refs does not print the `object` attribute, so the two modules are told apart here: entries 8
  // and 9 come from "a1", 10 and 11 from "a2".
  EXPECT_EQ(base.Settings.list.children[8].Get("object"), "a1_o");
  EXPECT_EQ(base.Settings.list.children[10].Get("object"), "a2_o");
  // The receiving list must keep its own path, as the same-path check of every later merge
  // compares against it.
  EXPECT_EQ(base.Settings.base_path, "settings");
  EXPECT_TRUE(base.MergedModules.contains("a1") && base.MergedModules.contains("a2"));
}

// The four positions reach the result by different branches of MergeList, yet all must leave the
// base entries in place and put the new references at the end.
TEST(MergePosition, PositionWithoutMarkerOrWithoutName) {
  struct Case {
    InsertPos pos;
    std::vector<std::string> refs;
  };
  const std::vector<std::string> head = {"insertpoint:PLUGIN_INSERTPOS_BEFOREINPUT",
                                         "insertpoint:PLUGIN_INSERTPOS_INPUT",
                                         "object:general",
                                         "object:metadata",
                                         "insertpoint:PLUGIN_INSERTPOS_BEFORECLIP",
                                         "object:stream",
                                         "object:streamconfig",
                                         "insertpoint:PLUGIN_INSERTPOS_BEFOREOUTPUT",
                                         "insertpoint:PLUGIN_INSERTPOS_OUTPUT",
                                         "object:o",
                                         "object:n"};
  for (InsertPos pos : {32, 0, 3, -1}) {
    Process base = Base();
    MergeConfig c;
    c.Pos = pos;
    // Set only to show that it is not applied: outside the marker branch the title must still be
    // "T".
    c.TitleSuffix = " #2";
    ASSERT_EQ(MergePosition(base, Completed(kOne, "a1"), c), std::nullopt);
    EXPECT_EQ(Refs(base.Settings), head) << pos;
    EXPECT_EQ(base.Settings.list.children[9].Get("title"), "T") << pos;
  }
}

TEST(MergePosition, TitlesAndFlavours) {
  Process base = Base();
  MergeConfig c;
  c.Pos = 16;
  c.TitlePrefix = "P ";
  c.TitleSuffix = " #2";
  ASSERT_EQ(MergePosition(base, Completed(kOne, "a1"), c), std::nullopt);
  EXPECT_EQ(base.Settings.list.children[8].Get("title"), "P T #2");
  // The second reference has no title, so prefix and suffix meet around an empty text, giving two
  // spaces.
  EXPECT_EQ(base.Settings.list.children[9].Get("title"), "P  #2");
  const Element* o = FindObject(base, "a1_o");
  ASSERT_NE(o, nullptr);
  // Adjusted once for each of the two references to it.
  EXPECT_EQ(Workspaces(*o), (std::vector<std::string>{"processo||P P T #2 #2", "processp||"}));

  // One workspace flavoured "default", one flavoured "workspace" and one without a flavour, so
  // each option below keeps a different set.
  const char* flavoured =
      R"(<process title=""><objects><object id="o"><workspace id="processa" flavor="default"/>)"
      R"(<workspace id="processb" flavor="workspace"/><workspace id="processc"/></object>)"
      R"(</objects><settings><object id="o" object="o"/></settings></process>)";
  struct Case {
    const char* flavor;
    const char* workspace_id;
    std::vector<std::string> want;
  };
  // "workspace" drops processa and renames both others; the empty flavour stands for "default" and
  // drops processb; "settings" matches no flavour, leaving only the unflavoured processc. The
  // flavour itself is cleared in every result.
  const Case cases[] = {
      {"workspace", "processtarvel", {"processtarvel||", "processtarvel||"}},
      {"", "", {"processa||", "processc||"}},
      {"settings", "", {"processc||"}},
  };
  for (const Case& k : cases) {
    Process b = Base();
    MergeConfig f;
    f.Pos = 16;
    f.Flavor = k.flavor;
    f.WorkspaceID = k.workspace_id;
    ASSERT_EQ(MergePosition(b, Completed(flavoured, "a1"), f), std::nullopt);
    EXPECT_EQ(Workspaces(*FindObject(b, "a1_o")), k.want) << k.flavor;
  }
}

TEST(MergePosition, TakesOverDefinitionsAndBars) {
  Process base = Base();
  // Taken before the merge, so that the checks below hold whatever number of scales the base
  // brings.
  const size_t scales = base.Scale.size();
  MergeConfig c;
  c.Pos = 16;
  ASSERT_EQ(MergePosition(base, Completed(ReadTestFile("subplug_kantar.xml"), "kantar1"), c),
            std::nullopt);
  // MAX_STREAMS agrees and is skipped; the others are appended; define_in_code is not taken.
  ASSERT_EQ(base.Define.size(), 6u);
  EXPECT_EQ(base.Define[3].Get("id"), "KANTAR_CH");
  EXPECT_TRUE(base.DefineInCode.empty());
  EXPECT_EQ(base.Scale.size(), scales + 3);
  // The first scale after the base's own. Its id carries the module prefix from the completion
  // step.
  EXPECT_EQ(base.Scale[scales].Get("id"), "kantar1_dB");
  EXPECT_EQ(base.Struct.back().Get("id"), "kantar1_level");
  EXPECT_EQ(base.Object.back().Get("id"), "kantar1_kantar");
  // The preset list had no marker: the reference is appended; settings got it before OUTPUT.
  EXPECT_EQ(Refs(base.Preset), (std::vector<std::string>{"object:kantar"}));
  // The base's bar comes first and the added one with a new id follows, since ids are kept in the
  // order they are first seen.
  ASSERT_EQ(base.PresetBar.size(), 2u);
  EXPECT_EQ(base.PresetBar[0].Get("id"), "processtarvel");
  EXPECT_EQ(base.PresetBar[1].Get("id"), "process");
  EXPECT_EQ(base.StatusBar.children.size(), 1u);
  EXPECT_EQ(base.VuTable.children.size(), 1u);
  EXPECT_EQ(base.ChannelBar.children.size(), 1u);
  // The options are appended as raw text, so a fragment of the added document must turn up
  // unchanged.
  EXPECT_NE(base.Options.find("<extra a='q'>"), std::string::npos);

  // A preset bar of the same id joins the receiving one: "first" controls lead.
  ASSERT_EQ(MergePosition(base, Completed(ReadTestFile("subplug_ipsos.xml"), "ipsos1"), c),
            std::nullopt);
  std::vector<std::string> controls;
  for (const Element& e : base.PresetBar[0].children)
    controls.push_back(e.tag + " " + e.Get("var"));
  // The added control overtakes the two of the base although its bar is visited second, because
  // the "first" pass runs over both bars before the middle pass begins.
  EXPECT_EQ(controls, (std::vector<std::string>{"load /ipsos1.settings.ipsos",
                                                "save /settings.stream", "load /settings.stream"}));
  // Status bar: "first" of both, then the middle ones of both.
  EXPECT_EQ(base.StatusBar.children[0].Get("var"), "/kantar1.vu.settings.kantar.state");
  EXPECT_EQ(base.StatusBar.children[1].Get("var"), "/ipsos1.vu.settings.ipsos.error");
}

// The value "ignored" shows that a flag is set by its key alone. The lists and objects are still
// merged under WorkOnly; only what follows them must equal an untouched base.
TEST(MergePosition, WorkOnlyKeepsTheBarsAndOptions) {
  Process base = Base();
  MergeConfig c;
  ASSERT_EQ(MergeConfigAddOption(c, "WorkOnly", "ignored"), std::nullopt);
  c.Pos = 16;
  ASSERT_EQ(MergePosition(base, Completed(ReadTestFile("subplug_kantar.xml"), "kantar1"), c),
            std::nullopt);
  const Process fresh = Base();
  // Cuts the text at the first preset bar, as the parts before it are expected to differ. The base
  // has a preset bar, so the search finds one.
  auto tail = [](const std::string& s) { return s.substr(s.find("<presetbar")); };
  EXPECT_EQ(tail(base.MarshalXML("", " ")), tail(fresh.MarshalXML("", " ")));
  EXPECT_EQ(base.PresetBar.size(), 1u);
  EXPECT_EQ(base.Options, "");
}

// Each row must fail with exactly the given text. The position is 16 throughout, which shows that
// bar controls are checked even when the lists use a named marker.
TEST(MergePosition, Errors) {
  struct Case {
    const char* name;
    std::string added;
    std::string module;
    InsertPos pos;
    const char* error;
  };
  // The "same path" row uses an empty module name, which gives its lists the same paths as the
  // base's. In the "preset bar" row the message shows "/k1.x" for "/x", because completion has
  // already put the module into the path.
  const Case cases[] = {
      {"define",
       R"(<process title=""><defines><define id="MAX_STREAMS" value="8"/></defines></process>)",
       "k1", 16, "Duplicate define 'MAX_STREAMS' with different value"},
      {"same path", "<process title=\"\"/>", "", 16, "Both objects have same path ?"},
      {"preset bar",
       R"(<process title=""><presetbar id="processtarvel"><save var="/x" pos="middle"/></presetbar></process>)",
       "k1", 16, "PresetBar Control /k1.x has bad position middle"},
      {"status bar",
       R"(<process title=""><statusbar><led var="s" pos="top"/></statusbar></process>)", "k1", 16,
       "StatusBar Control s has bad position top"},
      {"channel bar",
       R"(<process title=""><channelbar><led var="c" pos="1"/></channelbar></process>)", "k1", 16,
       "ChannelBar Control c has bad position 1"},
  };
  for (const Case& k : cases) {
    Process base = Base();
    MergeConfig c;
    c.Pos = k.pos;
    EXPECT_EQ(MergePosition(base, Completed(k.added, k.module), c), k.error) << k.name;
  }
  // A positioned merge leaves the position name on the references; a later ordered merge
  // into the same document fails on them.
  Process base = Base();
  MergeConfig at16;
  at16.Pos = 16;
  ASSERT_EQ(MergePosition(base, Completed(kOne, "a1"), at16), std::nullopt);
  // Position -1 selects the ordered passes, which accept only an empty position, "first" or "last"
  // on both sides.
  MergeConfig ordered;
  ordered.Pos = -1;
  EXPECT_EQ(MergePosition(base, Completed(kOne, "a2"), ordered),
            "Object o has bad position PLUGIN_INSERTPOS_OUTPUT");
}

TEST(MergeConfig, OptionKeys) {
  MergeConfig c;
  const std::pair<const char*, const char*> options[] = {{"Flavor", "workspace"},
                                                         {"TitlePrefix", "<"},
                                                         {"TitleSuffix", " #1"},
                                                         {"WorkspaceID", "processtarvel"},
                                                         {"NoPresetBar", "x"}};
  for (const auto& [k, v] : options) EXPECT_EQ(MergeConfigAddOption(c, k, v), std::nullopt) << k;
  EXPECT_EQ(c.Flavor, "workspace");
  EXPECT_EQ(c.TitlePrefix, "<");
  EXPECT_EQ(c.TitleSuffix, " #1");
  EXPECT_EQ(c.WorkspaceID, "processtarvel");
  EXPECT_TRUE(c.NoPresetBar);
  EXPECT_FALSE(c.NoStatusBar || c.NoVuTable || c.NoChannelBar || c.NoOptions);
  // Adding the bools as integers shows that exactly one of the four is set. Each key gets a new
  // configuration, as flags can't be cleared again.
  for (const char* k : {"NoStatusBar", "NoVuTable", "NoChannelBar", "NoOptions"}) {
    MergeConfig one;
    EXPECT_EQ(MergeConfigAddOption(one, k, ""), std::nullopt);
    EXPECT_EQ(one.NoStatusBar + one.NoVuTable + one.NoChannelBar + one.NoOptions, 1) << k;
  }
  MergeConfig work;
  ASSERT_EQ(MergeConfigAddOption(work, "WorkOnly", ""), std::nullopt);
  EXPECT_TRUE(work.NoPresetBar && work.NoStatusBar && work.NoVuTable && work.NoChannelBar &&
              work.NoOptions);
  // Keys are case sensitive, and a refused key must leave the flags unset.
  MergeConfig bad;
  EXPECT_EQ(MergeConfigAddOption(bad, "workonly", ""), "Unexpected Merge Config option 'workonly'");
  EXPECT_FALSE(bad.NoPresetBar);
}

}  // namespace
}  // namespace castplug::vars
