// The processing object with its stages: construction from options, the start step and the
// settings hand-over of the update tick, the chunk-rate check and the speed report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "castplug/core/float_mode.h"
#include "castplug/core/processing.h"
#include "castplug/core/storage_providers.h"
#include "castplug/host/hostio.h"
#include "castplug/host/log_bridge.h"
#include "castplug/metadata/source/metadata_source.h"
#include "castplug/settings/binders.h"
#include "castplug/settings/protect.h"
#include "castplug/subplug/subplug_test_support.h"
#include "outside/pluginhost/plugin_host.h"
#include "outside/pluginhost/trace_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace castplug {
namespace {

// Default-constructible, so that a fixture can hold it as a plain member: StoreLimitTest keeps one
// folder for the protection key and one for the stored document.
struct StorageFolderForTest : testkit::TempDir {
  StorageFolderForTest() : testkit::TempDir("store") {}
};

using testing::LogCount;
using testing::LogLinesWith;
using testing::StartLogCapture;

// The time FakeClock gives, in nanoseconds. It is shared by the tests here, and Feed moves it
// forward, so SetUp puts it back to 1000 seconds.
int64_t g_now = 0;
// Set by StreamWorkersRunWithTheAudioFloatMode on its own thread. Being thread-local, it stays
// false on the workers that the stages start, so the test can tell its own call of the body from
// theirs.
thread_local bool t_mode_cleared = false;
// rate_clock is a plain function pointer and can hold no captured state, which is why the time
// lives in a variable outside the tests.
int64_t FakeClock() {
  return g_now;
}

// Base of the stages tests: each starts with a fresh log capture and the fake clock at a known
// time. The object under test is not a member here, because its options, file mode and frame count
// differ from test to test.
class ProcessingStagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartLogCapture();
    SetLogSeverity(10);
    g_now = 1'000'000'000'000;
  }
};

TEST_F(ProcessingStagesTest, ConstructionMakesFixedCurrentAndKeepsFull) {
  OptionMap options;
  options.Set("STATE_FILENAME", "");
  options.Set("STATE_ONAIR", "onair.json");
  options.Set("STATE_RO", "yes");
  CCastplugProcessing p(false, options, 128, "inst");
  ASSERT_NE(p.FixedStages(), nullptr);
  ASSERT_NE(p.FullStages(), nullptr);
  EXPECT_NE(p.FixedStages(), p.FullStages());
  // Until the start step runs, the audio entry feeds the fixed object. The full one exists already
  // but becomes current only on the first update tick.
  EXPECT_EQ(p.CurrentStages(), p.FixedStages());
  EXPECT_EQ(p.io_frames(), 128u);
  EXPECT_EQ(p.state_file(), "state.json");
  EXPECT_EQ(p.onair_file(), "onair.json");
  EXPECT_TRUE(p.state_read_only());
  EXPECT_FALSE(p.operating());
  EXPECT_EQ(p.stages_owner().instance_name, "inst");
}

// One document is followed through its life: written with defaults, edited from outside, reloaded,
// changed by a "set", saved and read back. The events are delivered by calling OnStorageEvent
// directly, so the test needs no host, timer or real watch.
TEST_F(ProcessingStagesTest, StateDocumentFollowsTheStorage) {
  // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
  // real folder name only after the call.
  std::string pattern = (std::filesystem::path(::testing::TempDir()) / "stateXXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  OptionMap options;
  options.Set("STATE_FILENAME", "mine");
  {
    CCastplugProcessing p(false, options, 128, "inst");
    p.SetStorageProvider(std::make_shared<CPreset_Provider_File>(folder));
    ASSERT_NE(p.state_sync(), nullptr);
    // The folder is new, so there is no document to load and the result is false. The same call
    // writes the defaults, which is why mine.json exists right after it; the extension was added
    // to the STATE_FILENAME value "mine".
    EXPECT_FALSE(p.state_sync()->LoadState());
    ASSERT_TRUE(std::filesystem::exists(folder / "mine.json"));

    // An outside edit reaches the live settings through the storage watch's event.
    JsonDocument edit;
    edit.Parse(R"({"settings": {"stream": {"2": {"bitrate": 320}}}})");
    // Saving alone leaves the live settings as they are. The event on the next line makes the
    // object read the document again, after which stream 2 has the bitrate 320.
    ASSERT_TRUE(p.storage_provider()->SaveJsonDocument(edit, "mine.json"));
    p.OnStorageEvent(1, "mine.json");
    EXPECT_EQ(p.documents.settings.stream[2].bitrate, 320);
    EXPECT_EQ(LogCount("State update from storage change"), 1u);

    JsonDocument command;
    command.Parse(R"({"settings": {"stream": {"2": {"bitrate": 64}}}})");
    ASSERT_TRUE(p.SetJSON(command, 0, nullptr).ok());
    EXPECT_TRUE(p.state_sync()->SaveSettingsState());
  }
  JsonDocument stored;
  // Read by a new provider after the object is gone, so the value 64 comes from the file and not
  // from anything the object still held.
  ASSERT_TRUE(CPreset_Provider_File(folder).LoadJsonDocument(stored, "mine.json"));
  EXPECT_EQ(stored["settings"]["stream"]["2"]["bitrate"].GetInt(), 64);
  std::filesystem::remove_all(folder);
}

// The storage watch's reload runs on the host's service thread while control threads ask
// "get" and "set": each answer is one of the stored documents, and a "set" does not race
// with the reload or the save (the ThreadSanitizer pass shows a missing lock).
// A memory storage whose writes fail while `fail` is set.
class RefusingMemory : public CPreset_Provider_Memory {
 public:
  // A null stream is how a provider reports that it can not write. Error 28 is ENOSPC on Linux,
  // whose text "No space left on device" the test expects in the warning. With `fail` unset, the
  // memory provider does the work.
  std::unique_ptr<std::ostream> OpenWrite(const std::filesystem::path& name, int flags) override {
    if (fail) {
      SetLastError(28);
      return nullptr;
    }
    return CPreset_Provider_Memory::OpenWrite(name, flags);
  }
  bool fail = false;
};

// While the state document can not be written, every "set" answer carries the failure as a
// warning; the first save that succeeds ends it.
TEST_F(ProcessingStagesTest, FailedSaveIsWarnedInEachSetAnswerUntilASaveSucceeds) {
  CCastplugProcessing p(false, OptionMap{}, 128, "inst");
  auto storage = std::make_shared<RefusingMemory>();
  storage->fail = true;
  p.SetStorageProvider(storage);
  ASSERT_NE(p.state_sync(), nullptr);
  // Loading from an empty storage tries to write the defaults, so this call already records the
  // failed save that the "set" answers below report.
  EXPECT_FALSE(p.state_sync()->LoadState());  // the defaults could not be written
  JsonDocument command;
  command.Parse(R"({"settings": {"general": {"on": true}}})");
  // Two rounds, because the warning describes a lasting condition: giving it in one answer must
  // not use it up. The "set" itself succeeds each time, since the live settings change even when
  // the store can not.
  for (int answer = 0; answer < 2; ++answer) {
    const CJsonResult warned = p.SetJSON(command, 0, nullptr);
    EXPECT_TRUE(warned.ok());
    ASSERT_EQ(warned.collected().size(), 1u) << answer;
    EXPECT_EQ(warned.collected()[0].ToString(),
              "the settings could not be saved (state.json: No space left on device): changes "
              "are lost at restart until a save succeeds");
  }
  storage->fail = false;
  // Clearing `fail` does not end the warning by itself; a save has to succeed first. The "set"
  // after it then collects nothing.
  EXPECT_TRUE(p.state_sync()->SaveSettingsState());
  const CJsonResult saved = p.SetJSON(command, 0, nullptr);
  EXPECT_TRUE(saved.ok());
  EXPECT_TRUE(saved.collected().empty());
}

// Puts one processing object beside a second provider on the same folder. The object reloads and
// saves through its own provider, while `outside_` changes the file without the object's knowledge
// until OnStorageEvent is called.
class StateThreadsTest : public ProcessingStagesTest {
 protected:
  void SetUp() override {
    ProcessingStagesTest::SetUp();
    SetLogSeverity(2);
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "stateXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    p_.SetStorageProvider(std::make_shared<CPreset_Provider_File>(folder_));
    outside_ = std::make_unique<CPreset_Provider_File>(folder_);
    for (int i = 0; i < 2; ++i) {
      // Bitrate and host are paired: 100 goes with two hundred "a", 200 with two hundred "b". An
      // answer that took one member before a reload and the other after it matches neither
      // document.
      const std::string host(200, static_cast<char>('a' + i));
      documents_[i].Parse(("{\"settings\": {\"stream\": {\"0\": {\"bitrate\": " +
                           std::to_string(100 * (i + 1)) + ", \"host\": \"" + host + "\"}}}}")
                              .c_str());
    }
    // The file must be there before LoadState, which answers true only because it finds a
    // document; compare the false result on a new folder in StateDocumentFollowsTheStorage.
    ASSERT_TRUE(outside_->SaveJsonDocument(documents_[0], "state.json"));
    ASSERT_TRUE(p_.state_sync()->LoadState());
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Rewrites the stored document from outside `count` times, each followed by the watch's
  // event, on a thread of its own.
  std::thread RewriteFromOutside(int count) {
    return std::thread([this, count] {
      for (int n = 1; n <= count; ++n) {
        // Starts with documents_[1], since SetUp has loaded documents_[0], so the first reload is
        // already a real change. The two then alternate; an even count ends on documents_[0].
        outside_->SaveJsonDocument(documents_[n % 2], "state.json");
        p_.OnStorageEvent(2, "state.json");
      }
    });
  }

  std::filesystem::path folder_;
  CCastplugProcessing p_{false, OptionMap{}, 128, "inst"};
  std::unique_ptr<CPreset_Provider_File> outside_;  // an editor or a sync tool
  JsonDocument documents_[2];
};

TEST_F(StateThreadsTest, GetDuringReloadsAnswersAStoredDocument) {
  std::atomic<bool> done{false};
  std::thread watch = RewriteFromOutside(100);
  // Joins the rewriting thread and then raises the flag, which lets the main thread keep asking
  // meanwhile. `watch` is captured by reference, so `stop` must be joined before the test returns.
  std::thread stop([&] {
    watch.join();
    done.store(true);
  });
  // Every loop is bounded, so that no thread waits on one that a busy mutex starves.
  int answers = 0;
  int others = 0;
  while (!done.load() && answers < 50'000) {
    JsonDocument answer;
    // The null members form a template: GetJSON fills in just these two values. The answer
    // therefore has the same shape as the stored documents and can be compared with them as a
    // whole.
    answer.Parse(R"({"settings": {"stream": {"0": {"bitrate": null, "host": null}}}})");
    ASSERT_TRUE(p_.GetJSON(answer, kJsonTemplate | kJsonNoRefresh, answer.GetAllocator()).ok());
    ++answers;
    if (answer != documents_[0] && answer != documents_[1]) ++others;
  }
  stop.join();
  EXPECT_EQ(others, 0) << "of " << answers;
}

// Three parties work on the settings at once: reloads on one thread, saves on another and "set"
// commands on this one.
TEST_F(StateThreadsTest, SetDuringReloadsAndSaves) {
  std::atomic<bool> done{false};
  std::thread watch = RewriteFromOutside(30);
  std::thread saves([&] {
    for (int n = 0; n < 2'000 && !done.load(); ++n) p_.state_sync()->SaveSettingsState();
  });
  for (int n = 0; n < 100; ++n) {
    JsonDocument command;
    command.Parse(
        ("{\"settings\": {\"stream\": {\"1\": {\"bitrate\": " + std::to_string(64 + n % 2) + "}}}}")
            .c_str());
    EXPECT_TRUE(p_.SetJSON(command, kJsonNoRefresh, nullptr).ok());
  }
  // The saves go on until the rewrites are over, so the order is: join the rewriter, raise the
  // flag, join the saver. After that no other thread of the test is left and the live record can
  // be read without the instance mutex.
  watch.join();
  done.store(true);
  saves.join();
  // The last "set" has n = 99 and writes 64 + 99 % 2 = 65. The rewritten documents name stream 0
  // alone, so the reloads must leave this value of stream 1 in place.
  EXPECT_EQ(p_.documents.settings.stream[1].bitrate, 65);
}

TEST_F(ProcessingStagesTest, StateReadOnlyTable) {
  struct Case {
    const char* value;  // null: absent
    bool read_only;
  };
  for (const Case c : {Case{"yes", true}, Case{"no", false}, Case{nullptr, false}}) {
    OptionMap options;
    if (c.value != nullptr) options.Set("STATE_RO", c.value);
    CCastplugProcessing p(false, options, 64);
    EXPECT_EQ(p.state_read_only(), c.read_only) << (c.value ? c.value : "absent");
  }
}

// Without LOG_HEADER the object takes the header of the thread that creates it. An option that is
// present wins over the thread's header, even though the scope is still active for the second
// object.
TEST_F(ProcessingStagesTest, LogHeaderFromOptionOrCreatingThread) {
  {
    LogHeaderScope scope("[T] ");
    CCastplugProcessing from_thread(false, OptionMap{}, 64);
    EXPECT_EQ(from_thread.log_header(), "[T] ");
    OptionMap options;
    options.Set("LOG_HEADER", "");
    CCastplugProcessing empty(false, options, 64);
    EXPECT_EQ(empty.log_header(), "");
  }
}

TEST_F(ProcessingStagesTest, UnsupportedFrameCountThrows) {
  // 96 is not among the supported frame counts 32, 48, 64, 128, 240 and 256, so the stages can not
  // be made and the constructor throws rather than leaving an object without stages.
  EXPECT_THROW(CCastplugProcessing(false, OptionMap{}, 96), std::runtime_error);
}

TEST_F(ProcessingStagesTest, CreatingThreadKeepsItsFloatMode) {
  const uint32_t before = ReadFloatControl();
  // Both flags are cleared first. If the test thread already had them set, a constructor that left
  // its own mode behind would not be noticed.
  WriteFloatControl(before & ~(kMxcsrFlushToZero | kMxcsrDenormalsAreZero));
  const uint32_t host_mode = ReadFloatControl();
  { CCastplugProcessing p(false, OptionMap{}, 64); }
  EXPECT_EQ(ReadFloatControl(), host_mode);
  {
    AudioFloatModeScope scope;
    EXPECT_EQ(ReadFloatControl() & kMxcsrFlushToZero, kMxcsrFlushToZero);
    EXPECT_EQ(ReadFloatControl() & kMxcsrDenormalsAreZero, kMxcsrDenormalsAreZero);
    // volatile makes the multiplication run at this point, under the scope's mode, instead of
    // being computed at compile time. The exact product, about 1e-41, can be held as a denormal
    // float, so a result of 0 shows that the mode is in force.
    volatile float tiny = 1e-38f;
    volatile float r = tiny * 1e-3f;  // a denormal result
    EXPECT_EQ(r, 0.0f);
  }
  EXPECT_EQ(ReadFloatControl(), host_mode);
  WriteFloatControl(before);
}

// The body captures `runs` and `mode_off_thread` by reference and the stages' workers may run it
// until they are destroyed. Both variables are therefore declared before `p`, so that they outlive
// it.
TEST_F(ProcessingStagesTest, StreamWorkersRunWithTheAudioFloatMode) {
  // The body is given before the stages are made: the fixed object's workers run it too.
  std::atomic<int> runs{0};
  std::atomic<uint32_t> mode_off_thread{0};
  auto body = [&](CStreamOutput&) {
    // Bit 0 is added so that a non-zero value means "the body ran on the test's thread", whatever
    // the mode was. It is not one of the two flags compared below.
    if (t_mode_cleared) mode_off_thread.store(ReadFloatControl() | 1u);
    runs.fetch_add(1);
  };
  CCastplugProcessing p(false, OptionMap{}, 64, "inst", body);
  CStreamOutput& output = static_cast<StreamStages*>(p.FullStages())->output(0);
  std::thread worker([&] {
    // The thread clears both flags before the call, so flags seen inside the body can only have
    // been set by the wrapper that stages_owner().stream_worker puts around it.
    WriteFloatControl(ReadFloatControl() & ~(kMxcsrFlushToZero | kMxcsrDenormalsAreZero));
    t_mode_cleared = true;
    p.stages_owner().stream_worker(output);
  });
  worker.join();
  ASSERT_NE(mode_off_thread.load(), 0u);
  EXPECT_EQ(mode_off_thread.load() & (kMxcsrFlushToZero | kMxcsrDenormalsAreZero),
            kMxcsrFlushToZero | kMxcsrDenormalsAreZero);
  EXPECT_GE(runs.load(), 1);
}

TEST_F(ProcessingStagesTest, FirstTickRunsTheStartStepOnce) {
  CCastplugProcessing p(false, OptionMap{}, 64);
  StreamStagesBase* full = p.FullStages();
  // Requested before the start step: the first tick must use up this request as well, so that the
  // flag reads 0 afterwards.
  p.RequestSettingsHandover();
  p.UpdateTick();
  EXPECT_TRUE(p.start_step_done());
  EXPECT_EQ(p.CurrentStages(), full);
  EXPECT_TRUE(p.operating());
  EXPECT_EQ(p.settings_handover_request.load(), 0);
  p.StartProcessing();  // does nothing the second time
  EXPECT_EQ(p.CurrentStages(), full);
}

TEST_F(ProcessingStagesTest, HandOverOnlyWhenRequested) {
  CCastplugProcessing p(false, OptionMap{}, 64);
  // This tick is spent on the start step, which makes the full object current. The later ticks
  // then show hand-overs alone.
  p.UpdateTick();
  auto* full = static_cast<StreamStages*>(p.FullStages());
  p.documents.settings.general.on = true;
  p.UpdateTick();  // no request: the stages keep their copy
  EXPECT_EQ(full->pending().on, 0);
  // The request is a flag and not a counter: two requests before a tick lead to one hand-over, and
  // the tick sets the flag back to 0.
  p.RequestSettingsHandover();
  p.RequestSettingsHandover();
  p.UpdateTick();
  EXPECT_EQ(full->pending().on, 1);
  EXPECT_EQ(p.settings_handover_request.load(), 0);
}

TEST_F(ProcessingStagesTest, SettingsBeforeTheStartStepReachOnlyTheLiveRecord) {
  CCastplugProcessing p(false, OptionMap{}, 64);
  auto* fixed = static_cast<StreamStages*>(p.FixedStages());
  p.documents.settings.general.on = true;
  // Before the start step a notification does not pass the settings to the fixed object. Nothing
  // is lost, because the first tick configures the full object from the live record, as the check
  // at the end shows.
  p.NotifySettingsChanged();
  EXPECT_EQ(fixed->pending().on, 0);
  p.UpdateTick();
  EXPECT_EQ(static_cast<StreamStages*>(p.CurrentStages())->pending().on, 1);
}

// The host's timer runs the update tick (the start step first, then hand-overs) on its own
// thread while JSON "set" commands change the settings one after another: the live records
// are never read by the hand-over while a "set" writes them (the ThreadSanitizer pass
// reports a missing lock), and the stages end with the last set's values.
TEST_F(ProcessingStagesTest, SetStormBesideTheUpdateTick) {
  SetLogSeverity(2);
  CCastplugProcessing p(false, OptionMap{}, 64, "inst");
  std::atomic<bool> stop{false};
  std::atomic<int> ticks{0};
  std::thread timer([&] {
    while (!stop.load()) {
      // Asked before each tick, so that the hand-over competes with the "set" commands for the
      // live records as often as possible.
      p.RequestSettingsHandover();
      p.UpdateTick();
      ++ticks;
    }
  });
  constexpr int kSets = 150;
  for (int n = 0; n < kSets; ++n) {
    const std::string number = std::to_string(n);
    JsonDocument command;
    command.Parse(
        ("{\"settings\": {\"general\": {\"audio_level\": " + std::to_string(-20 - n % 40) +
         "}, \"metadata\": {\"polltime\": " + std::to_string(1 + n % 5) + "}, \"stream\": {\"" +
         std::to_string(n % 6) + "\": {\"name\": \"name " + number +
         "\", \"bitrate\": " + std::to_string(64 + 32 * (n % 4)) + "}}}}")
            .c_str());
    ASSERT_TRUE(p.SetJSON(command, kJsonNoRefresh, nullptr).ok()) << number;
  }
  // The sets may finish before the timer thread has run much. Waiting for more than ten ticks
  // makes sure that the thread was really at work.
  ASSERT_TRUE(testkit::WaitUntil([&] { return ticks.load() > 10; }, std::chrono::seconds(20)));
  stop.store(true);
  timer.join();
  // The last tick on the timer thread may have handed over before the final "set". One more
  // request and tick, now without a competitor, gives the stages the final values.
  p.RequestSettingsHandover();
  p.UpdateTick();
  auto* full = static_cast<StreamStages*>(p.CurrentStages());
  ASSERT_EQ(full, p.FullStages());
  std::lock_guard lock(full->mutex);
  for (int i = 0; i < 6; ++i) {
    // The last command number n below kSets with n % 6 == i. With kSets = 150, the last six
    // commands are 144 to 149 and 150 % 6 is 0, so stream 2 gets 144 + 2 = 146, and indeed 146 % 6
    // = 2.
    const int last = kSets - 6 + ((i - kSets % 6 + 6) % 6);
    EXPECT_EQ(full->pending().streams[i].main.name, "name " + std::to_string(last)) << i;
  }
}

// What "set" accepts, the store reads back at the next start: a value or a document whose
// stored form (secrets protected, which makes them longer) passes kMaxStoredJsonBytes is
// refused with the member named, and a document right at the limit reads back whole.
class StoreLimitTest : public ProcessingStagesTest {
 protected:
  void SetUp() override {
    ProcessingStagesTest::SetUp();
    SetLogSeverity(2);
    ::setenv("XDG_CONFIG_HOME", keys_.path().c_str(), 1);
    // Comes after the change of the environment, so that a key set up earlier in the process is
    // not used together with the test's own configuration folder.
    ResetProtectionKeyForTests();
    p_.SetStorageProvider(std::make_shared<CPreset_Provider_File>(folder_.path()));
    p_.state_sync()->LoadState();
  }
  // The protection key belongs to the process and not to the fixture; without this reset, the key
  // used with this test's folder would carry over to later tests.
  void TearDown() override { ResetProtectionKeyForTests(); }

  // {"settings": {<outer>: {<inner>: {<member>: <bytes> x}}}}, without <inner> when empty.
  static std::string SetText(
      const std::vector<std::tuple<std::string, std::string, size_t>>& values) {
    JsonDocument document;
    document.SetObject();
    auto& a = document.GetAllocator();
    JsonValue settings(rapidjson::kObjectType);
    for (const auto& [where, member, bytes] : values) {
      JsonValue* parent = &settings;
      size_t start = 0;
      while (start < where.size()) {
        // Walks the dotted path. For "stream.0" the first part is "stream" (dot at 6, next start
        // 7); then find gives npos, which min turns into the length 8, so the part is "0" and the
        // next start, 9, ends the loop.
        const size_t dot = std::min(where.find('.', start), where.size());
        const std::string part = where.substr(start, dot - start);
        // An object that exists already is used again, so "stream.1" and "stream.2" land in one
        // "stream" object instead of two members with the same name.
        if (!parent->HasMember(part.c_str())) {
          parent->AddMember(JsonValue(part.c_str(), a), JsonValue(rapidjson::kObjectType), a);
        }
        // Looked up again after AddMember, which moves the new value into the parent; the pointer
        // has to name the stored object, not the temporary. The names are copied with the
        // document's allocator because `part` ends with each round.
        parent = &(*parent)[part.c_str()];
        start = dot + 1;
      }
      parent->AddMember(JsonValue(member.c_str(), a), JsonValue(std::string(bytes, 'x').c_str(), a),
                        a);
    }
    document.AddMember("settings", settings, a);
    return JsonToString(document);
  }
  CJsonResult Set(const std::string& text) {
    JsonDocument command;
    command.Parse(text.c_str());
    return p_.SetJSON(command, kJsonNoRefresh, nullptr);
  }

  StorageFolderForTest keys_;
  StorageFolderForTest folder_;
  CCastplugProcessing p_{false, OptionMap{}, 64, "inst"};
};

// The limit is 4194304 bytes, or 4096 KiB. 3200 KiB of password would fit as plain text, so its
// refusal shows that the protected form is measured. In the last case 2100 and 2200 KiB fit singly
// but make 4300 together, and the error names the member that goes over.
TEST_F(StoreLimitTest, SetRefusesWhatTheStoreCouldNotReadBack) {
  constexpr size_t KiB = 1024;
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, std::string, size_t>> values;
    const char* named;
  } cases[] = {
      {"a 5 MiB stream name", {{"stream.0", "name", 5 * KiB * KiB}}, "settings.stream.0.name"},
      {"a password whose protected form passes the limit",
       {{"stream.0", "password", 3200 * KiB}},
       "settings.stream.0.password"},
      {"a 4,200 KiB script", {{"metadata", "script", 4200 * KiB}}, "settings.metadata.script"},
      {"two values that pass it together",
       {{"stream.1", "name", 2100 * KiB}, {"stream.2", "description", 2200 * KiB}},
       "settings.stream.2.description"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PluginSettings before = p_.documents.settings;
    const CJsonResult result = Set(SetText(c.values));
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(result.ToString().ends_with(std::string(" in ") + c.named)) << result.ToString();
    EXPECT_NE(result.ToString().find("more than the 4194304 bytes that are read back"),
              std::string::npos)
        << result.ToString();
    // The whole record is compared, because a refused "set" must also undo the members it had read
    // before the failing one, such as the name of stream 1 in the last case.
    EXPECT_TRUE(p_.documents.settings == before);
  }
  // One value accepted, then another that would pass the limit beside it.
  ASSERT_TRUE(Set(SetText({{"stream.3", "name", 2100 * KiB}})).ok());
  // The limit applies to the stored document as a whole, so values accepted earlier count too:
  // 2100 KiB from stream 3 and 2100 KiB here make 4200 KiB.
  const CJsonResult second = Set(SetText({{"stream.4", "name", 2100 * KiB}}));
  EXPECT_TRUE(second.ToString().ends_with(" in settings.stream.4.name")) << second.ToString();
  EXPECT_TRUE(p_.documents.settings.stream[4].name.empty());
}

TEST_F(StoreLimitTest, DocumentAtTheLimitReadsBackWhole) {
  // The name that makes the stored document exactly as long as the limit.
  PluginSettings probe = p_.documents.settings;
  probe.stream[5].name.assign(1000, 'x');
  // Each further "x" adds one stored byte, so the missing bytes are added to the 1000 already
  // counted. If the probe's stored size were 6000, the name would have 1000 + 4194304 - 6000 =
  // 4189304 characters.
  const size_t name_bytes = 1000 + kMaxStoredJsonBytes - CStateSync::StoredSize(probe);
  // The longer name goes first: its refusal sets the settings back, so the exact length below is
  // applied to the same record that the probe was measured from.
  EXPECT_FALSE(Set(SetText({{"stream.5", "name", name_bytes + 1}})).ok());
  ASSERT_TRUE(Set(SetText({{"stream.5", "name", name_bytes}})).ok());
  ASSERT_TRUE(p_.state_sync()->SaveSettingsState());
  EXPECT_EQ(std::filesystem::file_size(folder_.path() / "state.json"), kMaxStoredJsonBytes);

  CCastplugProcessing restarted(false, OptionMap{}, 64, "again");
  restarted.SetStorageProvider(std::make_shared<CPreset_Provider_File>(folder_.path()));
  EXPECT_TRUE(restarted.state_sync()->LoadState());
  EXPECT_EQ(restarted.documents.settings.stream[5].name.size(), name_bytes);
  EXPECT_TRUE(restarted.documents.settings == p_.documents.settings);
}

// Feeds chunks of 64 frames at `rate` Hz for `seconds`.
void Feed(CVarnoProcessing& p, double rate, double seconds) {
  const double chunk_ns = 64.0 / rate * 1e9;
  const int chunks = static_cast<int>(seconds * rate / 64.0);
  const int64_t start = g_now;
  for (int i = 0; i < chunks; ++i) {
    // Times are computed from the start and not added up, so rounding does not build up over
    // thousands of chunks. The division cuts them to whole microseconds, the resolution of the
    // real clock. At 47500 Hz a chunk lasts about 1347368 ns, so chunk 1 comes at 1347000.
    g_now = start + static_cast<int64_t>(i * chunk_ns) / 1000 * 1000;
    p.CountChunk();
  }
}

// The table brackets the tolerated range: 47500 Hz is reported and 47600 is not, 48000 is not and
// 48600 is. Both off-rate live cases give two lines in 25 seconds, so the warning repeats but not
// for each chunk. In file mode the rate is free and there is no warning.
TEST_F(ProcessingStagesTest, AudioRateWarningTable) {
  struct Case {
    double rate;
    bool file_mode;
    size_t warnings;
  };
  for (const Case c : {Case{47500, false, 2}, Case{47600, false, 0}, Case{48000, false, 0},
                       Case{48600, false, 2}, Case{47500, true, 0}}) {
    // Each case needs a capture of its own, or the lines of the cases before it would be counted
    // too.
    StartLogCapture();
    CCastplugProcessing p(c.file_mode, OptionMap{}, 64);
    p.rate_clock = &FakeClock;
    Feed(p, c.rate, 25.0);
    // CountChunk runs on the audio path, whose log lines are passed on later; they have to be
    // drained before the capture is counted.
    DrainAudioLog();
    EXPECT_EQ(LogCount(" Audio rate is "), c.warnings) << c.rate;
    if (c.warnings > 0) {
      const auto lines = LogLinesWith(" Audio rate is ");
      EXPECT_NE(lines[0].find(" sample/sec instead of 48000"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.rate < 48000 ? " Audio rate is 475" : " Audio rate is 486"),
                std::string::npos)
          << lines[0];
    }
  }
}

TEST_F(ProcessingStagesTest, SpeedReportInFileModeOnly) {
  {
    CCastplugProcessing p(true, OptionMap{}, 64);
    p.rate_clock = &FakeClock;
    // 10 s at 144000 Hz make 22500 chunks of 64 frames, or 1440000 frames. At 48000 Hz that is 30
    // s of audio, and 30 / 10 gives the reported 3.0.
    Feed(p, 3 * 48000.0, 10.0);  // thirty seconds of audio in ten
    p.ReportProcessingSpeed();
    EXPECT_EQ(LogCount(" Processing speed was 3.0 x realtime"), 1u);
  }
  {
    CCastplugProcessing never(true, OptionMap{}, 64);
    never.rate_clock = &FakeClock;
    // No chunk was counted, so there is neither audio nor elapsed time to divide; the report still
    // appears and says 0.0.
    never.ReportProcessingSpeed();
    EXPECT_EQ(LogCount(" Processing speed was 0.0 x realtime"), 1u);
  }
  StartLogCapture();
  CCastplugProcessing live(false, OptionMap{}, 64);
  live.rate_clock = &FakeClock;
  Feed(live, 48000.0, 1.0);
  live.ReportProcessingSpeed();
  EXPECT_EQ(LogCount("Processing speed"), 0u);
}

TEST_F(ProcessingStagesTest, StorageWatchOnlyOutsideFileMode) {
  const std::string folder = ::testing::TempDir() + "/watchXXXXXX";
  std::string path = folder;
  ASSERT_NE(::mkdtemp(path.data()), nullptr);
  pluginhost::PluginHost host;
  for (bool file_mode : {false, true}) {
    CCastplugProcessing p(file_mode, OptionMap{}, 64);
    p.SetStorageProvider(std::make_shared<CPreset_Provider_File>(path));
    auto services = std::make_shared<CHostIo>(host.record(), host.context(), "");
    EXPECT_TRUE(p.StartUpdate(services));
    EXPECT_EQ(p.has_storage_watch(), !file_mode);
    p.StopUpdate();
    EXPECT_FALSE(p.has_storage_watch());
    EXPECT_EQ(p.services(), nullptr);
  }
  std::filesystem::remove_all(path);
}

// Polls every 2 ms for at most 2 seconds and returns whether the condition came true. Needed where
// the host's own threads do the work and the test can not know when they have finished.
template <typename P>
bool WaitFor(P done) {
  return testkit::WaitUntil(done, std::chrono::seconds(2), std::chrono::milliseconds(2));
}

TEST_F(ProcessingStagesTest, MetadataSetBeforeStartUpdateReachesTheStages) {
  pluginhost::PluginHost host;
  CCastplugProcessing p(false, OptionMap{}, 64);
  p.metadata_values.Set("adbreak", "true");
  auto* fixed = static_cast<StreamStages*>(p.FixedStages());
  auto* full = static_cast<StreamStages*>(p.FullStages());
  auto services = std::make_shared<CHostIo>(host.record(), host.context(), "");
  EXPECT_TRUE(p.StartUpdate(services));
  // Either object may take the value: the fixed one is current when the update starts, but the
  // first tick can make the full one current before the metadata is handled.
  EXPECT_TRUE(WaitFor([&] { return fixed->adBreak() || full->adBreak(); }));
  EXPECT_TRUE(WaitFor([&] { return p.start_step_done() && p.CurrentStages() == full; }));
  // A later change signals the event through the listener.
  p.metadata_values.Set("adbreak", "0");
  p.metadata_values.Set("adbreak", "1");
  p.metadata_values.Set("adbreak", "0");
  EXPECT_TRUE(
      WaitFor([&] { return !full->adBreak() && p.metadata_values.ListVariableNames().empty(); }));
  p.StopUpdate();
  EXPECT_EQ(p.CurrentStages(), full);    // stays after StopUpdate
  EXPECT_TRUE(p.StartUpdate(services));  // the start step does not run again
  p.StopUpdate();
  EXPECT_EQ(p.CurrentStages(), full);
}

// A metadata script held inside its callback (it logs a line that the test holds): a JSON
// "set" that switches metadata off, and a "get" of the live status, are answered meanwhile.
TEST_F(ProcessingStagesTest, JsonSetAndGetAreAnsweredWhileAScriptIsStuck) {
  const std::filesystem::path file = testing::TempPath("stuck_now.txt");
  std::ofstream(file) << "Song\n";
  pluginhost::PluginHost host;
  OptionMap options;
  options.Set("Metadata_no_auto_path", "yes");
  CCastplugProcessing p(false, options, 64);
  auto services = std::make_shared<CHostIo>(host.record(), host.context(), "");
  ASSERT_TRUE(p.StartUpdate(services));
  ASSERT_TRUE(WaitFor([&] { return p.start_step_done(); }));
  // Set up before metadata is switched on, so that the script's very first log line is already
  // caught and the callback stays blocked inside it.
  testing::HoldLogLineWith("script holds Song");
  {
    std::lock_guard lock(p.instance_mutex);  // the update's tick reads the records under it
    p.documents.settings.general.on = true;
    MetadataSettings& metadata = p.documents.settings.metadata;
    metadata.on = true;
    metadata.metamode = metadata::kMetamodeFile;
    metadata.path = file.string();
    metadata.polltime = 60;
    metadata.script = R"(UseLineParser()
function OnLineReceived(l) LogInfo("script holds ", l) end
)";
  }
  // Called after the lock's block has closed: NotifySettingsChanged takes the instance mutex
  // itself, and a std::mutex can not be locked twice by one thread.
  p.NotifySettingsChanged();
  ASSERT_TRUE(testing::WaitLogHeld(std::chrono::seconds(30)));

  // Run on another thread so that the test can stop waiting after 30 seconds. On this thread, a
  // command that waited for the script would block the test before it could release the log line.
  auto commands = std::async(std::launch::async, [&] {
    JsonDocument command;
    command.Parse(R"({"settings": {"metadata": {"on": false}}})");
    const bool set = p.SetJSON(command, 0, nullptr).ok();
    JsonDocument answer;
    const bool get = p.GetJSON(answer, 0, answer.GetAllocator()).ok();
    return set && get;
  });
  const bool answered = commands.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Must come before commands.get(): if a command does wait for the script, get() would otherwise
  // never return. Whether the answer came in time has been stored by then.
  testing::ReleaseHeldLog();
  EXPECT_TRUE(answered) << "a JSON command waited for the script";
  EXPECT_TRUE(commands.get());
  EXPECT_FALSE(p.documents.settings.metadata.on);
  p.StopUpdate();
}

}  // namespace
}  // namespace castplug

namespace castplug {
namespace {

// Frames are scaled by 48000 / rate and rounded up: 97 at 96000 Hz is 48.5 and gives 49, 10 at
// 44100 Hz is about 10.9 and gives 11. A rate of 0 can not be divided by, and the delay is
// returned unchanged, as in the case 7 at 0.
TEST(DelayAt48kTest, RateConversionRoundsUp) {
  struct Case {
    int32_t delay;
    int32_t rate;
    uint32_t frames;
  };
  for (const Case c :
       {Case{96, 96000, 48}, Case{97, 96000, 49}, Case{10, 44100, 11}, Case{5, 48000, 5},
        Case{0, 1, 0}, Case{1, 1, 48000}, Case{300, 144000, 100}, Case{7, 0, 7}}) {
    // Both values pass through uint32_t before they are combined. Otherwise a negative delay would
    // be sign-extended and overwrite the rate in the high half.
    const uint64_t packed = (static_cast<uint64_t>(static_cast<uint32_t>(c.rate)) << 32) |
                            static_cast<uint32_t>(c.delay);
    EXPECT_EQ(DelayAt48k(packed), c.frames) << c.delay << "@" << c.rate;
  }
}

// A stages object the test steers: each chunk runs `on_chunk`; the delay is fixed.
class ScriptedStages : public StreamStagesBase {
 public:
  explicit ScriptedStages(PluginSettings& settings) : StreamStagesBase(settings) {}
  void Process_Interleaved(const float*, float*) override {
    ++interleaved;
    if (on_chunk) on_chunk();
  }
  void Process_Planar(const float* const*, float* const*) override {
    ++planar;
    if (on_chunk) on_chunk();
  }
  uint64_t GetEstimatedDelay(const char* id) override {
    last_id = id;
    return delay;
  }
  void GetStatus() override {}
  void SettingsChanged() override {}
  std::function<void()> on_chunk;
  // Packed as 0 frames at a rate of 1 Hz, so the default delay is zero with a rate that can be
  // divided by.
  uint64_t delay = uint64_t{1} << 32;
  std::string last_id;
  int interleaved = 0;
  int planar = 0;
};

// Tests the audio entry alone: `p_` gets no stream worker, so the outputs start no threads, and
// its current stages pointer is exchanged for the scripted object. What a chunk does is then
// decided by the test.
class ProcessingAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartLogCapture();
    scripted_ = std::make_unique<ScriptedStages>(p_.documents.settings);
    real_ = p_.stages_owner().current_stages.exchange(scripted_.get());
  }
  // `scripted_` is declared after `p_` and so destroyed before it. The real pointer goes back
  // first, so that the object does not end its life pointing at deleted stages.
  void TearDown() override { p_.stages_owner().current_stages.store(real_); }

  CCastplugProcessing p_{false, OptionMap{}, 64, "inst", nullptr};
  std::unique_ptr<ScriptedStages> scripted_;
  StreamStagesBase* real_ = nullptr;
  // 64 frames of two channels. The planar calls use the same memory as two halves of 64 samples.
  alignas(64) float chunk_[128] = {};
};

TEST_F(ProcessingAudioTest, OperatingFlagChangeDuringAChunkAsksForOneHandOver) {
  p_.ProcessInterleaved(chunk_, chunk_);
  EXPECT_EQ(p_.settings_handover_request.load(), 0);
  // The callback runs in the middle of the chunk, where another thread could change the flag in
  // real use. ProcessInterleaved compares the flag before and after the stages' work, so it sees
  // the change and makes the request.
  scripted_->on_chunk = [this] { p_.NotifySettingsChanged(); };  // operating becomes true
  p_.ProcessInterleaved(chunk_, chunk_);
  // Reads and clears in one step, since no update tick runs here to take the request. The next
  // chunk then starts from 0 and shows that an unchanged flag asks for nothing.
  EXPECT_EQ(p_.settings_handover_request.exchange(0), 1);
  p_.ProcessInterleaved(chunk_, chunk_);  // already operating: no change
  EXPECT_EQ(p_.settings_handover_request.load(), 0);
  EXPECT_EQ(scripted_->interleaved, 3);
  const float* inputs[2] = {chunk_, chunk_ + 64};
  float* outputs[2] = {chunk_, chunk_ + 64};
  p_.ProcessPlanar(inputs, outputs);
  EXPECT_EQ(scripted_->planar, 1);
}

TEST_F(ProcessingAudioTest, EachChunkIsOneActivityUnderTheHostsParent) {
  pluginhost::TraceRecorder recorder;
  recorder.Enable(5, 0x1);
  p_.SetTracingProvider(recorder.provider());
  ActivityId parent{};
  parent[0] = 0xAB;
  parent[15] = 0xCD;
  // The id is only posted here; the audio side takes it at the start of the next chunk, so the
  // first chunk below already has it as its parent.
  p_.SetTracingActivityProcess(parent);
  p_.ProcessInterleaved(chunk_, chunk_);
  p_.ProcessInterleaved(chunk_, chunk_);
  const std::vector<pluginhost::TraceRecord> records = recorder.Records();
  ASSERT_EQ(records.size(), 4u);
  for (size_t n = 0; n < 4; ++n) {
    EXPECT_EQ(records[n].name, "stream Process_Interleaved");
    // Two chunks give four records in the order start, stop, start, stop, with opcode 1 for a
    // start and 2 for a stop. Records 0 and 1 therefore share an activity id, as do 2 and 3.
    EXPECT_EQ(records[n].opcode, n % 2 == 0 ? 1 : 2);
    EXPECT_EQ(records[n].inst_name, "inst");
    ASSERT_TRUE(records[n].activity.has_value());
  }
  EXPECT_EQ(*records[0].activity, *records[1].activity);
  EXPECT_EQ(*records[2].activity, *records[3].activity);
  EXPECT_NE(*records[0].activity, *records[2].activity);  // fresh for each chunk
  EXPECT_NE(*records[0].activity, parent);
  ASSERT_TRUE(records[0].related.has_value());
  EXPECT_EQ(*records[0].related, parent);
  // After each chunk the context is back at the host's activity and its depth is 0; a leftover
  // level would make later chunks children of a finished one.
  EXPECT_EQ(p_.stages_owner().trace.current, parent);
  EXPECT_EQ(p_.stages_owner().trace.depth(), 0);

  // A throwing chunk still ends its activity.
  scripted_->on_chunk = [] { throw std::runtime_error("chunk"); };
  EXPECT_THROW(p_.ProcessInterleaved(chunk_, chunk_), std::runtime_error);
  EXPECT_EQ(p_.stages_owner().trace.current, parent);
  EXPECT_EQ(p_.stages_owner().trace.depth(), 0);
  const std::vector<pluginhost::TraceRecord> after = recorder.Records();
  ASSERT_EQ(after.size(), 6u);
  // Record 5 is the stop of the throwing chunk, written while the exception leaves
  // ProcessInterleaved.
  EXPECT_EQ(after[5].opcode, 2);

  // Planar chunks carry their own name; a disabled consumer gets nothing.
  scripted_->on_chunk = nullptr;
  const float* inputs[2] = {chunk_, chunk_ + 64};
  float* outputs[2] = {chunk_, chunk_ + 64};
  p_.ProcessPlanar(inputs, outputs);
  EXPECT_EQ(recorder.Records().back().name, "stream Process_Planar");
  recorder.Enable(0, 0);
  const size_t count = recorder.Records().size();
  p_.ProcessInterleaved(chunk_, chunk_);
  EXPECT_EQ(recorder.Records().size(), count);
  // The recorder ends before `p_` does, so its provider is withdrawn. The request is taken over
  // only by the next chunk, which is why one more is processed here.
  p_.SetTracingProvider(nullptr);
  p_.ProcessInterleaved(chunk_, chunk_);
  EXPECT_EQ(p_.stages_owner().trace.current, ActivityId{});
}

TEST_F(ProcessingAudioTest, DelayOfTheCurrentStagesAt48k) {
  // The rate goes in the high half and the frames in the low half: 96 frames at 96000 Hz last as
  // long as 48 at 48000 Hz.
  scripted_->delay = (uint64_t{96000} << 32) | 96;
  EXPECT_EQ(p_.GetEstimatedDelay(""), 48u);
  scripted_->delay = (uint64_t{44100} << 32) | 10;
  EXPECT_EQ(p_.GetEstimatedDelay("k.processed"), 11u);
  EXPECT_EQ(scripted_->last_id, "k.processed");
  // A null id has to be replaced before it reaches the stages: ScriptedStages assigns what it gets
  // to a std::string, which can not be made from null.
  EXPECT_EQ(p_.GetEstimatedDelay(nullptr), 11u);
  EXPECT_EQ(scripted_->last_id, "");
  p_.stages_owner().current_stages.store(real_);
  EXPECT_EQ(p_.GetEstimatedDelay(""), 0u);  // the stream path reports none
}

TEST(ActivityMailboxTest, TakesEachPostOnce) {
  CActivityMailbox box;
  ActivityId id{};
  EXPECT_FALSE(box.Take(id));
  ActivityId posted{};
  // Bytes 3 and 12 lie in different 8-byte halves of the id, so losing either of the mailbox's two
  // 64-bit words would be noticed.
  posted[3] = 7;
  posted[12] = 9;
  box.Post(posted);
  // Peek leaves the post in place: the Take after it still succeeds, and the second Take finds
  // nothing new.
  EXPECT_EQ(box.Peek(), posted);
  ASSERT_TRUE(box.Take(id));
  EXPECT_EQ(id, posted);
  EXPECT_FALSE(box.Take(id));
  // An id of zeros counts as a post like any other, since the sequence number and not the content
  // tells whether something is new. This is how a current activity can be cleared.
  box.Post(ActivityId{});
  ASSERT_TRUE(box.Take(id));
  EXPECT_EQ(id, ActivityId{});
}

}  // namespace
}  // namespace castplug

namespace castplug {
namespace {

// Stands in for the processor check: false means that the processor is not supported, and
// `missing` is the text shown in the log line.
bool WithoutAvx2(std::string& missing) {
  missing = "avx2";
  return false;
}

TEST(ProcessorCheckTest, UnsupportedProcessorIsOneFatalLineAndAWorkingObject) {
  StartLogCapture();
  SetLogSeverity(10);
  // processor_check is static and shared by the objects of the process, so the real function is
  // kept and put back for the tests that follow.
  auto* const real = CVarnoProcessing::processor_check;
  CVarnoProcessing::processor_check = &WithoutAvx2;
  {
    CCastplugProcessing p(false, OptionMap{}, 64, "inst", nullptr);
    EXPECT_EQ(LogCount("1  Your CPU is not supported (miss avx2)"), 1u);
    EXPECT_EQ(LogCount("CPU"), 1u);
    ASSERT_NE(p.CurrentStages(), nullptr);
    alignas(64) float chunk[128] = {};
    // A failed check is logged but does not stop the object: a chunk is still processed, and the
    // tick still makes the full stages current.
    p.ProcessInterleaved(chunk, chunk);
    p.UpdateTick();
    EXPECT_EQ(p.CurrentStages(), p.FullStages());
  }
  CVarnoProcessing::processor_check = real;
  // Drops the line of the first object, so that the count at the end belongs to `q`, which is made
  // with the real check.
  testing::ClearLog();
  { CCastplugProcessing q(false, OptionMap{}, 64, "inst", nullptr); }
  EXPECT_EQ(LogCount("Your CPU is not supported"), 0u);
}

}  // namespace
}  // namespace castplug
