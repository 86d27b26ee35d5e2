/*
 * Checks the name rules on their own and then the splitting of whole option values, along with the
 * log lines left by items that are refused or only complained about.
 */
#include "castplug/subplug/plugin_list.h"

#include <gtest/gtest.h>

#include "castplug/subplug/subplug_test_support.h"

namespace castplug {
namespace {

using testing::LogCount;
using testing::StartLogCapture;

// "kelmor.kantar.so" is valid because its dots are inside; ".." is not, because it starts with
// one. The bytes c3 a4 are a UTF-8 letter outside ASCII.
TEST(PluginNames, OnlyLettersDigitsUnderscoreDashAndInnerDots) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"kantar", true},   {"kantar_2-x", true}, {"a.b", true},          {"kelmor.kantar.so", true},
      {"", false},        {".hidden", false},   {"trail.", false},      {"..", false},
      {"../evil", false}, {"a/b", false},       {"/abs", false},        {"sp ace", false},
      {"tab\t", false},   {"x=y", false},       {"k\xc3\xa4nt", false}, {"a\\b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidPluginName(c.name), c.valid) << c.name;
}

// The expected pairs are name, then short name, in the order of the items. "k=a=b" is split at its
// first "=" only.
TEST(PluginList, ItemsNamesAndShortNames) {
  StartLogCapture();
  struct Case {
    const char* value;
    std::vector<std::pair<std::string, std::string>> configs;
  } cases[] = {
      {"kantar|x=ipsos|", {{"plug1", "kantar"}, {"x", "ipsos"}}},
      {"kantar=", {{"kantar", "kantar"}}},
      {"a|b|c=d|e", {{"plug1", "a"}, {"plug2", "b"}, {"c", "d"}, {"plug3", "e"}}},
      {"||", {}},
      {"", {}},
      {"k=a=b", {}},  // short name "a=b" is refused
  };
  for (const Case& c : cases) {
    RequestedPlugins list = ParsePluginList(c.value);
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& config : list.configs) got.emplace_back(config.name, config.short_name);
    EXPECT_EQ(got, c.configs) << c.value;
    EXPECT_EQ(list.names.size(), std::set<std::string>(list.names).size());
  }
}

// "=kantar" takes the empty-name branch and the others fail the name check; either way there is
// one ERROR and no entry in configs or names. Blanks are not trimmed, so " kantar" is refused.
TEST(PluginList, RefusedNamesNeverBecomeConfigurations) {
  const char* refused[] = {"=kantar", "../x=kantar", "x=../kantar", "x=/tmp/evil",
                           "x=a/b",   " kantar",     "x=.kantar",   "dir/x=kantar"};
  for (const char* item : refused) {
    StartLogCapture();
    RequestedPlugins list = ParsePluginList(item);
    EXPECT_TRUE(list.configs.empty()) << item;
    EXPECT_TRUE(list.names.empty()) << item;
    EXPECT_EQ(LogCount("2 "), 1u) << item;
    EXPECT_EQ(LogCount("refused"), 1u) << item;
  }
}

// The ERROR does not refuse the item: it is kept with its short name unchanged, and lacking "=" it
// gets the name plug1.
TEST(PluginList, FullLibraryNameIsReportedAndUsedAsWritten) {
  StartLogCapture();
  RequestedPlugins list = ParsePluginList("kelmor.kantar.so");
  ASSERT_EQ(list.configs.size(), 1u);
  EXPECT_EQ(list.configs[0].name, "plug1");
  EXPECT_EQ(list.configs[0].short_name, "kelmor.kantar.so");
  EXPECT_EQ(LogCount("2 KELMOR_PLUGINS does not accept full library name, only short : "
                     "kelmor.kantar.so -> kantar"),
            1u);
}

}  // namespace
}  // namespace castplug
