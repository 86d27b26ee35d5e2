/*
 * Exercises trace activities through a recording provider and looks at ids, nesting, filtering,
 * field metadata and the export to Chrome trace JSON. Most tests end their activities in an inner
 * scope before reading the records, since the destructor is what writes the stop and restores the
 * parent id. The last test passes a provider and a parent id through the host's installation
 * entries and lets an activity nest under that parent.
 */
#include "castplug/stream/trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "outside/pluginhost/trace_recorder.h"

namespace castplug {
namespace {

using pluginhost::TraceRecord;
using pluginhost::TraceRecorder;

TEST(TraceActivity, NoProviderWritesNothingAndKeepsTheId) {
  ActivityStack context;
  // A non-zero id makes a stray push or pop visible: either would change current or the depth.
  context.current[0] = 7;
  const ActivityId before = context.current;
  { TraceActivity a(context, TraceEvent::kGeneral, "inst"); }
  EXPECT_EQ(context.current, before);
  EXPECT_EQ(context.depth(), 0);
}

TEST(TraceActivity, DisabledProviderStillNestsIds) {
  TraceRecorder recorder;  // registered, no consumer
  ActivityStack context;
  context.provider = recorder.provider();
  const ActivityId zero{};
  {
    TraceActivity outer(context, TraceEvent::kGeneral, "i");
    const ActivityId outer_id = context.current;
    EXPECT_NE(outer_id, zero);
    {
      TraceActivity inner(context, TraceEvent::kSrc, "i");
      EXPECT_NE(context.current, outer_id);
      // The outer activity found a zero id and stored nothing; the inner one stored the outer id,
      // hence a depth of 1 and not 2.
      EXPECT_EQ(context.depth(), 1);
    }
    EXPECT_EQ(context.current, outer_id);
  }
  EXPECT_EQ(context.current, zero);
  EXPECT_TRUE(recorder.Records().empty());
}

TEST(TraceActivity, StartsCarryTheEnclosingActivityAsRelated) {
  TraceRecorder recorder;
  // Both events used here have keyword 0x100, and level 5 admits the level 5 and the level 4
  // event.
  recorder.Enable(5, 0x300);
  ActivityStack context;
  context.provider = recorder.provider();
  {
    TraceActivity outer(context, TraceEvent::kGeneral, nullptr);
    TraceActivity inner(context, TraceEvent::kAddAudio, "studio", 3);
  }
  const std::vector<TraceRecord> r = recorder.Records();
  // Destructors run in reverse order, so the records are outer start, inner start, inner stop,
  // outer stop.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].name, "stream CGeneral");
  EXPECT_EQ(r[0].opcode, 1);
  EXPECT_EQ(r[0].level, 5);
  EXPECT_EQ(r[0].keyword, 0x100u);
  // The null name given to the outer activity arrives as an empty string.
  EXPECT_EQ(r[0].inst_name, "");
  EXPECT_FALSE(r[0].related.has_value());
  ASSERT_TRUE(r[0].activity.has_value());
  EXPECT_EQ(r[0].field_names, std::vector<std::string>{"inst_name"});

  EXPECT_EQ(r[1].name, "stream AddAudio");
  EXPECT_EQ(r[1].level, 4);
  EXPECT_EQ(r[1].inst_name, "studio");
  EXPECT_EQ(r[1].streamno, 3u);
  ASSERT_TRUE(r[1].related.has_value());
  EXPECT_EQ(*r[1].related, *r[0].activity);
  EXPECT_EQ((std::vector<std::string>{"inst_name", "streamno"}), r[1].field_names);

  EXPECT_EQ(r[2].name, "stream AddAudio");
  EXPECT_EQ(r[2].opcode, 2);
  EXPECT_EQ(r[2].activity, r[1].activity);
  // A stop carries its own id but no related one; only starts name the parent.
  EXPECT_FALSE(r[2].related.has_value());
  EXPECT_EQ(r[3].opcode, 2);
  EXPECT_EQ(r[3].activity, r[0].activity);
}

TEST(TraceActivity, InformationalConsumerGetsOnlyLevelFourEvents) {
  struct Case {
    uint8_t level;
    uint64_t any;
    uint64_t all;
    size_t records;
  };
  // General has level 5 and AddAudio level 4, both with keyword 0x100. Level 4 keeps just
  // AddAudio's start and stop; level 5 keeps four records. Mask 0x200 shares no bit with the
  // keyword, the all mask 0x101 asks for a bit it lacks, and level 0 is below both events.
  const Case cases[] = {{4, 0x100, 0, 2},
                        {5, 0x100, 0, 4},
                        {5, 0x200, 0, 0},
                        {5, 0x100, 0x101, 0},
                        {0, 0xffff, 0, 0}};
  for (const Case& c : cases) {
    TraceRecorder recorder;
    recorder.Enable(c.level, c.any, c.all);
    ActivityStack context;
    context.provider = recorder.provider();
    {
      TraceActivity general(context, TraceEvent::kGeneral, "i");
      TraceActivity add(context, TraceEvent::kAddAudio, "i", 0);
    }
    const auto r = recorder.Records();
    EXPECT_EQ(r.size(), c.records) << int(c.level) << " " << c.any;
    if (c.records == 2) {
      EXPECT_EQ(r[0].name, "stream AddAudio");
    }
  }
}

TEST(TraceActivity, EveryEventHasItsNameAndFields) {
  TraceRecorder recorder;
  recorder.Enable(5, ~uint64_t{0});
  ActivityStack context;
  context.provider = recorder.provider();
  for (int i = 0; i < kTraceEventCount; ++i) {
    // The activity ends within its iteration, so event i fills records 2i and 2i + 1. The number 1
    // is passed each time, but events without a streamno field do not write it.
    TraceActivity a(context, static_cast<TraceEvent>(i), "x", 1);
  }
  const auto r = recorder.Records();
  ASSERT_EQ(r.size(), 2u * kTraceEventCount);
  EXPECT_EQ(r.front().name, "stream Process_Planar");
  EXPECT_EQ(r.back().name, "stream closing");
  // Thread is enum value 10, so its start is record 20. This catches a table row that is out of
  // step with the enum.
  EXPECT_EQ(r[2 * 10].name, "stream Thread");
  EXPECT_EQ(r[2 * 10].streamno, 1u);
}

TEST(ChromeTrace, WritesBeginAndEndEventsToAFile) {
  TraceRecorder recorder;
  recorder.Enable(5, 0x200);
  ActivityStack context;
  context.provider = recorder.provider();
  { TraceActivity a(context, TraceEvent::kThread, "say \"hi\"", 2); }
  std::string dir = testing::TempDir() + "tracetestXXXXXX";
  // mkdtemp replaces the X characters in place, so the path may be built only after this call.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/trace.json";
  ASSERT_TRUE(pluginhost::WriteChromeTrace(recorder.Records(), path));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(json.rfind("{\"traceEvents\":[{\"name\":\"stream Thread\",\"ph\":\"B\"", 0), 0u)
      << json;
  EXPECT_NE(json.find("\"ph\":\"E\""), std::string::npos);
  EXPECT_NE(json.find("\"inst_name\":\"say \\\"hi\\\"\",\"streamno\":2"), std::string::npos);
  // The folder "missing" was not created, so the file cannot be opened and the export has to
  // report false.
  EXPECT_FALSE(pluginhost::WriteChromeTrace({}, dir + "/missing/trace.json"));
  // The file goes first, because rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(dir.c_str());
}

// The entries below receive this object as an opaque PluginInstance pointer and cast it back, so
// nothing may use it as a real instance.
struct FakeInstance {
  const TraceProvider* provider = nullptr;
  ActivityId process{}, second{};
};

TEST(ChromeTrace, HostTracingEntriesReachTheInstance) {
  PluginDescriptor plugin{};
  plugin.SetTracingProvider = [](PluginInstance* i, void* provider) {
    reinterpret_cast<FakeInstance*>(i)->provider = static_cast<const TraceProvider*>(provider);
  };
  plugin.SetTracingActivityProcess = [](PluginInstance* i, const uint8_t* id) {
    std::memcpy(reinterpret_cast<FakeInstance*>(i)->process.data(), id, 16);
  };
  plugin.SetTracingActivitySecond = [](PluginInstance* i, const uint8_t* id) {
    std::memcpy(reinterpret_cast<FakeInstance*>(i)->second.data(), id, 16);
  };
  TraceRecorder recorder;
  FakeInstance instance;
  pluginhost::TraceId parent{};
  parent[0] = 0x42;
  pluginhost::InstallTracing(plugin, reinterpret_cast<PluginInstance*>(&instance), recorder,
                             &parent, nullptr);
  EXPECT_EQ(instance.provider, recorder.provider());
  EXPECT_EQ(instance.process[0], 0x42);
  // No second id was given to InstallTracing, so this one keeps its zero value.
  EXPECT_EQ(instance.second, ActivityId{});

  // The instance's chunk activity nests under the host's parent.
  recorder.Enable(5, 0x100);
  ActivityStack context;
  context.provider = instance.provider;
  // With the host's id as current, the activity stores it as parent, names it as related in the
  // start and restores it at the end.
  context.current = instance.process;
  { TraceActivity a(context, TraceEvent::kGeneral, "i"); }
  const auto r = recorder.Records();
  ASSERT_EQ(r.size(), 2u);
  ASSERT_TRUE(r[0].related.has_value());
  EXPECT_EQ((*r[0].related)[0], 0x42);
  EXPECT_EQ(context.current, instance.process);

  PluginDescriptor empty{};
  pluginhost::InstallTracing(empty, reinterpret_cast<PluginInstance*>(&instance), recorder, nullptr,
                             nullptr);  // no entries: nothing called
}

}  // namespace
}  // namespace castplug
