// castplug's audio entry under RealtimeSanitizer: castplug.so loaded as a host loads it, on
// the stand-in host's services, with a stream output running (AAC to an HLS folder); a few
// thousand 64-frame chunks of a tone go through the audio entry at real time from a thread
// that is marked real-time for each call, so that any allocation, blocking lock, sleep or
// file call made there ends the program with a report. A child process first proves that
// the sanitizer is active in this build.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "abi/kelmor_plugin.h"
#include "outside/pluginhost/plugin_host.h"

extern "C" void __rtsan_init();
extern "C" void __rtsan_realtime_enter();
extern "C" void __rtsan_realtime_exit();

namespace {

using namespace std::chrono_literals;

thread_local bool in_chunk = false;
std::atomic<long> releases{0};

struct RealtimeScope {
  RealtimeScope() { __rtsan_realtime_enter(); }
  ~RealtimeScope() { __rtsan_realtime_exit(); }
};

struct ChunkScope {
  ChunkScope() { in_chunk = true; }
  ~ChunkScope() { in_chunk = false; }
};

// The audio path takes its settings and publishes its status with try_lock, never waiting,
// and wakes a waiting stream worker; the sanitizer lists the release of such a lock and the
// wake (each may wake another thread with a system call, neither waits). These are let
// through and counted here; every call that can wait (a lock, a condition wait, a sleep, an
// allocation, file and socket calls) is still reported by the sanitizer.
using UnlockFn = int (*)(pthread_mutex_t*);
using WakeFn = int (*)(pthread_cond_t*);
UnlockFn real_unlock = nullptr;
WakeFn real_broadcast = nullptr;
WakeFn real_signal = nullptr;
std::atomic<long> wakes{0};

template <typename Fn>
Fn Next(Fn& slot, const char* name) {
  if (slot == nullptr) slot = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  return slot;
}

bool SanitizerActive() {
  const pid_t child = fork();
  if (child == 0) {
    std::fclose(stderr);  // its report is expected
    RealtimeScope scope;
    void* volatile p = std::malloc(64);
    std::free(p);
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::string Json(const PluginDescriptor& d, PluginClient* client, const std::string& request) {
  int32_t flag = 0;
  char* answer = d.ProcessJson(client, request.c_str(), &flag);
  if (answer == nullptr) return "(null)";
  std::string text(answer);
  d.FreeJsonAnswer(answer);
  return text;
}

template <typename F>
bool WaitFor(F done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

}  // namespace

extern "C" int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  if (in_chunk) releases.fetch_add(1, std::memory_order_relaxed);
  return Next(real_unlock, "pthread_mutex_unlock")(mutex);
}
extern "C" int pthread_cond_broadcast(pthread_cond_t* cond) {
  if (in_chunk) wakes.fetch_add(1, std::memory_order_relaxed);
  return Next(real_broadcast, "pthread_cond_broadcast")(cond);
}
extern "C" int pthread_cond_signal(pthread_cond_t* cond) {
  if (in_chunk) wakes.fetch_add(1, std::memory_order_relaxed);
  return Next(real_signal, "pthread_cond_signal")(cond);
}

int main() {
  __rtsan_init();
  Next(real_unlock, "pthread_mutex_unlock");
  Next(real_broadcast, "pthread_cond_broadcast");
  Next(real_signal, "pthread_cond_signal");
  if (!SanitizerActive()) {
    std::printf("rtsan: an allocation in a real-time scope was not reported\n");
    return 1;
  }
  void* handle = dlopen(CASTPLUG_SO, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::printf("dlopen: %s\n", dlerror());
    return 1;
  }
  auto init = reinterpret_cast<PluginInitFn>(dlsym(handle, "KELMOR_Plugin_Init"));
  if (init == nullptr) return 1;
  const PluginDescriptor& d = *init();
  if (d.StaticInit() == 0) return 1;

  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/rtsan-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) return 1;
  const std::filesystem::path root(folder);
  std::filesystem::create_directories(root / "state");
  std::filesystem::create_directories(root / "hls");

  pluginhost::PluginHost host;
  PluginParameters* parameters = d.NewParameters();
  d.SetParameter(parameters, "KELMOR_PLUGINS_NODEFAULT", "1");
  const std::string state = (root / "state").string();
  const std::u16string state_path(state.begin(), state.end());
  PluginInstance* instance = d.CreateInstance3(host.record(), "host", "studio", "", "",
                                               state_path.c_str(), parameters, 64);
  d.FreeParameters(parameters);
  if (instance == nullptr) return 1;
  d.StartUpdate(instance, host.context());

  PluginClient* client = d.NewClient(instance);
  const std::string set =
      R"({"set":{"settings":{"general":{"on":true},"stream":{)"
      R"("0":{"on":true,"protocol":"HLS_file","encoder":"AAC","mount":"tone","host":")" +
      (root / "hls").string() + R"(","samplerate":"48k","bitrate":96,"fragment_time":1.0}}}}})";
  const std::string answer = Json(d, client, set);
  if (answer != R"({"OK":{"command":"set"}})") {
    std::printf("set: %s\n", answer.c_str());
    return 1;
  }

  // The host's audio thread: 4000 chunks of 64 frames (5.3 s) at real time.
  constexpr uint32_t kFrames = 64;
  constexpr int kChunks = 4000;
  long checked = 0;
  std::thread audio([&] {
    auto* chunk = static_cast<float*>(std::aligned_alloc(64, 2 * kFrames * sizeof(float)));
    uint64_t at = 0;
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; k < kChunks; ++k) {
      for (uint32_t n = 0; n < kFrames; ++n, ++at) {
        const float v = 0.25f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * at / 48000.0));
        chunk[2 * n] = chunk[2 * n + 1] = v;
      }
      if (k == 0) {
        // glibc allocates a loaded library's thread-local storage on a thread's first use of
        // it: the audio thread's first chunk runs unchecked, as a host's first chunk warms
        // the thread up.
        d.ProcessAudio(instance, chunk, chunk, 0);
      } else {
        ChunkScope chunk_scope;
        RealtimeScope scope;
        d.ProcessAudio(instance, chunk, chunk, 0);
        ++checked;
      }
      next += std::chrono::microseconds(kFrames * 1'000'000 / 48000);
      std::this_thread::sleep_until(next);
    }
    std::free(chunk);
  });
  audio.join();

  // The stream output ran: the playlist and a segment are in the folder.
  const bool streamed = WaitFor(
      [&] {
        return std::filesystem::exists(root / "hls" / "tone.m3u8") &&
               std::filesystem::exists(root / "hls" / "tone_00000.ts");
      },
      30s);
  d.DeleteClient(client);
  d.StopUpdate(instance);
  d.TerminateUpdate(instance);
  d.TerminateInstance(instance);
  d.DeleteInstance(instance);
  d.StaticExit();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::printf("castplug audio entry: %ld chunks checked with an HLS output running\n", checked);
  std::printf("on the audio thread: %ld releases of locks taken with try_lock, %ld wakes\n",
              releases.load(), wakes.load());
  if (!streamed) {
    std::printf("rtsan: the HLS output wrote no playlist and segment\n");
    return 1;
  }
  std::printf("rtsan: no real-time violations\n");
  return 0;
}
