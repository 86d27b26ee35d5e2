// What the castio network tests share: a temporary folder, free ports, a peer program run
// with its output in files and stopped by its pid (also when a test fails), a tone fed
// through a castio stream, and ffprobe's view of what arrived.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "castplug/host/castio_api.h"

extern char** environ;

namespace peers {

using namespace std::chrono_literals;

inline const CastioApi& Api() {
  return *KELMOR_Castio_Init();
}

inline std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string s;
  for (size_t i = 0; i < bytes; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", unsigned(rd() & 0xff));
    s += b;
  }
  return s;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A folder of the test's own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string templ =
        (std::filesystem::path(::testing::TempDir()) / "castio_net_XXXXXX").string();
    const char* made = ::mkdtemp(templ.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline bool Bindable(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port the system picks; with `spread`, the ports port+1 .. port+spread are free too
// (RTCP and the FEC ports). `type` SOCK_STREAM or SOCK_DGRAM.
inline uint16_t FreePort(int type, int spread = 0) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    uint16_t port = ntohs(a.sin_port);
    if (spread > 0) port &= 0xfffe;  // RTP takes an even port
    if (port + spread > 65535) continue;
    bool free = true;
    for (int i = 0; i <= spread && free; ++i) free = Bindable(type, uint16_t(port + i));
    if (free) return port;
  }
  return 0;
}

inline bool TcpListening(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A peer program: standard output and error go to files; the destructor stops it by its
// pid (the given signal, then SIGKILL after 5 s) and reaps it.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::filesystem::path& out,
          const std::filesystem::path& err, int stop_signal = SIGTERM)
      : stop_signal_(stop_signal), err_(err) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits up to `limit` for the program to end by itself; true when it did.
  bool WaitExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        exit_status_ = status;
        return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Sends the stop signal and waits; once more after a second (ffmpeg leaves a blocked read
  // only at the second SIGINT), then SIGKILL when it does not end in 5 s.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, stop_signal_);
    if (!WaitExit(1s)) ::kill(pid_, stop_signal_);
    if (!WaitExit(4s)) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = 0;
    }
  }
  std::string Errors() const { return ReadFile(err_); }

 private:
  pid_t pid_ = 0;
  int stop_signal_;
  int exit_status_ = 0;
  std::filesystem::path err_;
};

// What ffprobe sees in a file: the first audio stream's codec, rate and channels, and the
// duration of its packets.
struct Probe {
  std::string codec;
  int rate = 0;
  int channels = 0;
  double duration = 0;
};

inline std::string Run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline std::string Field(const std::string& line, const char* key) {
  const std::string k = std::string(key) + "=";
  size_t at = line.find(k);
  while (at != std::string::npos && at > 0 && line[at - 1] != '|') at = line.find(k, at + 1);
  if (at == std::string::npos) return {};
  const size_t stop = line.find('|', at);
  return line.substr(at + k.size(),
                     stop == std::string::npos ? std::string::npos : stop - at - k.size());
}

// Packet durations summed (first to last time stamp plus the last packet), so that a file
// without a duration in its header is measured too.
inline Probe ProbeFile(const std::string& ffprobe, const std::string& url,
                       const std::string& extra = {}) {
  const std::string out =
      Run(ffprobe + " -v error " + extra +
          " -select_streams a:0 -show_entries"
          " stream=codec_name,sample_rate,channels:packet=pts_time,duration_time"
          " -of compact=p=0 '" +
          url + "' 2>&1");
  Probe p;
  double first = -1, last = 0, last_duration = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    if (!Field(line, "codec_name").empty()) {
      p.codec = Field(line, "codec_name");
      p.rate = std::atoi(Field(line, "sample_rate").c_str());
      p.channels = std::atoi(Field(line, "channels").c_str());
    } else if (!Field(line, "pts_time").empty() && Field(line, "pts_time") != "N/A") {
      const double t = std::atof(Field(line, "pts_time").c_str());
      if (first < 0 || t < first) first = t;
      if (t >= last) {
        last = t;
        last_duration = std::atof(Field(line, "duration_time").c_str());
      }
    }
  }
  if (first >= 0) p.duration = last - first + last_duration;
  return p;
}

// A stream of the table, configured and connected; the destructor closes and destroys it.
class Stream {
 public:
  Stream(uint32_t protocol, const char* name) : s_(Api().CreateStream(protocol, name)) {
    Api().InitStreamConfig(&config);
  }
  ~Stream() {
    Api().Close(s_);
    Api().DestroyStream(s_);
  }
  CastioHandle handle() const { return s_; }
  int64_t Apply() { return Api().ApplyStreamConfig(s_, &config); }
  bool Connect() { return (Api().Connect(s_, nullptr, nullptr) & 0xff) == 1; }
  std::string Error() const { return Api().GetErrorText(s_); }
  int32_t State() const { return Api().GetState(s_); }

  // Encodes `seconds` of a 440 Hz tone with some noise at `speed` times real time; false
  // when an encode failed.
  bool Feed(double seconds, uint32_t rate, double speed = 1.0) {
    const CastioApi& api = Api();
    api.StartStream(s_);
    const uint32_t block = api.GetBlockSize(s_);
    const bool planar = api.IsPlanar(s_);
    std::vector<float> a(2 * block), l(block), r(block);
    std::minstd_rand noise(7);
    std::uniform_real_distribution<float> dist(-0.1f, 0.1f);
    const auto start = std::chrono::steady_clock::now();
    const uint64_t total = uint64_t(seconds * rate);
    for (uint64_t pos = 0; pos < total; pos += block) {
      for (uint32_t i = 0; i < block; ++i) {
        const float x =
            float(0.3 * std::sin(2 * std::numbers::pi * 440.0 * double(pos + i) / rate));
        a[2 * i] = l[i] = x + dist(noise);
        a[2 * i + 1] = r[i] = x + dist(noise);
      }
      const int64_t rc =
          planar ? api.Encode(s_, l.data(), l.data(), r.data(), block, pos, nullptr, nullptr)
                 : api.Encode(s_, a.data(), a.data(), r.data(), block, pos, nullptr, nullptr);
      if (rc != 0) return false;
      std::this_thread::sleep_until(
          start + std::chrono::microseconds(int64_t(double(pos + block) * 1e6 / rate / speed)));
    }
    return true;
  }

  CastioStreamConfig config;

 private:
  CastioHandle s_;
};

}  // namespace peers
