// The engine on a real JACK server (the dummy backend): a sine played into the
// driver's inputs comes out of the routed outputs processed by the instance.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio/jackdriver.h"
#include "process/procloader/procloader.h"
#include "qor/asioengine/asioengine.h"
#include "tools/plog/log.h"

extern char** environ;

extern "C" void asioDriverMessage(uintptr_t, int32_t) {}

namespace {

// Logging is set up before the first test, not during static initialisation.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { plog::Init(4); }
};
const auto* const g_log_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int Run(std::vector<std::string> args) {
  const pid_t pid = Spawn(std::move(args));
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A JACK server of its own, under a name no other test run uses.
class JackServer {
 public:
  JackServer() {
    name_ = "kelmor_engine_" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    pid_ = Spawn({"jackd", "-n", name_, "-d", "dummy", "-r", "48000", "-p", "256"});
    if (pid_ > 0 && !WaitUntilUp()) Stop();
  }
  ~JackServer() { Stop(); }
  bool Running() const { return pid_ > 0; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  // jack_wait gives up within a second ("Cannot open wait client") while another server
  // starts beside this one, so it is asked again as long as the server lives.
  bool WaitUntilUp() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // the server ended: nothing to stop
        return false;
      }
      if (Run({"jack_wait", "-w", "-t", "5"}) == 0) return true;
    }
    return false;
  }

  std::string name_;
  pid_t pid_ = -1;
};

// Plays a sine on two ports and records two ports.
struct Feeder {
  jack_client_t* client = nullptr;
  jack_port_t* src[2] = {};
  jack_port_t* sink[2] = {};
  double phase = 0;
  std::vector<float> recorded[2];
  std::atomic<size_t> frames{0};
  std::atomic<int> cycles{0};

  static int Process(jack_nframes_t n, void* arg) {
    auto* f = static_cast<Feeder*>(arg);
    auto* a = static_cast<float*>(jack_port_get_buffer(f->src[0], n));
    auto* b = static_cast<float*>(jack_port_get_buffer(f->src[1], n));
    for (jack_nframes_t i = 0; i < n; ++i) {
      a[i] = b[i] = static_cast<float>(0.5 * std::sin(f->phase));
      f->phase += 2 * std::numbers::pi * 1000.0 / 48000.0;
    }
    const size_t at = f->frames.load(std::memory_order_relaxed);
    if (at + n <= f->recorded[0].size()) {
      for (int k = 0; k < 2; ++k) {
        std::memcpy(f->recorded[k].data() + at, jack_port_get_buffer(f->sink[k], n),
                    n * sizeof(float));
      }
      f->frames.store(at + n, std::memory_order_release);
    }
    f->cycles.fetch_add(1);
    return 0;
  }
};

struct Gain {
  float gain;
};
void GainProcess(void* instance, const float* const* in, float* const* out) {
  const float g = static_cast<Gain*>(instance)->gain;
  for (int k = 0; k < 2; ++k) {
    for (int f = 0; f < 64; ++f) out[k][f] = g * in[k][f];
  }
}
void From(const void* s, float* d, int32_t n, int32_t) {
  std::memcpy(d, s, n * sizeof(float));
}
void To(const float* s, void* d, int32_t n, int32_t) {
  std::memcpy(d, s, n * sizeof(float));
}

// Runs a 1 kHz sine of amplitude 0.5 through the engine on the JACK server and checks
// that it comes out at half its level on both routed outputs.
void CheckSineComesOutAtHalfLevel(processAudio_Planar_t process, audioConvertFrom_t from,
                                  audioConvertTo_t to, void* instance) {
  asio::JackDriverConfig cfg;
  cfg.clientName = "kelmor";
  asio::SetJackDriverConfig(cfg);
  CDriver* d = LoadDriver("JACK", nullptr, 1, process, from, to);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(GetError(d), 0);
  ASSERT_EQ(ConfigureDriver(d, 48000, 2, 2), 0);
  EXPECT_EQ(GetSize(d), 256);
  AddInstance(d, instance);

  Feeder feeder;
  for (auto& r : feeder.recorded) r.assign(256 * 375, 0.0f);  // 2 s
  jack_status_t status{};
  feeder.client = jack_client_open("feeder", JackNoStartServer, &status);
  ASSERT_NE(feeder.client, nullptr);
  for (int k = 0; k < 2; ++k) {
    const std::string n = std::to_string(k + 1);
    feeder.src[k] = jack_port_register(feeder.client, ("src_" + n).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                       JackPortIsOutput, 0);
    feeder.sink[k] = jack_port_register(feeder.client, ("sink_" + n).c_str(),
                                        JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  }
  jack_set_process_callback(feeder.client, &Feeder::Process, &feeder);
  ASSERT_EQ(jack_activate(feeder.client), 0);
  ASSERT_EQ(StartDriver(d, 64), 0);
  for (int k = 0; k < 2; ++k) {
    const std::string n = std::to_string(k + 1);
    ASSERT_EQ(jack_connect(feeder.client, ("feeder:src_" + n).c_str(), ("kelmor:in_" + n).c_str()),
              0);
    ASSERT_EQ(
        jack_connect(feeder.client, ("kelmor:out_" + n).c_str(), ("feeder:sink_" + n).c_str()), 0);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (feeder.frames.load() < feeder.recorded[0].size() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FreeDriver(d);  // stops the switch first
  jack_client_close(feeder.client);

  const size_t n = feeder.frames.load(std::memory_order_acquire);
  ASSERT_EQ(n, 256u * 375) << "the dummy server ran too few cycles";
  // The last second: a 1 kHz sine of amplitude 0.25 (0.5 × 0.5).
  for (int k = 0; k < 2; ++k) {
    double sum = 0, peak = 0;
    int crossings = 0;
    for (size_t i = n - 48000; i < n; ++i) {
      const float v = feeder.recorded[k][i];
      sum += double{v} * v;
      peak = std::max(peak, std::fabs(double{v}));
      if (i > n - 48000 && (feeder.recorded[k][i - 1] < 0) != (v < 0)) ++crossings;
    }
    const double rms = std::sqrt(sum / 48000);
    EXPECT_NEAR(rms, 0.25 / std::sqrt(2.0), 0.01) << "output " << k;
    EXPECT_NEAR(peak, 0.25, 0.01) << "output " << k;
    EXPECT_NEAR(crossings, 2000, 10) << "output " << k;
  }
}

TEST(EngineOnJack, SineComesOutProcessed) {
  JackServer server;
  if (!server.Running()) GTEST_SKIP() << "jackd -d dummy could not be started here";
  Gain gain{0.5f};
  CheckSineComesOutAtHalfLevel(&GainProcess, &From, &To, &gain);
}

// The same with the stand-in processing library: its input gain set to -6.02 dB, its
// limiter (threshold -1 dBFS) leaves the level alone.
TEST(EngineOnJack, StandInLibraryProcessesTheSine) {
  JackServer server;
  if (!server.Running()) GTEST_SKIP() << "jackd -d dummy could not be started here";
  std::string library = VARNO_LIBRARY;
  library.resize(library.size() - 3);  // the loader adds ".so"
  auto loaded = procloader::Load({"R7.ZQ", library, "varnor7_", "r7"});
  ASSERT_TRUE(loaded) << loaded.error().Message();
  procloader::Process& proc = **loaded;
  auto params = proc.NewParameters();
  ASSERT_TRUE(params);
  const std::string storage = ::testing::TempDir() + "jack_standin";
  std::filesystem::create_directories(storage);
  (*params)->Set("STATE_FILENAME", storage + "/state.json");
  auto inst = proc.CreateInstance2(**params, storage, 0, 64);
  (*params)->Close();
  ASSERT_TRUE(inst) << inst.error().Message();
  auto client = (*inst)->NewClient();
  ASSERT_TRUE(client);
  const auto answer = (*client)->ProcessJSONString(R"({"set":{"input_gain_db":-6.0206}})");
  ASSERT_EQ(answer.text.find("ERROR"), std::string::npos) << answer.text;
  (*client)->Close();
  CheckSineComesOutAtHalfLevel(
      reinterpret_cast<processAudio_Planar_t>(proc.GetProcessAudio_Planar_Native()),
      reinterpret_cast<audioConvertFrom_t>(proc.GetAudioConvertFrom_Native()),
      reinterpret_cast<audioConvertTo_t>(proc.GetAudioConvertTo_Native()), (*inst)->Native());
  (*inst)->Close();
}

}  // namespace
