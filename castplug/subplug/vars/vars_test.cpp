/*
 * Checks reading a document into memory and writing it back, without the completion step. The
 * tests read XML text, write it with MarshalXML and compare the result with a golden file or
 * literal text, or read it a second time to show that nothing was lost. Because the comparisons
 * are literal, they also fix the order of elements, the indentation and the elements that appear
 * even when empty. Two tables cover the messages of failed reads and the names of insert
 * positions.
 */
#include "castplug/subplug/vars/vars.h"

#include <gtest/gtest.h>

#include "castplug/subplug/vars/test_golden.h"

namespace castplug::vars {
namespace {

using testing::ExpectGolden;
using testing::ReadTestFile;

TEST(VarsModel, ReadsAndWritesTheWholeDocument) {
  auto p = ReadProcess(ReadTestFile("subplug_kantar.xml"));
  ASSERT_TRUE(p) << p.error();
  const std::string written = p->MarshalXML("", "  ");
  // The golden file fixes the exact output; the second read below shows in addition that the
  // output is a stable form, which writes out unchanged.
  ExpectGolden("subplug_kantar.golden.xml", written);

  // The written form reads back to the same document.
  auto again = ReadProcess(written);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->MarshalXML("", "  "), written);
}

// The root is "Process" in the input but "process" in the output. The input has `vutable` before
// `statusbar`, and the output puts them in its own fixed order.
TEST(VarsModel, RootUnderAnyNameAndAlwaysWrittenElements) {
  auto p = ReadProcess(R"(<Process title="t"><objects><object id="o"><workspace id="w"/>)"
                       R"(</object></objects><vutable title="x"/><statusbar/></Process>)");
  ASSERT_TRUE(p) << p.error();
  // The `title` given on `vutable` is not written back, while the empty `default_name` is, and so
  // are the empty elements.
  EXPECT_EQ(p->MarshalXML("", " "),
            "<process title=\"t\" default_name=\"\">\n"
            " <objects>\n"
            "  <object id=\"o\">\n"
            "   <preset></preset>\n"
            "   <vu></vu>\n"
            "   <vupanel></vupanel>\n"
            "   <workspace id=\"w\">\n"
            "    <vu></vu>\n"
            "   </workspace>\n"
            "  </object>\n"
            " </objects>\n"
            " <preset></preset>\n"
            " <settings></settings>\n"
            " <statusbar></statusbar>\n"
            " <vutable></vutable>\n"
            " <channelbar></channelbar>\n"
            " <options></options>\n"
            "</process>");
}

// The combo's children are given as text, setup, item, scales, slider and come out in the reverse
// order, because output follows the slots of the kind and not the input. In the row, the group
// likewise moves behind the table.
TEST(VarsModel, ChildrenAreWrittenGroupedByKind) {
  auto p = ReadProcess(
      R"(<process title=""><objects><object id="o"><workspace id="w"><config>)"
      R"(<row><onoff var="a"/><group column="1"><edit var="g"/></group><table id="t"/>)"
      R"(<combo var="b"><![CDATA[ text ]]><setup/><item title="i"/><scales/><slider var="n"/></combo>)"
      R"(</row></config></workspace></object></objects></process>)");
  ASSERT_TRUE(p) << p.error();
  const std::string out = p->MarshalXML("", "");
  EXPECT_NE(out.find("<row>\n<onoff var=\"a\"></onoff>\n<combo var=\"b\">\n"
                     "<slider var=\"n\"></slider>\n<scales></scales>\n<item title=\"i\"></item>\n"
                     "<setup></setup>\n<![CDATA[ text ]]>\n</combo>\n<table id=\"t\"></table>\n"
                     "<group column=\"1\">\n<edit var=\"g\"></edit>\n</group>\n</row>"),
            std::string::npos)
      << out;
}

TEST(VarsModel, TextsAndAttributesReadBackTheSame) {
  Process p;
  Element bar(Kind::StatusBar, "statusbar");
  Element c(Kind::WsControl, "metertext");
  // XML readers may turn a raw tab or line break in an attribute into a blank, and a CDATA section
  // ends at the first "]]>". Both values must therefore be written in a form that survives
  // reading.
  c.Set("title", "a & b < c > d \"e\" 'f'\ttab\nline\rcr");
  c.text = "x ]]> y <z> & \"q\"";
  p.StatusBar.AddChild(c);
  const std::string out = p.MarshalXML("", "  ");
  auto back = ReadProcess(out);
  ASSERT_TRUE(back) << back.error() << "\n" << out;
  // at() throws when the control was lost, where plain indexing would be undefined.
  const Element& read = back->StatusBar.children.at(0);
  EXPECT_EQ(read.Get("title"), c.Get("title"));
  EXPECT_EQ(read.text, c.text);
}

TEST(VarsModel, ReadFailures) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The first two messages come from the XML parser, so a change in its wording or offsets shows
  // up here. The last two name the attribute whose text does not fit its integer or flag type.
  const Case cases[] = {
      {"", "No document element found at offset 0"},
      {"<process><objects>", "Start-end tags mismatch at offset 17"},
      {R"(<process><objects><object id="o"><workspace dev="x"/></object></objects></process>)",
       "attribute 'dev': 'x' is not an integer"},
      {R"(<process><structs><struct id="s"><var id="v" nosave="yes"/></struct></structs></process>)",
       "attribute 'nosave': 'yes' is not a flag"},
  };
  for (const Case& c : cases) {
    auto p = ReadProcess(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error(), c.error) << c.text;
  }
}

// The named values are 0 and the single bits 1 to 32. A combination such as 3 = 1 + 2 has no name,
// nor have -1 and 64.
TEST(VarsModel, InsertPositionNames) {
  const std::pair<InsertPos, const char*> cases[] = {
      {0, "PLUGIN_INSERTPOS_NONE"},
      {1, "PLUGIN_INSERTPOS_BEFOREINPUT"},
      {2, "PLUGIN_INSERTPOS_INPUT"},
      {4, "PLUGIN_INSERTPOS_BEFORECLIP"},
      {8, "PLUGIN_INSERTPOS_BEFOREOUTPUT"},
      {16, "PLUGIN_INSERTPOS_OUTPUT"},
      {32, "PLUGIN_INSERTPOS_MPX"},
      {-1, ""},
      {3, ""},
      {64, ""},
  };
  for (const auto& [pos, name] : cases) EXPECT_EQ(InsertPosString(pos), name) << pos;
}

}  // namespace
}  // namespace castplug::vars
