/*
 * Drives stages objects chunk by chunk with synthetic audio and checks what reaches the FIFOs, the
 * settings copies, the status records, the host log and the trace. A typical test edits
 * t.settings, hands them over, attaches FIFOs with GiveFifo and then calls Process_Interleaved.
 * SettingsChanged fills the pending copy, which a later chunk takes into the running one, while
 * the effect of ApplySettings shows in running() at once. CopyConverter takes the place of the
 * real converter and passes samples through unchanged, so outputs can be compared with inputs
 * exactly. Its counters and the HostLog lines are static, so the fixture clears them before each
 * test.
 */
#include "castplug/stream/stages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "castplug/host/log_bridge.h"
#include "castplug/stream/stages_test_support.h"
#include "outside/pluginhost/trace_recorder.h"

namespace castplug {
namespace {

using pluginhost::TraceRecord;
using pluginhost::TraceRecorder;
using testing_support::CopyConverter;
using testing_support::GiveFifo;
using testing_support::TestOwner;
using testing_support::ToneChunk;

// Collects the lines given to the host log callback. The members are static because the callback
// is a plain function pointer with no object to carry them.
struct HostLog {
  static inline std::mutex mutex;
  static inline std::vector<std::pair<int32_t, std::string>> lines;
  static void Callback(int32_t severity, const char* text) {
    std::lock_guard lock(mutex);
    lines.emplace_back(severity, text);
  }
  static std::vector<std::pair<int32_t, std::string>> Take() {
    // Drained before the lock is taken: Callback needs the same mutex, so a line delivered by the
    // drain could not get in while Take held it.
    DrainAudioLog();
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
  // Counts whole-line matches only, so "Stream 3 buffer full" does not count "Stream 3 buffer full
  // (still)".
  static int Count(const std::vector<std::pair<int32_t, std::string>>& got,
                   const std::string& text) {
    int n = 0;
    for (const auto& [severity, line] : got) {
      if (line == text) ++n;
    }
    return n;
  }
};

// Switches on the first count features in the order of the list. UpTo(8) ends with AVX, UpTo(9)
// adds AVX2 and UpTo(10) adds FMA; count must not exceed 11.
CpuFeatures UpTo(int count) {
  CpuFeatures f;
  bool* flags[] = {&f.mmx,   &f.sse, &f.sse2, &f.sse3, &f.ssse3,  &f.sse41,
                   &f.sse42, &f.avx, &f.avx2, &f.fma,  &f.avx512f};
  for (int i = 0; i < count; ++i) *flags[i] = true;
  return f;
}

class StagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CopyConverter::Reset();
    SetLogSeverity(4);
    InstallHostLogCallback(&HostLog::Callback);
    // Throws away lines logged before the test, so that its counts start from zero.
    HostLog::Take();
  }
  void TearDown() override {
    // The owner does not free the current object, so a test that used CreateStages leaves its last
    // one here. The pointer is cleared before the delete, so the owner never points to a dead
    // object.
    StreamStagesBase* current = t.owner.current_stages.exchange(nullptr);
    delete current;
  }

  // Returns an object that the test itself owns. With the default arguments it is the SSE2 build,
  // which makes results the same on every processor the tests run on.
  std::unique_ptr<StreamStages> Make(uint32_t frames, bool fixed = false,
                                     IsaBuild build = IsaBuild::kSse2) {
    return MakeStagesOfBuild(t.owner, frames, build, fixed);
  }

  // A fixture member, so it outlives every stages object held in a test body. Those objects keep a
  // reference to the owner.
  TestOwner t;
};

// ---- factories and the level table ----

TEST_F(StagesTest, UnsupportedFrameCountIsRefusedByBothFactories) {
  // CreateStages returns the object it replaced, which is null on the first call; the new one is
  // found in current_stages.
  StreamStagesBase* before = CreateStages(t.owner, 64);
  EXPECT_EQ(before, nullptr);
  StreamStagesBase* current = t.owner.current_stages.load();
  ASSERT_NE(current, nullptr);
  try {
    CreateStages(t.owner, 100);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CreateStages with unsupported IO Frame Count");
  }
  // CreateStages records the requested count even when it refuses it, while the current object
  // stays in place.
  EXPECT_EQ(t.owner.io_frames, 100u);
  EXPECT_EQ(t.owner.current_stages.load(), current);
  // Put back to 64 so that the check below can show that the fixed factory leaves the count alone.
  t.owner.io_frames = 64;
  try {
    CreateStagesFixed(t.owner, 100);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CreateStages with unsupported IO Frame Count");
  }
  EXPECT_EQ(t.owner.io_frames, 64u);
  EXPECT_EQ(t.owner.current_stages.load(), current);
}

TEST_F(StagesTest, CreateStagesExchangesAndReturnsThePrevious) {
  for (uint32_t frames : {32u, 48u, 64u, 128u, 240u, 256u}) {
    StreamStagesBase* previous = CreateStages(t.owner, frames);
    auto* now = dynamic_cast<StreamStages*>(t.owner.current_stages.load());
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->frames(), frames);
    EXPECT_EQ(now->marker, kStagesValidMarker);
    // The sample buffers are declared alignas(64), so the whole object has to start on such a
    // boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(now) % 64, 0u);
    EXPECT_EQ(t.owner.io_frames, frames);
    EXPECT_NE(previous, now);
    // Ownership of the replaced object passes to the caller. In the first round it is null, and
    // deleting null does nothing.
    delete previous;
  }
}

TEST_F(StagesTest, ForcedLevelsChooseTheBuildAndLogAtVerb5Only) {
  // One forced level and feature set, with the build it must select and the two texts it must log.
  struct Case {
    CpuLevel level;
    CpuFeatures features;
    IsaBuild build;
    const char* list;
    const char* name;
  };
  // All features but FMA. The AVX2 and AVX-512 builds both use FMA, so this set has to fall back
  // to AVX.
  CpuFeatures avx512_no_fma = UpTo(11);
  avx512_no_fma.fma = false;
  // The build follows from the features, not from the level alone: level 10 has AVX2 without FMA
  // and still gets the AVX build. Levels 1, 4 and 7 all share the SSE2 build and differ only in
  // the logged name.
  const Case cases[] = {
      {1, UpTo(0), IsaBuild::kSse2, "SSE, SSE2", "default"},
      {4, UpTo(3), IsaBuild::kSse2, "SSE, SSE2", "sse2"},
      {7, UpTo(6), IsaBuild::kSse2, "SSE, SSE2", "sse41"},
      {8, UpTo(7), IsaBuild::kSse42, "SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2", "sse42"},
      {9, UpTo(8), IsaBuild::kAvx, "AVX SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2", "avx"},
      {10, UpTo(9), IsaBuild::kAvx, "AVX SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2", "avx2"},
      {11, UpTo(10), IsaBuild::kAvx2Fma, "FMA, AVX2, AVX, SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2",
       "avx2+fma"},
      {12, UpTo(11), IsaBuild::kAvx512,
       "AVX512, FMA, AVX2, AVX, SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2", "avx512f"},
      // AVX-512F without FMA never runs FMA code: the AVX build.
      {12, avx512_no_fma, IsaBuild::kAvx, "AVX SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2", "avx512f"},
  };
  const CpuFeatures here = ReadCpuFeatures();
  for (const Case& c : cases) {
    if (!IsaBuildRunnable(c.build, here)) continue;  // never run what this processor lacks
    // Both lines appear at severity setting 9 and are gone at 8, which the second half of the loop
    // checks with the same level and features.
    SetLogSeverity(9);
    HostLog::Take();
    // Frees the object made in the previous round; the one just made is current until the next
    // call replaces it, and TearDown frees the last.
    delete CreateStagesWith(t.owner, 64, c.level, c.features);
    auto* made = dynamic_cast<StreamStages*>(t.owner.current_stages.load());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->build(), c.build) << c.name;
    const auto got = HostLog::Take();
    EXPECT_EQ(HostLog::Count(got, std::string("Vectorize using :") + c.list), 1) << c.name;
    EXPECT_EQ(HostLog::Count(got, std::string("Active optimizations :") + c.name), 1) << c.name;

    SetLogSeverity(8);
    HostLog::Take();
    delete CreateStagesWith(t.owner, 64, c.level, c.features);
    for (const auto& [severity, line] : HostLog::Take()) {
      EXPECT_EQ(line.find("Vectorize"), std::string::npos) << line;
      EXPECT_EQ(line.find("Active optimizations"), std::string::npos) << line;
    }
    // The fixed factory hands the new object straight to the caller and does not make it current,
    // so a unique_ptr holds it.
    std::unique_ptr<StreamStagesBase> fixed =
        CreateStagesFixedWith(t.owner, 64, c.level, c.features);
    EXPECT_EQ(dynamic_cast<StreamStages*>(fixed.get())->build(), c.build);
    EXPECT_NE(dynamic_cast<StreamStagesFixed*>(fixed.get()), nullptr);
  }
}

// Every build and frame count gives the reference output within float tolerance.
TEST_F(StagesTest, EachBuildAndFrameCountGivesTheSameOutput) {
  // SSE2 is in the list although it also makes the reference. Its second run shows that a fresh
  // object repeats the result.
  const IsaBuild builds[] = {IsaBuild::kSse2, IsaBuild::kSse42, IsaBuild::kAvx, IsaBuild::kAvx2Fma,
                             IsaBuild::kAvx512};
  const CpuFeatures here = ReadCpuFeatures();
  t.settings.general.on = true;
  t.settings.stream[0].samplerate = 9;
  t.settings.stream[1].samplerate = 9;
  for (uint32_t frames : {32u, 48u, 64u, 128u, 240u, 256u}) {
    // Feeds one fresh object of the given build and returns everything it delivered, as
    // interleaved samples. A planar and an interleaved FIFO are attached side by side so that both
    // layouts are checked in the same run.
    auto run = [&](IsaBuild build) {
      auto stages = Make(frames, false, build);
      stages->ApplySettings();
      AudioFifo* planar = GiveFifo(stages->output(0), 9, true);
      AudioFifo* interleaved = GiveFifo(stages->output(1), 9, false);
      const uint64_t total = 4800;
      // Only whole chunks are fed. With 64 frames, 75 chunks make the full 4800; with 256 frames,
      // 18 chunks make 4608 and the last 192 frames are left out.
      for (uint64_t at = 0; at + frames <= total; at += frames) {
        std::vector<float> chunk = ToneChunk(frames, at);
        stages->Process_Interleaved(chunk.data(), nullptr);
      }
      const uint64_t got = planar->Fill();
      // An interleaved FIFO counts values and a planar one counts frames, so the same audio fills
      // the first twice as far.
      EXPECT_EQ(interleaved->Fill(), 2 * got);
      FloatBuffer l, r, i;
      EXPECT_TRUE(l.Resize(got));
      EXPECT_TRUE(r.Resize(got));
      EXPECT_TRUE(i.Resize(2 * got));
      EXPECT_TRUE(planar->ReadPlanar(l, r));
      EXPECT_TRUE(interleaved->ReadInterleaved(i));
      std::vector<float> out;
      for (uint64_t k = 0; k < got; ++k) {
        // Exact equality is right here: both layouts are copies of the one conversion made for the
        // shared pair.
        EXPECT_EQ(i.data[2 * k], l.data[k]);
        EXPECT_EQ(i.data[2 * k + 1], r.data[k]);
        out.push_back(l.data[k]);
        out.push_back(r.data[k]);
      }
      return out;
    };
    const std::vector<float> reference = run(IsaBuild::kSse2);
    // The integer division drops the unfinished chunk, as the feeding loop does: at 128 frames it
    // is 37 chunks, so 2 * 4736 values.
    ASSERT_EQ(reference.size(), 2 * (4800 / frames) * size_t{frames});
    // The expected signal, built from the same tone chunks without any stages object. The
    // converter copies, so the reference must match it bit for bit.
    const std::vector<float> direct = [&] {
      std::vector<float> all;
      for (uint64_t at = 0; at + frames <= 4800; at += frames) {
        std::vector<float> chunk = ToneChunk(frames, at);
        all.insert(all.end(), chunk.begin(), chunk.end());
      }
      return all;
    }();
    for (size_t k = 0; k < reference.size(); ++k) ASSERT_EQ(reference[k], direct[k]) << k;
    for (IsaBuild build : builds) {
      if (!IsaBuildRunnable(build, here)) continue;
      const std::vector<float> out = run(build);
      ASSERT_EQ(out.size(), reference.size());
      for (size_t k = 0; k < out.size(); ++k) {
        // Builds are compared with a tolerance because different instruction sets may round
        // differently.
        ASSERT_NEAR(out[k], reference[k], 1e-6) << static_cast<int>(build) << " " << frames;
      }
    }
  }
}

TEST_F(StagesTest, ConstantsFollowTheFrameCount) {
  struct Case {
    uint32_t n;
    float k;
    int32_t reload;
  };
  // The hold factor grows in proportion to the frame count: 0.0307 at 32 frames doubles to 0.0614
  // at 64. The reload is 384 divided by the count, rounded down, minus one: 384 / 48 is 8 and
  // gives 7, while 384 / 240 is 1 and gives 0, so that every chunk publishes.
  const Case cases[] = {{32, 0.030701134f, 11}, {48, 0.046051703f, 7},  {64, 0.061402269f, 5},
                        {128, 0.122804537f, 2}, {240, 0.230258510f, 0}, {256, 0.245609075f, 0}};
  for (const Case& c : cases) {
    const StagesConstants k = StagesConstantsOf(c.n);
    EXPECT_FLOAT_EQ(k.peakHold, c.k) << c.n;
    EXPECT_EQ(k.publishReload, c.reload) << c.n;
  }
}

// ---- settings hand-over ----

struct GroupCase {
  // Shown in failure messages; the arrays below have one entry per stream, counted from 0.
  const char* what;
  std::array<int32_t, 6> protocols;
  std::array<uint8_t, 6> in_group;
  std::array<uint8_t, 6> master_copied;
  std::array<int, 6> master_of;  // index whose settings are the master, -1 none
  // For each stream, the other members it starts together with, by index; the stream itself is not
  // in its own list.
  std::array<std::vector<int>, 6> linked;
  int off = -1;  // a stream switched off
};

// Checks which streams form a sync group. In these cases a group is a file, SFTP or FTP stream at
// index 1 or higher and the unbroken run of sync streams right after it. Stream 0 never leads,
// another protocol in between ends the run, and a second leader starts a group of its own. Sync
// streams take a copy of the leader's settings as master; the leader itself does not.
TEST_F(StagesTest, HlsSyncGroupTable) {
  const int32_t kIce = 0, kRtmp = 18, kFile = 10, kSftp = 11, kFtp = 12, kSync = 13;
  const GroupCase cases[] = {
      {"1 ftp, 2 and 3 sync",
       {kIce, kFtp, kSync, kSync, kIce, kIce},
       {0, 1, 1, 1, 0, 0},
       {0, 0, 1, 1, 0, 0},
       {-1, -1, 1, 1, -1, -1},
       {{{}, {2, 3}, {1, 3}, {1, 2}, {}, {}}}},
      {"0 file, 1 sync: no group",
       {kFile, kSync, kIce, kIce, kIce, kIce},
       {0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0},
       {-1, -1, -1, -1, -1, -1},
       {}},
      {"1 file, 2 sync, 3 icecast, 4 sync",
       {kIce, kFile, kSync, kIce, kSync, kIce},
       {0, 1, 1, 0, 0, 0},
       {0, 0, 1, 0, 0, 0},
       {-1, -1, 1, -1, -1, -1},
       {{{}, {2}, {1}, {}, {}, {}}}},
      {"2 rtmp, 3 sync",
       {kIce, kIce, kRtmp, kSync, kIce, kIce},
       {0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0},
       {-1, -1, -1, -1, -1, -1},
       {}},
      {"two groups",
       {kIce, kSftp, kSync, kFile, kSync, kSync},
       {0, 1, 1, 1, 1, 1},
       {0, 0, 1, 0, 1, 1},
       {-1, -1, 1, -1, 3, 3},
       {{{}, {2}, {1}, {4, 5}, {3, 5}, {3, 4}}}},
      {"sync down to stream 1",
       {kFile, kSync, kSync, kSync, kIce, kIce},
       {0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0},
       {-1, -1, -1, -1, -1, -1},
       {}},
      // A member switched off keeps its master but takes no part in the start.
      {"1 ftp, 2 sync off, 3 sync",
       {kIce, kFtp, kSync, kSync, kIce, kIce},
       {0, 1, 1, 1, 0, 0},
       {0, 0, 1, 1, 0, 0},
       {-1, -1, 1, 1, -1, -1},
       {{{}, {3}, {}, {1}, {}, {}}},
       2},
      {"1 file off, 2 and 3 sync",
       {kIce, kFile, kSync, kSync, kIce, kIce},
       {0, 1, 1, 1, 0, 0},
       {0, 0, 1, 1, 0, 0},
       {-1, -1, 1, 1, -1, -1},
       {{{}, {}, {3}, {2}, {}, {}}},
       1},
  };
  for (const GroupCase& c : cases) {
    // A new object for each case, because an object keeps old master settings from earlier
    // hand-overs and they would mix with this case.
    auto stages = Make(64);
    for (int i = 0; i < 6; ++i) {
      t.settings.stream[i] = StreamSettings{};
      t.settings.stream[i].protocol = c.protocols[i];
      // The port serves as a tag that shows whose settings were copied: a master port of 1001 can
      // only come from stream 1.
      t.settings.stream[i].port = 1000 + i;
      t.settings.stream[i].on = i != c.off;
    }
    stages->SettingsChanged();
    const StagesParams& p = stages->pending();
    for (int i = 0; i < 6; ++i) {
      const StreamObjectParams& s = p.streams[i];
      EXPECT_EQ(s.main.port, 1000 + i);
      EXPECT_EQ(s.inGroup, c.in_group[i]) << c.what << " stream " << i;
      EXPECT_EQ(s.masterCopied, c.master_copied[i]) << c.what << " stream " << i;
      // For a stream without a master the copied record is not looked at; masterCopied has already
      // been checked to be 0.
      if (c.master_of[i] >= 0) {
        EXPECT_EQ(s.master.port, 1000 + c.master_of[i]) << c.what;
      }
      ASSERT_EQ(s.linked.size(), c.linked[i].size()) << c.what << " stream " << i;
      uint8_t mask = 0;
      for (size_t k = 0; k < s.linked.size(); ++k) {
        // The links are weak references, so they are locked and compared with the output object
        // itself, in the listed order.
        EXPECT_EQ(s.linked[k].lock(), stages->output_ref(c.linked[i][k])) << c.what;
        // The audio path uses the same links as a bit mask. Links to streams 2 and 3 give 4 + 8 =
        // 12.
        mask = static_cast<uint8_t>(mask | (1U << c.linked[i][k]));
      }
      EXPECT_EQ(p.linkedMask[i], mask) << c.what << " stream " << i;
    }
  }
}

// Leaving a group clears the flags and the links but does not wipe the copied master record. Code
// that reads master therefore has to look at masterCopied first.
TEST_F(StagesTest, StreamLeavingAGroupKeepsItsOldMaster) {
  auto stages = Make(64);
  t.settings.stream[1].protocol = 10;
  t.settings.stream[1].port = 8001;
  t.settings.stream[2].protocol = 13;
  stages->SettingsChanged();
  EXPECT_EQ(stages->pending().streams[2].masterCopied, 1);
  t.settings.stream[2].protocol = 0;
  stages->SettingsChanged();
  const StreamObjectParams& s = stages->pending().streams[2];
  EXPECT_EQ(s.masterCopied, 0);
  EXPECT_EQ(s.inGroup, 0);
  EXPECT_TRUE(s.linked.empty());
  EXPECT_EQ(s.master.port, 8001);
  EXPECT_EQ(s.master.protocol, 10);
}

TEST_F(StagesTest, SilenceParametersFromTheGeneralSettings) {
  struct Case {
    double level, time;
    float threshold;
    uint64_t frames;
  };
  // The threshold is the level in decibels turned into an amplitude, 10^(level / 20): -60 gives
  // 0.001 and -20 gives 0.1. The frame count is the time in seconds at 48000 frames per second, so
  // 1.5 gives 72000.
  const Case cases[] = {{-60, 10, 0.001f, 480000},
                        {-90, 1.5, 0.0000316227766f, 72000},
                        {-10, 60, 0.316227766f, 2880000},
                        {-20, 1, 0.1f, 48000}};
  auto stages = Make(64);
  for (const Case& c : cases) {
    t.settings.general.audio_level = c.level;
    t.settings.general.audio_time = c.time;
    stages->ApplySettings();
    EXPECT_FLOAT_EQ(stages->running().silenceThreshold, c.threshold) << c.level;
    EXPECT_EQ(stages->running().silenceFrames, c.frames) << c.time;
  }
}

// Fixed stages take the settings while they are made. Two seconds give 96000 frames, and the later
// five seconds would give 240000 if either call still had an effect.
TEST_F(StagesTest, FixedStagesApplyOnceAndIgnoreLaterChanges) {
  t.settings.general.on = true;
  t.settings.general.audio_time = 2;
  std::unique_ptr<StreamStagesBase> fixed = CreateStagesFixed(t.owner, 128);
  auto* stages = dynamic_cast<StreamStages*>(fixed.get());
  ASSERT_NE(stages, nullptr);
  EXPECT_EQ(stages->running().on, 1);
  EXPECT_EQ(stages->running().silenceFrames, 96000u);
  t.settings.general.on = false;
  t.settings.general.audio_time = 5;
  fixed->SettingsChanged();
  fixed->ApplySettings();
  EXPECT_EQ(stages->running().on, 1);
  EXPECT_EQ(stages->running().silenceFrames, 96000u);
}

// The control side holds the mutex for several chunks: they run on the old settings, and the
// first chunk that finds it free takes the new ones; the publication waits likewise.
TEST_F(StagesTest, HandOverWaitsForAFreeMutex) {
  auto stages = Make(64);
  std::vector<float> loud = ToneChunk(64, 0);
  // This chunk finds the publication countdown at 0, so it publishes and reloads it; the count of
  // chunks at the end of the test starts from here.
  stages->Process_Interleaved(loud.data(), nullptr);
  EXPECT_EQ(stages->running().on, 0);
  t.settings.general.on = true;
  stages->SettingsChanged();

  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  // Holds the stages mutex until told to let go. Waiting on cv gives up m but not the stages
  // mutex, so the main thread can go on while the object stays locked.
  std::thread holder([&] {
    std::lock_guard stages_lock(stages->mutex);
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    // Without this wait the chunks below might run before the holder has the lock and take the new
    // settings early.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return held; });
  }
  // Ten chunks against a held mutex: none may block, and none may see the new settings.
  for (int i = 0; i < 10; ++i) stages->Process_Interleaved(loud.data(), nullptr);
  EXPECT_EQ(stages->running().on, 0);
  EXPECT_EQ(stages->running().live.status, 0);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
  // The first chunk after the release takes the settings before it sets its status, so the same
  // chunk already reports 2.
  stages->Process_Interleaved(loud.data(), nullptr);
  EXPECT_EQ(stages->running().on, 1);
  EXPECT_EQ(stages->running().live.status, 2);
  // The first chunk published and reloaded the countdown (5); the busy chunks did not count
  // it down, so the sixth chunk after the release publishes.
  for (int i = 0; i < 4; ++i) stages->Process_Interleaved(loud.data(), nullptr);
  EXPECT_EQ(stages->pending().live.status, 0);
  stages->Process_Interleaved(loud.data(), nullptr);
  EXPECT_EQ(stages->pending().live.status, 2);
  // One chunk before the lock, ten during it, one after it, then four and one more: 17 in all.
  // Busy chunks advance the position like any other.
  EXPECT_EQ(stages->position(), 17u * 64);
}

TEST_F(StagesTest, LiveStateIsPublishedEvery384Frames) {
  auto stages = Make(64);  // reload 5: every 6th chunk
  t.settings.general.on = true;
  stages->ApplySettings();
  std::vector<float> loud = ToneChunk(64, 0);
  std::vector<float> zeros(128, 0.0f);
  stages->Process_Interleaved(loud.data(), nullptr);  // published (countdown was 0)
  EXPECT_EQ(stages->pending().live.silent, 0);
  // The peak falls away within a few chunks; silence itself needs audio_time.
  t.settings.general.audio_time = 1;
  // The countdown takes the new time only from a chunk whose held peak is still at or above the
  // threshold. The peak left by the loud chunk provides that, and 48000 frames then last 750
  // chunks of 64.
  stages->ApplySettings();
  int chunks = 0;
  while (stages->running().live.silent == 0) {
    stages->Process_Interleaved(zeros.data(), nullptr);
    ++chunks;
    // Ends the test if silence is never declared, where the loop would otherwise run for ever.
    ASSERT_LT(chunks, 2000);
  }
  // The audio thread's own copy already says silent, while the control side still sees the last
  // published state.
  EXPECT_EQ(stages->pending().live.silent, 0);
  // One chunk in six publishes and the declaring one did not, so the publication must come within
  // the next five.
  for (int i = 0; i < 5 && stages->pending().live.silent == 0; ++i) {
    stages->Process_Interleaved(zeros.data(), nullptr);
  }
  EXPECT_EQ(stages->pending().live.silent, 1);
  EXPECT_EQ(stages->pending().live.status, 3);
}

// ---- silence ----

TEST_F(StagesTest, SilenceIsDeclaredOnThe3750thChunkAt128Frames) {
  // The silence time in force is 480000 frames, which makes 3750 chunks of 128.
  auto stages = Make(128);
  t.settings.general.on = true;
  stages->ApplySettings();
  EXPECT_EQ(stages->running().live.silent, 1);  // silent from the start
  // Just above the threshold: the held peak falls below it at the first zero chunk.
  std::vector<float> loud(256, 0.002f);
  std::vector<float> zeros(256, 0.0f);
  stages->Process_Interleaved(loud.data(), nullptr);
  EXPECT_EQ(stages->running().live.silent, 0);
  EXPECT_EQ(stages->running().live.status, 2);
  // These chunks use up 479872 frames and leave 128, exactly one chunk, so silence is still to
  // come.
  for (int i = 0; i < 3749; ++i) stages->Process_Interleaved(zeros.data(), nullptr);
  EXPECT_EQ(stages->running().live.silent, 0);
  EXPECT_EQ(stages->running().live.status, 2);
  stages->Process_Interleaved(zeros.data(), nullptr);
  EXPECT_EQ(stages->running().live.silent, 1);
  EXPECT_EQ(stages->running().live.status, 3);
  for (int i = 0; i < 6; ++i) {
    // Silence alone sets no_audio; the stop flag needs the stop-on-silence setting as well, and
    // this test leaves that at its default.
    EXPECT_TRUE(stages->output(i).fifoSlot.no_audio.load());
    EXPECT_FALSE(stages->output(i).fifoSlot.no_audio_stop.load());
  }
}

// General is left off here, so the status starts at 0 and not at 2. Declared silence still turns
// it into 3.
TEST_F(StagesTest, OffStatusBecomesNoAudioWhenSilent) {
  auto stages = Make(256);
  t.settings.general.audio_time = 1;
  stages->ApplySettings();
  std::vector<float> loud = ToneChunk(256, 0, 0.9f);
  std::vector<float> zeros(512, 0.0f);
  stages->Process_Interleaved(loud.data(), nullptr);
  EXPECT_EQ(stages->running().live.status, 0);
  // One second is 48000 frames: 187 chunks of 256 leave 128, and the 188th declares silence. The
  // other 12 chunks give the held peak time to fall below the threshold.
  for (int i = 0; i < 200; ++i) stages->Process_Interleaved(zeros.data(), nullptr);
  EXPECT_EQ(stages->running().live.status, 3);
}

TEST_F(StagesTest, StopOnSilenceStopsTheFeedAndResumes) {
  auto stages = Make(64);
  t.settings.general.on = true;
  t.settings.general.audio_time = 1;
  t.settings.general.noaudio_stop = true;
  t.settings.stream[0].samplerate = 9;
  stages->ApplySettings();
  AudioFifo* fifo = GiveFifo(stages->output(0), 9, true);
  std::vector<float> zeros(128, 0.0f);
  std::vector<float> loud = ToneChunk(64, 0, 0.9f);
  // Silent from the start: nothing reaches the FIFO, the stop flag is set.
  stages->Process_Interleaved(zeros.data(), nullptr);
  EXPECT_EQ(fifo->Fill(), 0u);
  EXPECT_TRUE(stages->output(0).fifoSlot.no_audio_stop.load());
  // The chunk was not fed, yet its 64 frames are counted.
  EXPECT_EQ(stages->position(), 64u);
  stages->Process_Interleaved(loud.data(), nullptr);
  EXPECT_FALSE(stages->output(0).fifoSlot.no_audio_stop.load());
  EXPECT_FALSE(stages->output(0).fifoSlot.no_audio.load());
  // The very chunk that ends the silence is fed in full, so no audio is lost at the start.
  EXPECT_EQ(fifo->Fill(), 64u);
  // Clearing the setting during silence flips the flag at the next chunk.
  int chunks = 0;
  // Waits for the flag and not for a fixed number of chunks, since the chunks before it are still
  // fed while the countdown runs.
  while (!stages->output(0).fifoSlot.no_audio_stop.load()) {
    stages->Process_Interleaved(zeros.data(), nullptr);
    ASSERT_LT(++chunks, 2000);
  }
  const uint64_t fill = fifo->Fill();
  stages->Process_Interleaved(zeros.data(), nullptr);
  EXPECT_EQ(fifo->Fill(), fill);
  t.settings.general.noaudio_stop = false;
  // Only hands the settings over. The next chunk takes them, clears the stop flags and is itself
  // fed, which accounts for the 64 extra frames below.
  stages->SettingsChanged();
  stages->Process_Interleaved(zeros.data(), nullptr);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(stages->output(i).fifoSlot.no_audio_stop.load());
  EXPECT_EQ(fifo->Fill(), fill + 64);
}

// ---- input guard and refusals ----

TEST_F(StagesTest, NonFiniteChunkBecomesSilenceWithAThrottledWarning) {
  SetLogSeverity(4);
  auto stages = Make(32);
  t.settings.general.on = true;
  t.settings.stream[0].samplerate = 9;
  stages->ApplySettings();
  AudioFifo* fifo = GiveFifo(stages->output(0), 9, false);
  std::vector<float> chunk = ToneChunk(32, 0, 0.9f);
  // One bad value out of 64 is enough to have the whole chunk replaced by zeros.
  chunk[7] = std::numeric_limits<float>::quiet_NaN();
  stages->Process_Interleaved(chunk.data(), nullptr);
  FloatBuffer out;
  ASSERT_TRUE(out.Resize(64));
  ASSERT_TRUE(fifo->ReadInterleaved(out));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out.data[i], 0.0f) << i;
  EXPECT_EQ(stages->running().live.silent, 1);  // metering saw silence
  const std::string warning = " Got invalid process input -> injecting silence";
  EXPECT_EQ(HostLog::Count(HostLog::Take(), warning), 1);
  // Finite values whose sum overflows count as invalid too; a run of 300 logs twice.
  std::vector<float> huge(64, 3.0e38f);
  // Two values of 3e38 already add up to more than the largest float, about 3.4e38. The chunk with
  // the NaN was the first of the run, so these make it 300 long.
  for (int i = 0; i < 299; ++i) stages->Process_Interleaved(huge.data(), nullptr);
  EXPECT_EQ(HostLog::Count(HostLog::Take(), warning), 1);  // the 257th
  std::vector<float> fine = ToneChunk(32, 0);
  // A valid chunk ends the run, so the next invalid one counts as a first and is logged again.
  stages->Process_Interleaved(fine.data(), nullptr);
  stages->Process_Interleaved(huge.data(), nullptr);
  EXPECT_EQ(HostLog::Count(HostLog::Take(), warning), 1);
}

TEST_F(StagesTest, FullFifoLogsFirstRefusalAndEvery256th) {
  auto stages = Make(256);
  t.settings.general.on = true;
  t.settings.stream[2].samplerate = 9;
  stages->ApplySettings();
  AudioFifo* fifo = GiveFifo(stages->output(2), 9, false);
  std::vector<float> chunk = ToneChunk(256, 0);
  // A chunk of 256 frames takes 512 values in an interleaved FIFO, so this many chunks fill it to
  // the brim without a refusal.
  const uint64_t fits = fifo->Capacity() / 512;
  for (uint64_t i = 0; i < fits; ++i) stages->Process_Interleaved(chunk.data(), nullptr);
  EXPECT_EQ(fifo->Fill(), fifo->Capacity());
  HostLog::Take();
  EXPECT_EQ(stages->output(2).fifoSlot.overflow_time.load(), 0);
  // The first refusal logs the plain line and the 257th the "(still)" line; a run of 300 does not
  // reach a third.
  for (int i = 0; i < 300; ++i) stages->Process_Interleaved(chunk.data(), nullptr);
  auto got = HostLog::Take();
  EXPECT_EQ(HostLog::Count(got, "Stream 3 buffer full"), 1);
  EXPECT_EQ(HostLog::Count(got, "Stream 3 buffer full (still)"), 1);
  EXPECT_NE(stages->output(2).fifoSlot.overflow_time.load(), 0);
  FloatBuffer out;
  // Reading 4096 values makes room for eight chunks of 512. Of the eleven chunks that follow,
  // eight are accepted and three refused, and the first of those three logs the plain line as the
  // start of a new run.
  ASSERT_TRUE(out.Resize(4096));
  ASSERT_TRUE(fifo->ReadInterleaved(out));
  stages->Process_Interleaved(chunk.data(), nullptr);  // accepted: the run ends
  for (int i = 0; i < 10; ++i) stages->Process_Interleaved(chunk.data(), nullptr);
  got = HostLog::Take();
  EXPECT_EQ(HostLog::Count(got, "Stream 3 buffer full"), 1);
  EXPECT_EQ(HostLog::Count(got, "Stream 3 buffer full (still)"), 0);
}

// ---- routing and conversion ----

TEST_F(StagesTest, OnePairIsConvertedOnceForSeveralOutputs) {
  auto stages = Make(48);
  t.settings.general.on = true;
  t.settings.stream[0].samplerate = 8;
  t.settings.stream[3].samplerate = 8;
  t.settings.stream[4].source = 4;  // an empty sub-plug-in slot: main audio
  stages->ApplySettings();
  AudioFifo* planar = GiveFifo(stages->output(0), 8, true);
  AudioFifo* inter = GiveFifo(stages->output(3), 8, false);
  AudioFifo* fallback = GiveFifo(stages->output(4), 8, true);
  AudioFifo* bad = GiveFifo(stages->output(5), 12, true);  // no such rate: never fed
  std::vector<float> chunk = ToneChunk(48, 0);
  for (int i = 0; i < 3; ++i) stages->Process_Interleaved(chunk.data(), nullptr);
  // Outputs 0, 3 and 4 all end up with source 0 at rate index 8, so three chunks make three pushes
  // and not nine.
  EXPECT_EQ(CopyConverter::pushes[0][8], 3);
  // Summing the whole table shows that no other pair was pushed, neither for the empty slot nor
  // for the unknown rate.
  int total = 0;
  for (auto& row : CopyConverter::pushes) {
    for (int n : row) total += n;
  }
  EXPECT_EQ(total, 3);
  EXPECT_EQ(CopyConverter::frames, 48u);
  EXPECT_EQ(planar->Fill(), 3u * 48);
  // 48 frames are 96 values in the interleaved FIFO.
  EXPECT_EQ(inter->Fill(), 3u * 96);
  EXPECT_EQ(fallback->Fill(), 3u * 48);
  EXPECT_EQ(bad->Fill(), 0u);
  // The output with the unknown rate is left out before any push, so it is not treated as a FIFO
  // that refused data.
  EXPECT_EQ(stages->output(5).fifoSlot.overflow_time.load(), 0);
  FloatBuffer l, r;
  ASSERT_TRUE(l.Resize(48));
  ASSERT_TRUE(r.Resize(48));
  // The oldest 48 frames are the first chunk, so they can be compared with its samples one by one.
  ASSERT_TRUE(planar->ReadPlanar(l, r));
  for (int k = 0; k < 48; ++k) {
    EXPECT_EQ(l.data[k], chunk[2 * k]);
    EXPECT_EQ(r.data[k], chunk[2 * k + 1]);
  }
}

// A group's first chunk waits for the members that are ready and still publishing their
// FIFO, so that all begin with the same chunk; a member that is not ready holds nobody, and
// once fed an output is fed whatever its members do.
TEST_F(StagesTest, GroupFirstChunkWaitsOnlyForReadyMembers) {
  auto stages = Make(64);
  t.settings.general.on = true;
  t.settings.stream[1].protocol = 10;
  t.settings.stream[1].on = true;
  t.settings.stream[2].protocol = 13;
  t.settings.stream[2].on = true;
  stages->ApplySettings();
  CStreamOutput& member = stages->output(2);
  // Ready but without a FIFO yet: this is the state in which a member holds the others back.
  member.readyForSync.store(true);
  AudioFifo* lead = GiveFifo(stages->output(1), 9, true);
  std::vector<float> chunk = ToneChunk(64, 0);
  stages->Process_Interleaved(chunk.data(), nullptr);
  EXPECT_EQ(lead->Fill(), 0u);
  // Now both have a FIFO, so the next chunk is the first for each of them and they start level.
  AudioFifo* follower = GiveFifo(member, 9, true);
  stages->Process_Interleaved(chunk.data(), nullptr);
  EXPECT_EQ(lead->Fill(), 64u);
  EXPECT_EQ(follower->Fill(), 64u);
  // The member still counts as ready, but the lead has been fed before and is no longer held.
  member.fifoSlot.Publish(nullptr);  // the member closes; the lead streams on
  stages->Process_Interleaved(chunk.data(), nullptr);
  EXPECT_EQ(lead->Fill(), 128u);
  member.readyForSync.store(false);
  // A newly given FIFO has had no audio, so the first-chunk rule applies again. This time the
  // member is not ready and cannot hold it.
  AudioFifo* again = GiveFifo(stages->output(1), 9, true);  // a new start without it
  stages->Process_Interleaved(chunk.data(), nullptr);
  EXPECT_EQ(again->Fill(), 64u);
}

// A sub-plug-in that halves its input and records how it was called: the number of runs, the
// buffer alignment, the position argument and the states it was told.
class HalfPlugin : public CHostedPlugin {
 public:
  HalfPlugin() : CHostedPlugin("half", {}, nullptr) {}
  void ProcessAudio(const float* input, float* output, uint8_t position) override {
    ++runs;
    aligned = aligned && reinterpret_cast<uintptr_t>(input) % 64 == 0 &&
              reinterpret_cast<uintptr_t>(output) % 64 == 0;
    last_position = position;
    // Handles values floats, so the test must set this to twice the frame count first; at 0 the
    // output would stay unwritten.
    for (uint32_t i = 0; i < values; ++i) output[i] = 0.5f * input[i];
  }
  bool IsOperating() override { return operating; }
  int32_t QueryInstanceValue(void* a, void*, void*) override {
    // The state number arrives inside the first pointer argument. It is converted back to an
    // integer and never dereferenced.
    states.push_back(static_cast<int32_t>(reinterpret_cast<intptr_t>(a)));
    return 0;
  }
  uint32_t values = 0;
  bool operating = true;
  bool aligned = true;
  int runs = 0;
  uint8_t last_position = 0;
  std::vector<int32_t> states;
};

TEST_F(StagesTest, SubPluginSourcesRunWhenSelectedAndHearTheirState) {
  auto selected = std::make_shared<HalfPlugin>();
  auto idle = std::make_shared<HalfPlugin>();
  // 64 frames of two channels.
  selected->values = idle->values = 128;
  // Slot j of the table serves audio source j + 1. The table is filled before the object is made.
  t.sources[1] = selected;  // audio source 2
  t.sources[4] = idle;      // audio source 5, selected by nobody
  auto stages = Make(64);
  t.settings.general.on = true;
  t.settings.stream[0].source = 2;
  t.settings.stream[0].samplerate = 9;
  stages->ApplySettings();
  AudioFifo* fifo = GiveFifo(stages->output(0), 9, false);
  std::vector<float> chunk = ToneChunk(64, 0);
  stages->Process_Interleaved(chunk.data(), nullptr);
  EXPECT_EQ(selected->runs, 1);
  EXPECT_TRUE(selected->aligned);
  EXPECT_EQ(selected->last_position, 4);
  EXPECT_TRUE(selected->states.empty());  // still 0 (run): nothing to tell
  EXPECT_EQ(idle->runs, 0);
  // A filled slot that no stream selects is not run, but it is told so once, with state 2.
  EXPECT_EQ(idle->states, std::vector<int32_t>{2});
  EXPECT_EQ(CopyConverter::pushes[2][9], 1);
  FloatBuffer out;
  ASSERT_TRUE(out.Resize(128));
  ASSERT_TRUE(fifo->ReadInterleaved(out));
  // The halved samples show that the output got the sub-plug-in's audio and not the main chunk.
  for (int k = 0; k < 128; ++k) EXPECT_FLOAT_EQ(out.data[k], 0.5f * chunk[k]);
  // Not operating: the unprocessed chunk. General off: state 1 for both.
  selected->operating = false;
  stages->Process_Interleaved(chunk.data(), nullptr);
  // Takes exactly the 128 values of the second chunk, since the first read emptied the FIFO.
  ASSERT_TRUE(fifo->ReadInterleaved(out));
  for (int k = 0; k < 128; ++k) EXPECT_EQ(out.data[k], chunk[k]);
  t.settings.general.on = false;
  stages->SettingsChanged();
  stages->Process_Interleaved(chunk.data(), nullptr);
  // A state is passed on only when it changes: the selected one hears its first change here, the
  // idle one goes from 2 to 1.
  EXPECT_EQ(selected->states, std::vector<int32_t>{1});
  EXPECT_EQ(idle->states, (std::vector<int32_t>{2, 1}));
  t.settings.general.on = true;
  stages->GetStatus();
  // Source 0 is always the main audio; 2 and 5 are the two filled slots, listed whether or not a
  // stream uses them.
  EXPECT_EQ(t.live.general.audio_sources, (std::vector<int32_t>{0, 2, 5}));
  EXPECT_TRUE(t.live.general.allow_source_select);
}

TEST_F(StagesTest, PlanarEntryInterleavesTheChannels) {
  auto stages = Make(32);
  t.settings.general.on = true;
  t.settings.stream[0].samplerate = 9;
  stages->ApplySettings();
  AudioFifo* fifo = GiveFifo(stages->output(0), 9, false);
  std::vector<float> left(32), right(32);
  // Opposite signs tell the channels apart and the rising steps show a shift: frame 5 must put
  // 0.05 at index 10 and -0.05 at index 11.
  for (int i = 0; i < 32; ++i) {
    left[i] = 0.01f * i;
    right[i] = -0.01f * i;
  }
  const float* inputs[2] = {left.data(), right.data()};
  stages->Process_Planar(inputs, nullptr);
  FloatBuffer out;
  ASSERT_TRUE(out.Resize(64));
  ASSERT_TRUE(fifo->ReadInterleaved(out));
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(out.data[2 * i], left[i]);
    EXPECT_EQ(out.data[2 * i + 1], right[i]);
  }
}

// ---- castio not bound ----

TEST_F(StagesTest, UnboundCastioGivesNoConverterAndFeedsNothing) {
  // Declared before the stages object so that it outlives it.
  CastioBinding unbound(&CopyConverter::Unbound);
  EXPECT_EQ(unbound.Start(), 0);
  // Has to be set before Make, because the converter is created with the object.
  t.owner.castio = &unbound;
  HostLog::Take();
  auto stages = Make(64);
  EXPECT_FALSE(stages->has_converter());
  auto got = HostLog::Take();
  EXPECT_EQ(HostLog::Count(got, "castio is not bound: no sample-rate conversion and no streams"),
            1);
  t.settings.general.on = true;
  t.settings.stream[0].samplerate = 9;
  stages->ApplySettings();
  AudioFifo* fifo = GiveFifo(stages->output(0), 9, true);
  std::vector<float> chunk = ToneChunk(64, 0);
  for (int i = 0; i < 20; ++i) stages->Process_Interleaved(chunk.data(), nullptr);
  EXPECT_EQ(fifo->Fill(), 0u);
  // Metering and status run ahead of the feed, so they keep working without a converter.
  EXPECT_EQ(stages->running().live.status, 2);
  // The missing binding is reported once, when the object is made. Twenty chunks must not repeat
  // it on the audio thread.
  EXPECT_TRUE(HostLog::Take().empty());
  stages.reset();
  // No converter was created, so the destructor must not try to destroy one.
  EXPECT_FALSE(CopyConverter::destroyed);
}

// The counterpart of the unbound case: a converter that was created is given back together with
// the object.
TEST_F(StagesTest, DestructionReleasesTheConverter) {
  auto stages = Make(64);
  EXPECT_TRUE(stages->has_converter());
  stages.reset();
  EXPECT_TRUE(CopyConverter::destroyed);
}

// ---- status, delay, metadata ----

TEST_F(StagesTest, GeneralStatusFromThePublishedLiveState) {
  auto stages = Make(240);
  // With general off, the lack of chunks is not an error.
  stages->GetStatus();
  EXPECT_EQ(t.live.general.status, 0);
  EXPECT_FALSE(t.live.general.error);
  t.settings.general.on = true;
  stages->ApplySettings();
  stages->GetStatus();
  EXPECT_EQ(t.live.general.status, 1);  // no chunk for 10 s: Audio Error
  EXPECT_TRUE(t.live.general.error);
  std::vector<float> chunk = ToneChunk(240, 0);
  // At 240 frames the publication reload is 0, so one chunk is enough for the status to become
  // visible to the control side.
  stages->Process_Interleaved(chunk.data(), nullptr);
  stages->GetStatus();
  EXPECT_EQ(t.live.general.status, 2);
  EXPECT_FALSE(t.live.general.error);
  EXPECT_FALSE(t.live.general.noaudio);
  EXPECT_EQ(t.live.general.audio_sources, std::vector<int32_t>{0});
  EXPECT_FALSE(t.live.general.allow_source_select);
}

TEST_F(StagesTest, EstimatedDelayIsZeroFramesAtRateOne) {
  auto stages = Make(64);
  // The value is 1 << 32: one in the upper half for the rate and zero in the lower half for the
  // frames. The name passed in makes no difference.
  EXPECT_EQ(stages->GetEstimatedDelay(nullptr), 4294967296u);
  EXPECT_EQ(stages->GetEstimatedDelay("Stream 1"), 4294967296u);
}

// Every update with a pending key hands the outgoing document to all six outputs, also when
// no document key was pending (the old document again); without a pending key none is handed.
TEST_F(StagesTest, MetadataUpdateHandsTheDocumentToEveryOutput) {
  auto stages = Make(64);
  metadata::MetadataValues values;
  // Reads each counter under its output's own lock. It grows by one per hand-over, which reveals a
  // repeated hand-over of the same document.
  auto generations = [&] {
    std::vector<uint64_t> list;
    for (int i = 0; i < kStreamCount; ++i) {
      std::lock_guard guard(stages->output(i).lock);
      list.push_back(stages->output(i).metadataGeneration);
    }
    return list;
  };
  auto documents = [&] {
    std::vector<metadata::MetadataDocument> list;
    for (int i = 0; i < kStreamCount; ++i) {
      std::lock_guard guard(stages->output(i).lock);
      list.push_back(stages->output(i).metadata);
    }
    return list;
  };
  values.Set("title", "Song");
  stages->UpdateMetadata(values);
  const metadata::MetadataDocument first = documents()[0];
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(generations(), std::vector<uint64_t>(kStreamCount, 1));
  EXPECT_EQ(documents(), std::vector<metadata::MetadataDocument>(kStreamCount, first));

  // This key is pending but is not part of the document. The counters move to 2 while the document
  // stays the first one.
  values.Set("album", "x");
  stages->UpdateMetadata(values);
  EXPECT_EQ(generations(), std::vector<uint64_t>(kStreamCount, 2));
  EXPECT_EQ(documents(), std::vector<metadata::MetadataDocument>(kStreamCount, first));

  // After this lookup no key is pending, so the update below must leave the counters at 2.
  values.Find("album");
  stages->UpdateMetadata(values);
  EXPECT_EQ(generations(), std::vector<uint64_t>(kStreamCount, 2));
}

TEST_F(StagesTest, AdBreakFromSettingsAndMetadata) {
  auto stages = Make(64);
  t.settings.general.adbreak = true;
  stages->SettingsChanged();
  EXPECT_TRUE(stages->adBreak());
  metadata::MetadataValues values;
  struct Case {
    const char* value;
    bool adbreak;
  };
  // Only "1" and "true" in lower case switch the break on; other texts, even "yes" and "TRUE",
  // switch it off. The list starts from a break that is on, so the first "0" already has to change
  // something.
  const Case cases[] = {{"0", false},   {"1", true},    {"false", false},
                        {"true", true}, {"yes", false}, {"TRUE", false}};
  for (const Case& c : cases) {
    values.Set("adbreak", c.value);
    stages->UpdateMetadata(values);
    EXPECT_EQ(stages->adBreak(), c.adbreak) << c.value;
  }
  // The same settings value again leaves what metadata set; a toggle wins.
  stages->SettingsChanged();
  EXPECT_FALSE(stages->adBreak());
  // Differs from the value handed over last, so this time the setting is applied and no longer
  // leaves the metadata's result alone.
  t.settings.general.adbreak = false;
  stages->SettingsChanged();
  EXPECT_FALSE(stages->adBreak());
  values.Set("adbreak", "1");
  stages->UpdateMetadata(values);
  t.settings.general.adbreak = true;
  stages->SettingsChanged();
  EXPECT_TRUE(stages->adBreak());
}

TEST_F(StagesTest, AdBreakTravelsAsTheFifoTag) {
  auto stages = Make(64);
  t.settings.general.on = true;
  t.settings.stream[0].samplerate = 9;
  stages->ApplySettings();
  AudioFifo* fifo = GiveFifo(stages->output(0), 9, true);
  std::vector<float> chunk = ToneChunk(64, 0);
  stages->Process_Interleaved(chunk.data(), nullptr);
  t.settings.general.adbreak = true;
  // The new value reaches the FIFO with the next chunk, so the two chunks carry different tags.
  stages->SettingsChanged();
  stages->Process_Interleaved(chunk.data(), nullptr);
  FloatBuffer l, r;
  ASSERT_TRUE(l.Resize(128));
  ASSERT_TRUE(r.Resize(128));
  // Reads both chunks at once, so that the markers at frames 0 and 64 are both due.
  ASSERT_TRUE(fifo->ReadPlanar(l, r));
  std::vector<FifoMarker> markers;
  fifo->TakeDueMarkers([&](const FifoMarker& m, uint64_t) { markers.push_back(m); });
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0].sample_total, 0u);
  EXPECT_EQ(markers[0].tag, 0);
  EXPECT_EQ(markers[1].sample_total, 64u);
  // The timestamp is the object's position at the start of the second chunk, 64 frames in.
  EXPECT_EQ(markers[1].timestamp, 64);
  EXPECT_EQ(markers[1].tag, 1);
}

// ---- outputs ----

TEST_F(StagesTest, OutputsAreNamedAndOnlyRealChangesReachThem) {
  auto stages = Make(64);
  EXPECT_EQ(stages->output(0).name, "Stream 1");
  EXPECT_EQ(stages->output(5).name, "Stream 6");
  // Handing over unchanged settings must not restart a running stream.
  stages->SettingsChanged();
  EXPECT_EQ(stages->output(0).restartGeneration, 0u);
  // A gain change can be applied while the stream runs, so only the live counter moves.
  t.settings.stream[0].gain = 3;
  stages->SettingsChanged();
  EXPECT_EQ(stages->output(0).liveGeneration, 1u);
  EXPECT_EQ(stages->output(0).restartGeneration, 0u);
  // A new host needs a new connection, so this change raises the restart counter.
  t.settings.stream[0].host = "example.org";
  stages->SettingsChanged();
  EXPECT_EQ(stages->output(0).restartGeneration, 1u);
  stages->SettingsChanged();
  EXPECT_EQ(stages->output(0).restartGeneration, 1u);
  // The changes concerned stream 0 alone, and its neighbour must not be restarted along with it.
  EXPECT_EQ(stages->output(1).restartGeneration, 0u);
}

TEST_F(StagesTest, ThreadPriorityOption) {
  struct Case {
    const char* text;
    int32_t priority;
  };
  // The number's prefix sets its base: "0x10" is 16, and "010" is not read as ten. Trailing text
  // rejects the whole value, so "12abc" gives the default 8 and not 12.
  const Case cases[] = {{"0x10", 16}, {"-2", -2}, {"010", 8}, {"12abc", 8}, {"", 8}};
  auto stages = Make(64);
  for (const Case& c : cases) {
    t.options.Set("STREAM_THREAD_PRIO", c.text);
    stages->ApplySettings();
    EXPECT_EQ(stages->output(3).threadPriority, c.priority) << c.text;
  }
}

// A real audio thread against a control thread that keeps handing settings over and reading
// the status (run under ThreadSanitizer too): every chunk runs, and the last settings reach
// the audio thread.
TEST_F(StagesTest, AudioThreadAgainstControlThread) {
  auto stages = Make(64);
  t.settings.general.on = true;
  t.settings.stream[0].samplerate = 9;
  stages->ApplySettings();
  AudioFifo* fifo = GiveFifo(stages->output(0), 9, true);
  std::atomic<bool> done{false};
  std::atomic<int> chunks{0};
  std::thread audio([&] {
    std::vector<float> chunk = ToneChunk(64, 0);
    FloatBuffer l, r;
    (void)l.Resize(64);
    (void)r.Resize(64);
    while (!done.load()) {
      stages->Process_Interleaved(chunk.data(), nullptr);
      chunks.fetch_add(1);
      // Reading back as fast as it feeds keeps the FIFO from filling up.
      if (fifo->Fill() >= 64) (void)fifo->ReadPlanar(l, r);
    }
  });
  metadata::MetadataValues values;
  for (int i = 0; i < 300; ++i) {
    t.settings.general.noaudio_stop = (i % 2) == 0;
    t.settings.general.audio_time = 1 + (i % 5);
    // The first round sets the gain to 0, which is no change. The 299 rounds after it each are,
    // hence the 299 live updates expected at the end.
    t.settings.stream[1].gain = i;
    stages->SettingsChanged();
    stages->GetStatus();
    values.Set("adbreak", i % 3 == 0 ? "1" : "0");
    stages->UpdateMetadata(values);
    EXPECT_EQ(stages->GetEstimatedDelay(nullptr), 4294967296u);
  }
  t.settings.general.audio_time = 7;
  stages->SettingsChanged();
  // A chunk that finds the mutex busy keeps its old settings. Ten more chunks, with the control
  // side now idle, make sure that one of them takes the last hand-over.
  const int seen = chunks.load();
  while (chunks.load() < seen + 10) std::this_thread::yield();
  done.store(true);
  // running() and position() belong to the audio thread, so they are read only after it has ended.
  audio.join();
  EXPECT_EQ(stages->running().silenceFrames, 7u * 48000);
  EXPECT_EQ(stages->output(1).liveGeneration, 299u);
  // Every call advanced the position by 64 frames, so no chunk was dropped while the control side
  // held the mutex.
  EXPECT_EQ(stages->position(), static_cast<uint64_t>(chunks.load()) * 64);
}

// ---- trace ----

TEST_F(StagesTest, ChunkActivitiesNestUnderGeneral) {
  TraceRecorder recorder;
  recorder.Enable(5, 0x100);
  // Set before the object is made, and taken back at the end because the recorder dies with the
  // test body while the owner lives on in the fixture.
  t.owner.trace.provider = recorder.provider();
  auto stages = Make(64);
  t.settings.general.on = true;
  t.settings.stream[0].samplerate = 9;
  stages->ApplySettings();
  GiveFifo(stages->output(0), 9, true);
  std::vector<float> chunk = ToneChunk(64, 0);
  stages->Process_Interleaved(chunk.data(), nullptr);
  const std::vector<TraceRecord> records = recorder.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().name, "stream CGeneral");
  EXPECT_EQ(records.back().name, "stream CGeneral");
  int add_audio = 0, checking = 0;
  for (const TraceRecord& r : records) {
    if (r.name == "stream AddAudio") ++add_audio;
    if (r.name == "stream SRC Checking stream") ++checking;
  }
  // Each activity leaves two records, one when it begins and one when it ends. One fed output
  // gives 2, and checking all six gives 12.
  EXPECT_EQ(add_audio, 2);
  EXPECT_EQ(checking, 12);
  // Every activity restores the one around it when it ends, so after the chunk the context is
  // empty again.
  EXPECT_TRUE(t.owner.trace.current == ActivityId{});
  t.owner.trace.provider = nullptr;
}

}  // namespace
}  // namespace castplug
