// A gain, a four-pole smoothing filter, a peak envelope and a soft clip on each of two
// channels: a few tens of operations per sample, like a small broadcast limiter. The audio
// work of the engine's benchmark and of its real-time check.
#pragma once

#include <cmath>

namespace benchaudio {

struct LimiterState {
  float envelope[2] = {0, 0};
  float lowpass[2][4] = {};
};

inline void RunLimiter(LimiterState& s, int frames, const float* const* in, float* const* out) {
  for (int c = 0; c < 2; ++c) {
    float env = s.envelope[c];
    float* lp = s.lowpass[c];
    for (int f = 0; f < frames; ++f) {
      float x = in[c][f] * 2.0f;
      for (int k = 0; k < 4; ++k) {
        lp[k] += 0.3f * (x - lp[k]);
        x = lp[k];
      }
      const float a = std::fabs(x);
      env = a > env ? a : env * 0.9995f;
      out[c][f] = std::tanh(x * (env > 0.8f ? 0.8f / env : 1.0f));
    }
    s.envelope[c] = env;
  }
}

}  // namespace benchaudio
