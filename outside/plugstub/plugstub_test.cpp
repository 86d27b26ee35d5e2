#include "outside/plugstub/plugstub.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "outside/varno/test_support.h"

namespace {

using varno_test::ExportedSymbols;
using varno_test::Library;

std::string PathOf(const std::string& name) {
  return std::string(PLUGSTUB_BUILD_DIR) + "/kelmor." + name + ".so";
}

// The header only supplies function types through decltype; the calls go through the loaded
// library.
TEST(PlugStub, AllGettersWithTheDescriptorValues) {
  Library lib(PathOf("plugstub"));
  EXPECT_STREQ(lib.Get<decltype(KELMOR_Plugin_GetVersion)>("KELMOR_Plugin_GetVersion")(), "2.0.1");
  EXPECT_STREQ(lib.Get<decltype(KELMOR_Plugin_GetName)>("KELMOR_Plugin_GetName")(),
               "KELMOR Tarvel.ZQ");
  struct Getter {
    const char* name;
    uint32_t value;
  };
  const Getter getters[] = {
      {"KELMOR_Plugin_GetFlags", 1},           {"KELMOR_Plugin_GetChannelCount", 2},
      {"KELMOR_Plugin_GetAudioInputCount", 1}, {"KELMOR_Plugin_GetAudioOutputCount", 0},
      {"KELMOR_Plugin_GetSampleRate", 48000},  {"KELMOR_Plugin_GetInsertPosition", 16},
  };
  // The looked-up name is added to a failure, since the loop shares one line.
  for (const auto& g : getters) {
    EXPECT_EQ(lib.Get<uint32_t()>(g.name)(), g.value) << g.name;
  }
}

struct ExportCase {
  const char* library;
  std::set<std::string> exports;
};

class PlugStubExports : public ::testing::TestWithParam<ExportCase> {};

// Compares whole sets, so a missing getter and an extra exported symbol both fail.
TEST_P(PlugStubExports, OnlyTheGetters) {
  EXPECT_EQ(ExportedSymbols(PathOf(GetParam().library)), GetParam().exports);
}

// The lambda names each case after its library, so library names must be valid in a test name.
INSTANTIATE_TEST_SUITE_P(
    Libraries, PlugStubExports,
    ::testing::Values(
        ExportCase{"plugstub",
                   {"KELMOR_Plugin_GetVersion", "KELMOR_Plugin_GetName", "KELMOR_Plugin_GetFlags",
                    "KELMOR_Plugin_GetChannelCount", "KELMOR_Plugin_GetAudioInputCount",
                    "KELMOR_Plugin_GetAudioOutputCount", "KELMOR_Plugin_GetSampleRate",
                    "KELMOR_Plugin_GetInsertPosition"}},
        ExportCase{
            "plugstub_partial",
            {"KELMOR_Plugin_GetVersion", "KELMOR_Plugin_GetName", "KELMOR_Plugin_GetChannelCount",
             "KELMOR_Plugin_GetAudioInputCount", "KELMOR_Plugin_GetAudioOutputCount"}}),
    [](const auto& info) { return std::string(info.param.library); });

// A host probes for optional getters by symbol, so a getter left out must be absent, not present
// with a default value.
TEST(PlugStub, PartialKeepsTheOtherGetters) {
  Library lib(PathOf("plugstub_partial"));
  EXPECT_EQ(lib.Symbol("KELMOR_Plugin_GetFlags"), nullptr);
  EXPECT_EQ(lib.Get<uint32_t()>("KELMOR_Plugin_GetChannelCount")(), 2u);
  EXPECT_STREQ(lib.Get<decltype(KELMOR_Plugin_GetName)>("KELMOR_Plugin_GetName")(),
               "KELMOR Tarvel.ZQ");
}

}  // namespace
