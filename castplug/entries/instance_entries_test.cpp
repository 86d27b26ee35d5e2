// The instance entries as a host drives them: castplug.so loaded with dlopen, the stand-in
// host's record and services, in the calling order and in the broken orders a host may use.
// The storage read-only option is checked in-process, where the provider can be seen.
#include "castplug/entries/instance_entries.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "abi/kelmor_plugin.h"
#include "castplug/core/parameters.h"
#include "castplug/core/preset_provider.h"
#include "castplug/entries/instance.h"
#include "castplug/entries/library_entries.h"
#include "castplug/host/log_bridge.h"
#include "castplug/stream/stages.h"
#include "outside/pluginhost/plugin_host.h"
#include "outside/pluginhost/trace_recorder.h"
#include "tests/support/log_lines.h"

namespace {

using castplug::MetadataVariableInfo;

// Reads the lines captured by the shared collector, so its counts cover whatever was logged since
// the last Clear. A search for the empty text matches every line, which is how the tests assert
// that nothing, or exactly one line, was logged.
struct Log : testkit::LogLines {
  // A negative severity means any severity. The match is on a substring, so a count of 1 also
  // shows that no second line contains the same words.
  static size_t Count(const std::string& part, int severity = -1) {
    size_t n = 0;
    for (const auto& [s, t] : Lines()) {
      if (t.find(part) != std::string::npos && (severity < 0 || s == severity)) ++n;
    }
    return n;
  }
  // Returns the oldest captured line that contains the text, or an empty string when there is
  // none, so a comparison with the full expected line also fails when the line is missing.
  static std::string First(const std::string& part) {
    for (const auto& [s, t] : Lines()) {
      if (t.find(part) != std::string::npos) return t;
    }
    return {};
  }
};

// Drives castplug.so through its descriptor. The library handle and descriptor are static and
// shared by the tests of a suite, while the host object and the captured log start fresh for each
// test. Tests also read fields inside the instances, so the test and the library must be built
// from the same headers.
class Instances : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_LOCAL keeps the library's symbols apart from the castplug code linked into this test
    // program. The in-process tests below call that linked copy, with its own logger setting.
    handle_ = dlopen(CASTPLUG_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    auto init = reinterpret_cast<PluginInitFn>(dlsym(handle_, "KELMOR_Plugin_Init"));
    ASSERT_NE(init, nullptr);
    d_ = init();
    // The logger goes in before any other entry is called, so even the lines of the first create
    // call are captured. The tests count lines of severities 1 to 5 under the setting of 10.
    d_->SetLoggerCallback(&Log::Callback);
    d_->SetLogSeverity(10);
  }
  void SetUp() override { Log::Clear(); }

  // Builds a parameters object with KELMOR_PLUGINS_NODEFAULT set, then adds the options of the
  // test. The caller owns the result and has to free it with FreeParameters.
  PluginParameters* Parameters(const std::vector<std::pair<std::string, std::string>>& options) {
    PluginParameters* p = d_->NewParameters();
    d_->SetParameter(p, "KELMOR_PLUGINS_NODEFAULT", "1");
    for (const auto& [k, v] : options) d_->SetParameter(p, k.c_str(), v.c_str());
    return p;
  }
  // Returns null when the entry refuses the options, the frame count or the path, and the tests of
  // refusals rely on that. A created instance belongs to the caller, who ends it with
  // DeleteInstance.
  PluginInstance* Create(const std::vector<std::pair<std::string, std::string>>& options,
                         uint32_t frames = 64, const char* name = "inst",
                         const char16_t* path = nullptr) {
    PluginParameters* p = Parameters(options);
    PluginInstance* i =
        d_->CreateInstance3(host_.record(), "t1", name, "t3", "t4", path, p, frames);
    d_->FreeParameters(p);  // the instance keeps its own copy
    return i;
  }
  // mkdtemp replaces the six X characters in place, which is why it gets the string's own writable
  // buffer. The folder stays until the calling test removes it.
  std::string TempFolder() {
    std::string path = ::testing::TempDir() + "/instXXXXXX";
    EXPECT_NE(::mkdtemp(path.data()), nullptr);
    return path;
  }

  static inline void* handle_ = nullptr;
  static inline const PluginDescriptor* d_ = nullptr;
  pluginhost::PluginHost host_;
};

TEST_F(Instances, EverySlotButTheReservedOnesIsFilled) {
  // Reads the descriptor as a plain array of pointers that starts after its first 56 bytes. With
  // 8-byte pointers, slot 45 lies at byte 56 + 45 * 8 = 416. Adding or moving an entry in the
  // descriptor changes the numbers here.
  auto slots = reinterpret_cast<void* const*>(reinterpret_cast<const char*>(d_) + 56);
  for (int i = 0; i < 47; ++i) {
    if (i == 28 || i == 45) {
      EXPECT_EQ(slots[i], nullptr) << i;
    } else {
      EXPECT_NE(slots[i], nullptr) << i;
    }
  }
}

TEST_F(Instances, NullHandles) {
  // Called first on purpose: its complaint must still be missing after all the control entries
  // below have logged theirs.
  d_->ProcessAudio(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(d_->GetEstimatedDelay(nullptr), 0u);
  EXPECT_EQ(d_->GetProcessChunkFrames(nullptr), 0u);
  EXPECT_EQ(d_->NewClient(nullptr), nullptr);
  EXPECT_EQ(d_->TerminateInstance(nullptr), -1);
  d_->DeleteInstance(nullptr);
  d_->DeleteClient(nullptr);
  EXPECT_EQ(d_->ProcessJson(nullptr, "{}", nullptr), nullptr);
  d_->StartUpdate(nullptr, host_.context());
  const char* texts[] = {"plugtarvel_GetEstimatedDelay without valid instance",
                         "plugtarvel_GetProcessChunkFrames without valid instance",
                         "plugtarvel_NewClient without valid instance",
                         "plugtarvel_TerminateInstance without valid instance",
                         "plugtarvel_DeleteInstance without valid instance",
                         "plugtarvel_DeleteClient without client",
                         "plugtarvel_ProcessJson without client"};
  // Exactly one line of severity 2 per entry: a refused call complains once and does not go on to
  // a second complaint further down.
  for (const char* text : texts) EXPECT_EQ(Log::Count(text, 2), 1u) << text;
  EXPECT_EQ(Log::Count("plugtarvel_StartUpdate without valid instance", 2), 1u);
  // The audio entry's line goes through the audio queue, drained by the next instance entry.
  EXPECT_EQ(Log::Count("plugtarvel_ProcessAudio"), 0u);
  // Any real instance will do here; creating and deleting it is what brings the queued audio line
  // to the logger.
  d_->DeleteInstance(Create({}));
  EXPECT_EQ(Log::Count("plugtarvel_ProcessAudio without valid instance", 2), 1u);
  Log::Clear();
  // From here to the next count come the entries that accept a null handle silently. The log was
  // cleared just before, so a single line from one of them fails the check.
  EXPECT_EQ(d_->IsOperating(nullptr), 0);
  d_->SetTracingProvider(nullptr, nullptr);
  const uint8_t id[16] = {1};
  d_->SetTracingActivityProcess(nullptr, id);
  d_->SetTracingActivitySecond(nullptr, id);
  d_->FreeJsonAnswer(nullptr);
  EXPECT_EQ(Log::Count(""), 0u);
  d_->SetParameter(nullptr, "a", "b");
  EXPECT_EQ(d_->GetParameter(nullptr, "a"), nullptr);
  d_->SetPresetManager(nullptr, "/", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, 0, nullptr);
  EXPECT_EQ(Log::Count("plugtarvel_SetParameter without valid parameters", 2), 1u);
  EXPECT_EQ(Log::Count("plugtarvel_GetParameter without valid parameters", 2), 1u);
  EXPECT_EQ(Log::Count("plugtarvel_SetPresetManager without valid parameters", 2), 1u);
  // The host record is valid here, so the refusal comes from the missing parameters alone.
  EXPECT_EQ(d_->CreateInstance3(host_.record(), "", "", "", "", nullptr, nullptr, 64), nullptr);
  EXPECT_EQ(Log::Count("plugtarvel_CreateInstance3 without valid parameters", 2), 1u);
}

TEST_F(Instances, NullHostRecordIsRefused) {
  PluginParameters* p = Parameters({});
  PluginInstance* i = d_->CreateInstance3(nullptr, "t1", "inst", "t3", "t4", nullptr, p, 64);
  // The parameters remain the caller's also when creation is refused, so they are freed before the
  // result is looked at.
  d_->FreeParameters(p);
  EXPECT_EQ(i, nullptr);
  EXPECT_EQ(Log::Count("plugtarvel_CreateInstance3 without valid host record", 2), 1u);
  // Reached with an instance only when the expectation above has failed; it then keeps the
  // unexpected instance from leaking into later tests.
  if (i != nullptr) d_->DeleteInstance(i);
}

// A host record that offers none of the services: the update starts and stops without
// calling a missing entry, and the missing timers are logged once.
TEST_F(Instances, HostWithoutServices) {
  PluginHostRecord bare = *host_.record();
  const size_t first = offsetof(PluginHostRecord, unused_38);
  // Zeroes the members from unused_38 up to, but not including, vars_compatibility, so the fields
  // before and after that range keep the values of the working host. A member added inside the
  // range is cleared without a change here.
  std::memset(reinterpret_cast<char*>(&bare) + first, 0,
              offsetof(PluginHostRecord, vars_compatibility) - first);
  // These two services are cleared by name in addition to the range above.
  bare.send_http_request2 = nullptr;
  bare.file_reader_network = nullptr;
  PluginParameters* p = Parameters({});
  PluginInstance* i = d_->CreateInstance3(&bare, "t1", "inst", "t3", "t4", nullptr, p, 64);
  d_->FreeParameters(p);
  ASSERT_NE(i, nullptr);
  d_->StartUpdate(i, host_.context());
  d_->StopUpdate(i);
  // A second start after a stop has to work on the same instance. It is ended by TerminateUpdate
  // without a StopUpdate, so both ways out are covered, and it accounts for the second timer line.
  d_->StartUpdate(i, host_.context());
  d_->TerminateUpdate(i);
  d_->DeleteInstance(i);
  EXPECT_EQ(Log::Count("The host offers no timers", 3), 2u);  // once for each update start
}

// When the host unloads castplug, the sub-plug-in libraries go with it: a sub-plug-in that
// logs afterwards no longer calls into castplug's unloaded code. Run in a fresh process,
// which unloads its own castplug.
TEST_F(Instances, UnloadTakesTheSubPluginLibrariesAlong) {
  // The threadsafe style runs the test program again for this test alone. The library is then
  // opened just once, so the single dlclose below drops the last reference and really unloads it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string kantar =
      (std::filesystem::path(CASTPLUG_SO).parent_path() / "kelmor.kantar.so").string();
  // Runs only in the child process. The exit codes tell which step went wrong: 2 for StaticInit, 3
  // when the sub-plug-in was not created, 0 at the end.
  auto unload_then_log = [&] {
    if (d_->StaticInit() == 0) std::_Exit(2);
    d_->DeleteInstance(Create({{"KELMOR_PLUGINS", "k=kantar"}}));
    // Proves that the sub-plug-in was loaded and called. Without this, the check that it is gone
    // would also pass if it had never been there.
    if (Log::Count("kantar: CreateInstance3") != 1) std::_Exit(3);
    // StaticExit has to come before dlclose, since the descriptor and its entries live in the
    // library that is being unloaded. After dlclose, d_ must not be used any more.
    d_->StaticExit();
    dlclose(handle_);
    // RTLD_NOLOAD does not load anything: it gives a handle only if the library is still in the
    // process, so null means it has been unloaded.
    const bool gone = dlopen(kantar.c_str(), RTLD_NOW | RTLD_NOLOAD) == nullptr;
    void* library = dlopen(kantar.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto init = reinterpret_cast<PluginInitFn>(dlsym(library, "KELMOR_Plugin_Init"));
    // If the old copy had stayed loaded with castplug's logger, this call would jump into unmapped
    // code and the child would die instead of exiting with 0.
    init()->CheckCompatibility(nullptr);  // logs through the logger it holds
    std::fprintf(stderr, "library gone: %d\n", gone ? 1 : 0);
    // Leaves without running destructors or exit handlers, so nothing of the fixture touches the
    // unloaded library.
    std::_Exit(0);
  };
  // Both conditions count: exit code 0 shows that logging after the unload did not crash, and the
  // text shows that the library had really left the process.
  EXPECT_EXIT(unload_then_log(), ::testing::ExitedWithCode(0), "library gone: 1");
}

TEST_F(Instances, FileModeTable) {
  struct Case {
    const char* value;  // null: absent
    bool created;
    bool file_mode;
    const char* text;  // null: no FILE_MODE line
  };
  // An empty value counts as absent. The number may have leading blanks or a 0x prefix, so "0x10"
  // gives 16, but trailing letters as in "10s" or a negative value refuse the instance. Zero is
  // accepted and replaced by 1800 seconds.
  for (const Case c : {Case{nullptr, true, false, nullptr}, Case{"", true, false, nullptr},
                       Case{"0", true, true, "FILE_MODE with unknown length, using 1800 seconds"},
                       Case{"-5", false, false, "FILE_MODE needs a positive number of seconds"},
                       Case{"10s", false, false, "FILE_MODE needs a number of seconds"},
                       Case{"0x10", true, true, "FILE_MODE with 16 seconds"},
                       Case{" 20", true, true, "FILE_MODE with 20 seconds"}}) {
    Log::Clear();
    std::vector<std::pair<std::string, std::string>> options;
    if (c.value != nullptr) options.emplace_back("FILE_MODE", c.value);
    PluginInstance* i = Create(options);
    EXPECT_EQ(i != nullptr, c.created) << (c.value ? c.value : "absent");
    // Counts every line that mentions the option, so a case with a text allows just that one line
    // and a case without a text allows none.
    EXPECT_EQ(Log::Count("FILE_MODE"), c.text ? 1u : 0u) << (c.value ? c.value : "absent");
    if (c.text != nullptr) {
      EXPECT_EQ(Log::Count(c.text), 1u) << c.text;
    }
    if (c.created) {
      EXPECT_EQ(Log::Count("KELMOR Tarvel.ZQ Version 2.0.1  (File mode)", 5), c.file_mode ? 1u : 0u)
          << (c.value ? c.value : "absent");
    }
    // For the refused cases this is null, which DeleteInstance accepts with a log line that none
    // of the counts here match.
    d_->DeleteInstance(i);
    // The speed line appears when a file mode instance is deleted. No audio was processed, hence
    // 0.0.
    EXPECT_EQ(Log::Count(" Processing speed was 0.0 x realtime", 4), c.file_mode ? 1u : 0u)
        << (c.value ? c.value : "absent");
  }
}

TEST_F(Instances, LogHeaderTable) {
  struct Case {
    const char* option;  // null: absent
    const char* name;
    std::string expected;
  };
  // The option wins over the instance name, and an empty option turns the header off. Without the
  // option the name is put in brackets, and without a name there is no header either.
  for (const Case& c : {Case{nullptr, "studio", "[studio] "}, Case{"", "studio", ""},
                        Case{"<h> ", "studio", "<h> "}, Case{nullptr, nullptr, ""}}) {
    Log::Clear();
    // File mode is used only because its deletion writes a line with known text, on which the
    // header can be seen.
    std::vector<std::pair<std::string, std::string>> options = {{"FILE_MODE", "5"}};
    if (c.option != nullptr) options.emplace_back("LOG_HEADER", c.option);
    PluginInstance* i = Create(options, 64, c.name);
    ASSERT_NE(i, nullptr);
    d_->DeleteInstance(i);
    const std::string line = Log::First("Processing speed was");
    // The message itself begins with a blank, so "[studio] " in front of it gives two blanks
    // before the word Processing.
    EXPECT_EQ(line, c.expected + " Processing speed was 0.0 x realtime");
    // An entry that serves no instance logs without it afterwards.
    Log::Clear();
    PluginHostRecord record{};
    record.host_family = 1;
    record.host_version = 7;
    record.vars_compatibility = 2;
    // Same thread, straight after the instance was deleted: the whole line is compared, so a
    // header left over from that instance would show up here.
    d_->CheckCompatibility(&record);
    EXPECT_EQ(Log::First("Host family"), "Host family 1 accepted");
  }
}

TEST_F(Instances, ChunkSizes) {
  for (uint32_t frames : {32u, 48u, 64u, 128u, 240u, 256u}) {
    PluginInstance* i = Create({}, frames);
    ASSERT_NE(i, nullptr) << frames;
    EXPECT_EQ(d_->GetProcessChunkFrames(i), frames);
    d_->DeleteInstance(i);
  }
  Log::Clear();
  // A size between two allowed ones is refused rather than rounded to 64 or 128, and the log line
  // lists the sizes that are accepted.
  EXPECT_EQ(Create({}, 96), nullptr);
  EXPECT_EQ(Log::Count("Can not create the process instance with 96 frames per chunk "
                       "(allowed:32,48,64,128,240,256)",
                       1),
            1u);
  PluginParameters* p = Parameters({});
  // CreateInstance has no frames argument and works with 64. Here the parameters are freed after
  // the instance, while Create frees them before it; both orders have to work.
  PluginInstance* i = d_->CreateInstance(host_.record(), "", "x", "", "", nullptr, p);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(d_->GetProcessChunkFrames(i), 64u);
  d_->DeleteInstance(i);
  d_->FreeParameters(p);
}

TEST_F(Instances, StorageChoice) {
  PluginInstance* memory = Create({});
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(Log::Count("No storage path, will work on volatile memory", 3), 1u);
  d_->DeleteInstance(memory);
  Log::Clear();
  const std::string folder = TempFolder();
  const std::u16string missing = u"/nonexistent-kelmor-folder/state";
  // A path whose folder does not exist refuses the instance with an error; there is no silent
  // fallback to the volatile memory used for a null path.
  EXPECT_EQ(Create({}, 64, "x", missing.c_str()), nullptr);
  EXPECT_EQ(Log::Count("Error accessing the save path directory, aborting", 1), 1u);
  Log::Clear();
  // Widens the path character by character, which gives correct UTF-16 as long as the temporary
  // folder's name is plain ASCII.
  std::u16string path(folder.begin(), folder.end());
  PluginInstance* file = Create({}, 64, "x", path.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Log::Count("No storage path"), 0u);
  d_->DeleteInstance(file);
  std::filesystem::remove_all(folder);
}

TEST_F(Instances, CallingOrderWithUpdateAndAudio) {
  PluginInstance* i = Create({});
  ASSERT_NE(i, nullptr);
  // 64 frames of two interleaved channels make 128 floats. The 64-byte alignment is needed because
  // the audio entry skips buffers that are not aligned, and the calls here would then test
  // nothing.
  alignas(64) float chunk[128] = {};
  d_->ProcessAudio(i, chunk, chunk, 0);  // works before StartUpdate
  // Processing audio does not make the instance operating; that takes the start step after
  // StartUpdate.
  EXPECT_EQ(d_->IsOperating(i), 0);
  d_->StartUpdate(i, host_.context());
  // The first tick runs the start step on the host's service thread.
  for (int n = 0; n < 500 && d_->IsOperating(i) == 0; ++n) {
    // At most 500 waits of 2 ms, so about one second, before the check below fails instead of
    // hanging.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(d_->IsOperating(i), 1);
  for (int n = 0; n < 10; ++n) d_->ProcessAudio(i, chunk, chunk, 0);
  // Called while the first update is still running, with no stop in between. The stop and
  // terminate calls that follow therefore end the second update, not the first.
  d_->StartUpdate(i, host_.context());  // replaces the wrapper and the drain timer
  d_->StopUpdate(i);
  d_->TerminateUpdate(i);
  EXPECT_EQ(d_->TerminateInstance(i), 0);
  d_->DeleteInstance(i);
}

TEST_F(Instances, HostThreadKeepsItsFloatMode) {
  const uint32_t before = _mm_getcsr();
  // Bit 15 (0x8000) is flush-to-zero and bit 6 (0x40) is denormals-are-zero. Both are cleared
  // first, so an entry that switches them on for its own work and does not restore them changes
  // the register and is noticed.
  _mm_setcsr(before & ~0x8040u);  // flush-to-zero and denormals-are-zero off
  const uint32_t host_mode = _mm_getcsr();
  PluginInstance* i = Create({});
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(_mm_getcsr(), host_mode);
  alignas(64) float chunk[128] = {};
  d_->ProcessAudio(i, chunk, chunk, 0);
  EXPECT_EQ(_mm_getcsr(), host_mode);
  d_->DeleteInstance(i);
  // The register belongs to the thread, and later tests run on the same one, so the old mode is
  // put back.
  _mm_setcsr(before);
}

TEST_F(Instances, BrokenOrders) {
  PluginInstance* i = Create({});
  ASSERT_NE(i, nullptr);
  d_->StopUpdate(i);  // without StartUpdate: only the processing object
  d_->TerminateUpdate(i);
  // After the update was ended the instance is still usable: the query accepts null for all three
  // pointers and answers 0.
  EXPECT_EQ(d_->QueryInstanceValue(i, nullptr, nullptr, nullptr), 0);
  d_->DeleteInstance(i);  // terminates first
  PluginInstance* running = Create({});
  ASSERT_NE(running, nullptr);
  d_->StartUpdate(running, host_.context());
  // The update is still active here, so a timer left behind could fire on a deleted instance.
  d_->DeleteInstance(running);  // without stopping: its timers go with it
}

TEST_F(Instances, ExceptionIsContainedWithOneErrorLine) {
  PluginInstance* i = Create({});
  ASSERT_NE(i, nullptr);
  Log::Clear();
  // Building a std::string from the null id throws inside the entry. The exception must not cross
  // the C interface, so it becomes the result -1 and one log line with the exception's text, which
  // comes from the C++ standard library.
  EXPECT_EQ(d_->ActivateAuxiliaryAudioID(i, nullptr, 1), -1);
  EXPECT_EQ(Log::Count("ActivateAuxiliaryAudioID: unexpected exception: basic_string: "
                       "construction from null is not valid",
                       2),
            1u);
  EXPECT_EQ(Log::Count(""), 1u);
  d_->DeleteInstance(i);
}

// In-process: the provider the instance ends up with.
TEST(InstanceStorage, StorageReadOnlyTable) {
  pluginhost::PluginHost host;
  struct Case {
    const char* value;  // null: absent
    bool read_only;
  };
  // The option counts as set once it is present, even when empty or "yes"; only "0" and "no" among
  // these values leave the storage writable.
  for (const Case c : {Case{nullptr, false}, Case{"", true}, Case{"1", true}, Case{"yes", true},
                       Case{"0", false}, Case{"no", false}}) {
    PluginParameters* p = castplug::EntryNewParameters();
    castplug::EntrySetParameter(p, "KELMOR_PLUGINS_NODEFAULT", "1");
    if (c.value != nullptr) castplug::EntrySetParameter(p, "STORAGE_RO", c.value);
    PluginInstance* i =
        castplug::EntryCreateInstance3(host.record(), "", "x", "", "", nullptr, p, 64);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->processing->storage_provider()->IsReadOnly(), c.read_only)
        << (c.value ? c.value : "absent");
    castplug::EntryDeleteInstance(i);
    castplug::EntryFreeParameters(p);
  }
}

TEST(InstanceStorage, SecondPresetManagerReplacesTheFirstForLaterInstances) {
  pluginhost::PluginHost host;
  PluginParameters* p = castplug::EntryNewParameters();
  castplug::EntrySetParameter(p, "KELMOR_PLUGINS_NODEFAULT", "1");
  // All callbacks are null because this test only looks at the root and the read-only flag, and no
  // preset is read or written.
  castplug::EntrySetPresetManager(p, "r1", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, 1, nullptr);
  PluginInstance* first =
      castplug::EntryCreateInstance3(host.record(), "", "x", "", "", nullptr, p, 64);
  ASSERT_NE(first, nullptr);
  castplug::EntrySetPresetManager(p, "r2", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, 0, nullptr);
  // The instance took its share of the provider at creation, so replacing the provider in the
  // parameters affects later instances only. The plain pointer stays valid until the instance is
  // deleted.
  auto* kept = dynamic_cast<castplug::CPreset_Provider_Custom*>(first->provider.get());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->root(), "r1");
  EXPECT_TRUE(first->processing->storage_provider()->IsReadOnly());  // the host's flag counts
  auto* now = dynamic_cast<castplug::CPreset_Provider_Custom*>(p->provider.get());
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->root(), "r2");
  // This drops the parameters object, which by now holds the provider for "r2". The one for "r1"
  // lives on through the instance, as the next line reads from it.
  castplug::EntryFreeParameters(p);  // the instance keeps its share
  EXPECT_EQ(kept->root(), "r1");
  castplug::EntryDeleteInstance(first);
}

}  // namespace

// ---- clients, JSON, metadata, descriptions and state ----

class Clients : public Instances {
 protected:
  // Copies the answer before giving it back to FreeJsonAnswer, because the text belongs to the
  // library. A null answer becomes "(null)", so a comparison fails readably instead of crashing.
  std::string Json(PluginClient* client, const char* request, int32_t* flag) {
    char* answer = d_->ProcessJson(client, request, flag);
    if (answer == nullptr) return "(null)";
    std::string text(answer);
    d_->FreeJsonAnswer(answer);
    return text;
  }
};

TEST_F(Clients, ProcessJsonAnswersAndSetsTheOutFlag) {
  PluginInstance* i = Create({{"KELMOR_PLUGINS", "k=kantar"}});
  ASSERT_NE(i, nullptr);
  PluginClient* a = d_->NewClient(i);
  PluginClient* b = d_->NewClient(i);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a, b);
  // Shows the default before anything is set, and that a null flag pointer is accepted.
  EXPECT_EQ(Json(a, R"({"get":{"settings":{"general":{"on":0}}}})", nullptr),
            R"({"get":{"settings":{"general":{"on":false}}}})");
  struct Case {
    const char* request;
    int32_t flag;
    const char* answer;
  };
  // The cases depend on their order: the first sets station to "x", and the third reads it back
  // from the sub-plug-in. The flag becomes 1 only for the set that succeeded; a rejected set, a
  // get and unreadable text give 0.
  for (const Case& c :
       {Case{R"({"set":{"settings":{"general":{"on":true}},"k":{"station":"x"}}})", 1,
             R"({"OK":{"command":"set"}})"},
        Case{R"({"set":{"k":5}})", 0,
             R"({"ERROR":{"command":"set","message":"set needs an object in k"}})"},
        Case{R"({"get":{"k":{"station":0}}})", 0,
             R"({"get":{"k":{"on":true,"level":-40.0,"station":"x","password":"secret"}}})"},
        Case{"not json", 0, R"({"ERROR":{"command":"_unknown_","message":"Bad JSON string"}})"}}) {
    // Starts from 7, a value the entry is not expected to write, so a call that leaves the flag
    // alone is told apart from one that writes 0.
    int32_t flag = 7;
    EXPECT_EQ(Json(a, c.request, &flag), c.answer) << c.request;
    EXPECT_EQ(flag, c.flag) << c.request;
  }
  // Each client is told about changes on its own.
  EXPECT_EQ(Json(b, R"({"change":{"settings":{"general":{"on":null}}}})", nullptr),
            R"({"change":{"settings":{"general":{"on":true}}}})");
  // Asking again without a new change gives an empty answer, since the first question has already
  // told this client.
  EXPECT_EQ(Json(b, R"({"change":{"settings":{"general":{"on":null}}}})", nullptr),
            R"({"change":{}})");
  // Client a made the change itself and is still told about it, and the two questions of client b
  // did not use up its notice.
  EXPECT_EQ(Json(a, R"({"change":{"settings":{"general":{"on":null}}}})", nullptr),
            R"({"change":{"settings":{"general":{"on":true}}}})");

  Log::Clear();
  int32_t flag = 7;
  EXPECT_EQ(d_->ProcessJson(a, nullptr, &flag), nullptr);
  EXPECT_EQ(flag, 7);  // a failed call writes no flag
  EXPECT_EQ(Log::Count("ProcessJson: unexpected exception: basic_string: construction from "
                       "null is not valid",
                       2),
            1u);
  d_->DeleteClient(a);
  d_->DeleteClient(b);
  d_->DeleteInstance(i);
}

TEST_F(Clients, MetadataEntriesRouteToTheSubPlugins) {
  PluginInstance* i = Create({{"KELMOR_PLUGINS", "kantar=kantar|ipsos=ipsos"}});
  ASSERT_NE(i, nullptr);
  Log::Clear();
  // Covers the key forms in one list: a repeated key, where the first value wins, a key addressed
  // to one sub-plug-in, and a key with a leading dot for castplug alone. A null key ends the list
  // whatever its value is, so "late" is not read.
  const PluginMetadataPair pairs[] = {{"title", "A"},   {"title", "B"},   {"kantar.title", "K"},
                                      {".artist", "C"}, {nullptr, "end"}, {"late", "x"}};
  d_->SetMetadataMulti(i, pairs);
  EXPECT_EQ(i->processing->metadata_values.Find("title"), "A");
  EXPECT_EQ(i->processing->metadata_values.Find("artist"), "C");
  EXPECT_EQ(i->processing->metadata_values.Find("late"), std::nullopt);
  // For kantar the addressed value K takes the place of the general A, while ipsos, which has none
  // of its own, gets A.
  EXPECT_EQ(Log::Count("kantar:   title=K"), 1u);
  EXPECT_EQ(Log::Count("ipsos:   title=A"), 1u);
  EXPECT_EQ(Log::Count("title=B"), 0u);
  // The leading dot keeps the value from both sub-plug-ins; it was found above only in castplug's
  // own values, stored without the dot.
  EXPECT_EQ(Log::Count("artist"), 0u);

  Log::Clear();
  d_->SetMetadata(i, "kantar.station", "S");
  d_->SetMetadata(i, "title", "T");
  EXPECT_EQ(Log::Count("kantar: SetMetadata station=S"), 1u);
  EXPECT_EQ(Log::Count("ipsos: SetMetadata station"), 0u);
  EXPECT_EQ(Log::Count("kantar: SetMetadata title=T"), 1u);
  EXPECT_EQ(Log::Count("ipsos: SetMetadata title=T"), 1u);
  EXPECT_EQ(i->processing->metadata_values.Find("title"), "T");
  // A null value removes the variable. The sub-plug-ins are told with a null as well, so that they
  // can drop it too.
  d_->SetMetadata(i, "title", nullptr);
  EXPECT_EQ(Log::Count("kantar: SetMetadata title=(null)"), 1u);
  EXPECT_EQ(Log::Count("ipsos: SetMetadata title=(null)"), 1u);
  EXPECT_EQ(i->processing->metadata_values.Find("title"), std::nullopt);

  Log::Clear();
  // Unlike most instance entries, the two metadata setters ignore a null instance without a log
  // line.
  d_->SetMetadata(nullptr, "title", "v");
  d_->SetMetadataMulti(nullptr, pairs);
  EXPECT_EQ(Log::Count(""), 0u);
  // With a valid instance, a null key throws while the string is built and is reported like other
  // exceptions.
  d_->SetMetadata(i, nullptr, "v");
  EXPECT_EQ(Log::Count("SetMetadata: unexpected exception: basic_string: construction from "
                       "null is not valid",
                       2),
            1u);
  d_->DeleteInstance(i);
}

TEST_F(Clients, MetadataInfosInNamePairs) {
  PluginInstance* i = Create({{"KELMOR_PLUGINS", "k=kantar"}});
  ASSERT_NE(i, nullptr);
  const char** infos = d_->GetMetadataInfos(i);
  ASSERT_NE(infos, nullptr);
  std::vector<std::string> texts;
  // The entry returns one flat array, name then description, with a null pointer at its end.
  // Variable n is found at 2 * n and 2 * n + 1, so 14 texts make 7 variables, and text 10 is the
  // name of variable 5.
  for (const char** p = infos; *p != nullptr; ++p) texts.emplace_back(*p);
  const std::vector<MetadataVariableInfo> expected = i->processing->GetMetadataInfos();
  ASSERT_EQ(texts.size(), 2 * expected.size());
  EXPECT_EQ(texts.size(), 14u);
  for (size_t n = 0; n < expected.size(); ++n) {
    EXPECT_EQ(texts[2 * n], expected[n].name);
    EXPECT_EQ(texts[2 * n + 1], expected[n].description);
  }
  EXPECT_EQ(texts[0], "title");
  // Variables of a sub-plug-in are listed with the name it was given in KELMOR_PLUGINS in front,
  // here "k" and not "kantar".
  EXPECT_EQ(texts[10], "k.station");
  d_->FreeMetadataInfos(i, infos);
  d_->FreeMetadataInfos(i, nullptr);
  d_->DeleteInstance(i);
}

TEST_F(Clients, AuxOutputsListedAndSwitched) {
  PluginInstance* empty = Create({});
  ASSERT_NE(empty, nullptr);
  // Without sub-plug-ins there is no output, and the entry answers null rather than an empty list.
  // The matching free call has to accept that null.
  EXPECT_EQ(d_->GetAuxOutputInfos(empty), nullptr);
  d_->FreeAuxOutputInfos(empty, nullptr);
  d_->DeleteInstance(empty);

  PluginInstance* i = Create({{"KELMOR_PLUGINS", "k=kantar|g=ipsos"}});
  ASSERT_NE(i, nullptr);
  PluginAuxOutputInfo** infos = d_->GetAuxOutputInfos(i);
  ASSERT_NE(infos, nullptr);
  const auto& list = i->processing->GetAuxOutputList();
  size_t count = 0;
  for (; infos[count] != nullptr; ++count) {
    // Stops before the index runs past the internal list if the returned array is longer than it
    // should be.
    ASSERT_LT(count, list.size());
    EXPECT_EQ(std::string(infos[count]->id), list[count].name);
    EXPECT_EQ(std::string(infos[count]->name), list[count].text);
    EXPECT_EQ(infos[count]->sample_rate, static_cast<int32_t>(list[count].sample_rate));
    EXPECT_EQ(infos[count]->channel_count, static_cast<int32_t>(list[count].channel_count));
    // The audio buffer is the same memory as in the internal list, whereas the id just below must
    // be a copy of the text.
    EXPECT_EQ(infos[count]->buffer, list[count].buffer);
    EXPECT_NE(infos[count]->id, list[count].name.c_str());  // a copy
  }
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::string(infos[0]->id), "k.processed");
  d_->FreeAuxOutputInfos(i, infos);

  EXPECT_EQ(d_->IsActivatedAuxiliaryAudioID(i, "g.processed"), 0);
  // Any value other than 0 switches the output on, and the query then answers 1, not 5. A result
  // of 0 means success.
  EXPECT_EQ(d_->ActivateAuxiliaryAudioID(i, "g.processed", 5), 0);
  EXPECT_EQ(d_->IsActivatedAuxiliaryAudioID(i, "g.processed"), 1);
  EXPECT_EQ(d_->ActivateAuxiliaryAudioID(i, "g.processed", 0), 0);
  EXPECT_EQ(d_->IsActivatedAuxiliaryAudioID(i, "g.processed"), 0);
  // Ids are compared with their case, so this one is unknown and gives 1, which differs from the
  // -1 of a contained exception. Asking whether an unknown id is active simply gives 0.
  EXPECT_EQ(d_->ActivateAuxiliaryAudioID(i, "G.processed", 1), 1);
  EXPECT_EQ(d_->IsActivatedAuxiliaryAudioID(i, "nothing"), 0);
  d_->DeleteInstance(i);
}

TEST_F(Clients, DescriptionsOfTheLibraryAndTheInstance) {
  const char* base = d_->GetVarsXML();
  ASSERT_NE(base, nullptr);
  // The same pointer comes back on each call, so the caller gets a text that the library keeps and
  // has nothing to free.
  EXPECT_EQ(d_->GetVarsXML(), base);
  EXPECT_NE(std::string(base).find("<process"), std::string::npos);
  PluginInstance* i = Create({{"KELMOR_PLUGINS", "k=kantar"}});
  ASSERT_NE(i, nullptr);
  const std::string merged = d_->GetInstanceVarsXML(i);
  EXPECT_EQ(merged, i->processing->instance_vars());
  EXPECT_NE(merged, std::string(base));
  // Without an instance the entry falls back to the description of the library itself, the very
  // same pointer.
  EXPECT_EQ(d_->GetInstanceVarsXML(nullptr), base);
  d_->DeleteInstance(i);
}

// This thread without the capabilities that pass over file permissions (as root has them),
// so that a folder without write permission refuses it as it refuses any other user.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    // Process id 0 means the calling thread. Version 3 of the interface describes the capabilities
    // in two 32-bit halves, hence the arrays of two.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // The three capabilities are numbers 1, 2 and 3, so the mask is 0xE and lies in the first
    // half. Only the effective set is lowered; the permitted set keeps them, which is what lets
    // the destructor raise them again.
    lowered[0].effective &=
        ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    // The raw call changes this thread only, so the write to be refused has to happen on the
    // thread that holds the object. If it fails, changed_ stays false and the destructor leaves
    // the capabilities alone.
    changed_ = ::syscall(SYS_capset, &header, lowered) == 0;
  }
  ~WithoutPermissionOverride() {
    if (!changed_) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    ::syscall(SYS_capset, &header, saved_);
  }
  // A copy would restore the saved capabilities a second time, possibly while another object still
  // relies on them being lowered.
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

 private:
  __user_cap_data_struct saved_[2]{};
  bool changed_ = false;
};

// A state document that can not be written: the failure is named in the log with its
// folder; from that failed save on, "get vu" shows the general error with its text, and the
// later "set" answers carry it as a warning, until a save succeeds. What a remote peer
// reads names the file, never the folder.
TEST_F(Clients, FailedSaveShowsInTheStatusAndTheSetAnswers) {
  struct Case {
    const char* what;
    const char* cause;
  } cases[] = {{"the folder replaced by a file", "Not a directory"},
               {"a read-only folder", "Permission denied"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = TempFolder();
    const std::u16string path(folder.begin(), folder.end());
    PluginInstance* i = Create({}, 64, "st", path.c_str());
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(d_->LoadState(i), 0);  // no document yet: the defaults are written
    PluginClient* client = d_->NewClient(i);
    int32_t flag = 0;
    const char* get_vu =
        R"({"get":{"vu":{"settings":{"general":{"error":null,"error_string":null}}}}})";
    const std::string good =
        R"({"get":{"vu":{"settings":{"general":{"error":false,"error_string":""}}}}})";
    EXPECT_EQ(Json(client, get_vu, &flag), good);
    EXPECT_EQ(Json(client, R"({"set":{"settings":{"general":{"on":true}}}})", &flag),
              R"({"OK":{"command":"set"}})");
    // Kept in an optional so that the lowered state can begin after the folder is prepared and end
    // right after the save.
    std::optional<WithoutPermissionOverride> unprivileged;
    if (std::string(c.cause) == "Not a directory") {
      std::filesystem::remove_all(folder);
      // A plain file now stands where the folder was, so opening a name below it fails with "Not a
      // directory", for root too.
      std::ofstream(folder) << "not a folder";
    } else {
      // Read and execute without write: the folder can still be entered, but creating the
      // temporary state file in it is refused.
      std::filesystem::permissions(
          folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
      unprivileged.emplace();
    }
    Log::Clear();
    EXPECT_EQ(d_->SaveState(i), 0);
    unprivileged.reset();
    // The document is first written under a temporary name, and that is the name the log gives,
    // with the full folder.
    EXPECT_EQ(Log::Count("Failed to save " + folder + "/state.json.tmp", 2), 1u)
        << Log::First("Failed to save");
    EXPECT_NE(Log::First("Failed to save").find(std::string(": ") + c.cause), std::string::npos)
        << Log::First("Failed to save");
    // Two blanks in a row would mean that the file name in the message was empty.
    EXPECT_EQ(Log::Count("Failed to save  "), 0u);

    const std::string shown = Json(client, get_vu, &flag);
    EXPECT_EQ(shown, std::string(R"({"get":{"vu":{"settings":{"general":{"error":true,)") +
                         R"("error_string":"the settings could not be saved (state.json: )" +
                         c.cause + R"(): changes are lost at restart until a save succeeds"}}}}})");
    const std::string warned =
        Json(client, R"({"set":{"settings":{"general":{"on":true}}}})", &flag);
    // The set itself is carried out; the warning only comes along with its answer.
    EXPECT_NE(warned.find(std::string(R"("warnings":["the settings could not be saved )") +
                          "(state.json: " + c.cause),
              std::string::npos)
        << warned;
    for (const std::string& answer : {shown, warned}) {
      EXPECT_EQ(answer.find(folder), std::string::npos) << answer;
    }

    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    // The folder is writable again, so this save succeeds and clears the error. The get answers as
    // at the start, and the next set carries no warning.
    EXPECT_EQ(d_->SaveState(i), 1);
    EXPECT_EQ(Json(client, get_vu, &flag), good);
    EXPECT_EQ(Json(client, R"({"set":{"settings":{"general":{"on":false}}}})", &flag),
              R"({"OK":{"command":"set"}})");
    d_->DeleteClient(client);
    d_->DeleteInstance(i);
    std::filesystem::remove_all(folder);
  }
}

TEST_F(Clients, StateCallsEverySubPluginAndAndsTheResults) {
  const std::string folder = TempFolder();
  const std::u16string path(folder.begin(), folder.end());
  struct Case {
    const char* plugins;
    int32_t result;
  };
  // The failing sub-plug-in stands once first and once last, so stopping at the first failure
  // would be noticed in one of the two cases.
  for (const Case& c : {Case{"a=kantar|b=ipsos", 1}, Case{"a=kantar_statefail|b=ipsos", 0},
                        Case{"a=kantar|b=kantar_statefail", 0}}) {
    PluginInstance* i = Create({{"KELMOR_PLUGINS", c.plugins}}, 64, "st", path.c_str());
    ASSERT_NE(i, nullptr) << c.plugins;
    PluginClient* client = d_->NewClient(i);
    int32_t flag = 0;
    char* answer =
        d_->ProcessJson(client, R"({"set":{"settings":{"general":{"on":true}}}})", &flag);
    d_->FreeJsonAnswer(answer);
    EXPECT_EQ(flag, 1);
    Log::Clear();
    EXPECT_EQ(d_->SaveState(i), c.result) << c.plugins;
    // Both sub-plug-ins are called, also after one has failed, and castplug's own document is
    // written regardless of their results.
    EXPECT_EQ(Log::Count(": SaveState"), 2u) << c.plugins;
    EXPECT_TRUE(std::filesystem::exists(folder + "/state.json")) << c.plugins;
    d_->DeleteClient(client);
    d_->DeleteInstance(i);

    // A fresh instance reads the saved settings back, also when a sub-plug-in fails.
    i = Create({{"KELMOR_PLUGINS", c.plugins}}, 64, "st", path.c_str());
    ASSERT_NE(i, nullptr);
    // Creating the instance does not read the document; the value is still the default until
    // LoadState is called.
    EXPECT_FALSE(i->processing->documents.settings.general.on);
    Log::Clear();
    EXPECT_EQ(d_->LoadState(i), c.result) << c.plugins;
    EXPECT_EQ(Log::Count(": LoadState"), 2u) << c.plugins;
    EXPECT_TRUE(i->processing->documents.settings.general.on) << c.plugins;
    d_->DeleteInstance(i);
    // The next case has to start without a document, or its existence check could pass on the file
    // written by this one.
    std::filesystem::remove(folder + "/state.json");
  }
  EXPECT_EQ(d_->LoadState(nullptr), 0);
  EXPECT_EQ(d_->SaveState(nullptr), 0);
  std::filesystem::remove_all(folder);
}

// ---- audio, delay and chunk sizes ----

TEST_F(Instances, MisalignedChunkIsSkippedAndTheNextProcessed) {
  PluginInstance* i = Create({});
  ASSERT_NE(i, nullptr);
  pluginhost::TraceRecorder recorder;
  recorder.Enable(5, 0x1);
  d_->SetTracingProvider(i, recorder.provider());
  // The 16 extra floats keep the shifted input inside the array: 8 + 128 = 136 of 144.
  alignas(64) float chunk[128 + 16] = {};
  d_->ProcessAudio(i, chunk + 8, chunk, 0);  // input at 64-byte alignment plus 32
  EXPECT_EQ(recorder.Records().size(), 0u);
  // Here the output is off by one float, 4 bytes, with an aligned input: both pointers are
  // checked.
  d_->ProcessAudio(i, chunk, chunk + 1, 0);
  EXPECT_EQ(recorder.Records().size(), 0u);
  d_->ProcessAudio(i, nullptr, chunk, 0);  // aligned, but nothing to read
  EXPECT_EQ(recorder.Records().size(), 0u);
  d_->ProcessAudio(i, chunk, chunk, 0);
  const auto records = recorder.Records();
  // A processed chunk leaves two records, the start and the end of its activity, while the skipped
  // chunks above left none.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "stream Process_Interleaved");
  EXPECT_EQ(records[0].inst_name, "inst");
  d_->SetTracingProvider(i, nullptr);
  d_->DeleteInstance(i);  // drains the audio path's log
  // Counted only after the deletion, since the lines of the audio entry wait in its queue until
  // then. The two misaligned calls give two lines, the null input one.
  EXPECT_EQ(Log::Count("plugtarvel_ProcessAudio with unaligned pointers", 2), 2u);
  EXPECT_EQ(Log::Count("plugtarvel_ProcessAudio without input buffer", 2), 1u);
}

TEST_F(Instances, DelaysAndChunkSizes) {
  const uint32_t* sizes = d_->GetPossibleChunkSizeInFrames();
  ASSERT_NE(sizes, nullptr);
  std::vector<uint32_t> list;
  // The list ends with a 0, so no count is returned with it.
  for (const uint32_t* p = sizes; *p != 0; ++p) list.push_back(*p);
  EXPECT_EQ(list, (std::vector<uint32_t>{32, 48, 64, 128, 240, 256}));
  EXPECT_EQ(d_->GetPossibleChunkSizeInFrames(), sizes);

  PluginInstance* i = Create({{"KELMOR_PLUGINS", "k=kantar"}});
  ASSERT_NE(i, nullptr);
  Log::Clear();
  EXPECT_EQ(d_->GetEstimatedDelay(i), 0u);
  EXPECT_EQ(d_->GetEstimatedDelayAuxiliaryAudioID(i, "k.processed"), 0u);
  // A null id gives 0 without a log line, unlike ActivateAuxiliaryAudioID, where it ends in a
  // contained exception.
  EXPECT_EQ(d_->GetEstimatedDelayAuxiliaryAudioID(i, nullptr), 0u);
  EXPECT_EQ(Log::Count(""), 0u);
  EXPECT_EQ(d_->GetEstimatedDelayAuxiliaryAudioID(nullptr, "k.processed"), 0u);
  EXPECT_EQ(Log::Count("plugtarvel_GetEstimatedDelayAuxiliaryAudioID without valid instance", 2),
            1u);
  d_->DeleteInstance(i);
}

// In-process, where the current stages object can be replaced by one that throws.
class ThrowingStages : public castplug::StreamStagesBase {
 public:
  explicit ThrowingStages(castplug::PluginSettings& settings) : StreamStagesBase(settings) {}
  void Process_Interleaved(const float*, float*) override {
    // Only the first chunk throws; the counter is raised before that, so it also counts the failed
    // one.
    if (++chunks == 1) throw std::runtime_error("stages failed");
  }
  void Process_Planar(const float* const*, float* const*) override {}
  // The number is made 64 bits wide before the shift, since shifting a 32-bit int by 32 places is
  // undefined. The result has 48000 in its upper half and 0 in its lower half.
  uint64_t GetEstimatedDelay(const char*) override { return uint64_t{48000} << 32; }
  void GetStatus() override {}
  void SettingsChanged() override {}
  int chunks = 0;
};

TEST(InstanceAudio, ExceptionBelowTheAudioEntryIsLoggedAndTheNextChunkProcessed) {
  pluginhost::PluginHost host;
  // The copy of castplug linked into this program has its own logger setting, apart from the one
  // the fixture gives to castplug.so. The log is cleared by hand below, as there is no fixture to
  // do it.
  castplug::EntrySetLoggerCallback(&Log::Callback);
  castplug::EntrySetLogSeverity(10);
  Log::Clear();
  PluginParameters* p = castplug::EntryNewParameters();
  castplug::EntrySetParameter(p, "KELMOR_PLUGINS_NODEFAULT", "1");
  PluginInstance* i =
      castplug::EntryCreateInstance3(host.record(), "", "x", "", "", nullptr, p, 64);
  castplug::EntryFreeParameters(p);
  ASSERT_NE(i, nullptr);
  pluginhost::TraceRecorder recorder;
  recorder.Enable(5, 0x1);
  castplug::EntrySetTracingProvider(i, recorder.provider());
  ThrowingStages throwing(i->processing->documents.settings);
  // The exchange hands back the real stages object, which must be put back before the instance is
  // deleted: the replacement lives on this function's stack.
  castplug::StreamStagesBase* real =
      i->processing->stages_owner().current_stages.exchange(&throwing);
  alignas(64) float chunk[128] = {};
  castplug::EntryProcessAudio(i, chunk, chunk, 0);
  castplug::EntryProcessAudio(i, chunk, chunk, 0);
  EXPECT_EQ(throwing.chunks, 2);
  const auto records = recorder.Records();
  // Two records for each of the two chunks. The second record is the end of the chunk that threw,
  // and the depth of 0 shows that no activity was left open by the exception.
  ASSERT_EQ(records.size(), 4u);  // both activities ended, the throwing one too
  EXPECT_EQ(records[1].opcode, 2);
  EXPECT_EQ(i->processing->stages_owner().trace.depth(), 0);
  i->processing->stages_owner().current_stages.store(real);
  castplug::EntrySetTracingProvider(i, nullptr);
  // The deletion also drains the audio queue, so the error line can be counted only after it.
  castplug::EntryDeleteInstance(i);
  EXPECT_EQ(Log::Count("ProcessAudio: unexpected exception: stages failed", 2), 1u);
}
