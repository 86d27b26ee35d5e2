// Test support of the stages objects: an owner with its records, a castio table whose
// converter copies each chunk unchanged (and counts its pushes), and FIFOs published into
// outputs without a worker.
#pragma once

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "castplug/stream/stages.h"

namespace castplug::testing_support {

// Lets stage code run in tests with a copying converter and no worker. TestOwner wires a
// StagesOwner to records it holds itself and starts a CastioBinding on CopyConverter, whose
// functions are reached through a CastioApi table. ToneChunk makes input, SrcPush stores it, and
// SrcOutput with SrcOutputFrames hands the same samples back. CopyConverter's state is static, so
// every TestOwner in the process shares it, and counts carry over until Reset is called.
class NullMetadataOwner : public metadata::MetadataOwner {
 public:
  explicit NullMetadataOwner(const OptionMap& options) : options_(options) {}
  const OptionMap& Options() const override { return options_; }
  void SetNamedVariable(const std::string&, const std::string&) override {}
  void RemoveNamedVariable(const std::string&) override {}

 private:
  // Held by reference, so the map must outlive this object; TestOwner meets this by declaring
  // options before metadata_owner.
  const OptionMap& options_;
};

// castio's converter as a copy: every (source, rate) pair hands the chunk out unchanged.
struct CopyConverter {
  static constexpr int kMaxFrames = 256;
  static inline int pushes[7][10] = {};
  static inline uint32_t frames = 0;
  static inline bool destroyed = false;
  static inline float out[7][10][2 * kMaxFrames];
  static inline float left[7][10][kMaxFrames];
  static inline float right[7][10][kMaxFrames];
  static inline uint32_t produced[7][10] = {};

  // Clears counts and sizes but leaves the sample buffers as they were; with produced at 0,
  // SrcOutputFrames reports no frames for them.
  static void Reset() {
    std::memset(pushes, 0, sizeof(pushes));
    std::memset(produced, 0, sizeof(produced));
    frames = 0;
    destroyed = false;
  }
  // Rate index 0 is refused although the arrays have a column for it, so (0, 0) is invalid and (6,
  // 9) is the last usable pair.
  static bool Valid(uint32_t s, uint32_t r) { return s < 7 && r >= 1 && r < 10; }
  static int64_t Start() { return 1; }
  static void Stop() {}
  static void SetLogCallback(CastioLogCallback, void*) {}
  static void SetLogLevel(int32_t) {}
  static CastioHandle CreateObject(uint32_t kind, const char*) {
    // The handle is only a non-null token: no function here reads it, so all source objects share
    // the same static buffers.
    return kind == kCastioObjectSrc ? reinterpret_cast<CastioHandle>(&frames) : nullptr;
  }
  static void DestroyObject(CastioHandle) { destroyed = true; }
  static void SetChunkFrames(CastioHandle, int32_t n) { frames = static_cast<uint32_t>(n); }
  static void SrcPush(CastioHandle, uint32_t s, uint32_t r, uint32_t n, uint64_t,
                      const float* const* inputs) {
    // A refused push leaves the count, samples and size of the previous push in place. The size
    // check keeps the copy inside its slot: 256 frames are 512 floats, exactly one slot of out.
    if (!Valid(s, r) || n > kMaxFrames) return;
    ++pushes[s][r];
    std::memcpy(out[s][r], inputs[0], size_t{n} * 2 * sizeof(float));
    produced[s][r] = n;
  }
  static uint32_t SrcOutputFrames(CastioHandle, uint32_t s, uint32_t r) {
    return Valid(s, r) ? produced[s][r] : 0;
  }
  static const float* SrcOutput(CastioHandle, uint32_t s, uint32_t r) {
    return Valid(s, r) ? out[s][r] : nullptr;
  }
  static float* SrcLeftPlane(CastioHandle, uint32_t s, uint32_t r) {
    return Valid(s, r) ? left[s][r] : nullptr;
  }
  static float* SrcRightPlane(CastioHandle, uint32_t s, uint32_t r) {
    return Valid(s, r) ? right[s][r] : nullptr;
  }
  static const CastioApi* Init() {
    static const CastioApi api = [] {
      CastioApi a{};
      a.version = 2;
      a.Start = &Start;
      a.Stop = &Stop;
      a.SetLogCallback = &SetLogCallback;
      a.SetLogLevel = &SetLogLevel;
      a.CreateObject = &CreateObject;
      a.DestroyObject = &DestroyObject;
      a.SetChunkFrames = &SetChunkFrames;
      a.SrcPush = &SrcPush;
      a.SrcOutputFrames = &SrcOutputFrames;
      a.SrcOutput = &SrcOutput;
      a.SrcLeftPlane = &SrcLeftPlane;
      a.SrcRightPlane = &SrcRightPlane;
      return a;
    }();
    return &api;
  }
  static const CastioApi* Unbound() { return nullptr; }
};

// An owner with its own records; castio is the copying converter unless told otherwise.
struct TestOwner {
  PluginSettings settings;
  LiveStatus live;
  OptionMap options;
  NullMetadataOwner metadata_owner{options};
  PluginSourceTable sources;
  CastioBinding castio{&CopyConverter::Init};
  StagesOwner owner;

  TestOwner() {
    castio.Start();
    owner.settings = &settings;
    owner.live_status = &live;
    owner.options = &options;
    owner.metadata_owner = &metadata_owner;
    owner.plugin_sources = &sources;
    owner.castio = &castio;
    owner.instance_name = "test";
  }
};

// Publishes a FIFO into an output the way a worker does.
inline AudioFifo* GiveFifo(CStreamOutput& output, int32_t rate_index, bool planar) {
  auto fifo = std::make_unique<AudioFifo>(rate_index, planar);
  // Taken before the move, which empties fifo; the returned pointer does not own the object.
  AudioFifo* raw = fifo.get();
  output.fifoSlot.Publish(std::move(fifo));
  return raw;
}

// A chunk of a two-tone signal, frame `start` on.
inline std::vector<float> ToneChunk(uint32_t frames, uint64_t start, float gain = 0.5f) {
  std::vector<float> chunk(2 * size_t{frames});
  for (uint32_t n = 0; n < frames; ++n) {
    // The time comes from the absolute frame, so a chunk of 256 frames from 0 and the next from
    // 256 join without a phase jump.
    const double t = static_cast<double>(start + n) / 48000.0;
    chunk[2 * n] = static_cast<float>(gain * std::sin(2 * M_PI * 440.0 * t));
    chunk[2 * n + 1] = static_cast<float>(gain * std::sin(2 * M_PI * 660.0 * t + 0.3));
  }
  return chunk;
}

}  // namespace castplug::testing_support
