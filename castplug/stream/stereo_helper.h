// The stream worker's stereo processing before encoding: input gain, an adaptive equaliser
// of three peaking biquads, a safety clipper, a peak/hold level meter and the smoothed
// ratio of output to input energy. One helper per stream worker, used by that thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "castplug/stream/audio_fifo.h"

namespace castplug {

struct AdaptivePreset {
  double f[3];  // centre frequencies, Hz
  double q[3];  // quality factors
  double g[3];  // gains, dB
};

// Rows for `adaptive` modes 1 to 4; null for 0 and any other value.
const AdaptivePreset* GetAdaptivePreset(uint32_t mode);

// b0, b1, b2, a1, a2 per stage and channel. A plain record: the instruction-set builds use
// it without any shared inline code.
struct BiquadCoefficients {
  float c[3][2][5];
};

// Peaking equalisers by the bilinear transform, in double precision, stored as floats.
// Channel flag bit 0 writes the left channel, bit 1 the right one.
void DesignBiquads(BiquadCoefficients& c, const double fn[3], const double q[3],
                   const double linear_gain[3], unsigned channel_flags);

class StereoBufferHelper {
 public:
  virtual ~StereoBufferHelper();
  virtual void SetupPreset(uint32_t mode, int32_t sample_rate) = 0;
  virtual void Setup(const AdaptivePreset* preset, int32_t sample_rate) = 0;
  virtual void SetGain(float gain_db, bool clip) = 0;
  // ⌊size / 2⌋ interleaved frames in place; a trailing odd value stays as it is.
  virtual void Process(FloatBuffer& interleaved) = 0;
  // min(left size, right size) frames in place.
  virtual void ProcessPlanar(FloatBuffer& left, FloatBuffer& right) = 0;
  // hold L, hold R, peak L, peak R in dB, floor about -140 dB.
  virtual std::array<double, 4> GetLevels() const = 0;
  // g L, g R, g L, g R: 10·log10 of the energy gains, -9999 for a gain <= 0.
  virtual std::array<double, 4> GetGains() const = 0;
  virtual const BiquadCoefficients& coefficients() const = 0;

 protected:
  // Out of line, like the destructor, so that no build emits a shared copy.
  StereoBufferHelper();
};

// Raises the standard out-of-memory exception (out of line for the instruction-set builds).
[[noreturn]] void ThrowOutOfMemory();

// A new helper of the build that the processor's level selects; the caller owns it.
std::unique_ptr<StereoBufferHelper> CreateStereoBufferHelper();

}  // namespace castplug
