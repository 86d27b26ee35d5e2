// What the stream outputs' end-to-end test and soak run share: an Icecast server in its own
// folder on a port the system picked, started and stopped by its pid, and an audio feed
// that plays the host's audio thread in real time.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "castplug/stream/stages.h"
#include "tests/support/icecast.h"
#include "tests/support/peer_process.h"

namespace castplug::stream_rig {

using namespace std::chrono_literals;

// $TMPDIR, or /tmp when it is not set.
inline std::filesystem::path TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The outputs' server: a source silent for 5 s is dropped, so a stalled output shows.
class Icecast : public peers::Icecast {
 public:
  Icecast() : peers::Icecast(KELMOR_ICECAST2, {.source_timeout = 5}) {}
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
