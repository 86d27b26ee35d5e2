// Inside the castio stand-in: the log sink kept for the plug-in, the objects behind the
// handles of its table, and the sample-rate converter. Not a public interface.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "abi/castio_api.h"

struct SwrContext;

namespace castio {

// Logs through the callback the plug-in installed, when the level admits it. `realtime`
// marks the message for the plug-in's lock-free queue. Any thread.
void Log(int32_t severity, const char* text, bool realtime = false);
inline void Log(int32_t severity, const std::string& text, bool realtime = false) {
  Log(severity, text.c_str(), realtime);
}
bool LogEnabled(int32_t severity);

// The fixed sample rates by castio's sample-rate value (1..9); 0 for Auto or unknown.
uint32_t RateHz(uint32_t value);
uint32_t RateValue(uint32_t hz);

constexpr uint32_t kInputRate = 48000;
constexpr uint32_t kSources = 7;  // main audio and six sub-plug-in sources
constexpr uint32_t kRateValues = 10;

struct Object {
  explicit Object(uint32_t kind, std::string name) : kind(kind), name(std::move(name)) {}
  virtual ~Object() = default;
  const uint32_t kind;
  const std::string name;
};

// The sample-rate converter, kind 7: one converter per source and output rate, all made by
// SetChunkFrames, so that a push allocates nothing. libswresample with a 64-tap filter
// (cut-off at 95 % of the output's Nyquist): it works per call, so each chunk costs about
// the same, where libsoxr's block-wise work makes some chunks far dearer (bench/castio_bench).
class SrcObject final : public Object {
 public:
  explicit SrcObject(std::string name) : Object(kCastioObjectSrc, std::move(name)) {}
  ~SrcObject() override;

  // Control thread: (re)makes every converter and buffer for chunks of `frames`.
  bool SetChunkFrames(int32_t frames);
  // Audio thread: converts one interleaved stereo chunk.
  void Push(uint32_t source, uint32_t rate, uint32_t frames, const float* input);
  uint32_t OutputFrames(uint32_t source, uint32_t rate) const;
  const float* Output(uint32_t source, uint32_t rate) const;
  float* LeftPlane(uint32_t source, uint32_t rate);
  float* RightPlane(uint32_t source, uint32_t rate);
  // Delay of the converter in output frames.
  uint32_t Latency(uint32_t source, uint32_t rate) const;

 private:
  struct Lane {
    SwrContext* swr = nullptr;  // null for 48000 Hz, which is copied
    uint32_t out_rate = 0;
    std::vector<float> out;  // interleaved
    std::vector<float> left;
    std::vector<float> right;
    uint32_t capacity = 0;  // frames
    uint32_t produced = 0;
  };
  Lane* Find(uint32_t source, uint32_t rate);
  const Lane* Find(uint32_t source, uint32_t rate) const;
  void Clear();

  uint32_t frames_ = 0;
  std::array<Lane, kSources * kRateValues> lanes_{};
};

class StreamObject;  // stream.h

// castio's stream states as the plug-in reads them.
enum StreamState : int32_t {
  kStateCreated = 1,
  kStateReady = 2,  // configured: the worker may connect
  kStateConnecting = 3,
  kStateRunning = 4,
  kStateWaitSync = 5,  // connected, waiting for StartStream
  kStateConfigError = 7,
  kStateConnectError = 8,
};

constexpr uint32_t kStreamKind = 1;

}  // namespace castio
