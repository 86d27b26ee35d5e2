/*
 * Holds the equaliser's preset table and turns centre frequency, Q and gain into biquad
 * coefficients, along with small functions kept out of line.
 */
#include "castplug/stream/stereo_helper.h"

#include <cmath>
#include <new>
#include <numbers>

namespace castplug {

namespace {

const AdaptivePreset kPresets[5] = {
    {{120, 6490, 11500}, {1, 1, 1}, {0, 0, 0}},   {{120, 6490, 11500}, {2, 1, 3.5}, {2, 2, 7}},
    {{120, 6490, 11500}, {2, 1, 2.5}, {2, 1, 5}}, {{120, 6490, 11500}, {2, 1, 3.5}, {2, 2, 7}},
    {{120, 6490, 11500}, {2, 1, 2.5}, {2, 1, 5}},
};

}  // namespace

const AdaptivePreset* GetAdaptivePreset(uint32_t mode) {
  // Row 0 only lets the mode index the table directly; mode 0 yields null, not that flat row.
  if (mode < 1 || mode > 4) return nullptr;
  return &kPresets[mode];
}

void DesignBiquads(BiquadCoefficients& c, const double fn[3], const double q[3],
                   const double linear_gain[3], unsigned channel_flags) {
  for (int i = 0; i < 3; ++i) {
    // Frequencies are fractions of the sample rate, so 120 Hz at 48000 is 0.0025; they must stay
    // below 0.5, where the tangent blows up.
    const double k = std::tan(std::numbers::pi * fn[i]);
    // Splitting the gain between numerator and denominator makes the centre gain a * a, the
    // requested value. A gain of 1 makes both equal, so the stage passes audio unchanged.
    const double a = std::sqrt(linear_gain[i]);
    const double d = 1 + k / (q[i] * a) + k * k;
    const float s[5] = {
        static_cast<float>((1 + k * a / q[i] + k * k) / d),
        static_cast<float>(2 * (k * k - 1) / d),
        static_cast<float>((1 - k * a / q[i] + k * k) / d),
        static_cast<float>(2 * (k * k - 1) / d),
        static_cast<float>((1 - k / (q[i] * a) + k * k) / d),
    };
    for (int k = 0; k < 5; ++k) {
      if ((channel_flags & 1U) != 0) c.c[i][0][k] = s[k];
      if ((channel_flags & 2U) != 0) c.c[i][1][k] = s[k];
    }
  }
}

StereoBufferHelper::StereoBufferHelper() = default;
StereoBufferHelper::~StereoBufferHelper() = default;

void ThrowOutOfMemory() {
  throw std::bad_alloc();
}

}  // namespace castplug
