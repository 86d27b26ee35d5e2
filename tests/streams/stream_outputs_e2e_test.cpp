// Stream outputs end to end: a stages object fed with music in real time, six outputs on
// their workers streaming through the real castio: Icecast MP3, Icecast Opus, HLS into a
// folder and a synchronised HLS pair. The Icecast server is stopped and started again by
// its pid; the Icecast outputs reconnect and send their title again while the HLS outputs
// stream on. A gain change is taken without a reconnect, a bit-rate change reconnects.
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

extern char** environ;

namespace castplug {
namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::NullMetadataOwner;

std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string s;
  for (size_t i = 0; i < bytes; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", unsigned(rd() & 0xff));
    s += b;
  }
  return s;
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string HttpGet(uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == ssize_t(req.size())) {
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return out;
}

// An Icecast server in its own folder on a port the system picked; Stop and Start keep the
// folder, port and password, so the outputs find it again.
class Icecast {
 public:
  Icecast() {
    std::string templ = (std::filesystem::path(::testing::TempDir()) / "icecast_XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
    port_ = FreePort();
    password_ = RandomHex(12);
    const bool root = ::geteuid() == 0;
    ::chmod(dir_.c_str(), 0755);
    std::filesystem::create_directories(dir_ / "log");
    if (root) std::system(("chown icecast2:icecast '" + (dir_ / "log").string() + "'").c_str());
    std::ofstream cfg(dir_ / "icecast.xml");
    cfg << "<icecast><limits><sources>16</sources><burst-size>65536</burst-size>"
        << "<source-timeout>5</source-timeout></limits>"
        << "<authentication><source-password>" << password_ << "</source-password>"
        << "<admin-user>admin</admin-user><admin-password>" << RandomHex(12)
        << "</admin-password></authentication><hostname>127.0.0.1</hostname>"
        << "<listen-socket><port>" << port_ << "</port><bind-address>127.0.0.1</bind-address>"
        << "</listen-socket>"
        << "<paths><basedir>/usr/share/icecast2</basedir><logdir>" << (dir_ / "log").string()
        << "</logdir><webroot>/usr/share/icecast2/web</webroot>"
        << "<adminroot>/usr/share/icecast2/admin</adminroot></paths>"
        << "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>"
        << "<loglevel>3</loglevel></logging><security><chroot>0</chroot>";
    if (root) cfg << "<changeowner><user>icecast2</user><group>icecast</group></changeowner>";
    cfg << "</security></icecast>\n";
    cfg.close();
    ::chmod((dir_ / "icecast.xml").c_str(), 0644);
  }
  ~Icecast() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Start() {
    const std::string config = (dir_ / "icecast.xml").string();
    char* argv[] = {const_cast<char*>(KELMOR_ICECAST2), const_cast<char*>("-c"),
                    const_cast<char*>(config.c_str()), nullptr};
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (::posix_spawn(&pid_, KELMOR_ICECAST2, nullptr, nullptr, argv, environ) != 0) {
        pid_ = 0;
        return false;
      }
      for (int i = 0; i < 30; ++i) {
        if (Status().find("200 OK") != std::string::npos) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) break;  // the port is not free yet
        std::this_thread::sleep_for(100ms);
      }
      Stop();
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  std::string Status() const { return HttpGet(port_, "/status-json.xsl"); }
  uint16_t port() const { return port_; }
  const std::string& password() const { return password_; }

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  std::string password_;
  pid_t pid_ = 0;
};

float Music(uint64_t frame, int channel) {
  const double t = static_cast<double>(frame) / 48000.0;
  return static_cast<float>(0.2 * std::sin(2 * M_PI * 440.0 * t + channel) +
                            0.1 * std::sin(2 * M_PI * 660.0 * t) +
                            0.05 * std::sin(2 * M_PI * 0.3 * t));
}

// The host's audio thread: 128-frame chunks at real time.
class AudioFeed {
 public:
  explicit AudioFeed(StreamStagesBase& stages) : stages_(stages), thread_([this] { Loop(); }) {}
  ~AudioFeed() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Loop() {
    constexpr uint32_t kFrames = 128;
    std::vector<float> chunk(2 * kFrames);
    uint64_t at = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      for (uint32_t n = 0; n < kFrames; ++n) {
        chunk[2 * n] = Music(at + n, 0);
        chunk[2 * n + 1] = Music(at + n, 1);
      }
      stages_.Process_Interleaved(chunk.data(), nullptr);
      at += kFrames;
      next += std::chrono::microseconds(kFrames * 1'000'000 / 48000);
      std::this_thread::sleep_until(next);
    }
  }
  StreamStagesBase& stages_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

enum class Target { kIcecast, kHlsFolder, kHlsSync };

// One output of the run. An SRT output is one more row once castio carries it.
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
};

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
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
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
  for (const char* other : {"Stream 3: Status", "Stream 4: Status", "Stream 5: Status"}) {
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
}

}  // namespace
}  // namespace castplug
