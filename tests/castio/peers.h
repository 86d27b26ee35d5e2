// What the castio network tests share beside the peer helpers: a temporary folder, a tone
// fed through a castio stream, and ffprobe's view of what arrived.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "abi/castio_api.h"
#include "tests/support/log_lines.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace peers {

using namespace std::chrono_literals;

inline const CastioApi& Api() {
  return *KELMOR_Castio_Init();
}

// Every log line castio writes during a test, at the level the test set.
using testkit::LogLines;

// A test that collects castio's log lines (level 6) and checks at its end that no line
// carried one of `secrets_`.
class LogCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Api().SetLogCallback(&LogLines::Sink, nullptr);
    Api().SetLogLevel(6);
  }
  void TearDown() override {
    Api().SetLogCallback(nullptr, nullptr);
    Api().SetLogLevel(0);
    const auto lines = LogLines::Take();
    for (const auto& [severity, line] : lines) {
      for (const std::string& secret : secrets_) {
        if (!secret.empty()) {
          EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
      }
    }
    if (expect_lines_) {
      EXPECT_FALSE(lines.empty());
    }
  }
  std::vector<std::string> secrets_;
  bool expect_lines_ = false;  // a test that must have logged something
};

// A folder of the test's own, removed with everything in it.
struct TempDir : testkit::TempDir {
  TempDir() : testkit::TempDir("castio_net") {}
};

// What ffprobe sees in a file: the first audio stream's codec, rate and channels, and the
// duration of its packets.
struct Probe {
  std::string codec;
  int rate = 0;
  int channels = 0;
  double duration = 0;
  double start = -1;  // the first time stamp, in seconds; -1 without packets
};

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
  p.start = first;
  return p;
}

// A stream of the table, configured and connected; the destructor closes and destroys it.
class Stream {
 public:
  Stream(uint32_t protocol, const char* name)
      : protocol_(protocol), name_(name), s_(Api().CreateStream(protocol, name)) {
    Api().InitStreamConfig(&config);
  }
  ~Stream() { Destroy(); }
  // Destroys the stream object and makes a new one of the same protocol and name, as the
  // worker does for new settings; the configuration stays.
  void Renew() {
    Destroy();
    s_ = Api().CreateStream(protocol_, name_.c_str());
  }
  // Closes and destroys the stream object: the stream's end.
  void Destroy() {
    if (s_ == nullptr) return;
    Api().Close(s_);
    Api().DestroyStream(s_);
    s_ = nullptr;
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
      const auto call = std::chrono::steady_clock::now();
      const int64_t rc =
          planar ? api.Encode(s_, l.data(), l.data(), r.data(), block, pos, nullptr, nullptr)
                 : api.Encode(s_, a.data(), a.data(), r.data(), block, pos, nullptr, nullptr);
      longest_encode = std::max(longest_encode, std::chrono::steady_clock::now() - call);
      if (rc != 0) return false;
      std::this_thread::sleep_until(
          start + std::chrono::microseconds(int64_t(double(pos + block) * 1e6 / rate / speed)));
    }
    return true;
  }

  CastioStreamConfig config;
  // The longest single Encode call of the Feed calls so far.
  std::chrono::steady_clock::duration longest_encode{};

 private:
  uint32_t protocol_;
  std::string name_;
  CastioHandle s_;
};

}  // namespace peers
