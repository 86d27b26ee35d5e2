/*
 * Checks the processing objects through their public calls: default sub-plug-in configurations,
 * metadata routing by name prefix, auxiliary outputs, audio, and the order of update and teardown.
 * The fixture starts a log capture before each test, and Make turns a string such as "k=kantar"
 * into options, installs those sub-plug-ins and collects their outputs. What reaches a sub-plug-in
 * is mostly observed through the captured log, so many checks depend on its exact wording. Counts
 * add up within a test, which is why some tests clear the log between phases.
 */
#include "castplug/core/processing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "castplug/host/hostio.h"
#include "castplug/host/log_bridge.h"
#include "castplug/subplug/plugin_json.h"
#include "castplug/subplug/subplug_test_support.h"
#include "outside/pluginhost/plugin_host.h"

namespace castplug {
namespace {

using testing::LogCount;
using testing::LogIndex;
using testing::StartLogCapture;

class ProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override { StartLogCapture(); }

  template <typename P = CCastplugProcessing>
  std::unique_ptr<P> Make(const std::string& plugins, bool defaults = false) {
    InstanceParameters parameters;
    parameters.options.Set("KELMOR_PLUGINS", plugins);
    // Without this option the default configurations come in as well, and the exact counts of log
    // lines and list entries in the tests would no longer hold.
    if (!defaults) parameters.options.Set("KELMOR_PLUGINS_NODEFAULT", "1");
    auto p = std::make_unique<P>(parameters.options);
    const SubPluginCreationInfo info;
    // A fatal ASSERT needs a function returning void, so a failed installation is recorded here
    // and the object is still returned.
    EXPECT_TRUE(p->InstallPlugins(host_.record(), parameters, info));
    p->CollectAuxOutputs();
    return p;
  }

  // As a fixture member the host outlives the objects that Make returns, since those are locals of
  // the test body.
  pluginhost::PluginHost host_;
};

TEST_F(ProcessingTest, DefaultConfigurations) {
  CCastplugProcessing p{OptionMap{}};
  auto configs = p.GetDefaultPluginConfigs();
  ASSERT_EQ(configs.size(), 6u);
  const char* names[] = {"kantar1", "kantar2", "kantar3", "ipsos1", "ipsos2", "ipsos3"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(configs[i].name, names[i]);
    EXPECT_EQ(configs[i].short_name, i < 3 ? "kantar" : "ipsos");
    // The number restarts for each short name: i = 4 is ipsos2 and gives 4 % 3 + 1 = 2, so " #2".
    // The maps are compared whole, so WorkOnly must be present even though its value is empty.
    const TextMap merge = {{"TitleSuffix", " #" + std::to_string(i % 3 + 1)},
                           {"Flavor", "workspace"},
                           {"WorkspaceID", "processtarvel"},
                           {"WorkOnly", ""}};
    EXPECT_EQ(configs[i].merge_options, merge);
    EXPECT_TRUE(configs[i].options.empty());
    EXPECT_EQ(configs[i].flags, 0u);
    EXPECT_EQ(configs[i].insert_position, 0);
  }
  CVarnoProcessing base{OptionMap{}};
  EXPECT_TRUE(base.GetDefaultPluginConfigs().empty());
  EXPECT_TRUE(base.GetMetadataVariableInfos().empty());
}

// A sub-plug-in's state entries succeed only with a positive result.
class StateResult : public CHostedPlugin {
 public:
  StateResult(std::string name, int32_t result)
      : CHostedPlugin(std::move(name), {}, nullptr), result_(result) {}
  int32_t LoadState() override { return result_; }
  int32_t SaveState() override { return result_; }

 private:
  // One value answers both loading and saving, so a single instance covers both paths.
  int32_t result_;
};

TEST_F(ProcessingTest, OnlyAPositiveSubPluginStateResultSucceeds) {
  // Zero is the edge case: it counts as failure just like -1.
  for (const int32_t result : {1, 0, -1}) {
    CCastplugProcessing p{OptionMap{}};
    // The first sub-plug-in succeeds in each round, so a false result shows that one success does
    // not hide another's failure.
    ASSERT_TRUE(p.AddPlugin(std::make_shared<StateResult>("good", 1)));
    ASSERT_TRUE(p.AddPlugin(std::make_shared<StateResult>("tested", result)));
    EXPECT_EQ(p.LoadState(), result > 0) << result;
    EXPECT_EQ(p.SaveState(), result > 0) << result;
  }
}

TEST_F(ProcessingTest, SourcesOfAMissingShortNameStayEmpty) {
  auto p = Make("kantar1=kantar|kantar3=kantar|ipsos2=ipsos");
  // Slots 0 to 2 belong to kantar1 to kantar3 and slots 3 to 5 to ipsos1 to ipsos3. A missing name
  // leaves its slot null instead of moving later ones down: without kantar2, kantar3 still sits in
  // slot 2.
  EXPECT_EQ(p->PluginSources[0], p->FindPlugin("kantar1"));
  EXPECT_FALSE(p->PluginSources[1]);
  EXPECT_EQ(p->PluginSources[2], p->FindPlugin("kantar3"));
  EXPECT_FALSE(p->PluginSources[3]);
  EXPECT_EQ(p->PluginSources[4], p->FindPlugin("ipsos2"));
  EXPECT_FALSE(p->PluginSources[5]);
}

TEST_F(ProcessingTest, MetadataVariablesOwnFirstThenPrefixed) {
  auto p = Make("k=kantar");
  auto infos = p->GetMetadataInfos();
  std::vector<std::string> names;
  for (auto& info : infos) names.push_back(info.name);
  // The prefix is the configured name "k", not the type "kantar" it was created from.
  EXPECT_EQ(names, (std::vector<std::string>{"title", "artist", "compact_song", "xml_metadata",
                                             "adbreak", "k.station", "k.program"}));
  EXPECT_EQ(infos[0].description, "The title of the current song");
  EXPECT_EQ(infos[4].description,
            "Ad break: true or 1 starts it, any other value stops it. Deleting the key changes "
            "nothing");
  EXPECT_EQ(infos[5].description, "The station name for the marker");
  // This call leaves out the sub-plug-ins' variables: 5 here against 7 in the combined list.
  EXPECT_EQ(p->GetMetadataVariableInfos().size(), 5u);
}

// The multi path of any processing object sets its own variables in one bulk set.
TEST_F(ProcessingTest, MetadataMultiSetsTheObjectsOwnValues) {
  CVarnoProcessing p{OptionMap{}};
  int signals = 0;
  struct Counter : metadata::MetadataListener {
    explicit Counter(int& n) : n(n) {}
    void Signal() override { ++n; }
    int& n;
  };
  p.metadata_values.AddListener(std::make_shared<Counter>(signals));
  // With no sub-plug-ins installed, the part up to the dot is dropped, so other.album is stored as
  // album.
  p.SetMetadataMulti({{"title", "A"}, {".artist", "B"}, {"other.album", "C"}});
  EXPECT_EQ(p.metadata_values.Find("title"), "A");
  EXPECT_EQ(p.metadata_values.Find("artist"), "B");
  EXPECT_EQ(p.metadata_values.Find("album"), "C");
  // Three values cause one signal; setting them one by one would have given three.
  EXPECT_EQ(signals, 1);
}

TEST_F(ProcessingTest, MetadataIsRoutedByPrefix) {
  auto p = Make("kantar=kantar|ipsos=ipsos");
  auto own = [&] {
    metadata::MetadataChanges values;
    for (const std::string& key : p->metadata_values.ListVariableNames()) {
      values.emplace(key, p->metadata_values.Find(key));
    }
    return values;
  };
  // A sub-plug-in's own prefix beats the plain name, so kantar gets title B while ipsos gets A. An
  // empty prefix, as in ".artist", keeps the value in the object alone. Of the two plain titles
  // the first wins, so Z appears nowhere.
  p->SetMetadataMulti({{"title", "A"}, {"kantar.title", "B"}, {".artist", "C"}, {"title", "Z"}});
  EXPECT_EQ(own(), (metadata::MetadataChanges{{"title", "A"}, {"artist", "C"}}));
  EXPECT_EQ(LogCount("kantar:   title=B"), 1u);
  EXPECT_EQ(LogCount("ipsos:   title=A"), 1u);
  EXPECT_EQ(LogCount("artist"), 0u);

  testing::ClearLog();
  // No sub-plug-in is called "other", so the name is treated as plain title and goes to the object
  // and both sub-plug-ins.
  p->SetMetadataMulti({{"other.title", "D"}});
  // The artist from the previous call is gone, because a multi set replaces the object's own
  // values rather than adding to them.
  EXPECT_EQ(own(), (metadata::MetadataChanges{{"title", "D"}}));
  EXPECT_EQ(LogCount("kantar:   title=D"), 1u);
  EXPECT_EQ(LogCount("ipsos:   title=D"), 1u);

  testing::ClearLog();
  p->SetMetadataMulti({{"ipsos.station", "S"}});
  EXPECT_EQ(LogCount("ipsos:   station=S"), 1u);
  EXPECT_EQ(LogCount("kantar: SetMetadataMulti"), 0u);  // an empty map calls nothing
}

TEST_F(ProcessingTest, NamedVariablesAndRemovalsReachTheSubPluginsByPrefix) {
  auto p = Make("kantar=kantar|ipsos=ipsos");
  EXPECT_TRUE(p->SetNamedVariable("kantar.mode", "x"));
  EXPECT_EQ(LogCount("kantar: SetMetadata mode=x"), 1u);
  EXPECT_EQ(LogCount("ipsos: SetMetadata"), 0u);
  // A name with a sub-plug-in's prefix is passed on without being stored in the object.
  EXPECT_TRUE(p->metadata_values.ListVariableNames().empty());

  EXPECT_TRUE(p->RemoveNamedVariable("kantar.mode"));
  // A removal reaches the sub-plug-in as a set with a null value, which the log shows as (null).
  EXPECT_EQ(LogCount("kantar: SetMetadata mode=(null)"), 1u);
  EXPECT_EQ(LogCount("ipsos: SetMetadata"), 0u);

  EXPECT_TRUE(p->SetNamedVariable("title", "T"));
  EXPECT_EQ(LogCount("kantar: SetMetadata title=T"), 1u);
  EXPECT_EQ(LogCount("ipsos: SetMetadata title=T"), 1u);
  EXPECT_EQ(p->metadata_values.Find("title"), "T");
  EXPECT_FALSE(p->SetNamedVariable(nullptr, "v"));
  EXPECT_FALSE(p->RemoveNamedVariable(nullptr));

  testing::ClearLog();
  // The plain title removal goes to both sub-plug-ins and the station to ipsos alone, hence two
  // entries for ipsos and one for kantar.
  p->SetMetadataMulti({{"title", std::nullopt}, {"ipsos.station", "S"}});
  EXPECT_EQ(LogCount("ipsos: SetMetadataMulti 2"), 1u);
  EXPECT_EQ(LogCount("ipsos:   title=(null)"), 1u);
  EXPECT_EQ(LogCount("ipsos:   station=S"), 1u);
  EXPECT_EQ(LogCount("kantar: SetMetadataMulti 1"), 1u);
  EXPECT_EQ(p->metadata_values.Find("title"), std::nullopt);

  // A null value removes the variable in the object and in every sub-plug-in.
  p->SetMetadataMulti({{"artist", "A"}});
  testing::ClearLog();
  p->SetMetadataMulti({{"artist", std::nullopt}});
  EXPECT_EQ(p->metadata_values.Find("artist"), std::nullopt);
  EXPECT_EQ(LogCount("kantar:   artist=(null)"), 1u);
  EXPECT_EQ(LogCount("ipsos:   artist=(null)"), 1u);

  // The descriptor's multi path fills the same values.
  p->SetMetadataMulti({{"artist", "A"}});
  EXPECT_EQ(p->metadata_values.Find("artist"), "A");
}

TEST_F(ProcessingTest, AuxOutputsAreCollectedAndSwitchedThroughTheirSubPlugin) {
  auto p = Make("k=kantar|n=kantar_nullaux");
  const auto& list = p->GetAuxOutputList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "k.processed");
  EXPECT_EQ(list[1].name, "n.processed");
  EXPECT_EQ(list[0].plugin.lock(), p->FindPlugin("k"));
  // The nameless entry is logged and skipped, while the valid output of the same sub-plug-in stays
  // in the list.
  EXPECT_EQ(LogCount("3 Plugin n: auxiliary output 0 without name or text, skipped"), 1u);
  EXPECT_FALSE(p->IsAuxOutputActive("k.processed"));
  EXPECT_TRUE(p->ActivateAuxOutput("k.processed", true));
  EXPECT_TRUE(p->IsAuxOutputActive("k.processed"));
  // The sub-plug-in receives the full name, with the prefix still on it.
  EXPECT_EQ(LogCount("kantar: ActivateAuxiliaryAudioID k.processed 1"), 1u);
  EXPECT_FALSE(p->ActivateAuxOutput("nothing", true));
  EXPECT_FALSE(p->IsAuxOutputActive("nothing"));
  // Names are case-sensitive: k.processed is active at this point, yet K.processed is not found.
  EXPECT_FALSE(p->IsAuxOutputActive("K.processed"));
}

TEST_F(ProcessingTest, CreationWithANamelessAuxOutputSucceeds) {
  InstanceParameters parameters;
  parameters.options.Set("KELMOR_PLUGINS", "n=kantar_nullaux");
  parameters.options.Set("KELMOR_PLUGINS_NODEFAULT", "1");
  const SubPluginCreationInfo info;
  // This creation path fills the auxiliary output list itself, without the separate collecting
  // call that Make uses.
  auto p = CreateProcessingWithPlugins(host_.record(), parameters, info);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetAuxOutputList().size(), 1u);
  // The sub-plug-in's output descriptions are released exactly once, even though one of them was
  // skipped.
  EXPECT_EQ(LogCount("kantar_nullaux: FreeAuxOutputInfos"), 1u);
}

// The sources' processed copies differ measurably from the main signal.
TEST_F(ProcessingTest, SourcesProcessTheAudio) {
  auto p = Make("", true);
  constexpr size_t kFrames = 64;
  // aligned_alloc expects a size that is a multiple of the alignment: 64 * 2 * 4 bytes is 512, or
  // 8 * 64. Such memory is returned with std::free.
  auto* in = static_cast<float*>(std::aligned_alloc(64, kFrames * 2 * sizeof(float)));
  auto* out = static_cast<float*>(std::aligned_alloc(64, kFrames * 2 * sizeof(float)));
  for (size_t i = 0; i < kFrames * 2; ++i) in[i] = 0.1f;

  ASSERT_TRUE(p->PluginSources[0]->IsOperating());
  p->PluginSources[0]->ProcessAudio(in, out, 4);
  float peak = 0;
  for (size_t i = 0; i < kFrames * 2; ++i) peak = std::max(peak, std::abs(out[i] - in[i]));
  // -40 dBFS is 10^(-40/20) = 0.01 of full scale, so the largest difference from the constant
  // input is the amplitude of the tone.
  EXPECT_NEAR(peak, 0.01f, 0.002f);  // a marker tone at -40 dBFS

  // Slot 3 is ipsos1, which lowers the level instead of adding a tone: 0.501 is about -6 dB, so
  // 0.1 becomes 0.0501.
  p->PluginSources[3]->ProcessAudio(in, out, 4);
  for (size_t i = 0; i < kFrames * 2; ++i) EXPECT_NEAR(out[i], 0.1f * 0.501f, 1e-4) << i;

  // The aux output carries the processed copy.
  const AuxOutputEntry& aux = p->GetAuxOutputList()[3];
  EXPECT_EQ(aux.name, "ipsos1.processed");
  EXPECT_NEAR(aux.buffer[0], 0.1f * 0.501f, 1e-4);
  std::free(in);
  std::free(out);
}

TEST_F(ProcessingTest, InfoExchangeThroughAFreshClient) {
  auto p = Make("", true);
  JsonDocument null_value;
  for (const char* name : {"kantar2", "ipsos3"}) {
    auto client = p->FindPlugin(name)->NewClient();
    PluginJsonAnswer info = ExchangeJsonWithPlugin(*client, "_info", null_value);
    EXPECT_TRUE(info.ok) << info.text;
    // The closing quote is part of the search text, so a longer name that merely starts with this
    // one would not match.
    EXPECT_NE(info.text.find(std::string("\"config\":\"") + name + "\""), std::string::npos)
        << info.text;
  }
}

TEST_F(ProcessingTest, UpdateFanOutAndRelease) {
  auto p = Make("a=kantar|b=ipsos|c=kantar_v4");
  auto services = std::make_shared<CHostIo>(host_.record(), host_.context(), "[i] ");
  p->StartPluginsUpdate(services);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The timers fire asynchronously, so the loop polls until all three have logged or five seconds
  // have passed. The exact check after it also catches a timer that fired more than once.
  while (LogCount("update timer fired") < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(LogCount("update timer fired"), 3u);
  p->StopPluginsUpdate();
  p->TerminatePluginsUpdate();
  p->TerminatePlugins();
  EXPECT_EQ(LogCount(": StopUpdate"), 3u);
  EXPECT_EQ(LogCount(": TerminateUpdate"), 2u);  // not for version 4
  EXPECT_EQ(LogCount(": TerminateInstance"), 3u);
  testing::ClearLog();
  p->ReleasePlugins();
  EXPECT_EQ(LogCount(": DeleteInstance"), 3u);
  // The instance must be deleted before its parameters are freed. The log was cleared just before
  // the release, so both positions come from this phase.
  EXPECT_LT(LogIndex("kantar: DeleteInstance"), LogIndex("kantar: FreeParameters"));
  p.reset();
  // Destroying the object after an explicit release must not delete the instances again, so the
  // count stays at 3.
  EXPECT_EQ(LogCount(": DeleteInstance"), 3u);
}

TEST_F(ProcessingTest, LogHeaderAndFileMode) {
  OptionMap options;
  options.Set("LOG_HEADER", std::string(200, 'h'));
  options.Set("FILE_MODE", "yes");
  CVarnoProcessing p(options);
  // A longer header is cut to 127 characters, here from 200.
  EXPECT_EQ(p.log_header(), std::string(127, 'h'));
  EXPECT_TRUE(p.file_mode());
  {
    // The scope supplies the header for an object built inside it whose options carry no
    // LOG_HEADER.
    LogHeaderScope scope("[thread] ");
    CVarnoProcessing q{OptionMap{}};
    EXPECT_EQ(q.log_header(), "[thread] ");
    EXPECT_FALSE(q.file_mode());
  }
}

}  // namespace
}  // namespace castplug
