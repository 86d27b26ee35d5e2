// Stream outputs end to end: a stages object fed with music in real time, six outputs on
// their workers streaming through the real castio: Icecast MP3, Icecast Opus, HLS into a
// folder, a synchronised HLS pair and SRT/MPEG-TS to srt-live-transmit. The Icecast server
// is stopped and started again by its pid; the Icecast outputs reconnect and send their
// title again while the HLS and SRT outputs stream on. A gain change is taken without a reconnect,
// a bit-rate change reconnects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "castplug/host/log_bridge.h"
#include "castplug/stream/stages.h"
#include "castplug/stream/stream_worker.h"
#include "castplug/stream/worker_test_support.h"
#include "tests/streams/stream_rig.h"
#include "tests/support/wait.h"

namespace castplug {
namespace {

using namespace std::chrono_literals;
using stream_rig::AudioFeed;
using stream_rig::Icecast;
using testing_support::LogCapture;
using testing_support::NullMetadataOwner;

enum class Target { kIcecast, kHlsFolder, kHlsSync, kSrt };

// One output of the run.
struct OutputRow {
  const char* what;
  int32_t protocol;  // index of the `protocol` setting
  int32_t encoder;   // index of the `encoder` setting
  const char* mount;
  Target target;
};

const OutputRow kRows[] = {
    {"Icecast MP3", 0, 0, "/mp3", Target::kIcecast},
    {"Icecast Opus", 0, 4, "/opus", Target::kIcecast},
    {"HLS to a folder", 10, 1, "single", Target::kHlsFolder},
    {"HLS sync lead", 10, 1, "lead", Target::kHlsFolder},
    {"HLS sync member", 13, 1, "member", Target::kHlsSync},
    {"SRT/MPEG-TS", 9, 1, "", Target::kSrt},
};

// srt-live-transmit listening on a UDP port the system picked, writing what it receives to
// a file; stopped by its pid.
class SrtListener {
 public:
  explicit SrtListener(const std::filesystem::path& out)
      : port_(peers::FreePort(SOCK_DGRAM)),
        process_({KELMOR_SRT_LIVE_TRANSMIT, "-q",
                  "srt://127.0.0.1:" + std::to_string(port_) + "?mode=listener", "file://con"},
                 out, "/dev/null", SIGINT) {
    std::this_thread::sleep_for(300ms);  // its socket is bound
  }
  void Stop() { process_.Stop(); }
  bool started() const { return process_.started(); }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  peers::Process process_;
};

// Codec and sample rate ("aac,48000") of the first audio stream ffprobe finds in `file`.
std::string ProbeAudio(const std::filesystem::path& file) {
  const std::string out = peers::Run(std::string(KELMOR_FFPROBE) +
                                     " -v error -select_streams a:0 -show_entries"
                                     " stream=codec_name,sample_rate -of csv=p=0 '" +
                                     file.string() + "' 2>&1");
  // MPEG-TS lists the stream once per program as well: the first line is enough.
  return out.substr(0, out.find_first_of("\r\n"));
}

class StreamOutputsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(CastioStart(), 0);
    LogCapture::Install(4);
    std::string templ = (std::filesystem::path(::testing::TempDir()) / "streams_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    folder_ = templ;
    owner.settings = &settings;
    owner.live_status = &live;
    owner.options = &options;
    owner.metadata_owner = &metadata_owner;
    owner.plugin_sources = &sources;
    owner.instance_name = "e2e";
    owner.stream_worker = MakeStreamWorker();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  int32_t State(StreamStages& stages, int i) {
    return stages.output(i).PublishedStatus().status.status;
  }
  // Polls until `done` holds; false after `limit`.
  static bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    return testkit::WaitUntil(done, limit, 50ms);
  }

  PluginSettings settings;
  LiveStatus live;
  OptionMap options;
  NullMetadataOwner metadata_owner{options};
  PluginSourceTable sources;
  StagesOwner owner;
  std::filesystem::path folder_;
};

metadata::MetadataDocument Song(const char* title) {
  auto doc = std::make_shared<pugi::xml_document>();
  auto root = doc->append_child("metadata");
  root.append_child("artist").text().set("Kelmor");
  root.append_child("title").text().set(title);
  return doc;
}

TEST_F(StreamOutputsE2E, OutputsStreamReconnectAndTakeLiveAndRestartChanges) {
  Icecast icecast;
  ASSERT_TRUE(icecast.Start());
  SrtListener srt(folder_ / "srt.ts");
  ASSERT_TRUE(srt.started());
  const int n = static_cast<int>(std::size(kRows));
  settings.general.on = true;
  for (int i = 0; i < n; ++i) {
    StreamSettings& s = settings.stream[i];
    s.on = true;
    s.protocol = kRows[i].protocol;
    s.encoder = kRows[i].encoder;
    s.mount = kRows[i].mount;
    s.samplerate = 9;
    s.bitrate = 96;
    s.fragment_time = 1.0;
    if (kRows[i].target == Target::kIcecast) {
      s.host = "127.0.0.1";
      s.port = icecast.port();
      s.password = icecast.password();
    } else if (kRows[i].target == Target::kSrt) {
      s.host = "127.0.0.1";
      s.port = srt.port();
    } else {
      s.host = folder_.string();
    }
  }
  // CreateStages makes the object current; the test holds it itself.
  EXPECT_EQ(CreateStages(owner, 128), nullptr);
  std::unique_ptr<StreamStagesBase> owned(owner.current_stages.exchange(nullptr));
  ASSERT_NE(owned, nullptr);
  auto& stages = static_cast<StreamStages&>(*owned);
  stages.ApplySettings();
  for (int i = 0; i < n; ++i) stages.output(i).SetMetadata(Song("First Song"));
  AudioFeed feed(stages);

  auto all_running = [&] {
    for (int i = 0; i < n; ++i) {
      if (State(stages, i) != 5) return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitFor(all_running, 40s)) << [&] {
    std::string states;
    for (int i = 0; i < n; ++i) {
      const auto st = stages.output(i).PublishedStatus().status;
      states += std::string(kRows[i].what) + ": " + std::to_string(st.status) + " " +
                st.error_string + "; ";
    }
    return states;
  }();
  ASSERT_TRUE(
      WaitFor([&] { return icecast.Status().find("First Song") != std::string::npos; }, 20s));
  // A playlist is written once its first fragment (1 s) is complete.
  for (const char* playlist : {"single.m3u8", "lead.m3u8", "member.m3u8"}) {
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(folder_ / playlist); }, 20s))
        << playlist;
  }

  // The server goes away and comes back: the Icecast outputs leave Running and return, the
  // HLS outputs never leave it.
  LogCapture::Take();
  std::atomic<bool> watching{true};
  std::atomic<int> hls_gaps{0};
  std::thread watch([&] {
    while (watching) {
      for (int i = 0; i < n; ++i) {
        if (kRows[i].target != Target::kIcecast && State(stages, i) != 5) ++hls_gaps;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  icecast.Stop();
  EXPECT_TRUE(WaitFor([&] { return State(stages, 0) != 5 && State(stages, 1) != 5; }, 30s));
  ASSERT_TRUE(icecast.Start());
  EXPECT_TRUE(WaitFor(all_running, 60s));
  // The title is sent again on the new connection.
  EXPECT_TRUE(
      WaitFor([&] { return icecast.Status().find("First Song") != std::string::npos; }, 20s));
  watching = false;
  watch.join();
  EXPECT_EQ(hls_gaps.load(), 0);
  auto lines = LogCapture::Take();
  EXPECT_GE(LogCapture::Count(lines, "Stream 1: Status changed to Running"), 1);
  EXPECT_GE(LogCapture::Count(lines, "Stream 2: Status changed to Running"), 1);
  for (const char* other :
       {"Stream 3: Status", "Stream 4: Status", "Stream 5: Status", "Stream 6: Status"}) {
    EXPECT_EQ(LogCapture::Count(lines, other), 0) << other;
  }
  // No line names the source password.
  EXPECT_EQ(LogCapture::Count(lines, icecast.password()), 0);

  // A gain change is live; a bit-rate change reconnects.
  settings.stream[0].gain = -6;
  stages.SettingsChanged();
  std::this_thread::sleep_for(3s);
  lines = LogCapture::Take();
  EXPECT_EQ(LogCapture::Count(lines, "Stream 1: Status changed"), 0);
  EXPECT_EQ(State(stages, 0), 5);

  settings.stream[1].bitrate = 128;
  stages.SettingsChanged();
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto got = LogCapture::Take();
        for (const auto& l : got) lines.push_back(l);
        return LogCapture::Count(lines, "Stream 2: Status changed to Running") >= 1;
      },
      30s));
  EXPECT_GE(LogCapture::Count(lines, "Stream 2: Status changed to"), 2);
  EXPECT_EQ(LogCapture::Count(lines, "Stream 1: Status changed"), 0);

  stages.StopOutputs();
  // What reached the SRT listener is AAC at 48 kHz in MPEG-TS.
  srt.Stop();
  EXPECT_GT(std::filesystem::file_size(folder_ / "srt.ts"), 10000u);
  EXPECT_EQ(ProbeAudio(folder_ / "srt.ts"), "aac,48000");
}

// The first segment `playlist` lists, once one is complete; empty before.
std::filesystem::path FirstSegment(const std::filesystem::path& playlist) {
  std::ifstream in(playlist);
  std::string line;
  bool listed = false;
  while (std::getline(in, line)) {
    if (line.rfind("#EXTINF", 0) == 0) {
      listed = true;
    } else if (listed && !line.empty() && line[0] != '#') {
      return playlist.parent_path() / line;
    }
  }
  return {};
}

// An HLS group whose lead writes into a folder: one follower is switched off, the other has
// no folder or name of its own and writes beside the lead through the lead's connection.
TEST_F(StreamOutputsE2E, HlsGroupStreamsWithAFollowerOffAndOneOnTheLeadsConnection) {
  settings.general.on = true;
  for (int i : {1, 2, 3}) {
    StreamSettings& s = settings.stream[i];
    s.protocol = i == 1 ? 10 : 13;
    s.encoder = 1;
    s.samplerate = 9;
    s.bitrate = 96;
    s.fragment_time = 1.0;
  }
  settings.stream[1].on = true;
  settings.stream[1].host = folder_.string();
  settings.stream[1].mount = "lead";
  settings.stream[2].on = true;  // no host, no mount
  settings.stream[3].on = false;
  EXPECT_EQ(CreateStages(owner, 128), nullptr);
  std::unique_ptr<StreamStagesBase> owned(owner.current_stages.exchange(nullptr));
  ASSERT_NE(owned, nullptr);
  auto& stages = static_cast<StreamStages&>(*owned);
  stages.ApplySettings();
  AudioFeed feed(stages);
  const std::filesystem::path lead = folder_ / "lead.m3u8";
  const std::filesystem::path follower = folder_ / "lead_stream3.m3u8";
  for (const auto& playlist : {lead, follower}) {
    EXPECT_TRUE(WaitFor([&] { return !FirstSegment(playlist).empty(); }, 20s))
        << playlist << ": " << stages.output(1).PublishedStatus().status.error_string;
  }
  stages.StopOutputs();
  for (const auto& playlist : {lead, follower}) {
    const std::filesystem::path segment = FirstSegment(playlist);
    if (segment.empty()) continue;
    EXPECT_GT(std::filesystem::file_size(segment), 1000u) << segment;
    EXPECT_EQ(ProbeAudio(segment), "aac,48000") << segment;
  }
}

}  // namespace
}  // namespace castplug
