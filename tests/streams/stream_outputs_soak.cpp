// The soak run of the stream outputs (scripts/soak_outputs.sh; not part of CI): the five
// outputs of the end-to-end test stream for a given time while the Icecast server is
// stopped and started again at a fixed period. Reports per output the reconnect times
// (p50, p99), the stalls (refused pushes of the audio thread, and any time an output not
// touched by the restart left Running) and the worker thread's CPU use.
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "castplug/host/log_bridge.h"
#include "castplug/stream/stages.h"
#include "castplug/stream/stages_test_support.h"
#include "castplug/stream/stream_worker.h"
#include "tests/streams/stream_rig.h"

namespace castplug {
namespace {

using stream_rig::AudioFeed;
using stream_rig::Icecast;
using namespace std::chrono_literals;

// One output of the run. `icecast` picks the connection settings and also how the output is
// judged: true has its reconnects timed, false has each departure from the running states counted
// as a stall.
struct Row {
  const char* what;
  int32_t protocol;
  int32_t encoder;
  const char* mount;
  bool icecast;
};
const Row kRows[] = {
    {"Icecast MP3", 0, 0, "/mp3", true},         {"Icecast Opus", 0, 4, "/opus", true},
    {"HLS folder", 10, 1, "single", false},      {"HLS sync lead", 10, 1, "lead", false},
    {"HLS sync member", 13, 1, "member", false},
};
constexpr int kOutputs = static_cast<int>(std::size(kRows));

// Kernel thread id of each worker, stored by the worker itself as it starts and read by the soak
// thread for the CPU column; 0 means that no worker has started.
std::array<std::atomic<pid_t>, kStreamCount> g_worker_tid{};

// User plus system time the thread has used since it began. Gives 0 once the thread has ended,
// because its /proc entry is then gone, so call it while the worker still runs.
double ThreadCpuSeconds(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The thread name sits in parentheses and may itself hold spaces or ')', so fields are counted
  // from the last ')'. The first one read after it is field 3.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Both times are in clock ticks: at 100 ticks per second, 250 user and 50 system ticks give 3.0
  // s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank. With 11 samples, p50 gives 5.5, cut to index 5, the middle one;
  // p99 gives 10.4, cut to index 10, the largest.
  const size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void PrintLog(int32_t, const char* text) {
  std::fprintf(stderr, "%s\n", text);
}

// Returns 1 only when the setup fails. Stalls and slow reconnects are reported in the table and
// leave the result at 0.
int Soak(int64_t seconds, int64_t restart_every) {
  // The workers' log (status changes, connect errors) goes to stderr.
  SetLogSeverity(4);
  InstallHostLogCallback(&PrintLog);
  if (CastioStart() <= 0) {
    std::fprintf(stderr, "castio could not be started\n");
    return 1;
  }
  Icecast icecast;
  if (!icecast.Start()) {
    std::fprintf(stderr, "icecast2 did not start\n");
    return 1;
  }
  std::string templ = (stream_rig::TempRoot() / "soak_XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return 1;
  const std::filesystem::path folder = templ;

  PluginSettings settings;
  LiveStatus live;
  OptionMap options;
  testing_support::NullMetadataOwner metadata_owner{options};
  PluginSourceTable sources;
  StagesOwner owner;
  owner.settings = &settings;
  owner.live_status = &live;
  owner.options = &options;
  owner.metadata_owner = &metadata_owner;
  owner.plugin_sources = &sources;
  owner.instance_name = "soak";
  // Runs on the worker's own thread, which is why the id can be taken here; /proc/self/task is
  // keyed by this kernel id, not by a pthread handle.
  owner.stream_worker = [](CStreamOutput& output) {
    g_worker_tid[output.index] = static_cast<pid_t>(::syscall(SYS_gettid));
    StreamThreadMain(output, SteadyWorkerClock());
  };
  settings.general.on = true;
  for (int i = 0; i < kOutputs; ++i) {
    StreamSettings& s = settings.stream[i];
    s.on = true;
    s.protocol = kRows[i].protocol;
    s.encoder = kRows[i].encoder;
    s.mount = kRows[i].mount;
    s.samplerate = 9;
    s.bitrate = 128;
    s.fragment_time = 2.0;
    if (kRows[i].icecast) {
      s.host = "127.0.0.1";
      s.port = icecast.port();
      s.password = icecast.password();
    } else {
      s.host = folder.string();
    }
  }
  CreateStages(owner, 128);
  // Taking the pointer out of the owner leaves this function as the one that deletes the stages.
  std::unique_ptr<StreamStagesBase> owned(owner.current_stages.exchange(nullptr));
  auto& stages = static_cast<StreamStages&>(*owned);
  stages.ApplySettings();

  std::vector<std::vector<double>> reconnect_ms(kOutputs);
  std::vector<int64_t> stalls(kOutputs, 0);
  std::vector<int64_t> last_overflow(kOutputs, 0);
  {
    // The feed lives in this inner block so that its thread is joined before the outputs are
    // stopped and the stages deleted.
    AudioFeed feed(stages);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    auto next_restart = start + std::chrono::seconds(restart_every);
    bool down = false;
    std::chrono::steady_clock::time_point up_at;
    std::vector<bool> waiting(kOutputs, false);
    std::vector<bool> was_running(kOutputs, false);
    std::vector<bool> left(kOutputs, false);  // left Running since the server stopped
    while (std::chrono::steady_clock::now() < end) {
      const auto now = std::chrono::steady_clock::now();
      // One outage per period: with a period of 300 the server stops at 300 s, starts from 302 s
      // on, and the next stop is due at 600 s.
      if (!down && now >= next_restart) {
        icecast.Stop();
        down = true;
        for (int i = 0; i < kOutputs; ++i) left[i] = false;
      } else if (down && now >= next_restart + 2s) {
        if (!icecast.Start()) std::fprintf(stderr, "icecast2 did not start again\n");
        // Taken after Start returns, when the server already answers, so its own start-up time is
        // not part of the reconnect time.
        up_at = std::chrono::steady_clock::now();
        down = false;
        // An output still waiting from the previous outage is timed afresh from this start, so a
        // missed reconnect adds no sample.
        for (int i = 0; i < kOutputs; ++i) waiting[i] = kRows[i].icecast;
        next_restart += std::chrono::seconds(restart_every);
      }
      for (int i = 0; i < kOutputs; ++i) {
        CStreamOutput& out = stages.output(i);
        const int32_t state = out.PublishedStatus().status.status;
        const bool running = state == 5 || state == 11;
        // Without this mark, an output whose state had not yet changed when the server came back
        // would be recorded as an almost instant reconnect.
        if (!running) left[i] = true;
        // Reconnect time: from the server's start to Running again after the drop was seen.
        if (waiting[i] && running && left[i]) {
          reconnect_ms[i].push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - up_at)
                  .count());
          waiting[i] = false;
        }
        // Counts the change from running to not running, not its length. The first connect does
        // not count, since `was_running` starts false.
        if (!kRows[i].icecast && was_running[i] && !running) ++stalls[i];
        was_running[i] = running;
        const int64_t overflow = out.fifoSlot.overflow_time.load();
        // A new non-zero value means a refused push since the last poll; several within one poll
        // count once. Polls reading 0, 7000, 7000, 9000 on a running output add two stalls.
        if (overflow != 0 && overflow != last_overflow[i] && running) ++stalls[i];
        // Updated even while the output is down, so that an overflow during an outage is not
        // counted after the reconnect.
        last_overflow[i] = overflow;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  std::printf("%-16s %10s %10s %10s %8s %8s %6s\n", "output", "reconnects", "p50 ms", "p99 ms",
              "stalls", "cpu %", "state");
  for (int i = 0; i < kOutputs; ++i) {
    const pid_t tid = g_worker_tid[i].load();
    // Must come before StopOutputs, while the workers' /proc entries exist. 36 CPU seconds over a
    // 3600 s run print as 1.00.
    const double cpu = tid != 0 ? 100.0 * ThreadCpuSeconds(tid) / static_cast<double>(seconds) : 0;
    std::printf("%-16s %10zu %10.0f %10.0f %8" PRId64 " %8.2f %6d\n", kRows[i].what,
                reconnect_ms[i].size(), Percentile(reconnect_ms[i], 0.50),
                Percentile(reconnect_ms[i], 0.99), stalls[i], cpu,
                stages.output(i).PublishedStatus().status.status);
  }
  std::fflush(stdout);
  stages.StopOutputs();
  // The stages go before the folder is removed, since the HLS outputs write into it.
  owned.reset();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}

}  // namespace
}  // namespace castplug

int main(int argc, char** argv) {
  int64_t seconds = 3600;
  int64_t restart_every = 300;
  // Arguments are read in pairs: unknown keys are skipped and a last key without a value is
  // ignored. Text that is not a number becomes 0, which the range check below rejects.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--seconds") seconds = std::atoll(argv[i + 1]);
    if (key == "--restart-every") restart_every = std::atoll(argv[i + 1]);
  }
  // The period must exceed the 2 s the server stays down, or the next stop would be due as soon as
  // it starts again.
  if (seconds <= 0 || restart_every <= 2) {
    std::fprintf(stderr, "usage: %s [--seconds N] [--restart-every S (> 2)]\n", argv[0]);
    return 2;
  }
  return castplug::Soak(seconds, restart_every);
}
