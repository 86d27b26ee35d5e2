/*
 * Pins down how option texts are read: the yes/no rules, the difference between an absent key and
 * an empty value, copies of the store, use from two threads, and the splitting of key=value texts.
 * Most tests fill a store or config locally and look at the result, so they share no state and can
 * run in any order.
 */
#include "castplug/host/options.h"

#include <gtest/gtest.h>

#include <thread>

namespace castplug {
namespace {

TEST(GetOptionBool, TableOfValues) {
  struct Case {
    const char* value;
    uint8_t yes;
  };
  // The less obvious rows: " 7" passes because the number parse skips leading blanks, "010" is
  // octal 8, "-0x5" is a negative hex number, and "1x" is not wholly a number, so it counts as an
  // unknown word and means yes.
  const Case cases[] = {{"", 1},      {"1", 1},    {"2", 1},     {"0x10", 1}, {"YES", 1},
                        {"Y", 1},     {"True", 1}, {"maybe", 1}, {" 7", 1},   {"010", 1},
                        {"0", 0},     {"-1", 0},   {"0x0", 0},   {"No", 0},   {"N", 0},
                        {"FALSE", 0}, {"00", 0},   {"-0x5", 0},  {"n", 0},    {"1x", 1}};
  for (const Case& c : cases) {
    OptionMap options;
    options.Set("K", c.value);
    const OptionBool b = GetOptionBool(options, "K");
    EXPECT_EQ(b.present, 1) << '"' << c.value << '"';
    EXPECT_EQ(b.value, c.yes) << '"' << c.value << '"';
  }
}

TEST(GetOptionBool, AbsentKeyIsNotPresent) {
  OptionMap options;
  options.Set("k", "1");
  const OptionBool b = GetOptionBool(options, "K");  // keys are case-sensitive
  EXPECT_EQ(b.present, 0);
  EXPECT_EQ(b.value, 0);
}

TEST(GetOption, PresentFlagAndDefaults) {
  OptionMap options;
  options.Set("EMPTY", "");
  options.Set("A", "x");
  options.Set("A", "y");  // replaces
  // An empty value counts as present, which is also why GetOptionOr below gives "" for it and not
  // the default.
  ASSERT_TRUE(GetOption(options, "EMPTY").has_value());
  EXPECT_EQ(*GetOption(options, "EMPTY"), "");
  EXPECT_EQ(*GetOption(options, "A"), "y");
  EXPECT_FALSE(GetOption(options, "B").has_value());
  EXPECT_EQ(GetOptionOr(options, "EMPTY", "dflt"), "");
  EXPECT_EQ(GetOptionOr(options, "B", "dflt"), "dflt");
  EXPECT_EQ(GetOptionOr(options, "A", "dflt"), "y");
  // The copy owns its values: changing "A" in the original afterwards leaves "y" here.
  OptionMap copy = options;
  options.Set("A", "z");
  EXPECT_EQ(*GetOption(copy, "A"), "y");
}

TEST(OptionMap, SetOnOneThreadReadOnAnother) {
  OptionMap options;
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) options.Set("K" + std::to_string(i % 10), std::to_string(i));
  });
  // The results are thrown away because "K3" may or may not be set yet. The loop only makes reads
  // overlap with writes, so that a missing lock can show up as a crash or in a race detector.
  for (int i = 0; i < 2000; ++i) (void)GetOptionOr(options, "K3", "");
  writer.join();
  // Key K9 is written when i ends in 9, so its last value comes from i = 1999. The join makes that
  // write certain to be done.
  EXPECT_EQ(*GetOption(options, "K9"), "1999");
}

TEST(ParseOptionList, SplitsAtFirstEqualsSign) {
  SubPluginConfig config;
  // "WorkOnly" comes first as a bare key and then with a value, so the later text must win.
  ParseOptionList(config, "kantar1", "", {"a=b=c", "EMPTY=", "a2=x"},
                  {"WorkOnly", "k=v=w", "WorkOnly=again"});
  EXPECT_EQ(config.name, "kantar1");
  EXPECT_EQ(config.short_name, "kantar1");
  EXPECT_EQ(config.options.at("a"), "b=c");
  EXPECT_EQ(config.options.at("EMPTY"), "");
  EXPECT_EQ(config.options.at("a2"), "x");
  EXPECT_EQ(config.merge_options.at("WorkOnly"), "again");
  EXPECT_EQ(config.merge_options.at("k"), "v=w");
  EXPECT_EQ(config.flags, 0u);
  EXPECT_EQ(config.insert_position, 0);

  SubPluginConfig named;
  // Here the short name is given, so it is not replaced by the name, and "x" keeps the later of
  // its two values.
  ParseOptionList(named, "Kantar 1", "kantar", {"x=1", "x=2"}, {});
  EXPECT_EQ(named.short_name, "kantar");
  EXPECT_EQ(named.options.at("x"), "2");
}

TEST(ParseOptionList, MalformedTextThrowsInsteadOfEndingTheProcess) {
  SubPluginConfig config;
  try {
    // A good text stands first, so the throw happens in the middle of the list.
    ParseOptionList(config, "ipsos1", "ipsos", {"good=1", "broken"}, {});
    FAIL() << "no exception";
  } catch (const OptionFormatError& e) {
    EXPECT_STREQ(e.what(), " option broken needs key=value format");
  }
}

}  // namespace
}  // namespace castplug
