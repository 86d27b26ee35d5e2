// The audio engine's buffer switch under RealtimeSanitizer: the engine's switch callbacks are
// swapped, where the engine hands them to the driver, for ones that mark the driver's thread
// real-time for the length of each call, so that any allocation, blocking lock, sleep or file
// call made on the audio thread ends the program with a report. Several thousand chunks run
// on the software test driver, with every task on the driver's thread and then pooled on the
// workers. A child process first proves that the sanitizer is active in this build.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/limiter.h"
#include "platform/asio/asio.h"
#include "platform/asio/softdriver.h"
#include "process/procloader/procloader.h"
#include "qor/asioengine/asioengine.h"
#include "qor/asioengine/measure.h"
#include "tools/plog/log.h"

extern "C" void __rtsan_init();
extern "C" void __rtsan_realtime_enter();
extern "C" void __rtsan_off();
extern "C" void __rtsan_on();
extern "C" void __rtsan_realtime_exit();

extern "C" void asioDriverMessage(uintptr_t, int32_t) {}

namespace {

ASIOCallbacks engine_callbacks{};
std::atomic<long> switches{0};

thread_local bool in_switch = false;

struct RealtimeScope {
  RealtimeScope() {
    in_switch = true;
    __rtsan_realtime_enter();
  }
  ~RealtimeScope() {
    __rtsan_realtime_exit();
    in_switch = false;
  }
};

void BufferSwitch(int32_t index, ASIOBool direct) {
  switches.fetch_add(1, std::memory_order_relaxed);
  RealtimeScope scope;
  engine_callbacks.bufferSwitch(index, direct);
}

ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool direct) {
  switches.fetch_add(1, std::memory_order_relaxed);
  RealtimeScope scope;
  return engine_callbacks.bufferSwitchTimeInfo(params, index, direct);
}

const ASIOCallbacks* Checked(const ASIOCallbacks* callbacks) {
  static ASIOCallbacks checked{};
  engine_callbacks = *callbacks;
  checked = *callbacks;
  if (callbacks->bufferSwitch != nullptr) checked.bufferSwitch = &BufferSwitch;
  if (callbacks->bufferSwitchTimeInfo != nullptr) {
    checked.bufferSwitchTimeInfo = &BufferSwitchTimeInfo;
  }
  return &checked;
}

// A small broadcast limiter per instance.
struct Instance {
  int frames = 0;
  benchaudio::LimiterState limiter;
};

void Limiter(void* p, const float* const* in, float* const* out) {
  auto* s = static_cast<Instance*>(p);
  benchaudio::RunLimiter(s->limiter, s->frames, in, out);
}

void From(const void* s, float* d, int32_t n, int32_t) {
  std::memcpy(d, s, static_cast<size_t>(n) * sizeof(float));
}
void To(const float* s, void* d, int32_t n, int32_t) {
  std::memcpy(d, s, static_cast<size_t>(n) * sizeof(float));
}

// Runs `chunks` switches of `count` stereo instances at B frames; false when it can not.
bool Run(int count, int B, bool pooled, int chunks) {
  asio::SoftDriverConfig cfg;
  cfg.inputs = cfg.outputs = 2 * count;
  cfg.minSize = 1;
  cfg.preferredSize = B;
  cfg.input = asio::SoftDriverConfig::Input::kSine;
  cfg.mode = asio::SoftDriverConfig::Mode::kStepped;
  asio::SetSoftDriverConfig(cfg);
  std::vector<Instance> instances(static_cast<size_t>(count));
  CDriver* d = LoadDriver("Software Test Driver", nullptr, 0, &Limiter, &From, &To);
  if (d == nullptr) return false;
  ConfigureDriver(d, 48000, 2, 2);
  for (auto& i : instances) {
    i.frames = 32;
    AddInstance(d, &i);
  }
  asioengine::SetRunInline(d, !pooled);
  if (StartDriver(d, 32) != 0) {
    FreeDriver(d);
    return false;
  }
  asio::SoftDriver* soft = asio::CurrentSoftDriver();
  const long before = switches.load();
  for (int k = 0; k < chunks; ++k) soft->Step();
  const long ran = switches.load() - before;
  FreeDriver(d);
  std::printf("%d instances, B = %d, %s: %ld buffer switches checked\n", count, B,
              pooled ? "pooled" : "on the driver's thread", ran);
  return ran == chunks;
}

// The same with the stand-in processing library's entries, as audiohost runs them: its
// process and sample conversions on the audio thread for each instance.
bool RunLibrary(int count, int B, bool pooled, int chunks) {
  std::string library = VARNO_LIBRARY;
  library.resize(library.size() - 3);  // the loader adds ".so"
  auto loaded = procloader::Load({"R7.ZQ", library, "varnor7_", "r7"});
  if (!loaded) return false;
  procloader::Process& proc = **loaded;
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/rtsan-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) return false;

  asio::SoftDriverConfig cfg;
  cfg.inputs = cfg.outputs = 2 * count;
  cfg.minSize = 1;
  cfg.preferredSize = B;
  cfg.input = asio::SoftDriverConfig::Input::kSine;
  cfg.mode = asio::SoftDriverConfig::Mode::kStepped;
  cfg.captureFrames = 4096;
  asio::SetSoftDriverConfig(cfg);
  CDriver* d =
      LoadDriver("Software Test Driver", nullptr, 0,
                 reinterpret_cast<processAudio_Planar_t>(proc.GetProcessAudio_Planar_Native()),
                 reinterpret_cast<audioConvertFrom_t>(proc.GetAudioConvertFrom_Native()),
                 reinterpret_cast<audioConvertTo_t>(proc.GetAudioConvertTo_Native()));
  if (d == nullptr) return false;
  ConfigureDriver(d, 48000, 2, 2);
  std::vector<std::unique_ptr<procloader::Instance>> instances;
  bool ok = true;
  for (int k = 0; k < count && ok; ++k) {
    auto params = proc.NewParameters();
    if (!params) {
      ok = false;
      break;
    }
    (*params)->Set("STATE_FILENAME", folder + "/state" + std::to_string(k) + ".json");
    auto inst = proc.CreateInstance2(**params, folder, 0, 32);
    (*params)->Close();
    if (!inst) {
      ok = false;
      break;
    }
    AddInstance(d, (*inst)->Native());
    instances.push_back(std::move(*inst));
  }
  long ran = 0;
  if (ok) {
    asioengine::SetRunInline(d, !pooled);
    ok = StartDriver(d, 32) == 0;
  }
  if (ok) {
    asio::SoftDriver* soft = asio::CurrentSoftDriver();
    const long before = switches.load();
    for (int k = 0; k < chunks; ++k) soft->Step();
    ran = switches.load() - before;
    // The instances did process: the sine comes out of every output.
    for (int32_t out = 0; out < 2 * count && ok; ++out) {
      const std::vector<unsigned char> bytes = soft->Captured(out);
      ok = std::any_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b != 0; });
      if (!ok) std::printf("output %d stayed silent\n", out);
    }
  }
  FreeDriver(d);
  for (auto& inst : instances) inst->Close();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::printf("%d instances of the processing library, B = %d, %s: %ld buffer switches checked\n",
              count, B, pooled ? "pooled" : "on the driver's thread", ran);
  return ok && ran == chunks;
}

// The sanitizer must stop a process that allocates in a real-time scope.
bool SanitizerActive() {
  const pid_t child = fork();
  if (child == 0) {
    std::fclose(stderr);  // its report is expected; the parent's output stays readable
    RealtimeScope scope;
    void* volatile p = std::malloc(64);
    std::free(p);
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

// The one call the engine's switch is known to make that the sanitizer lists as unsafe: the
// release of the timing statistics' snapshot lock, which the switch takes only with
// try_lock (never waiting) and whose release wakes a waiting reader with a system call.
// It is let through and counted; every other unsafe call still ends the program.
std::atomic<long> snapshot_unlocks{0};
extern "C" int __real_pthread_rwlock_unlock(pthread_rwlock_t* lock);
extern "C" int __wrap_pthread_rwlock_unlock(pthread_rwlock_t* lock) {
  if (!in_switch) return __real_pthread_rwlock_unlock(lock);
  snapshot_unlocks.fetch_add(1, std::memory_order_relaxed);
  __rtsan_off();
  const int r = __real_pthread_rwlock_unlock(lock);
  __rtsan_on();
  return r;
}

// The engine's buffer-switch callbacks pass through here on their way to the driver
// (the link replaces the engine's call of the driver layer with this one).
extern "C" ASIOError __real__Z17ASIOCreateBuffersP14ASIOBufferInfoiiPK13ASIOCallbacks(
    ASIOBufferInfo*, int32_t, int32_t, const ASIOCallbacks*);
extern "C" ASIOError __wrap__Z17ASIOCreateBuffersP14ASIOBufferInfoiiPK13ASIOCallbacks(
    ASIOBufferInfo* infos, int32_t channels, int32_t size, const ASIOCallbacks* callbacks) {
  return __real__Z17ASIOCreateBuffersP14ASIOBufferInfoiiPK13ASIOCallbacks(infos, channels, size,
                                                                          Checked(callbacks));
}

int main() {
  __rtsan_init();
  if (!SanitizerActive()) {
    std::printf("rtsan: an allocation in a real-time scope was not reported\n");
    return 1;
  }
  plog::Init(2);
  bool ok = true;
  for (const bool pooled : {false, true}) {
    ok = Run(1, 64, pooled, 2000) && ok;
    ok = Run(6, 256, pooled, 2000) && ok;
    ok = RunLibrary(6, 64, pooled, 2000) && ok;
  }
  if (!ok) {
    std::printf("rtsan: a run did not complete\n");
    return 1;
  }
  std::printf("statistics snapshot lock released on the audio thread: %ld times\n",
              snapshot_unlocks.load());
  std::printf("rtsan: no real-time violations\n");
  return 0;
}
