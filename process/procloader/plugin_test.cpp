/*
 * Loads small fixture plug-ins through LoadPlugin and checks the three outcomes: all getters
 * bound, the optional group cut short, and loading refused. The PFX_ and FX_ macros give the paths
 * of the fixture libraries.
 */
#include <gtest/gtest.h>

#include "process/procloader/procloader.h"

namespace {

procloader::PluginConfig Config(const std::string& path) {
  // Cuts the last three characters, ".so", since the loader adds the suffix itself; the final
  // check in NotAPlugin shows "/nonexistent/plug" turning into "/nonexistent/plug.so".
  return procloader::PluginConfig{"P", path.substr(0, path.size() - 3), "p"};
}

TEST(ProcloaderPlugin, AllGetters) {
  auto p = procloader::LoadPlugin(Config(PFX_all));
  ASSERT_TRUE(p) << p.error().Message();
  auto& plug = **p;
  EXPECT_EQ(plug.GetVersion(), "9.8.7");
  EXPECT_EQ(plug.GetName(), "Fixture Plug");
  EXPECT_EQ(plug.GetFlags().value(), 5u);
  EXPECT_EQ(plug.GetChannelCount().value(), 2u);
  EXPECT_EQ(plug.GetAudioInputCount().value(), 1u);
  EXPECT_EQ(plug.GetAudioOutputCount().value(), 0u);
  EXPECT_EQ(plug.GetSampleRate().value(), 44100u);
  EXPECT_EQ(plug.GetInsertPosition().value(), 3u);
}

TEST(ProcloaderPlugin, OptionalGroupEndsAtFirstAbsentGetter) {
  struct Case {
    const char* path;
    bool flags;  // GetFlags bound; the later five getters are absent in both cases
  } cases[] = {{PFX_three, true}, {PFX_noflags, false}};
  // Loading must succeed in both cases, because a short optional group is not an error.
  for (const auto& c : cases) {
    auto p = procloader::LoadPlugin(Config(c.path));
    ASSERT_TRUE(p) << p.error().Message();
    auto& plug = **p;
    EXPECT_EQ(plug.GetFlags().has_value(), c.flags) << c.path;
    if (c.flags) {
      EXPECT_EQ(plug.GetFlags().value(), 5u);
    }
    // Pointers to members let one loop body check all five getters for the same error.
    for (auto getter :
         {&procloader::Plugin::GetChannelCount, &procloader::Plugin::GetAudioInputCount,
          &procloader::Plugin::GetAudioOutputCount, &procloader::Plugin::GetSampleRate,
          &procloader::Plugin::GetInsertPosition}) {
      auto v = (plug.*getter)();
      ASSERT_FALSE(v) << c.path;
      EXPECT_EQ(v.error(), procloader::ErrMissingFunction());
    }
    EXPECT_EQ(plug.GetName(), "Fixture Plug");
  }
}

TEST(ProcloaderPlugin, NotAPlugin) {
  struct Case {
    const char* path;
    // The entry the error must name. FX_full is a processing library without the plug-in entries,
    // so it already fails at GetVersion, while PFX_noname gets past that and fails at GetName.
    const char* missing;
  } cases[] = {{PFX_noname, "KELMOR_Plugin_GetName"}, {FX_full, "KELMOR_Plugin_GetVersion"}};
  for (const auto& c : cases) {
    auto p = procloader::LoadPlugin(Config(c.path));
    ASSERT_FALSE(p);
    EXPECT_TRUE(base::IsError(p.error(), procloader::ErrMissingFunction()));
    // rfind with position 0 can match just at the start, so a result of 0 means that the message
    // begins with this text.
    EXPECT_EQ(
        p.error().Message().rfind("missing function in dynamic library: symbol not found: ", 0),
        0u);
    EXPECT_NE(p.error().Message().find(c.missing), std::string::npos) << p.error().Message();
  }
  // A file that is not found fails before any symbol lookup and so gives a different message.
  auto none = procloader::LoadPlugin(procloader::PluginConfig{"P", "/nonexistent/plug", "p"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "dynamic library not found: /nonexistent/plug.so");
}

}  // namespace
