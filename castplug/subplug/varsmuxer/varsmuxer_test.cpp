/*
 * Exercises the merge engine by two routes: the C handle interface, and MergePluginVars, which
 * merges a list of hosted descriptions into a base text and fills three position masks. Tests that
 * check logging call Log() before the calls under test, which empties one logger shared by the
 * whole process, and compare the result of Take() afterwards. Within a test the order of calls
 * matters, because later steps build on the merger, configuration or error text that earlier ones
 * left behind.
 */
#include "castplug/subplug/varsmuxer/varsmuxer.h"

#include <gtest/gtest.h>

#include <mutex>

#include "castplug/subplug/vars/test_golden.h"
#include "castplug/subplug/vars/vars.h"
#include "castplug/subplug/varsmuxer/instance_vars.h"
#include "castplug/subplug/varsschema/base_vars.h"
#include "tools/plog/log.h"

namespace castplug {
namespace {

using vars::testing::ExpectGolden;
using vars::testing::ReadTestFile;

// Collects what the engine logs.
class LogLines : public plog::CustomLogger {
 public:
  // The severity is put in front as a number, so an expected line such as "2 MuxVarsGet: invalid
  // merger handle 0" checks level and text together.
  void Log(plog::Severity severity, const std::string& text) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::to_string(severity) + " " + text);
  }
  // Handing out the lines and emptying the store happen under one lock, so a line logged meanwhile
  // lands either in this batch or in the next, not in both.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The static's initialiser runs once, so the logger is registered a single time and later calls
// return the same object. The static pointer also keeps that object alive between tests.
std::shared_ptr<LogLines> Log() {
  static std::shared_ptr<LogLines> log = [] {
    auto l = std::make_shared<LogLines>();
    plog_init_custom(plog::NewCustomLoggerHandle(l));
    plog_setseverity(4);
    return l;
  }();
  // Drops what earlier tests logged without collecting it; otherwise their lines would show up in
  // this test's comparison.
  log->Take();
  return log;
}

// Copied into a std::string because MuxVarsCreate takes a C string, and a string_view does not
// promise a terminating zero.
const std::string& Base() {
  static const std::string base(BaseVarsXml());
  return base;
}

// Takes one merger through a good merge, three refused ones and another good one. The text saved
// after the first merge is the reference that shows the first two refusals left no trace.
TEST(MuxVars, CreateAddGetDelete) {
  auto log = Log();
  const uintptr_t m = MuxVarsCreate(Base().c_str());
  ASSERT_NE(m, 0u);
  EXPECT_EQ(MuxVarsError(m), nullptr);
  const std::string first = MuxVarsGet(m);
  // With a start position of 0, rfind can match only at index 0, so this checks how the text
  // begins.
  EXPECT_EQ(first.rfind("<process title=\"Tarvel.ZQ\" default_name=\"\" preset_extension", 0), 0u);
  EXPECT_NE(first.find("\n  <defines>"), std::string::npos);  // two blanks a level

  const uintptr_t c = MuxConfigNew();
  ASSERT_NE(c, 0u);
  EXPECT_EQ(MuxConfigSetPos(c, 16), 0);
  EXPECT_EQ(MuxConfigAddOption(c, "TitleSuffix", " #1"), 0);
  const std::string kantar = ReadTestFile("subplug_kantar.xml");
  EXPECT_EQ(MuxVarsAdd(m, "kantar1", kantar.c_str(), c), 0);
  EXPECT_EQ(MuxVarsError(m), nullptr);
  const char* got = MuxVarsGet(m);
  // The copy must be taken before MuxVarsGet is called again, since that call ends the validity of
  // `got`.
  const std::string merged = got;
  // The module name and an underscore go in front of the object's id, and the TitleSuffix value
  // closes the title.
  EXPECT_NE(merged.find("object=\"kantar1_kantar\" title=\"Watermark #1\""), std::string::npos);
  EXPECT_EQ(std::string(MuxVarsGet(m)), merged);  // two in a row are equal

  // A failed merge sets the error text until the next MuxVarsAdd and changes nothing.
  EXPECT_EQ(MuxVarsAdd(m, "kantar2", "", c), -1);
  EXPECT_STREQ(MuxVarsError(m), "No document element found at offset 0");
  // The base already defines MAX_STREAMS with another value. The description also brings an object
  // `late`, so the comparison with `merged` below would reveal a half-applied merge as well as a
  // changed define.
  EXPECT_EQ(MuxVarsAdd(m, "kantar2",
                       "<process title=''><defines><define id='MAX_STREAMS' value='7'/></defines>"
                       "<objects><object id='late'/></objects></process>",
                       c),
            -1);
  EXPECT_STREQ(MuxVarsError(m), "Duplicate define 'MAX_STREAMS' with different value");
  EXPECT_EQ(std::string(MuxVarsGet(m)), merged);
  // One id in both preset and vu of an object is refused. The message names 'kantar1_o' and not
  // 'o', so the module prefix is already applied when this is checked.
  EXPECT_EQ(MuxVarsAdd(m, "kantar1",
                       "<process title=''><objects><object id='o'><preset><var id='a'/></preset>"
                       "<vu><var id='a'/></vu></object></objects></process>",
                       c),
            -1);
  EXPECT_STREQ(MuxVarsError(m),
               "Can not use same name for variable in preset and vu (L&S compat): Id='a' in "
               "object 'kantar1_o'");
  // The merger stays usable after the refusals, and this success resets its error text to null.
  EXPECT_EQ(MuxVarsAdd(m, "ipsos1", ReadTestFile("subplug_ipsos.xml").c_str(), c), 0);
  EXPECT_EQ(MuxVarsError(m), nullptr);

  EXPECT_EQ(MuxConfigDelete(c), 0);
  EXPECT_EQ(MuxVarsDelete(m), 0);
  // Failed merges with valid handles are reported through the return value and MuxVarsError only,
  // so the log stays empty despite three of them.
  EXPECT_EQ(log->Take(), std::vector<std::string>{});
}

// Without a merger there is nowhere to keep an error text, so the log is the only report. "XML
// error" marks a text that could not be read, "Initialize error" one that was read but not
// completed. Null gives the same message as an empty text, and the object is plain 'o' because the
// module path is empty.
TEST(MuxVars, CreateFailuresAreLogged) {
  auto log = Log();
  EXPECT_EQ(MuxVarsCreate("<process"), 0u);
  EXPECT_EQ(MuxVarsCreate(nullptr), 0u);
  EXPECT_EQ(MuxVarsCreate("<process title=''><objects><object id='o'><preset><var id='a'/>"
                          "</preset><vu><var id='a'/></vu></object></objects></process>"),
            0u);
  EXPECT_EQ(log->Take(),
            (std::vector<std::string>{
                "2 MuxVarsCreate: XML error Error parsing start element tag at offset 7",
                "2 MuxVarsCreate: XML error No document element found at offset 0",
                "2 MuxVarsCreate: Initialize error Can not use same name for variable in preset "
                "and vu (L&S compat): Id='a' in object 'o'"}));
}

TEST(MuxVars, WrongHandlesAreErrorsNotAborts) {
  auto log = Log();
  const uintptr_t m = MuxVarsCreate(Base().c_str());
  const uintptr_t c = MuxConfigNew();
  ASSERT_NE(m, 0u);
  ASSERT_NE(c, 0u);
  // A merger and a configuration must not share a number, or a handle of the wrong kind could not
  // be told from a right one.
  ASSERT_NE(m, c);
  // A handle of the other kind.
  EXPECT_EQ(MuxConfigSetPos(m, 16), -1);
  EXPECT_EQ(MuxVarsGet(c), nullptr);
  // The merger handle is valid here, so the failure is stored as its error text as well as logged.
  // Once the merger is deleted, as further down, only the log line remains.
  EXPECT_EQ(MuxVarsAdd(m, "k", "<process/>", m), -1);
  EXPECT_STREQ(MuxVarsError(m), ("invalid configuration handle " + std::to_string(m)).c_str());
  // Unknown option: refused, configuration unchanged (a WorkOnly would keep the status bar).
  EXPECT_EQ(MuxConfigAddOption(c, "Bogus", "1"), -1);
  EXPECT_EQ(MuxConfigSetPos(c, 16), 0);
  EXPECT_EQ(MuxVarsAdd(m, "k", "<process><statusbar><led var='x'/></statusbar></process>", c), 0);
  EXPECT_NE(std::string(MuxVarsGet(m)).find("<led var=\"x\">"), std::string::npos);
  // Deleted handles.
  EXPECT_EQ(MuxVarsDelete(m), 0);
  EXPECT_EQ(MuxConfigDelete(c), 0);
  EXPECT_EQ(MuxVarsDelete(m), -1);
  EXPECT_EQ(MuxConfigDelete(c), -1);
  EXPECT_EQ(MuxVarsAdd(m, "k", "<process/>", c), -1);
  EXPECT_EQ(MuxVarsError(m), nullptr);
  EXPECT_EQ(MuxVarsGet(0), nullptr);
  const std::string hm = std::to_string(m), hc = std::to_string(c);
  // Nine calls are refused and nine lines are expected, in the order of the calls; successful
  // calls add none.
  EXPECT_EQ(log->Take(), (std::vector<std::string>{
                             "2 MuxConfigSetPos: invalid configuration handle " + hm,
                             "2 MuxVarsGet: invalid merger handle " + hc,
                             "2 MuxVarsAdd: invalid configuration handle " + hm,
                             "2 MuxConfigAddOption: Unexpected Merge Config option 'Bogus'",
                             "2 MuxVarsDelete: invalid merger handle " + hm,
                             "2 MuxConfigDelete: invalid configuration handle " + hc,
                             "2 MuxVarsAdd: invalid merger handle " + hm,
                             "2 MuxVarsError: invalid merger handle " + hm,
                             "2 MuxVarsGet: invalid merger handle 0",
                         }));
}

// The six default configurations: three watermarking, three further ones.
std::vector<HostedPluginVars> SixDefaults() {
  std::vector<HostedPluginVars> plugins;
  const std::string kantar = ReadTestFile("subplug_kantar.xml");
  const std::string ipsos = ReadTestFile("subplug_ipsos.xml");
  for (int i = 1; i <= 3; ++i) {
    // The number goes into both the module name and the title suffix, so three copies of one
    // description keep distinct object ids and titles: the second is kantar2 with " #2".
    plugins.push_back({"kantar" + std::to_string(i),
                       {{"WorkOnly", ""}, {"TitleSuffix", " #" + std::to_string(i)}},
                       16,
                       kantar,
                       2,
                       2,
                       false});
  }
  for (int i = 1; i <= 3; ++i) {
    plugins.push_back({"ipsos" + std::to_string(i),
                       {{"WorkOnly", ""}, {"TitleSuffix", " #" + std::to_string(i)}},
                       16,
                       ipsos,
                       2,
                       0,
                       false});
  }
  return plugins;
}

TEST(MergePluginVars, WithoutSubPluginsTheBaseAsStored) {
  InstanceVars out;
  // A leftover value shows that the call resets this mask instead of adding bits to it.
  out.PluginPositionMask = 0xff;
  ASSERT_TRUE(MergePluginVars(Base(), {}, out));
  EXPECT_EQ(out.description, Base());
  EXPECT_EQ(out.PluginPositionMask | out.PluginInputPositionMask | out.PluginOutputPositionMask, 0);
}

TEST(MergePluginVars, SixDefaultConfigurations) {
  auto log = Log();
  std::vector<HostedPluginVars> plugins = SixDefaults();
  // Index 5 is ipsos3 and index 4 is ipsos2. Bit 1 of the excluded ipsos3 must be missing below,
  // while ipsos2 adds 2 to the 16 of the others.
  plugins[5].excluded = true;
  plugins[5].insert_position = 1;  // merged, but not in the masks
  plugins[4].insert_position = 2;
  InstanceVars out;
  ASSERT_TRUE(MergePluginVars(Base(), plugins, out));
  ExpectGolden("merged_six.golden.xml", out.description);
  EXPECT_EQ(out.PluginPositionMask, 16 | 2);
  EXPECT_EQ(out.PluginInputPositionMask, 16 | 2);
  // Bit 2 is missing here because it could come only from ipsos2, and the ipsos entries carry a 0
  // where the kantar entries carry a second 2.
  EXPECT_EQ(out.PluginOutputPositionMask, 16);
  EXPECT_EQ(log->Take(), std::vector<std::string>{});
}

TEST(MergePluginVars, OneSubPluginGivesTwoBlankIndentEvenWhenItAddsNothing) {
  InstanceVars out;
  std::vector<HostedPluginVars> one = {{"x1", {}, 16, "<process title=''/>", 0, 0, false}};
  ASSERT_TRUE(MergePluginVars(Base(), one, out));
  EXPECT_NE(out.description, Base());
  // The expected text is made by hand: read the base, complete it with an empty module path as
  // MuxVarsCreate does, and write it with two blanks.
  auto again = vars::ReadProcess(Base());
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Initialize(""), std::nullopt);
  EXPECT_EQ(out.description, again->MarshalXML("", "  "));
}

TEST(MergePluginVars, FailuresEndTheMerge) {
  struct Case {
    const char* name;
    HostedPluginVars bad;
    std::vector<std::string> log;
  };
  // The option case expects two lines: the engine logs the refused key, then the merge logs the
  // same reason with the plug-in's name.
  const Case cases[] = {
      {"define",
       {"ipsos2",
        {},
        16,
        "<process title=''><defines><define id='MAX_STREAMS' value='5'/></defines></process>",
        0,
        0,
        false},
       {"2 Inserting plugin ipsos2: Duplicate define 'MAX_STREAMS' with different value"}},
      {"empty",
       {"ipsos2", {}, 16, "", 0, 0, false},
       {"2 Inserting plugin ipsos2: No document element found at offset 0"}},
      {"option",
       {"ipsos2", {{"NoBars", ""}}, 16, "<process title=''/>", 0, 0, false},
       {"2 MuxConfigAddOption: Unexpected Merge Config option 'NoBars'",
        "2 Inserting plugin ipsos2: Unexpected Merge Config option 'NoBars'"}},
  };
  for (const Case& k : cases) {
    auto log = Log();
    std::vector<HostedPluginVars> plugins = SixDefaults();
    // Leaves kantar1 in front; the bad entry and kantar3 follow. Finding kantar1 but not kantar3
    // in the result shows that the merge stopped at the bad entry and did not skip it.
    plugins.resize(1);
    plugins.push_back(k.bad);
    plugins.push_back(SixDefaults()[2]);
    InstanceVars out;
    out.PluginPositionMask = 7;
    EXPECT_FALSE(MergePluginVars(Base(), plugins, out)) << k.name;
    EXPECT_EQ(log->Take(), k.log) << k.name;
    // The text of the last successful merge stays; the masks are not touched.
    EXPECT_NE(out.description.find("kantar1_kantar"), std::string::npos) << k.name;
    EXPECT_EQ(out.description.find("kantar3_kantar"), std::string::npos) << k.name;
    EXPECT_EQ(out.PluginPositionMask, 7);
  }
}

}  // namespace
}  // namespace castplug
