/*
 * Applies gain and limiting frame by frame, with one shared loop, Run, behind both buffer layouts.
 * The setters turn dB and milliseconds into linear factors ahead of time and store them in
 * atomics, so the audio loop computes no powers or exponentials per sample. Run loads them once
 * per chunk and publishes the peaks when the chunk ends, where ReadMeters picks them up.
 */
#include "outside/varno/dsp.h"

#include <algorithm>
#include <cmath>

namespace varno {

double DbToGain(double db) {
  return std::pow(10.0, db / 20.0);
}

double GainToDb(double gain) {
  // Written as a negation so that NaN also gives -120; 1e-6 is the gain at exactly -120 dB.
  if (!(gain > 1e-6)) return -120.0;
  return 20.0 * std::log10(gain);
}

// The clamp keeps the channel count within the fixed arrays in Run and Meters. The peak arrays are
// sized from the clamped member, which is initialised before them.
Processor::Processor(int channels, uint32_t sample_rate)
    : channels_(std::clamp(channels, 1, Meters::kMaxChannels)),
      sample_rate_(sample_rate),
      input_peak_(new std::atomic<float>[static_cast<size_t>(channels_)]),
      output_peak_(new std::atomic<float>[static_cast<size_t>(channels_)]) {
  for (int c = 0; c < channels_; ++c) {
    input_peak_[c].store(0.0f);
    output_peak_[c].store(0.0f);
  }
  SetThresholdDb(-1.0);
  SetReleaseMs(100.0);
}

void Processor::SetInputGainDb(double db) {
  gain_.store(static_cast<float>(DbToGain(db)));
}

void Processor::SetThresholdDb(double db) {
  threshold_.store(static_cast<float>(DbToGain(db)));
}

void Processor::SetReleaseMs(double ms) {
  // At 48000 Hz, 100 ms is 4800 samples, after which the distance to the target has fallen to
  // about 37 percent. The minimum of one sample prevents a division by zero.
  const double samples = std::max(1.0, ms * 1e-3 * sample_rate_);
  release_coef_.store(static_cast<float>(std::exp(-1.0 / samples)));
}

void Processor::SetBypass(bool bypass) {
  bypass_.store(bypass);
}

template <typename In, typename Out>
void Processor::Run(uint32_t frames, In in, Out out) {
  // A setting changed during a chunk takes effect with the next one.
  const float gain = gain_.load(std::memory_order_relaxed);
  const float threshold = threshold_.load(std::memory_order_relaxed);
  const float release = release_coef_.load(std::memory_order_relaxed);
  const bool bypass = bypass_.load(std::memory_order_relaxed);
  float in_peak[Meters::kMaxChannels] = {};
  float out_peak[Meters::kMaxChannels] = {};
  float min_envelope = 1.0f;
  float x[Meters::kMaxChannels];
  for (uint32_t f = 0; f < frames; ++f) {
    float peak = 0.0f;
    for (int c = 0; c < channels_; ++c) {
      // The whole frame is read into x before any output is written, which is what makes
      // processing in place work.
      const float v = in(c, f);
      in_peak[c] = std::max(in_peak[c], std::fabs(v));
      x[c] = bypass ? v : v * gain;
      peak = std::max(peak, std::fabs(x[c]));
    }
    // In bypass the envelope keeps its last value and min_envelope stays 1, so the reduction reads
    // 0 dB.
    if (!bypass) {
      // The loudest channel sets one gain for all: threshold 0.5 and peak 2.0 give 0.25.
      const float target = peak > threshold ? threshold / peak : 1.0f;
      // Instant attack keeps every output sample at or below the threshold.
      envelope_ = target < envelope_ ? target : target + (envelope_ - target) * release;
      min_envelope = std::min(min_envelope, envelope_);
      for (int c = 0; c < channels_; ++c) x[c] *= envelope_;
    }
    for (int c = 0; c < channels_; ++c) {
      out_peak[c] = std::max(out_peak[c], std::fabs(x[c]));
      out(c, f, x[c]);
    }
  }
  for (int c = 0; c < channels_; ++c) {
    input_peak_[c].store(in_peak[c], std::memory_order_relaxed);
    output_peak_[c].store(out_peak[c], std::memory_order_relaxed);
  }
  // The smallest envelope is the deepest reduction; 0.5 is stored as about 6.02 dB.
  reduction_db_.store(static_cast<float>(-GainToDb(min_envelope)), std::memory_order_relaxed);
}

void Processor::ProcessPlanar(const float* const* inputs, float* const* outputs, uint32_t frames) {
  Run(
      frames,
      [&](int c, uint32_t f) {
        const float* p = inputs != nullptr ? inputs[c] : nullptr;
        return p != nullptr ? p[f] : 0.0f;
      },
      [&](int c, uint32_t f, float v) {
        float* p = outputs != nullptr ? outputs[c] : nullptr;
        if (p != nullptr) p[f] = v;
      });
}

void Processor::ProcessInterleaved(const float* input, float* output, uint32_t frames) {
  const size_t n = static_cast<size_t>(channels_);
  Run(
      frames, [&](int c, uint32_t f) { return input[f * n + static_cast<size_t>(c)]; },
      [&](int c, uint32_t f, float v) { output[f * n + static_cast<size_t>(c)] = v; });
}

// Each value is loaded separately, so a read during publishing can mix two neighbouring chunks.
Meters Processor::ReadMeters() const {
  Meters m;
  m.channels = channels_;
  for (int c = 0; c < channels_; ++c) {
    m.input[c] = input_peak_[c].load(std::memory_order_relaxed);
    m.output[c] = output_peak_[c].load(std::memory_order_relaxed);
  }
  m.gain_reduction_db = reduction_db_.load(std::memory_order_relaxed);
  return m;
}

}  // namespace varno
