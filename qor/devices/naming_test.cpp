/*
 * Checks the naming functions with tables of inputs and expected results, and the naming file
 * against a literal text that fixes its exact bytes. The encoder and decoder are tested both
 * together and apart, so a change that alters both in the same way still fails on the literal. The
 * last test covers the choice of a frame count by NegotiateFrames. ASSERT is used where later
 * lines index or dereference the result, since EXPECT would carry on into them.
 */
#include "qor/devices/naming.h"

#include <gtest/gtest.h>

#include "qor/devices/records.h"
#include "tools/base/escape.h"

namespace devices {
namespace {

TEST(Naming, ChannelNamesJoin) {
  struct Case {
    std::vector<std::string> names;
    std::string joined;
  } cases[] = {
      {{}, ""},
      {{"Solo"}, "Solo"},
      {{"Analog In 1", "Analog In 2"}, "Analog In 1/2"},
      {{"ADAT 3 L", "ADAT 3 R"}, "ADAT 3 L/R"},
      {{"Left", "Right"}, "Left/Right"},
      {{"Mic 1", "Line 2"}, "Mic 1/Line 2"},
      {{"In 1", "In 2", "In 3"}, "In 1/2/3"},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_names_join(c.names), c.joined);
}

TEST(Naming, DefaultGroups) {
  std::vector<std::string> eight;
  for (int i = 1; i <= 8; ++i) eight.push_back("In " + std::to_string(i));
  auto groups = BuildGroups(eight, 8, 2);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].Name, "In 1/2");
  EXPECT_EQ(groups[3].Name, "In 7/8");
  // The fourth pair starts at 3 * 2 = 6, and positions count from 0, so "In 7" is at 6.
  EXPECT_EQ(groups[3].driverIndex, (std::vector<int>{6, 7}));

  // Five channels: the fifth belongs to no group.
  EXPECT_EQ(BuildGroups({"a", "b", "c", "d", "e"}, 5, 2).size(), 2u);
  // Only three of four channels named: the second group holds one name.
  auto short_names = BuildGroups({"In 1", "In 2", "In 3"}, 4, 2);
  ASSERT_EQ(short_names.size(), 2u);
  EXPECT_EQ(short_names[1].List, (std::vector<std::string>{"In 3"}));
  EXPECT_EQ(short_names[1].Name, "In 3");
  // A group size of 0 makes no groups.
  EXPECT_TRUE(BuildGroups(eight, 8, 0).empty());
}

// "a<>b" gives two underscores that collapse into one, while the lone "_" shows that trimming
// spares a name of one character.
TEST(Naming, SafeFileName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"R7.ZQ QOR", "R7.ZQ QOR"},
      {"a:b/c", "a_b_c"},
      {"..hidden", "hidden"},
      {"__x__", "x"},
      {"con", "con_"},
      {"COM1", "COM1_"},
      {"a<>b", "a_b"},
      {"tab\there", "tab_here"},
      {"_", "_"},
      {"x\xC2\x85y", "x_y"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFileName(c.in), c.out) << c.in;
  // Each 'a' is one byte, so the limit of 100 characters is also 100 bytes here.
  EXPECT_EQ(SafeFileName(std::string(150, 'a')).size(), 100u);
}

TEST(Naming, SafeComponentKeepsNamesOutOfOtherFolders) {
  EXPECT_EQ(SafeComponent("Software Test Driver"), "Software Test Driver");
  // Dots survive when the name holds anything else; without separators they are ordinary text.
  EXPECT_EQ(SafeComponent("../../etc"), ".._.._etc");
  EXPECT_EQ(SafeComponent(".."), "_");
  EXPECT_EQ(SafeComponent("a\\b"), "a_b");
  EXPECT_EQ(SafeComponent(""), "_");
}

TEST(Naming, FileGoldenAndRoundTrip) {
  driverIONaming n;
  n.Inputs = {{"In 1/2", {"In 1", "In 2"}, {0, 1}}};
  // The markup characters exercise the escaping, and the empty List must come out as null.
  n.Outputs = {{"<A&B>", {}, {}}};
  const std::string golden =
      "{\n"
      "  \"Warning\": \"Only the Name fields are customizable, any other changes will prevent "
      "it from working!\",\n"
      "  \"Inputs\": [\n"
      "    {\n"
      "      \"Name\": \"In 1/2\",\n"
      "      \"List\": [\n"
      "        \"In 1\",\n"
      "        \"In 2\"\n"
      "      ]\n"
      "    }\n"
      "  ],\n"
      "  \"Outputs\": [\n"
      "    {\n"
      "      \"Name\": \"\\u003cA\\u0026B\\u003e\",\n"
      "      \"List\": null\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(EncodeNamingFile(n), golden);
  auto back = DecodeNamingFile(golden);
  ASSERT_TRUE(back) << back.error().Message();
  // Compares members, not whole records: the input has driverIndex {0, 1}, but the decoded group
  // has none, so operator== would fail.
  EXPECT_EQ(back->Inputs[0].List, n.Inputs[0].List);
  EXPECT_EQ(back->Outputs[0].Name, "<A&B>");
  EXPECT_EQ(base::JsonQuote("\xE2\x80\xA8|\xE2\x80\xA9", base::kJsonHtmlSafeQuote),
            "\"\\u2028|\\u2029\"");
}

TEST(Naming, DecodeIgnoresCaseAndUnknownMembers) {
  auto n = DecodeNamingFile(R"({"inputs":[{"name":"X","list":["a"]}],"OUTPUTS":null,"z":1})");
  ASSERT_TRUE(n);
  ASSERT_EQ(n->Inputs.size(), 1u);
  EXPECT_EQ(n->Inputs[0].Name, "X");
  EXPECT_TRUE(n->Outputs.empty());
  EXPECT_FALSE(DecodeNamingFile("{not json"));
  // Valid JSON with a wrong type must fail too, not give an empty Name.
  EXPECT_FALSE(DecodeNamingFile(R"({"Inputs":[{"Name":3}]})"));
}

TEST(Naming, DriverIndexResolvesOrMinusOne) {
  std::vector<ioNaming> g = {{"", {"B", "gone"}, {}}};
  ResolveDriverIndex(g, {"A", "B"});
  EXPECT_EQ(g[0].driverIndex, (std::vector<int>{1, -1}));
}

// 99 is the default passed in and appears in no list, so a result of 99 can only mean that no
// listed size was chosen.
TEST(Frames, Negotiation) {
  struct Case {
    int32_t size;
    std::vector<uint32_t> list;
    uint32_t want;
  } cases[] = {
      {256, {64, 128, 256, 512}, 256},  // matching
      {512, {64, 128, 256}, 256},       // divider
      {96, {32, 64, 128, 192}, 32},     // the walk stops at 128
      {32, {64, 128}, 64},              // multiple
      {48, {64, 128, 256}, 99},         // default
      {128, {256, 64}, 256},            // unordered: 64 is never tried
  };
  for (const auto& c : cases) EXPECT_EQ(NegotiateFrames(c.size, c.list, 99), c.want) << c.size;
}

}  // namespace
}  // namespace devices
