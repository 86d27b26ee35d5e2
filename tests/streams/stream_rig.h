// What the stream outputs' end-to-end test and soak run share: an Icecast server in its own
// folder on a port the system picked, started and stopped by its pid, and an audio feed
// that plays the host's audio thread in real time.
#pragma once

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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "castplug/stream/stages.h"
#include "tests/support/peer_process.h"

extern char** environ;

namespace castplug::stream_rig {

using namespace std::chrono_literals;

// $TMPDIR, or /tmp when it is not set.
inline std::filesystem::path TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

using peers::FreePort;
using peers::HttpGet;
using peers::RandomHex;

// An Icecast server in its own folder on a port the system picked; Stop and Start keep the
// folder, port and password, so the outputs find it again.
class Icecast {
 public:
  Icecast() {
    std::string templ = (TempRoot() / "icecast_XXXXXX").string();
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

inline float Music(uint64_t frame, int channel) {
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

}  // namespace castplug::stream_rig
