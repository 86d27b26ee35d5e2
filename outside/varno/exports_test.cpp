/*
 * Checks the built library from outside, through its exported symbols and the entries a host would
 * call. One parameterised test compares the symbols of each build variant with a common list less
 * what that variant leaves out. The others walk through the life of a host: create parameters,
 * create an instance, free the parameters, use the instance, then exit it. FullApi gives most
 * tests a shared library, while tests that need a variant or a logger of their own build an Api
 * for it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "outside/varno/varno_fixture.h"

namespace varno_test {
namespace {

// Names without the varnor7_ prefix, which the test adds. A new entry must be listed here, or the
// variants that export it fail the exact comparison.
const std::set<std::string> kAllEntries = {"GetVersion",
                                           "GetChunkSizeInFrames",
                                           "GetPossibleChunkSizeInFrames",
                                           "GetChannelCount",
                                           "GetAudioInputCount",
                                           "GetAudioOutputCount",
                                           "GetSampleRate",
                                           "SetLogSeverity",
                                           "SetLoggerCallback",
                                           "NewParameters",
                                           "FreeParameters",
                                           "SetParameter",
                                           "GetParameter",
                                           "FreeParameterValue",
                                           "NewBus",
                                           "FreeBus",
                                           "SetInstanceBus",
                                           "SetPresetManager",
                                           "InitProcess2",
                                           "TerminateProcess",
                                           "ExitProcess",
                                           "StartUpdateThread",
                                           "WaitUpdateThreadReady",
                                           "StopUpdateThread",
                                           "ProcessAudio",
                                           "ProcessAudio_Planar",
                                           "GetBufferIn",
                                           "GetBufferOut",
                                           "GetEstimatedDelay",
                                           "SaveState",
                                           "SetMetadata",
                                           "GetMetadataInfos",
                                           "FreeMetadataInfos",
                                           "PresetManager_InformChange",
                                           "InitProcess3",
                                           "GetProcessChunkFrames",
                                           "NewClient",
                                           "DeleteClient",
                                           "ProcessJson",
                                           "FreeJsonAnswer",
                                           "Webserver",
                                           "Webserver_Stop",
                                           "Webserver_Status",
                                           "Webserver_tcp2",
                                           "AudioConvertFrom",
                                           "AudioConvertTo",
                                           "StereoToMono",
                                           "MonoToStereo",
                                           "StereoToMono_Planar",
                                           "MonoToStereo_Planar",
                                           "AudioMonoFromLiveStereo",
                                           "AudioMonoToLiveStereo",
                                           "GetAudioConverter",
                                           "FreeAudioConverter",
                                           "AudioConverter_From",
                                           "AudioConverter_To"};

// One library build and the entries it must not export. An empty set means the build differs in
// behaviour or not at all, as with varno_neverready.
struct VariantCase {
  const char* target;
  std::set<std::string> absent;
};

class VariantTest : public ::testing::TestWithParam<VariantCase> {};

// Looks at the symbols twice. Comparing the whole set catches a missing entry as well as an extra
// one that nobody meant to export. Loading the library and looking up each name then shows that
// the loader agrees with the symbol table.
TEST_P(VariantTest, ExportsExactlyItsEntries) {
  const VariantCase& c = GetParam();
  std::set<std::string> expected;
  for (const auto& e : kAllEntries) {
    if (!c.absent.contains(e)) expected.insert("varnor7_" + e);
  }
  EXPECT_EQ(ExportedSymbols(VariantPath(c.target)), expected);

  Library lib(VariantPath(c.target));
  for (const auto& e : kAllEntries) {
    EXPECT_EQ(lib.Symbol("varnor7_" + e) != nullptr, !c.absent.contains(e)) << e;
  }
}

// The last argument names each case after its target, so a failure shows the variant at once.
// googletest accepts just letters, digits and underscores there, which new target names have to
// respect.
INSTANTIATE_TEST_SUITE_P(
    Variants, VariantTest,
    ::testing::Values(VariantCase{"varno", {}}, VariantCase{"varno_neverready", {}},
                      VariantCase{"varno_noinit3", {"InitProcess3", "GetProcessChunkFrames"}},
                      VariantCase{"varno_nobus", {"NewBus", "FreeBus", "SetInstanceBus"}},
                      VariantCase{
                          "varno_noweb",
                          {"Webserver", "Webserver_Stop", "Webserver_Status", "Webserver_tcp2"}},
                      VariantCase{"varno_missing", {"GetSampleRate"}}),
    [](const auto& info) { return std::string(info.param.target); });

// Pins the values hosts build on. The list of chunk sizes carries no length and is read up to its
// closing zero, so the loop would run off the end if that zero were dropped.
TEST(Library, Facts) {
  Api& api = FullApi();
  EXPECT_STREQ(api.GetVersion(), "7.0.3");
  EXPECT_EQ(api.GetChunkSizeInFrames(), 256u);
  EXPECT_EQ(api.GetChannelCount(), 2u);
  EXPECT_EQ(api.GetAudioInputCount(), 1u);
  EXPECT_EQ(api.GetAudioOutputCount(), 1u);
  EXPECT_EQ(api.GetSampleRate(), 48000u);
  std::vector<uint32_t> sizes;
  for (const uint32_t* p = api.GetPossibleChunkSizeInFrames(); *p != 0; ++p) sizes.push_back(*p);
  EXPECT_EQ(sizes, (std::vector<uint32_t>{32, 48, 64, 128, 256}));
}

TEST(Library, LogsThroughCallbackHonouringSeverity) {
  Api api("varno_noweb");  // a copy of its own, so that its logger is not shared
  api.SetLoggerCallback(&LogCapture::Callback);
  api.SetLogSeverity(4);
  // Drops what was logged while the callback and level were being set, so the checks below see the
  // later calls alone.
  LogCapture::Clear();
  // The same parameters serve both refused calls, since a failed InitProcess3 leaves them with the
  // caller.
  void* params = api.NewParameters();
  EXPECT_EQ(api.InitProcess3("", params, 100), nullptr);  // ERROR is logged
  // Errors have severity 2, so a limit of 1 drops them. The second call uses 99 and not 100, which
  // lets the text show which of the two calls got through.
  api.SetLogSeverity(1);
  EXPECT_EQ(api.InitProcess3("", params, 99), nullptr);  // above FATAL: dropped
  api.FreeParameters(params);
  int errors = 0;
  for (const auto& [severity, text] : LogCapture::Lines()) {
    EXPECT_LE(severity, 4) << text;
    if (text.find("unsupported frames per chunk") != std::string::npos) {
      EXPECT_EQ(severity, 2);
      EXPECT_NE(text.find("100"), std::string::npos);
      ++errors;
    }
  }
  // Exactly one line: none would mean the callback was not reached, two that the lowered limit was
  // ignored.
  EXPECT_EQ(errors, 1);
}

TEST(Parameters, SetGetAndUnknown) {
  Api& api = FullApi();
  void* params = api.NewParameters();
  ASSERT_NE(params, nullptr);
  // A name that was not set gives null and not an empty string.
  EXPECT_EQ(api.GetParameter(params, "FILE_MODE"), nullptr);
  // Freeing null must be harmless, so a host can pass on the result of a failed lookup unchecked.
  api.FreeParameterValue(nullptr);
  api.SetParameter(params, "STATE_FILENAME", "dev channel_1");
  char* v = api.GetParameter(params, "STATE_FILENAME");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "dev channel_1");
  api.FreeParameterValue(v);
  api.FreeParameters(params);
}

// Uses one parameters object for several instances and frees it while both are alive, so an
// instance may not depend on it after creation. 240 is refused because it is not among the
// accepted sizes 32, 48, 64, 128 and 256. Instance b is exited without TerminateProcess, which
// makes that call optional.
TEST(Instance, InitProcess2UsesDefaultFramesAndInit3TakesAcceptedCounts) {
  Api& api = FullApi();
  TempDir dir;
  void* params = api.NewParameters();
  void* a = api.InitProcess2(dir.path().c_str(), params);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(api.GetProcessChunkFrames(a), 256u);
  void* b = api.InitProcess3(dir.path().c_str(), params, 128);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(api.GetProcessChunkFrames(b), 128u);
  EXPECT_EQ(api.InitProcess3(dir.path().c_str(), params, 240), nullptr);
  EXPECT_EQ(api.InitProcess2(dir.path().c_str(), nullptr), nullptr);
  api.FreeParameters(params);
  EXPECT_EQ(api.TerminateProcess(a), 0);
  api.ExitProcess(a);
  api.ExitProcess(b);
}

// Covers the contract of the update thread: not ready before the start, ready soon after it, and
// blocking until told to stop.
TEST(Instance, UpdateLoopReadyUntilStopped) {
  Api& api = FullApi();
  TempDir dir;
  void* params = api.NewParameters();
  void* inst = api.InitProcess2(dir.path().c_str(), params);
  api.FreeParameters(params);
  ASSERT_NE(inst, nullptr);
  EXPECT_NE(api.WaitUpdateThreadReady(inst, 0), 0);  // not started yet
  // Atomic because the update thread writes it while this one reads it.
  std::atomic<bool> returned{false};
  std::thread update([&] {
    api.StartUpdateThread(inst, 0);
    returned = true;
  });
  // Up to 3 seconds are allowed, but the wait returns as soon as the loop is ready, so a normal
  // run is not slowed down.
  EXPECT_EQ(api.WaitUpdateThreadReady(inst, 3000), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());  // blocks until StopUpdateThread
  api.StopUpdateThread(inst);
  // Joined before ExitProcess, because the loop still uses the instance until it returns.
  update.join();
  EXPECT_TRUE(returned.load());
  api.ExitProcess(inst);
}

// The loop runs but does not report ready, so a wait of 100 milliseconds has to end with -1.
// Stopping after TerminateProcess must still work, and the join would hang if the loop missed it.
TEST(Instance, NeverReadyVariantTimesOutAndStillStops) {
  Api api("varno_neverready");
  TempDir dir;
  void* params = api.NewParameters();
  void* inst = api.InitProcess3(dir.path().c_str(), params, 64);
  api.FreeParameters(params);
  ASSERT_NE(inst, nullptr);
  std::thread update([&] { api.StartUpdateThread(inst, 0); });
  EXPECT_EQ(api.WaitUpdateThreadReady(inst, 100), -1);
  EXPECT_EQ(api.TerminateProcess(inst), 0);
  api.StopUpdateThread(inst);
  update.join();
  api.ExitProcess(inst);
}

TEST(Instance, NoInit3VariantCreatesWithDefaultFrames) {
  Api api("varno_noinit3");
  TempDir dir;
  void* params = api.NewParameters();
  void* inst = api.InitProcess2(dir.path().c_str(), params);
  api.FreeParameters(params);
  ASSERT_NE(inst, nullptr);
  // One interleaved chunk of the default frames per chunk through the own buffers.
  float* in = api.GetBufferIn(inst);
  // 256 frames of 2 channels make 512 floats, the full size of the input buffer.
  for (int i = 0; i < 256 * 2; ++i) in[i] = 0.25f;
  api.ProcessAudio(inst, nullptr, nullptr);
  // Index 511 is the right channel of frame 255, the last value of the chunk, so a chunk processed
  // only in part would show here. A level of 0.25 has to come through unchanged.
  EXPECT_FLOAT_EQ(api.GetBufferOut(inst)[511], 0.25f);
  EXPECT_EQ(api.GetEstimatedDelay(inst), 0u);
  api.ExitProcess(inst);
}

// Setting title twice must replace the value, not add a second pair. The result comes back sorted
// by key, with artist before title, although title was set first.
TEST(Instance, Metadata) {
  Api& api = FullApi();
  TempDir dir;
  void* params = api.NewParameters();
  void* inst = api.InitProcess2(dir.path().c_str(), params);
  api.FreeParameters(params);
  api.SetMetadata(inst, "title", "Song");
  api.SetMetadata(inst, "artist", "Band");
  api.SetMetadata(inst, "title", "Other song");
  char** infos = api.GetMetadataInfos(inst);
  ASSERT_NE(infos, nullptr);
  std::vector<std::string> flat;
  // The array has no length, so it is read up to its null pointer. The texts are copied before
  // they are freed, as the comparison comes afterwards.
  for (char** p = infos; *p != nullptr; ++p) flat.emplace_back(*p);
  api.FreeMetadataInfos(infos);
  EXPECT_EQ(flat, (std::vector<std::string>{"artist", "Band", "title", "Other song"}));
  api.ExitProcess(inst);
}

// Puts two instances on one bus through the same parameters. FreeBus comes last because it keeps a
// bus that still has instances on it, and the parameters may go before either.
TEST(Bus, SharedByInstancesAndFreedAfterThem) {
  Api& api = FullApi();
  TempDir dir;
  void* bus = api.NewBus();
  ASSERT_NE(bus, nullptr);
  void* params = api.NewParameters();
  api.SetInstanceBus(params, bus);
  void* a = api.InitProcess2(dir.path().c_str(), params);
  void* b = api.InitProcess2(dir.path().c_str(), params);
  api.FreeParameters(params);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  api.ExitProcess(a);
  api.ExitProcess(b);
  api.FreeBus(bus);
}

}  // namespace
}  // namespace varno_test
