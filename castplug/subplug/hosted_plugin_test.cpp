/*
 * Checks the wrapper against test sub-plug-ins of several interface versions, loaded as real
 * libraries, that write a log line for the entries called. A test loads or creates a wrapper
 * through the fixture, drives it, then counts or orders the captured lines to see which entry was
 * chosen and how often. Since counts run over the whole captured log, tests clear it where earlier
 * calls would blur the result. The cases cover version fallbacks, converted results, the order of
 * destruction, and the lifetimes of services and JSON clients.
 */
#include "castplug/subplug/hosted_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "castplug/host/hostio.h"
#include "castplug/subplug/plugin_registry.h"
#include "castplug/subplug/subplug_test_support.h"
#include "outside/pluginhost/plugin_host.h"

namespace castplug {
namespace {

using testing::LogCount;
using testing::LogIndex;
using testing::StartLogCapture;

// The fixture's host outlives the wrappers made in a test body, because locals there are destroyed
// before the fixture's members. Capture starts in SetUp, so loading and creation are logged too.
class HostedPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { StartLogCapture(); }

  // Gives a wrapper with a library but no instance, for tests that set parameters or create the
  // instance themselves. Its configuration name is "cfg", which shows up in the wrapper's own log
  // lines.
  std::shared_ptr<CHostedPlugin> Load(const std::string& short_name) {
    auto plugin = std::make_shared<CHostedPlugin>("cfg", TextMap{}, host_.record());
    EXPECT_TRUE(plugin->LoadPluginLibrary("kelmor." + short_name + ".so", CastplugDirectory()));
    return plugin;
  }
  // The default of 64 frames is the one chunk size kantar_v1 accepts, so the same helper serves
  // every version.
  std::shared_ptr<CHostedPlugin> Create(const std::string& short_name, uint32_t frames = 64) {
    auto plugin = Load(short_name);
    EXPECT_TRUE(plugin->CreateInstance("a", "b", "c", "d", u"", frames));
    return plugin;
  }

  pluginhost::PluginHost host_;
};

TEST_F(HostedPluginTest, VersionOneRunsOnlyAtItsDefaultChunk) {
  auto at64 = Load("kantar_v1");
  EXPECT_TRUE(at64->CreateInstance("a", "b", "c", "d", u"", 64));
  EXPECT_EQ(LogCount("kantar_v1: CreateInstance frames=64"), 1u);
  // A second wrapper, so the null instance checked below cannot be one left over from the first
  // creation.
  auto at128 = Load("kantar_v1");
  EXPECT_FALSE(at128->CreateInstance("a", "b", "c", "d", u"", 128));
  EXPECT_EQ(at128->instance(), nullptr);
  // The message names the sub-plug-in by its descriptor's name, not by the configuration name
  // "cfg".
  EXPECT_EQ(LogCount("1 KELMOR kantar_v1 stand-in: Plugin does not support this number of frames "
                     "128 but only 64"),
            1u);
}

// Entries a version lacks are null in the stand-ins: calling one would crash the test.
TEST_F(HostedPluginTest, VersionOneFallbacks) {
  auto plugin = Create("kantar_v1");
  EXPECT_EQ(plugin->GetPossibleChunkSizeInFrames(), std::vector<uint32_t>{64});
  plugin->SetPresetManager({}, 0, nullptr);
  EXPECT_EQ(LogCount("2 Can not set plugin's Preset Manager : unsupported version"), 1u);
  // True comes from the wrapper itself, as version 1 has no entry to ask.
  EXPECT_TRUE(plugin->IsOperating());
  plugin->SetTracingProvider(reinterpret_cast<void*>(1));
  plugin->SetTracingActivityProcess(ActivityId{1});
  plugin->SetTracingActivitySecond(ActivityId{1});
  EXPECT_EQ(LogCount("SetTracing"), 0u);
  EXPECT_EQ(plugin->QueryInstanceValue(nullptr, nullptr, nullptr), 0);
  testing::ClearLog();
  // An instance exists, yet the library's description is used, because the instance one needs
  // version 8.
  EXPECT_NE(plugin->GetVarsXML().find("<process title=\"Kantar\">"), std::string::npos);
  EXPECT_EQ(LogCount("kantar_v1: GetVarsXML"), 1u);
  plugin->SetMetadataMulti({{"a", "1"}, {"b", "2"}});
  plugin->TerminateUpdate();
  // The single-value line shows that the map was split into separate calls.
  EXPECT_EQ(LogCount("SetMetadata a=1"), 1u);
  EXPECT_EQ(LogCount("TerminateUpdate"), 0u);
}

TEST_F(HostedPluginTest, VersionEightAsksForTheInstanceDescriptionOnceItExists) {
  auto plugin = Load("kantar_v8");
  plugin->GetVarsXML();
  EXPECT_EQ(LogCount("kantar_v8: GetVarsXML"), 1u);
  // 128 frames, refused for version 1, go through here because CreateInstance3 takes the size as
  // an argument.
  ASSERT_TRUE(plugin->CreateInstance("a", "b", "c", "d", u"", 128));
  EXPECT_EQ(LogCount("kantar_v8: CreateInstance3 frames=128"), 1u);
  // The same call as before creation now reaches the other entry, since both the version and the
  // instance allow it.
  plugin->GetVarsXML();
  EXPECT_EQ(LogCount("kantar_v8: GetInstanceVarsXML"), 1u);
  // The argument reaches the sub-plug-in and its result comes back unchanged: 41 in, 42 out. The
  // wrapper's fallback would have been 0.
  EXPECT_EQ(plugin->QueryInstanceValue(reinterpret_cast<void*>(41), nullptr, nullptr), 42);
}

TEST_F(HostedPluginTest, TerminateUpdateAndMetadataFollowTheVersion) {
  // The rows lie around the version limits: the multi entry is used from 3 and TerminateUpdate
  // from 5. So version 2 makes three single calls, version 4 makes one multi call but no
  // terminate, and the current version makes both.
  struct Case {
    const char* short_name;
    size_t terminate;
    size_t multi_calls;
    size_t single_calls;
  } cases[] = {{"kantar_v2", 0, 0, 3}, {"kantar_v4", 0, 1, 0}, {"kantar", 1, 1, 0}};
  for (const Case& c : cases) {
    auto plugin = Create(c.short_name);
    testing::ClearLog();
    plugin->TerminateUpdate();
    plugin->SetMetadataMulti({{"artist", "A"}, {"title", "T"}, {"year", "Y"}});
    // The empty map must add nothing, so the totals below stay those of the first call.
    plugin->SetMetadataMulti({});
    EXPECT_EQ(LogCount("TerminateUpdate"), c.terminate) << c.short_name;
    EXPECT_EQ(LogCount("SetMetadataMulti 3"), c.multi_calls) << c.short_name;
    // Counts multi calls of any size. As it must equal the count of calls with 3 pairs above, a
    // call for the empty map would show up here.
    EXPECT_EQ(LogCount("SetMetadataMulti"), c.multi_calls) << c.short_name;
    // The space at the end keeps SetMetadataMulti lines out of this count.
    EXPECT_EQ(LogCount(": SetMetadata "), c.single_calls) << c.short_name;
    if (c.single_calls == 3) {
      // Single calls follow the map's key order, so artist comes before title and title before
      // year.
      EXPECT_LT(LogIndex("SetMetadata artist=A"), LogIndex("SetMetadata title=T"));
      EXPECT_LT(LogIndex("SetMetadata title=T"), LogIndex("SetMetadata year=Y"));
    }
  }
}

TEST_F(HostedPluginTest, ConversionsOfResults) {
  auto plugin = Create("kantar");
  // 0xBB80 in the high half is 48000; the low halves are the delays, 0x100 for 256 and 0x80 for
  // 128.
  EXPECT_EQ(plugin->GetEstimatedDelay(), 0xBB8000000100u);
  EXPECT_EQ(plugin->GetEstimatedDelayAuxiliaryAudioID("x"), 0xBB8000000080u);
  EXPECT_EQ(plugin->GetInsertPosition(), PLUGIN_INSERTPOS_OUTPUT);
  // Before this the field was 0 and the descriptor's position was given; any other value takes its
  // place.
  plugin->insert_position = 8;
  EXPECT_EQ(plugin->GetInsertPosition(), 8);
  EXPECT_TRUE(plugin->ActivateAuxiliaryAudioID("kantar.processed", true));
  EXPECT_TRUE(plugin->IsActivatedAuxiliaryAudioID("kantar.processed"));
  // The sub-plug-in refuses an unknown identifier with a nonzero result, which the wrapper must
  // turn into false.
  EXPECT_FALSE(plugin->ActivateAuxiliaryAudioID("unknown", true));
  EXPECT_FALSE(plugin->IsActivatedAuxiliaryAudioID("unknown"));
  EXPECT_TRUE(plugin->IsOperating());
  EXPECT_EQ(plugin->GetChannelCount(), 2u);
  EXPECT_EQ(plugin->GetAudioInputCount(), 1u);
  EXPECT_EQ(plugin->GetAudioOutputCount(), 1u);
  EXPECT_FALSE(plugin->NeedsPresetSupport());
  // The flag is read from the descriptor, so a loaded library is enough and no instance is made.
  EXPECT_TRUE(Load("kantar_presets")->NeedsPresetSupport());
  EXPECT_EQ(plugin->LoadState(), 1);
  EXPECT_EQ(plugin->SaveState(), 1);
}

TEST_F(HostedPluginTest, OneParametersObjectAndTheInstanceDeletedBeforeItsParameters) {
  auto plugin = Load("kantar");
  plugin->SetParameter("A", "1");
  // Placed between two SetParameter calls to show that both methods work on the same parameters
  // object.
  plugin->SetPresetManager({}, 0, nullptr);
  plugin->SetParameter("B", "2");
  EXPECT_EQ(LogCount("kantar: NewParameters"), 1u);
  ASSERT_TRUE(plugin->CreateInstance("a", "b", "c", "d", u"", 64));
  // Leaves only the lines written by the destruction, so the positions below compare just those.
  testing::ClearLog();
  plugin.reset();
  const int deleted = LogIndex("kantar: DeleteInstance");
  const int freed = LogIndex("kantar: FreeParameters");
  // A negative position would let the next comparison pass although no instance was deleted.
  ASSERT_GE(deleted, 0);
  EXPECT_GT(freed, deleted);
  EXPECT_EQ(LogCount("DeleteInstance"), 1u);
  EXPECT_EQ(LogCount("FreeParameters"), 1u);

  // The second half releases by hand first; the destructor then runs Release again and must not
  // delete or free a second time.
  auto released = Load("kantar");
  released->SetParameter("A", "1");
  ASSERT_TRUE(released->CreateInstance("a", "b", "c", "d", u"", 64));
  released->Release();
  EXPECT_EQ(released->instance(), nullptr);
  EXPECT_EQ(released->parameters(), nullptr);
  testing::ClearLog();
  released.reset();
  EXPECT_EQ(LogCount("DeleteInstance"), 0u);
  EXPECT_EQ(LogCount("FreeParameters"), 0u);
}

TEST_F(HostedPluginTest, AWrapperWithoutLibraryCallsNothing) {
  auto plugin = std::make_shared<CHostedPlugin>("x", TextMap{}, host_.record());
  // The failed load leaves the descriptor null, so each call after it has to turn back at its test
  // for an instance before it reads the version.
  EXPECT_FALSE(plugin->LoadPluginLibrary("kelmor.nosuch.so", CastplugDirectory()));
  EXPECT_FALSE(plugin->loaded());
  plugin->StartUpdate(nullptr);
  plugin->StopUpdate();
  plugin->TerminateUpdate();
  EXPECT_EQ(plugin->TerminateInstance(), 0);
  plugin.reset();
  EXPECT_EQ(testing::LogLines().size(), 0u) << testing::LogText();
}

// The sub-plug-in uses the context with the host's own service entries: a timer made with
// it fires only when the context is the host's.
TEST_F(HostedPluginTest, StartUpdateHandsOnTheHostsOwnContext) {
  auto plugin = Create("kantar");
  auto first = std::make_shared<CHostIo>(host_.record(), host_.context(), "[test] ");
  auto second = std::make_shared<CHostIo>(host_.record(), host_.context(), "[test] ");
  // Watches the first services without keeping them alive, which shows when the wrapper holds them
  // and when it lets go.
  std::weak_ptr<CHostIo> first_weak = first;
  plugin->StartUpdate(first);
  // The test's own reference is gone, so from here only the wrapper keeps the services the timer
  // depends on.
  first.reset();
  EXPECT_FALSE(first_weak.expired());
  // The timer fires some time after StartUpdate, so the log is polled every 2 ms, for at most 5
  // seconds; a timer that does not fire fails the count below instead of hanging the test.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (LogCount("kantar: update timer fired") == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(LogCount("kantar: update timer fired"), 1u);
  // Taking the second services drops the last reference to the first.
  plugin->StartUpdate(second);
  EXPECT_TRUE(first_weak.expired());
  EXPECT_EQ(LogCount("kantar: StartUpdate"), 2u);
  plugin->StopUpdate();
  plugin->TerminateUpdate();
  EXPECT_EQ(plugin->TerminateInstance(), 0);
  EXPECT_EQ(LogCount("kantar: StopUpdate"), 1u);
  EXPECT_EQ(LogCount("kantar: TerminateUpdate"), 1u);
}

TEST_F(HostedPluginTest, MetadataInfosAreCopiedAndHandedBack) {
  auto plugin = Create("kantar");
  // Each pair is written description first, the reverse of the order in the sub-plug-in's array,
  // so swapped fields would fail the comparison.
  const std::vector<MetadataVariableInfo> expected = {
      {"The station name for the marker", "station"}, {"The programme now on air", "program"}};
  EXPECT_EQ(plugin->GetMetadataInfos(), expected);
  EXPECT_EQ(LogCount("kantar: FreeMetadataInfos"), 1u);
}

TEST_F(HostedPluginTest, AuxOutputsAreCopiedAndRecordsWithoutNamesSkipped) {
  auto plugin = Create("kantar");
  auto list = plugin->GetAuxOutputInfos();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "kantar.processed");
  EXPECT_EQ(list[0].text, "Processed copy of kantar");
  EXPECT_EQ(list[0].sample_rate, 48000u);
  EXPECT_EQ(list[0].channel_count, 2u);
  EXPECT_NE(list[0].buffer, nullptr);
  // An entry starts switched off, as the copy does not ask the sub-plug-in for its state.
  EXPECT_FALSE(list[0].activated);
  EXPECT_EQ(LogCount("kantar: FreeAuxOutputInfos"), 1u);

  // This sub-plug-in's record 0 lacks a text. The entry that is kept shows that the loop went on
  // past it, and the array still has to be handed back once.
  auto nameless = Create("kantar_nullaux");
  testing::ClearLog();
  auto kept = nameless->GetAuxOutputInfos();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].name, "kantar_nullaux.processed");
  EXPECT_EQ(LogCount("3 Plugin cfg: auxiliary output 0 without name or text, skipped"), 1u);
  EXPECT_EQ(LogCount("kantar_nullaux: FreeAuxOutputInfos"), 1u);
}

TEST_F(HostedPluginTest, ClientMakesItsHandleOnFirstRequestAndDeletesIt) {
  auto plugin = Create("kantar");
  {
    auto client = plugin->NewClient();
    EXPECT_TRUE(client->name.empty());
    EXPECT_EQ(LogCount("kantar: NewClient"), 0u);
    // The first request makes the handle and the second uses it again, while each of the two
    // answers is freed on its own: one NewClient, two FreeJsonAnswer.
    EXPECT_NE(client->Request(R"({"get":null})").find(R"("get":{"on":true)"), std::string::npos);
    client->Request(R"({"get":null})");
    EXPECT_EQ(LogCount("kantar: NewClient"), 1u);
  }
  // The block above ended the client while the wrapper still had its instance, so the handle was
  // given back.
  EXPECT_EQ(LogCount("kantar: DeleteClient"), 1u);
  EXPECT_EQ(LogCount("kantar: FreeJsonAnswer"), 2u);
  { auto unused = plugin->NewClient(); }
  // The count is still 1 because a client that never sent a request has no handle to delete.
  EXPECT_EQ(LogCount("kantar: DeleteClient"), 1u);
}

TEST_F(HostedPluginTest, ClientGivesAnEmptyTextForANullAnswer) {
  auto plugin = Create("kantar_echo");
  auto client = plugin->NewClient();
  // The request does reach the sub-plug-in, but its null answer must not be passed to
  // FreeJsonAnswer.
  EXPECT_EQ(client->Request(R"({"get":{"null":1}})"), "");
  EXPECT_EQ(LogCount("kantar_echo: ProcessJson"), 1u);
  EXPECT_EQ(LogCount("kantar_echo: FreeJsonAnswer"), 0u);
  EXPECT_EQ(client->Request(R"({"get":{"raw":"{}"}})"), "{}");
  EXPECT_EQ(LogCount("kantar_echo: FreeJsonAnswer"), 1u);
  // A null answer does not cost the client its handle; the second request used the same one.
  EXPECT_EQ(LogCount("kantar_echo: NewClient"), 1u);
}

TEST_F(HostedPluginTest, ClientKeptAfterItsWrapperAsksNothing) {
  auto released = Create("kantar");
  auto early = released->NewClient();
  // Here the client can still lock its wrapper and must notice the missing instance; with the
  // second client below, the lock itself fails.
  released->Release();  // the instance is gone, the wrapper stays
  EXPECT_EQ(early->Request(R"({"get":null})"), "");

  auto plugin = Create("kantar");
  auto client = plugin->NewClient();
  plugin.reset();
  EXPECT_EQ(client->Request(R"({"get":null})"), "");
  // Both clients are destroyed before the counts, so a DeleteClient call from their destructors
  // would be seen as well.
  client.reset();
  early.reset();
  EXPECT_EQ(LogCount("kantar: NewClient"), 0u);
  EXPECT_EQ(LogCount("kantar: ProcessJson"), 0u);
  EXPECT_EQ(LogCount("kantar: DeleteClient"), 0u);
}

}  // namespace
}  // namespace castplug
