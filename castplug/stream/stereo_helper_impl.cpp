// Compiled once per instruction-set build with KELMOR_ISA_NS naming its namespace. Never
// with fast-math: the non-finite checks below must stay.
//
// Nothing here may instantiate an inline function shared with other translation units
// (standard templates, inline members of our headers): the linker keeps one copy of such a
// function, possibly the one compiled for the widest instruction set, and another build
// would then run it. Hence the local helpers and the C library calls.
#include <math.h>

#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "castplug/host/log_bridge.h"
#include "castplug/stream/stereo_helper_build.h"

#ifndef KELMOR_ISA_NS
// Without a name from the build the code lands in isa_sse2, so two builds that both omit the macro
// would define the same factory twice.
#define KELMOR_ISA_NS isa_sse2
#endif

namespace castplug {
namespace KELMOR_ISA_NS {

namespace {

constexpr float kClip = 0.9988493919372559f;  // -0.01 dBFS
constexpr float kLargest = FLT_MAX;

float Min(float a, float b) {
  return b < a ? b : a;
}
// When either value is NaN, Min and Max return the first argument, so argument order matters:
// Max(p, Abs(x)) in the meter keeps p when a sample is NaN.
float Max(float a, float b) {
  return a < b ? b : a;
}
float Abs(float v) {
  return __builtin_fabsf(v);
}
size_t MinSize(uint64_t a, uint64_t b) {
  return static_cast<size_t>(a < b ? a : b);
}

// Floats starting on a 64-byte boundary; the byte before the data holds the distance - 1.
class AlignedFloats {
 public:
  AlignedFloats() = default;
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;
  ~AlignedFloats() { Release(); }

  // Room for `count` values; keeps the memory when it is large enough.
  void Reserve(size_t count) {
    if (count <= capacity_) return;
    if (count > (SIZE_MAX - 64) / sizeof(float)) ThrowOutOfMemory();
    auto* raw = static_cast<unsigned char*>(std::malloc(count * sizeof(float) + 64));
    if (raw == nullptr) ThrowOutOfMemory();
    // The distance is 1 to 64, never 0, so a byte before the data always exists and distance - 1
    // fits in it. An address ending in 16 gives 48 and stores 47; an aligned one gives 64 and
    // stores 63.
    const size_t distance = 64 - (reinterpret_cast<uintptr_t>(raw) & 63U);
    unsigned char* start = raw + distance;
    start[-1] = static_cast<unsigned char>(distance - 1);
    // The old block goes only after the new allocation succeeded. Its values are not carried over,
    // so callers fill the buffer again after each Reserve.
    Release();
    data_ = reinterpret_cast<float*>(start);
    capacity_ = count;
  }
  float* data() { return data_; }

 private:
  void Release() {
    if (data_ == nullptr) return;
    auto* start = reinterpret_cast<unsigned char*>(data_);
    std::free(start - (static_cast<size_t>(start[-1]) + 1));
    data_ = nullptr;
    capacity_ = 0;
  }
  float* data_ = nullptr;
  size_t capacity_ = 0;
};

struct StageHistory {
  float x1[2], x2[2], y1[2], y2[2];
};

struct IirCascadeState {
  // Set by the first logged failure and cleared by the next block that ends finite.
  bool error_reported = false;
  StageHistory stage[3] = {};
};

struct PeakMeterState {
  float peak[2] = {0, 0};
  float hold[2] = {0, 0};
  // Seconds left before the held value may start to fall.
  float timer[2] = {0, 0};
};

// One stage over m interleaved frames, both channels per frame.
void RunBiquad(const float* in, float* out, size_t m, StageHistory& h, const float (&c)[2][5]) {
  for (size_t n = 0; n < m; ++n) {
    for (int ch = 0; ch < 2; ++ch) {
      // The input is read before the output is written, so `in` and `out` may be the same buffer,
      // as the later stages of RunStages need.
      const float x = in[2 * n + ch];
      const float* k = c[ch];
      const float y =
          k[0] * x + k[1] * h.x1[ch] + k[2] * h.x2[ch] - k[3] * h.y1[ch] - k[4] * h.y2[ch];
      // The older value must be shifted before the newer one is overwritten.
      h.x2[ch] = h.x1[ch];
      h.x1[ch] = x;
      h.y2[ch] = h.y1[ch];
      h.y1[ch] = y;
      out[2 * n + ch] = y;
    }
  }
}

void RunStages(const float* in, float* out, size_t m, IirCascadeState& s,
               const BiquadCoefficients& c) {
  RunBiquad(in, out, m, s.stage[0], c.c[0]);
  RunBiquad(out, out, m, s.stage[1], c.c[1]);
  RunBiquad(out, out, m, s.stage[2], c.c[2]);
}

bool Finite(float v) {
  // NaN fails every comparison and an infinity exceeds FLT_MAX, so both give false.
  return Abs(v) <= kLargest;
}

// A NaN or infinity in any element keeps the sum non-finite, so one test covers a whole block.
// Huge finite values can overflow the sum as well.
float Sum(const float* v, size_t count) {
  float sum = 0;
  for (size_t i = 0; i < count; ++i) sum += v[i];
  return sum;
}

// Both Process variants end in ProcessFrames, which applies gain, filter, clipper and meter in
// that order and writes the result back. Setup has to come before the first block, because the
// meter divides by the rate it stores.
class Helper final : public StereoBufferHelper {
 public:
  void SetupPreset(uint32_t mode, int32_t sample_rate) override {
    Setup(GetAdaptivePreset(mode), sample_rate);
  }

  void Setup(const AdaptivePreset* preset, int32_t sample_rate) override {
    const bool was_active = active_;
    active_ = preset != nullptr;
    rate_ = static_cast<float>(sample_rate);
    inverse_rate_ = 1.0f / rate_;
    if (preset != nullptr) {
      // Histories are cleared only when going from off to on. Changing the preset while active
      // keeps them, so the filter continues from the running signal; meter and energy gains
      // restart on every Setup.
      if (!was_active) {
        for (auto& st : cascade_.stage) st = StageHistory{};
      }
      double fn[3], gains[3];
      for (int i = 0; i < 3; ++i) {
        fn[i] = preset->f[i] / static_cast<double>(rate_);
        gains[i] = ::pow(10.0, preset->g[i] / 20.0);
      }
      DesignBiquads(coefficients_, fn, preset->q, gains, 3);
    }
    for (float& v : snapshot_) v = 0;
    meter_ = PeakMeterState{};
    energy_gain_[0] = energy_gain_[1] = 1.0f;
  }

  void SetGain(float gain_db, bool clip) override {
    // Decibels become an amplitude factor: 6.0206 dB gives about 2.0.
    input_gain_ = static_cast<float>(::pow(10.0, static_cast<double>(gain_db) / 20.0));
    clip_ = clip;
  }

  void Process(FloatBuffer& interleaved) override {
    // An odd last value belongs to no frame and stays untouched: size 5 gives m = 2.
    const size_t m = static_cast<size_t>(interleaved.size / 2);
    if (m == 0) return;  // nothing to measure: the gains stay as they are
    ProcessFrames(interleaved.data, m);
  }

  void ProcessPlanar(FloatBuffer& left, FloatBuffer& right) override {
    const size_t m = MinSize(left.size, right.size);
    if (m == 0) return;
    // This needs a buffer of its own, since ProcessFrames fills input_ while still reading the
    // block. Values beyond the shorter channel are left alone.
    planar_.Reserve(2 * m);
    float* v = planar_.data();
    for (size_t n = 0; n < m; ++n) {
      v[2 * n] = left.data[n];
      v[2 * n + 1] = right.data[n];
    }
    ProcessFrames(v, m);
    for (size_t n = 0; n < m; ++n) {
      left.data[n] = v[2 * n];
      right.data[n] = v[2 * n + 1];
    }
  }

  std::array<double, 4> GetLevels() const override {
    const float floor = 1e-7f;
    auto db = [&](float v) { return 20.0 * ::log10(static_cast<double>(Max(v, floor))); };
    // Holds come first here, while the snapshot stores peaks first. The floor of 1e-7 makes
    // silence read -140 dB.
    return {db(snapshot_[2]), db(snapshot_[3]), db(snapshot_[0]), db(snapshot_[1])};
  }

  std::array<double, 4> GetGains() const override {
    auto db = [](float g) {
      // These are energy ratios, hence 10 and not 20 times the logarithm: a ratio of 2 reads about
      // 3.01 dB.
      return g <= 0.0f ? -9999.0 : static_cast<double>(10.0f * ::log10f(g));
    };
    return {db(energy_gain_[0]), db(energy_gain_[1]), db(energy_gain_[0]), db(energy_gain_[1])};
  }

  const BiquadCoefficients& coefficients() const override { return coefficients_; }

 private:
  void ProcessFrames(float* block, size_t m) {
    const size_t count = 2 * m;
    input_.Reserve(count);
    float* in = input_.data();
    // Scaling into a separate buffer keeps the filter's input intact for the energy comparison and
    // for a second run after an overflow.
    for (size_t i = 0; i < count; ++i) in[i] = block[i] * input_gain_;
    float* out = in;
    if (active_) {
      output_.Reserve(count);
      out = output_.data();
      RunIirCascade(in, out, m);
      // Added to both sums, the floor avoids 0 / 0 and pulls the ratio of a near-silent block
      // towards 1.
      const float floor = static_cast<float>(m) / 2048.0f;
      // Longer blocks move the average further: 480 frames at 48000 Hz give about 0.46, and from
      // 1043 frames on the cap of 1 replaces the old value entirely.
      const float alpha = Min(1.0f, 46.051701859880914f * static_cast<float>(m) * inverse_rate_);
      for (int ch = 0; ch < 2; ++ch) {
        float e_out = floor, e_in = floor;
        for (size_t n = 0; n < m; ++n) {
          e_out += out[2 * n + ch] * out[2 * n + ch];
          e_in += in[2 * n + ch] * in[2 * n + ch];
        }
        energy_gain_[ch] += alpha * (e_out / e_in - energy_gain_[ch]);
      }
    } else {
      energy_gain_[0] = energy_gain_[1] = 1.0f;
    }
    // Clipping follows the energy measurement, so it does not count as filter gain, and precedes
    // the meter, which therefore shows the delivered signal.
    if (clip_) {
      for (size_t i = 0; i < count; ++i) out[i] = Min(Max(out[i], -kClip), kClip);
    }
    UpdatePeakMeter(out, m);
    if (out != block) memcpy(block, out, count * sizeof(float));
  }

  void RunIirCascade(const float* in, float* out, size_t m) {
    const size_t count = 2 * m;
    RunStages(in, out, m, cascade_, coefficients_);
    // Checking the last frame is enough: the recursion feeds each output into the next, so a
    // non-finite value persists to the end of the block in its channel.
    if (Finite(out[count - 2]) && Finite(out[count - 1])) {
      cascade_.error_reported = false;
      return;
    }
    if (!Finite(Sum(in, count))) {
      Report(" Got invalid IIR input, resetting input and filter");
      for (auto& st : cascade_.stage) st = StageHistory{};
      // Zeros through cleared histories give a silent block and leave the filter at rest for the
      // next one.
      for (size_t i = 0; i < count; ++i) out[i] = 0.0f;
      RunStages(out, out, m, cascade_, coefficients_);
      return;
    }
    if (!Finite(Sum(out, count))) {
      Report(" Ran into IIR overflow, resetting");
      for (auto& st : cascade_.stage) st = StageHistory{};
      // The input was finite, so the block is filtered again from cleared histories instead of
      // being muted.
      RunStages(in, out, m, cascade_, coefficients_);
      return;
    }
    CP_AUDIO_LOG(6, " IIR FPU exception, but not error");
  }

  void Report(const char* text) {
    if (cascade_.error_reported) return;
    cascade_.error_reported = true;
    CP_AUDIO_LOG(3, text);
  }

  void UpdatePeakMeter(const float* out, size_t m) {
    const float t = static_cast<float>(m) / rate_;
    // Decay factor for this block's duration, about 11.76 dB per second: 480 frames at 48000 Hz
    // give roughly 0.9865.
    const float d = ::powf(10.0f, -11.764706f * t / 20.0f);
    for (int ch = 0; ch < 2; ++ch) {
      float p = 0;
      for (size_t n = 0; n < m; ++n) p = Max(p, Abs(out[2 * n + ch]));
      const float peak = Max(p, meter_.peak[ch] * d);
      // Once the timer has run out the hold falls by d twice, which is double the peak's rate in
      // dB.
      const float candidate = meter_.timer[ch] == 0.0f ? meter_.hold[ch] * d * d : meter_.hold[ch];
      if (peak >= candidate) {
        meter_.hold[ch] = Max(peak, candidate);
        meter_.timer[ch] = 2.0f;
      } else {
        meter_.hold[ch] = candidate;
        // Clamping yields exactly 0, the value the candidate test above compares with.
        meter_.timer[ch] = Max(0.0f, meter_.timer[ch] - t);
      }
      meter_.peak[ch] = peak;
    }
    snapshot_[0] = meter_.peak[0];
    snapshot_[1] = meter_.peak[1];
    snapshot_[2] = meter_.hold[0];
    snapshot_[3] = meter_.hold[1];
  }

  bool active_ = false;
  BiquadCoefficients coefficients_ = {};
  IirCascadeState cascade_;
  float rate_ = 0;
  float inverse_rate_ = 0;
  float snapshot_[4] = {};
  PeakMeterState meter_;
  float energy_gain_[2] = {1.0f, 1.0f};
  float input_gain_ = 1.0f;
  bool clip_ = true;
  AlignedFloats input_, output_, planar_;
};

}  // namespace

StereoBufferHelper* MakeStereoBufferHelper() {
  return new Helper();
}

}  // namespace KELMOR_ISA_NS
}  // namespace castplug
