/*
 * Checks the sub-plug-in registry against real shared libraries that lie beside the test program.
 * Apart from the folder check, the tests start a log capture and then count recorded lines such as
 * StaticInit or StaticExit, which show how often a library was really entered. The registry
 * outlives a single test: a remembered result stays until UnloadPluginLibraries, so a test that
 * expects one StaticInit line needs a library that is not yet in the registry when it begins.
 */
#include "castplug/subplug/plugin_registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "castplug/subplug/subplug_test_support.h"

namespace castplug {
namespace {

namespace fs = std::filesystem;
using testing::LogCount;
using testing::StartLogCapture;

fs::path Lib(const std::string& short_name) {
  return CastplugDirectory() / ("kelmor." + short_name + ".so");
}

TEST(PluginRegistry, CastplugDirectoryIsTheFolderOfThisCode) {
  // The test program runs beside castplug.so and the stand-ins.
  EXPECT_TRUE(fs::exists(CastplugDirectory() / "castplug.so"));
  EXPECT_TRUE(fs::exists(Lib("kantar")));
}

TEST(PluginRegistry, ALibraryIsLoadedAndInitialisedOncePerCanonicalPath) {
  StartLogCapture();
  const fs::path dir = CastplugDirectory();
  // The link has another folder and file name than the library, so it reaches the same record only
  // if the key resolves symbolic links.
  const fs::path link = testing::TempPath("subplug_registry_link.so");
  fs::remove(link);
  fs::create_symlink(Lib("kantar"), link);
  auto first = AcquirePluginLibrary(Lib("kantar"));
  ASSERT_TRUE(first);
  const fs::path spellings[] = {Lib("kantar"), dir / "." / "kelmor.kantar.so",
                                dir / ".." / dir.filename() / "kelmor.kantar.so", link};
  for (const fs::path& spelling : spellings) {
    auto again = AcquirePluginLibrary(spelling);
    ASSERT_TRUE(again) << spelling;
    EXPECT_EQ(again.get(), first.get()) << spelling;
    EXPECT_EQ(again->descriptor, first->descriptor);
  }
  EXPECT_EQ(first->path, fs::canonical(Lib("kantar")).string());
  // The colon limits the match to this library, as "kantar_v2: StaticInit" does not contain
  // "kantar: StaticInit".
  EXPECT_EQ(LogCount("kantar: StaticInit"), 1u);
  EXPECT_EQ(LogCount("kantar: SetLogSeverity 9"), 1u);
  fs::remove(link);
}

TEST(PluginRegistry, RefusalsAreReportedOnceAndRemembered) {
  const fs::path garbage = testing::TempPath("kelmor.garbage.so");
  std::ofstream(garbage) << "not a library";
  struct Case {
    fs::path path;
    std::string message;  // empty: nothing logged
  } cases[] = {
      {Lib("kantar_initfail"),
       fs::canonical(Lib("kantar_initfail")).string() + ".StaticInit failed"},
      {Lib("kantar_noinit"),
       fs::canonical(Lib("kantar_noinit")).string() + " KELMOR_Plugin_Init not found"},
      {garbage, fs::canonical(garbage).string() + " exists but can not be loaded: "},
      {CastplugDirectory() / "kelmor.nosuch.so", ""},
  };
  // Two rounds per case: the first call may log its refusal, the second, after ClearLog, has to
  // stay silent because the result is remembered.
  for (const Case& c : cases) {
    StartLogCapture();
    EXPECT_FALSE(AcquirePluginLibrary(c.path)) << c.path;
    if (c.message.empty()) {
      EXPECT_EQ(testing::LogLines().size(), 0u) << testing::LogText();
    } else {
      // Record puts the severity before the text, so the leading 3 checks the level too. The
      // garbage case is matched only up to its colon, since the reason that follows is not fixed.
      EXPECT_EQ(LogCount("3 " + c.message), 1u) << testing::LogText();
    }
    testing::ClearLog();
    EXPECT_FALSE(AcquirePluginLibrary(c.path));
    EXPECT_EQ(testing::LogLines().size(), 0u) << testing::LogText();
  }
  fs::remove(garbage);
}

TEST(PluginRegistry, AMissingPathStaysEmptyWhenTheFileAppearsLater) {
  StartLogCapture();
  const fs::path dir = testing::TempPath("subplug_registry_late");
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The empty result is remembered under this key, so the copy made next is not tried.
  EXPECT_FALSE(AcquirePluginLibrary(dir / "kelmor.kantar.so"));
  fs::copy_file(Lib("kantar"), dir / "kelmor.kantar.so");
  EXPECT_FALSE(AcquirePluginLibrary(dir / "kelmor.kantar.so"));
  fs::remove_all(dir);
}

TEST(PluginRegistry, UnloadRunsStaticExitOncePerInitialisedLibrary) {
  StartLogCapture();
  ASSERT_TRUE(AcquirePluginLibrary(Lib("kantar")));
  ASSERT_TRUE(AcquirePluginLibrary(Lib("ipsos")));
  ASSERT_FALSE(AcquirePluginLibrary(Lib("kantar_initfail")));
  UnloadPluginLibraries();
  EXPECT_EQ(LogCount("kantar: StaticExit"), 1u);
  EXPECT_EQ(LogCount("ipsos: StaticExit"), 1u);
  EXPECT_EQ(LogCount("kantar_initfail: StaticExit"), 0u);
  // The registry is empty by now, so this call adds no line. The total of 2 covers every library,
  // so no third one may be initialised when the test begins.
  UnloadPluginLibraries();
  EXPECT_EQ(LogCount("StaticExit"), 2u);
}

TEST(PluginRegistry, ConcurrentFirstUsesInitialiseOnce) {
  StartLogCapture();
  std::vector<const PluginDescriptor*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element, so the vector needs no lock; the joins come before
    // it is read.
    threads.emplace_back([&seen, i] {
      if (auto library = AcquirePluginLibrary(Lib("kantar_v2"))) seen[i] = library->descriptor;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const PluginDescriptor* descriptor : seen) {
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(descriptor, seen[0]);
  }
  EXPECT_EQ(LogCount("kantar_v2: StaticInit"), 1u);
}

TEST(PluginRegistry, SubPluginLogSinkDropsDebugAndPassesTheRest) {
  StartLogCapture();
  SubPluginLogSink(10, "debug line");
  SubPluginLogSink(2, "error line");
  SubPluginLogSink(9, "verb5 line");
  // Record would store a null text as an empty string, so the "(null)" expected below has to be
  // filled in before the line gets there.
  SubPluginLogSink(3, nullptr);
  EXPECT_EQ(LogCount("debug line"), 0u);
  EXPECT_EQ(LogCount("2 error line"), 1u);
  EXPECT_EQ(LogCount("9 verb5 line"), 1u);
  EXPECT_EQ(LogCount("3 (null)"), 1u);
}

}  // namespace
}  // namespace castplug
