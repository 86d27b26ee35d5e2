#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "castplug/core/preset_provider.h"
#include "castplug/core/processing.h"
#include "castplug/subplug/plugin_registry.h"
#include "castplug/subplug/subplug_test_support.h"
#include "castplug/subplug/varsschema/base_vars.h"
#include "castplug/subplug/varsschema/validate.h"
#include "outside/pluginhost/plugin_host.h"

namespace castplug {
namespace {

namespace fs = std::filesystem;
using testing::LogCount;
using testing::LogIndex;
using testing::StartLogCapture;

class InstallPluginsTest : public ::testing::Test {
 protected:
  // A fresh capture for each test, so that the exact counts below do not include lines from an
  // earlier one.
  void SetUp() override { StartLogCapture(); }

  std::unique_ptr<CCastplugProcessing> Install(
      std::vector<std::pair<std::string, std::string>> options, uint32_t frames = 64,
      bool* result = nullptr) {
    // Options are added to those already in parameters_. A test that installs again under other
    // conditions first assigns an empty value, or the old options would still apply.
    for (auto& [key, value] : options) parameters_.options.Set(key, value);
    info_.frames = frames;
    auto processing = std::make_unique<CCastplugProcessing>(parameters_.options);
    const bool ok = processing->InstallPlugins(host_.record(), parameters_, info_);
    if (result != nullptr) *result = ok;
    // A failed expectation does not end the function, so the caller gets the object in either case
    // and can go on with its own checks.
    EXPECT_TRUE(ok);
    return processing;
  }
  static std::vector<std::string> Names(const CVarnoProcessing& p) {
    std::vector<std::string> names;
    for (auto& plugin : p.plugins()) names.push_back(plugin->name);
    return names;
  }

  // The processing objects are locals of the tests and are destroyed before these members, so the
  // host record outlives the sub-plug-ins that were given it.
  pluginhost::PluginHost host_;
  InstanceParameters parameters_;
  SubPluginCreationInfo info_;
};

TEST_F(InstallPluginsTest, TheSixDefaultsAreInstalledInOrderAndAreTheSources) {
  auto p = Install({});
  EXPECT_EQ(Names(*p), (std::vector<std::string>{"kantar1", "kantar2", "kantar3", "ipsos1",
                                                 "ipsos2", "ipsos3"}));
  // With the default names, source i is the same object as plugin i, not a second instance.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(p->PluginSources[i], p->plugins()[i]);
  EXPECT_EQ(LogCount("4 Loaded plugin kelmor.kantar.so name='KELMOR kantar stand-in' "
                     "version=1.0.0"),
            3u);
  EXPECT_EQ(LogCount("4 Plugin kelmor.ipsos.so Selecting processing frames per chunk=64 "
                     "possible:32,48,64,128,240,256,"),
            3u);
  // One library load and start per library, however many configurations use it.
  EXPECT_EQ(LogCount("kantar: StaticInit"), 1u);
  EXPECT_EQ(LogCount("ipsos: StaticInit"), 1u);
  // The first object is still alive here, so the second install finds both libraries in use. The
  // unchanged start count and the equal descriptor pointers show that they were shared, not loaded
  // again.
  auto again = Install({});
  EXPECT_EQ(LogCount("kantar: StaticInit"), 1u);
  EXPECT_EQ(again->plugins()[0]->descriptor(), p->plugins()[0]->descriptor());
}

TEST_F(InstallPluginsTest, TheMergedDescriptionValidatesAndNamesEachConfiguration) {
  auto p = Install({});
  std::string error;
  EXPECT_TRUE(ValidateVarsXml(p->instance_vars(), error)) << error;
  EXPECT_NE(p->instance_vars(), BaseVarsXml());
  // One title from the first and last kantar configurations and one from ipsos; the number comes
  // from each configuration's own options, so it tells instances of the same library apart.
  for (const char* title : {"Watermark #1", "Watermark #3", "Ipsos #2"}) {
    EXPECT_NE(p->instance_vars().find(title), std::string::npos) << title;
  }
  // The six share one insert position, so the combined masks equal that single flag.
  EXPECT_EQ(p->PluginPositionMask, PLUGIN_INSERTPOS_OUTPUT);
  EXPECT_EQ(p->PluginInputPositionMask, PLUGIN_INSERTPOS_OUTPUT);
  EXPECT_EQ(p->PluginOutputPositionMask, PLUGIN_INSERTPOS_OUTPUT);
}

TEST_F(InstallPluginsTest, NoDefaultsOption) {
  // It is whether the text is empty that counts, not its meaning: "no" switches the defaults off
  // just as "1" does.
  struct Case {
    const char* value;
    size_t hosted;
  } cases[] = {{"1", 0}, {"no", 0}, {"", 6}};
  for (const Case& c : cases) {
    parameters_ = {};
    auto p = Install({{"KELMOR_PLUGINS_NODEFAULT", c.value}});
    EXPECT_EQ(p->plugins().size(), c.hosted) << c.value;
    if (c.hosted == 0) {
      EXPECT_EQ(p->instance_vars(), BaseVarsXml());
      EXPECT_EQ(p->PluginPositionMask, 0);
      for (auto& source : p->PluginSources) EXPECT_FALSE(source);
    }
  }
}

TEST_F(InstallPluginsTest, RequestedItemsComeFirstAndTakeADefaultsPlace) {
  // The trailing separator adds no item. kantar2 comes first as requested, and the default of that
  // name is then dropped with a message.
  auto p = Install({{"KELMOR_PLUGINS", "kantar2=kantar|x=ipsos|"}});
  EXPECT_EQ(Names(*p), (std::vector<std::string>{"kantar2", "x", "kantar1", "kantar3", "ipsos1",
                                                 "ipsos2", "ipsos3"}));
  EXPECT_EQ(LogCount("3 Trying to install twice the plugin kantar2"), 1u);
  // Sources are found by name and not by place in the list: kantar2 is hosted first here and is
  // still source index 1.
  EXPECT_EQ(p->PluginSources[1], p->FindPlugin("kantar2"));
  // Names are compared with case.
  EXPECT_FALSE(p->FindPlugin("Kantar2"));
}

TEST_F(InstallPluginsTest, EachFilterRefusesWithItsMessage) {
  // Each row is a library that passes the filters before its own and fails there. kantar_rate0
  // gets through the rate check, as 0 leaves no remainder, and is stopped by a chunk size of 0.
  // The kantar_badvars text ends at the bracket because the validator's own wording follows it.
  struct Case {
    const char* short_name;
    bool file_mode;
    uint32_t frames;
    std::string message;
  } cases[] = {
      {"kantar_refuse", false, 64,
       "4 Plugin kelmor.kantar_refuse.so refused to be hosted by us, skipped"},
      {"kantar_presets", false, 64,
       "4 Plugin kelmor.kantar_presets.so needs preset support, skipped"},
      {"kantar_liveonly", true, 64,
       "4 Plugin kelmor.kantar_liveonly.so does not support file mode, skipped"},
      {"kantar_fileonly", false, 64,
       "4 Plugin kelmor.kantar_fileonly.so does not support live mode (flags=2), skipped"},
      {"kantar_44k", false, 64, "3 Plugin kelmor.kantar_44k.so has not same samplerate, skipped"},
      {"kantar_mono", false, 64,
       "3 Plugin kelmor.kantar_mono.so has not same number of channels, skipped"},
      {"kantar_chunk64", false, 128,
       "3 Plugin kelmor.kantar_chunk64.so does not support chunk size 128 (possible:64,), skipped"},
      {"kantar_rate0", false, 64,
       "3 Plugin kelmor.kantar_rate0.so does not support chunk size 0 "
       "(possible:32,48,64,128,240,256,), skipped"},
      {"kantar_v1", false, 128,
       "3 Plugin kelmor.kantar_v1.so does not support chunk size 128 (possible:64,), skipped"},
      {"kantar_badvars", false, 64,
       "3 Plugin kelmor.kantar_badvars.so refused: incompatible vars.xml ("},
      {"kantar_novars", false, 64,
       "3 Plugin kelmor.kantar_novars.so refused: incompatible vars.xml (vars.xml is empty), "
       "skipped"},
  };
  for (const Case& c : cases) {
    StartLogCapture();
    // Clears the options of the previous row, so that one row's settings cannot leak into the
    // next.
    parameters_ = {};
    auto p = Install({{"KELMOR_PLUGINS", std::string("t=") + c.short_name},
                      {"KELMOR_PLUGINS_NODEFAULT", "1"},
                      {"FILE_MODE", c.file_mode ? "1" : "0"}},
                     c.frames);
    EXPECT_TRUE(p->plugins().empty()) << c.short_name;
    EXPECT_EQ(LogCount(c.message), 1u) << c.short_name << "\n" << testing::LogText();
    // A refused configuration releases what it had made in the sub-plug-in.
    EXPECT_EQ(LogCount(": NewParameters"), LogCount(": FreeParameters")) << c.short_name;
    // Equal counts cover both kinds of refusal: those before creation, where both are zero, and
    // the description checks, where the instance was made and has to be deleted.
    EXPECT_EQ(LogCount(": CreateInstance"), LogCount(": DeleteInstance")) << c.short_name;
  }
}

TEST_F(InstallPluginsTest, AnEmptyDescriptionSkipsOnlyItsSubPlugin) {
  // The faulty item comes first on purpose, to show that the one after it is still installed and
  // merged.
  auto p =
      Install({{"KELMOR_PLUGINS", "t=kantar_novars|k=kantar"}, {"KELMOR_PLUGINS_NODEFAULT", "1"}});
  EXPECT_EQ(Names(*p), std::vector<std::string>{"k"});
  EXPECT_EQ(LogCount("Inserting plugin"), 0u);
  EXPECT_NE(p->instance_vars(), BaseVarsXml());
}

TEST_F(InstallPluginsTest, AnyRateMultipleRunsAtTheScaledChunk) {
  // The rate is twice 48000, so the 64 frames of the host become 128, which must appear in the
  // sub-plug-in's own list and in the creation call.
  auto p = Install({{"KELMOR_PLUGINS", "hi=kantar_96k"}, {"KELMOR_PLUGINS_NODEFAULT", "1"}});
  ASSERT_EQ(Names(*p), std::vector<std::string>{"hi"});
  EXPECT_EQ(LogCount("Plugin kelmor.kantar_96k.so Selecting processing frames per chunk=128 "
                     "possible:64,96,128,256,480,512,"),
            1u);
  EXPECT_EQ(LogCount("kantar_96k: CreateInstance3 frames=128"), 1u);
}

TEST_F(InstallPluginsTest, OptionsArePassedOnWithTheExtendedHeader) {
  auto p = Install({{"KELMOR_PLUGINS", "k=kantar"},
                    {"KELMOR_PLUGINS_NODEFAULT", "1"},
                    {"LOG_HEADER", "[inst] "},
                    {"STREAM_THREAD_PRIO", "2"},
                    {"EMPTY", ""}});
  ASSERT_EQ(Names(*p), std::vector<std::string>{"k"});
  EXPECT_EQ(LogCount("kantar: SetParameter STREAM_THREAD_PRIO=2"), 1u);
  // The value contains an equals sign itself and must arrive whole.
  EXPECT_EQ(LogCount("kantar: SetParameter KELMOR_PLUGINS=k=kantar"), 1u);
  EXPECT_EQ(LogCount("kantar: SetParameter EMPTY"), 0u);
  EXPECT_EQ(LogCount("kantar: SetParameter LOG_HEADER=[inst] {k} "), 1u);
  // The header is set last, so it wins over the instance's own LOG_HEADER, passed on before.
  const std::vector<std::string> lines = testing::LogLines();
  // ends_with picks the line with the instance's plain header, since the extended one goes on
  // after "[inst] ". Comparing line positions then proves the order of the two calls.
  const auto own = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with("kantar: SetParameter LOG_HEADER=[inst] ");
  });
  ASSERT_NE(own, lines.end());
  EXPECT_GT(LogIndex("SetParameter LOG_HEADER=[inst] {k} "), own - lines.begin());
  // The header has to be set before the instance is created, or what the sub-plug-in logs during
  // creation would lack it.
  EXPECT_LT(LogIndex("SetParameter LOG_HEADER=[inst] {k} "), LogIndex("CreateInstance3"));
}

TEST_F(InstallPluginsTest, StorageDirectoryPerConfiguration) {
  const fs::path root = testing::TempPath("subplug_storage");
  fs::remove_all(root);
  fs::create_directories(root);
  info_.storage_directory = root;
  auto p = Install({{"KELMOR_PLUGINS", "k=kantar"}, {"KELMOR_PLUGINS_NODEFAULT", "1"}});
  // The root exists, so a single new level named after the configuration is enough.
  EXPECT_TRUE(fs::is_directory(root / "k"));
  EXPECT_EQ(LogCount("4 Path " + (root / "k").string() + " does not exist, creating"), 1u);
  EXPECT_EQ(LogCount("storage='" + (root / "k").string() + "'"), 1u);

  // The log starts over and the options are cleared, so the counts below belong to the second
  // install alone.
  StartLogCapture();
  parameters_ = {};
  // Two parent levels are absent and just the last level would be created, so this must fail. The
  // sub-plug-in is hosted all the same, with an empty storage path.
  info_.storage_directory = root / "missing" / "deeper";
  auto q = Install({{"KELMOR_PLUGINS", "k=kantar"}, {"KELMOR_PLUGINS_NODEFAULT", "1"}});
  EXPECT_EQ(q->plugins().size(), 1u);
  EXPECT_EQ(LogCount("2 Can not create storage directory '" +
                     (root / "missing" / "deeper" / "k").string() + "' for plugin k"),
            1u);
  EXPECT_EQ(LogCount("storage=''"), 1u);
  fs::remove_all(root);
}

TEST_F(InstallPluginsTest, ThePresetManagerIsHandedOnWithTheConfigurationAsRoot) {
  const fs::path root = testing::TempPath("subplug_presets");
  fs::remove_all(root);
  fs::create_directories(root);
  pluginhost::PresetFolder folder(root.string());
  PresetManagerCallbacks callbacks{
      &pluginhost::PresetFolder::Read,   &pluginhost::PresetFolder::Free,
      &pluginhost::PresetFolder::Write,  &pluginhost::PresetFolder::Exists,
      &pluginhost::PresetFolder::GetAll, &pluginhost::PresetFolder::FreeAll,
      &pluginhost::PresetFolder::Remove, &pluginhost::PresetFolder::Rename};
  parameters_.preset_provider =
      std::make_shared<CPreset_Provider_Custom>(callbacks, 0, folder.user(), "");
  // Set to show that it has no effect beside a custom provider: the folder must not exist
  // afterwards, and both instances get the provider's empty watch directory.
  info_.storage_directory = root / "ignored";
  auto p =
      Install({{"KELMOR_PLUGINS", "k1=kantar|old=kantar_v1"}, {"KELMOR_PLUGINS_NODEFAULT", "1"}});
  EXPECT_EQ(Names(*p), (std::vector<std::string>{"k1", "old"}));
  EXPECT_EQ(LogCount("kantar: SetPresetManager root=k1 read_only=0"), 1u);
  // The older library cannot take a preset manager. That is logged but is no ground for refusal,
  // so "old" stays in the list.
  EXPECT_EQ(LogCount("2 Can not set plugin's Preset Manager : unsupported version"), 1u);
  EXPECT_EQ(LogCount("storage=''"), 2u);
  // The file is written through the callbacks, and its place under k1 shows that the
  // configuration's name served as root.
  EXPECT_TRUE(fs::exists(root / "k1" / "created.json"));
  EXPECT_FALSE(fs::exists(root / "ignored"));
  // The sub-plug-in and the provider hold the user pointer of folder, a local of this test, while
  // parameters_ lives longer. Both are released before folder goes, and before the directory is
  // deleted.
  p.reset();
  parameters_.preset_provider.reset();
  fs::remove_all(root);
}

TEST_F(InstallPluginsTest, MissingLibrariesAreReportedByHowTheyWereAsked) {
  const std::string dir = CastplugDirectory().string();
  auto p =
      Install({{"KELMOR_PLUGINS", "nosuch|kelmor.kantar.so"}, {"KELMOR_PLUGINS_NODEFAULT", "1"}});
  EXPECT_TRUE(p->plugins().empty());
  EXPECT_EQ(
      LogCount("3 Can not load requested plugin plug1 (kelmor.nosuch.so), searched in: " + dir),
      1u);
  EXPECT_EQ(LogCount("3 Can not load requested plugin plug2 (kelmor.kelmor.kantar.so.so), "
                     "searched in: " +
                     dir),
            1u);

  // Defaults that are missing: VERB3, or nothing when marked silent.
  class Missing : public CVarnoProcessing {
   public:
    using CVarnoProcessing::CVarnoProcessing;
    std::vector<SubPluginConfig> GetDefaultPluginConfigs() const override {
      SubPluginConfig loud{"a", "gone_a", {}, {}, 0, 0};
      // The marker has an empty value here, because its presence alone must silence the message.
      SubPluginConfig silent{"b", "gone_b", {{"_KM_SILENT_IF_MISSING_", ""}}, {}, 0, 0};
      return {loud, silent};
    }
  };
  StartLogCapture();
  Missing m(parameters_.options);
  // Fresh parameters, since those of the first install switch the defaults off and the overridden
  // list would not be used.
  InstanceParameters none;
  // Installing succeeds although neither library exists: a missing one is skipped and the merge
  // has nothing to add.
  EXPECT_TRUE(m.InstallPlugins(host_.record(), none, info_));
  EXPECT_EQ(LogCount("7 Can not load plugin kelmor.gone_a.so, searched in: " + dir), 1u);
  EXPECT_EQ(LogCount("gone_b"), 0u);
}

// A library planted in the working folder is never loaded.
TEST_F(InstallPluginsTest, TheWorkingFolderIsNotSearched) {
  const fs::path planted = testing::TempPath("subplug_planted");
  fs::remove_all(planted);
  fs::create_directories(planted);
  // A working library under a new name, so it would load if the working folder were searched. An
  // unusable file would let the test pass for the wrong reason.
  fs::copy_file(CastplugDirectory() / "kelmor.kantar.so", planted / "kelmor.planted.so");
  const fs::path before = fs::current_path();
  fs::current_path(planted);
  auto p = Install({{"KELMOR_PLUGINS", "planted"}, {"KELMOR_PLUGINS_NODEFAULT", "1"}});
  // The working folder belongs to the whole process, so it is put back before the checks and
  // before the planted folder is removed.
  fs::current_path(before);
  EXPECT_TRUE(p->plugins().empty());
  EXPECT_EQ(LogCount("Can not load requested plugin plug1 (kelmor.planted.so), searched in: " +
                     CastplugDirectory().string()),
            1u);
  EXPECT_EQ(LogCount(planted.string()), 0u);
  fs::remove_all(planted);
}

TEST_F(InstallPluginsTest, RefusedNamesReachNoPath) {
  // An empty name, a name with a parent step, a library with a parent step and a library with a
  // slash. Each is refused while the list is parsed, so no file name is built and no "Can not
  // load" line appears.
  auto p = Install({{"KELMOR_PLUGINS", "=kantar|../up=kantar|x=../kantar|y=a/b"},
                    {"KELMOR_PLUGINS_NODEFAULT", "1"}});
  EXPECT_TRUE(p->plugins().empty());
  EXPECT_EQ(LogCount("2 KELMOR_PLUGINS: item"), 4u);
  EXPECT_EQ(LogCount("Loaded plugin"), 0u);
  EXPECT_EQ(LogCount("Can not load"), 0u);
}

TEST_F(InstallPluginsTest, AddPluginRefusesReservedAndRepeatedNames) {
  // The three items are well formed and load; it is AddPlugin that refuses two of them, after
  // their instances were created. Of the two named a, the first stays.
  auto p = Install(
      {{"KELMOR_PLUGINS", "status=kantar|a=kantar|a=ipsos"}, {"KELMOR_PLUGINS_NODEFAULT", "1"}});
  EXPECT_EQ(Names(*p), std::vector<std::string>{"a"});
  EXPECT_EQ(LogCount("2 Adding plugin status: this name is reserved"), 1u);
  EXPECT_EQ(LogCount("2 Adding plugin a: there is already a plugin with this name"), 1u);
  EXPECT_EQ(LogCount("1 Can not init plugin kelmor.kantar.so failed init"), 1u);
  EXPECT_EQ(LogCount("1 Can not init plugin kelmor.ipsos.so failed init"), 1u);
  // The refused instances are deleted again.
  EXPECT_EQ(LogCount("kantar: DeleteInstance"), 1u);
  EXPECT_EQ(LogCount("ipsos: DeleteInstance"), 1u);
}

TEST_F(InstallPluginsTest, TracingIsHandedOnWhenTheHostGaveIt) {
  // A made-up pointer that just has to arrive unchanged. One non-zero byte makes the activity
  // differ from the default, which would count as not given.
  parameters_.tracing_provider = reinterpret_cast<void*>(0x1234);
  parameters_.activity[0] = 7;
  auto p =
      Install({{"KELMOR_PLUGINS", "k=kantar|old=kantar_v4"}, {"KELMOR_PLUGINS_NODEFAULT", "1"}});
  EXPECT_EQ(Names(*p), (std::vector<std::string>{"k", "old"}));
  EXPECT_EQ(LogCount("kantar: SetTracingProvider 0x1234"), 1u);
  EXPECT_EQ(LogCount("kantar: SetTracingActivitySecond 07"), 1u);
  // The older library has no tracing calls made to it and is hosted nonetheless.
  EXPECT_EQ(LogCount("kantar_v4: SetTracing"), 0u);
}

TEST_F(InstallPluginsTest, VersionOneIsCreatedWithoutFrames) {
  auto p = Install(
      {{"KELMOR_PLUGINS", "old=kantar_v1|v8=kantar_v8"}, {"KELMOR_PLUGINS_NODEFAULT", "1"}});
  EXPECT_EQ(Names(*p), (std::vector<std::string>{"old", "v8"}));
  // The logged call names show which creation function each library version was given: the oldest
  // gets CreateInstance, version 8 gets CreateInstance3.
  EXPECT_EQ(LogCount("kantar_v1: CreateInstance frames=64"), 1u);
  EXPECT_EQ(LogCount("kantar_v8: CreateInstance3 frames=64"), 1u);
  EXPECT_EQ(LogCount("kantar_v8: GetInstanceVarsXML"), 2u);  // validation and merge
}

}  // namespace
}  // namespace castplug
