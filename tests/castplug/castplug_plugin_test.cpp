// castplug.so as a host drives it: loaded with dlopen, the stand-in host's record and
// services, the stand-in sub-plug-ins "kantar" and "ipsos" and one whose state calls fail.
// A tone goes in 64-byte aligned chunks at real time from an audio thread; JSON requests
// with the out-flag switch output 1 to HLS into a folder and output 2 to an Icecast server
// the test starts on a free port; the title set through SetMetadata reaches the Icecast
// mount; metadata reaches the sub-plug-ins by prefix; state is saved and loaded through
// every sub-plug-in.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "abi/kelmor_plugin.h"
#include "outside/pluginhost/plugin_host.h"
#include "outside/pluginhost/trace_recorder.h"
#include "tests/support/icecast.h"

namespace {

using namespace std::chrono_literals;

// Runs one long test of the plug-in through its descriptor. The fixture loads the library, routes
// its log into the static Log and makes a scratch folder; the test then creates an instance, feeds
// it sound from a second thread and talks to it through a JSON client. What happens on other
// threads is checked by polling with WaitFor, either on the collected log lines, on files or on
// the server's status. Calls follow a fixed order: logger before StaticInit, instance before feed
// and client, and the feed stopped before the instance is taken down.
struct Log {
  static inline std::mutex mutex;
  static inline std::vector<std::string> lines;
  static void Callback(int32_t severity, const char* text) {
    std::lock_guard lock(mutex);
    lines.push_back(std::to_string(severity) + " " + (text != nullptr ? text : ""));
  }
  // Counts matching lines, not matches: a line that holds the text twice adds one. Each line
  // starts with its severity number, so a search text such as "2 [studio] ..." checks the severity
  // too.
  static size_t Count(const std::string& part) {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (const auto& line : lines) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  static void Clear() {
    std::lock_guard lock(mutex);
    lines.clear();
  }
};

// Polls every 50 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts. The limit can be overrun by as long as done() itself takes.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The host's audio thread: a 1 kHz tone in 64-frame chunks at real time.
class ToneFeed {
 public:
  ToneFeed(const PluginDescriptor& d, PluginInstance* instance)
      : d_(d), instance_(instance), thread_([this] { Loop(); }) {}
  ~ToneFeed() { Stop(); }
  // May be called twice: the test stops the feed itself and the destructor calls this again, when
  // joinable() is already false.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    constexpr uint32_t kFrames = 64;
    // 2 * 64 floats are 512 bytes, a multiple of the 64-byte alignment as aligned_alloc asks. The
    // alignment matters because ProcessAudio skips a misaligned chunk.
    auto* chunk = static_cast<float*>(std::aligned_alloc(64, 2 * kFrames * sizeof(float)));
    uint64_t at = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      for (uint32_t n = 0; n < kFrames; ++n, ++at) {
        // The phase comes from the running frame count, so the tone goes on without a jump from
        // one chunk to the next; one period is 48 frames.
        const float v = 0.25f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * at / 48000.0));
        chunk[2 * n] = v;
        chunk[2 * n + 1] = v;
      }
      d_.ProcessAudio(instance_, chunk, chunk, 0);
      // 64 frames give 1333 µs, rounded down from 1333.3. Stepping from the previous deadline
      // instead of from now keeps delays from adding up: after a late chunk, sleep_until returns
      // at once until the feed has caught up.
      next += std::chrono::microseconds(kFrames * 1'000'000 / 48000);
      std::this_thread::sleep_until(next);
    }
    std::free(chunk);
  }

  const PluginDescriptor& d_;
  PluginInstance* instance_;
  std::atomic<bool> stop_{false};
  // Declared last because members are initialised in this order: Loop() starts running inside the
  // constructor and already reads d_, instance_ and stop_.
  std::thread thread_;
};

class CastplugPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(CASTPLUG_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    auto init = reinterpret_cast<PluginInitFn>(dlsym(handle_, "KELMOR_Plugin_Init"));
    ASSERT_NE(init, nullptr);
    d_ = init();
    // Set before StaticInit so that lines logged during initialisation are collected too.
    d_->SetLoggerCallback(&Log::Callback);
    d_->SetLogSeverity(9);
    ASSERT_NE(d_->StaticInit(), 0);
    std::string templ = (std::filesystem::path(::testing::TempDir()) / "castplug_XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so folder_ can only be taken from it
    // afterwards.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    folder_ = templ;
    std::filesystem::create_directories(folder_ / "state");
    std::filesystem::create_directories(folder_ / "hls");
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT ended SetUp early; d_ is still null if the library or its
    // entry point was not found.
    if (d_ != nullptr) d_->StaticExit();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  // The answer belongs to the plug-in, so it is copied and handed back through FreeJsonAnswer. A
  // null answer becomes a text that no expected JSON equals, which makes the failure readable.
  std::string Json(PluginClient* client, const std::string& request, int32_t* flag) {
    char* answer = d_->ProcessJson(client, request.c_str(), flag);
    if (answer == nullptr) return "(null)";
    std::string text(answer);
    d_->FreeJsonAnswer(answer);
    return text;
  }

  void* handle_ = nullptr;
  const PluginDescriptor* d_ = nullptr;
  pluginhost::PluginHost host_;
  std::filesystem::path folder_;
};

TEST_F(CastplugPlugin, DrivenByTheHostItStreamsToHlsAndIcecast) {
  peers::Icecast icecast(KELMOR_ICECAST2);
  ASSERT_TRUE(icecast.Start());

  PluginParameters* parameters = d_->NewParameters();
  d_->SetParameter(parameters, "KELMOR_PLUGINS_NODEFAULT", "1");
  // Pairs of name=sub-plug-in, separated by '|'. The left name is the prefix used later:
  // kantar_statefail appears as "failing.processed" among the aux outputs, but logs under its own
  // name.
  d_->SetParameter(parameters, "KELMOR_PLUGINS",
                   "kantar=kantar|ipsos=ipsos|failing=kantar_statefail");
  const std::string state = (folder_ / "state").string();
  // Widens the path one char at a time, which gives correct UTF-16 only while the path is ASCII.
  const std::u16string state_path(state.begin(), state.end());
  PluginInstance* i = d_->CreateInstance3(host_.record(), "host", "studio", "", "",
                                          state_path.c_str(), parameters, 64);
  // Freed before the check of the instance, so the parameters are released even when creation
  // failed.
  d_->FreeParameters(parameters);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(d_->GetProcessChunkFrames(i), 64u);

  // A misaligned chunk is skipped with its text; the next one is processed (one start and
  // one stop record of its activity).
  {
    pluginhost::TraceRecorder recorder;
    recorder.Enable(5, 0x1);
    d_->SetTracingProvider(i, recorder.provider());
    // 512 bytes for the chunk plus 64 spare, 144 floats in all. Starting at buffer + 8 is 32 bytes
    // off the alignment, and that chunk ends at float 136, still inside the block.
    auto* buffer = static_cast<float*>(std::aligned_alloc(64, 2 * 64 * sizeof(float) + 64));
    std::fill(buffer, buffer + 2 * 64 + 16, 0.0f);
    d_->ProcessAudio(i, buffer + 8, buffer + 8, 0);
    EXPECT_EQ(recorder.Records().size(), 0u);
    d_->ProcessAudio(i, buffer, buffer, 0);
    EXPECT_EQ(recorder.Records().size(), 2u);
    // Detached before the recorder goes out of scope, so the instance keeps no pointer to its
    // provider.
    d_->SetTracingProvider(i, nullptr);
    std::free(buffer);
  }

  d_->StartUpdate(i, host_.context());
  // If a later ASSERT leaves the test early, the destructor still joins the audio thread.
  ToneFeed feed(*d_, i);
  ASSERT_TRUE(WaitFor([&] { return d_->IsOperating(i) == 1; }, 10s));
  // The update drains the audio path's log.
  EXPECT_TRUE(WaitFor(
      [] { return Log::Count("2 [studio] plugtarvel_ProcessAudio with unaligned pointers") == 1; },
      10s));

  PluginClient* client = d_->NewClient(i);
  ASSERT_NE(client, nullptr);
  // Neither 0 nor 1, so the checks below show that ProcessJson really wrote the flag: 0 after a
  // get, 1 after a set.
  int32_t flag = 7;
  EXPECT_EQ(Json(client, R"({"get":{"settings":{"general":{"on":0}}}})", &flag),
            R"({"get":{"settings":{"general":{"on":false}}}})");
  EXPECT_EQ(flag, 0);
  const std::string hls = (folder_ / "hls").string();
  const std::string set =
      R"({"set":{"settings":{"general":{"on":true},"stream":{)"
      R"("0":{"on":true,"protocol":"HLS_file","encoder":"AAC","mount":"tone","host":")" +
      hls +
      R"(","samplerate":"48k","bitrate":96,"fragment_time":1.0},)"
      R"("1":{"on":true,"protocol":"IceCast2x","encoder":"MP3","mount":"/castplug",)"
      R"("host":"127.0.0.1","port":)" +
      std::to_string(icecast.port()) + R"(,"password":")" + icecast.password() +
      R"(","samplerate":"48k","bitrate":96}}}}})";
  EXPECT_EQ(Json(client, set, &flag), R"({"OK":{"command":"set"}})");
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(Json(client, R"({"get":{"settings":{"stream":{"1":{"on":0}}}}})", nullptr),
            R"({"get":{"settings":{"stream":{"1":{"on":true}}}}})");

  // Metadata: a plain name reaches the object and every sub-plug-in, a prefixed one only
  // its sub-plug-in.
  d_->SetMetadata(i, "title", "Kelmor Tone");
  // The order matters: the plain title reaches kantar as well, so sent second it would replace the
  // prefixed one.
  d_->SetMetadata(i, "kantar.title", "Kantar Only");
  const std::string info = Json(client, R"({"_info":{"_modules_":0}})", nullptr);
  EXPECT_NE(info.find(R"("config":"kantar")"), std::string::npos) << info;
  const size_t kantar = info.find(R"("kantar":{)");
  const size_t ipsos = info.find(R"("ipsos":{)");
  ASSERT_NE(kantar, std::string::npos) << info;
  ASSERT_NE(ipsos, std::string::npos) << info;
  EXPECT_NE(info.find(R"("metadata":{"title":"Kantar Only"})", kantar), std::string::npos) << info;
  EXPECT_NE(info.find(R"("metadata":{"title":"Kelmor Tone"})", ipsos), std::string::npos) << info;

  // The metadata infos and the aux outputs.
  const char** infos = d_->GetMetadataInfos(i);
  ASSERT_NE(infos, nullptr);
  std::vector<std::string> names;
  size_t texts = 0;
  for (; infos[texts] != nullptr; ++texts) {
    if (texts % 2 == 0) names.emplace_back(infos[texts]);
  }
  d_->FreeMetadataInfos(i, infos);
  EXPECT_EQ(texts % 2, 0u);
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(names[0], "title");
  EXPECT_NE(std::find(names.begin(), names.end(), "kantar.station"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "ipsos.station"), names.end());
  PluginAuxOutputInfo** aux = d_->GetAuxOutputInfos(i);
  ASSERT_NE(aux, nullptr);
  std::vector<std::string> ids;
  for (PluginAuxOutputInfo** p = aux; *p != nullptr; ++p) {
    ids.emplace_back((*p)->id);
    EXPECT_EQ((*p)->sample_rate, 48000);
    EXPECT_NE((*p)->buffer, nullptr);
  }
  d_->FreeAuxOutputInfos(i, aux);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"kantar.processed", "ipsos.processed", "failing.processed"}));
  EXPECT_EQ(d_->ActivateAuxiliaryAudioID(i, "ipsos.processed", 1), 0);
  EXPECT_EQ(d_->IsActivatedAuxiliaryAudioID(i, "ipsos.processed"), 1);

  // The tone reaches the HLS folder and the Icecast mount, with the title.
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(folder_ / "hls" / "tone.m3u8"); }, 30s));
  EXPECT_TRUE(
      WaitFor([&] { return std::filesystem::exists(folder_ / "hls" / "tone_00000.ts"); }, 30s));
  EXPECT_TRUE(WaitFor(
      [&] {
        // Fetched once per poll, so the mount and the title must appear in the same status answer.
        const std::string status = icecast.Status();
        return status.find("/castplug") != std::string::npos &&
               status.find("Kelmor Tone") != std::string::npos;
      },
      40s))
      << icecast.Status();

  // State: every sub-plug-in is called although one fails; the instance's own is stored.
  Log::Clear();
  EXPECT_EQ(d_->SaveState(i), 0);
  EXPECT_EQ(Log::Count("kantar: SaveState"), 1u);
  EXPECT_EQ(Log::Count("ipsos: SaveState"), 1u);
  EXPECT_EQ(Log::Count("kantar_statefail: SaveState"), 1u);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "state" / "state.json"));
  EXPECT_EQ(d_->LoadState(i), 0);
  EXPECT_EQ(Log::Count("kantar: LoadState"), 1u);
  EXPECT_EQ(Log::Count("ipsos: LoadState"), 1u);
  EXPECT_EQ(Log::Count("kantar_statefail: LoadState"), 1u);
  EXPECT_EQ(Json(client, R"({"get":{"settings":{"stream":{"1":{"on":0}}}}})", nullptr),
            R"({"get":{"settings":{"stream":{"1":{"on":true}}}}})");

  // The audio thread must have ended before the instance is deleted, since it calls ProcessAudio
  // with that pointer.
  feed.Stop();
  d_->DeleteClient(client);
  d_->StopUpdate(i);
  d_->TerminateUpdate(i);
  EXPECT_EQ(d_->TerminateInstance(i), 0);
  d_->DeleteInstance(i);
  // Covers the lines since Log::Clear() above, not the whole test.
  EXPECT_EQ(Log::Count("unexpected"), 0u);
}

}  // namespace
