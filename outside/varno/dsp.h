// The processing of one instance: an input gain followed by a peak limiter whose
// gain is linked across channels (instant attack, exponential release), with peak
// meters of the last chunk. Settings are set from control threads and read by the
// audio thread through atomics; Process* run on the audio thread and neither lock
// nor allocate.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace varno {

struct Meters {
  static constexpr int kMaxChannels = 8;
  int channels = 0;
  // Peaks of the last chunk, linear (1.0 = full scale).
  float input[kMaxChannels] = {};
  float output[kMaxChannels] = {};
  // Largest gain reduction of the limiter in the last chunk, in dB (>= 0).
  float gain_reduction_db = 0.0f;
};

class Processor {
 public:
  Processor(int channels, uint32_t sample_rate);

  void SetInputGainDb(double db);
  void SetThresholdDb(double db);
  void SetReleaseMs(double ms);
  void SetBypass(bool bypass);

  // Audio thread. `inputs` and `outputs` hold one pointer per channel; a null input
  // channel reads as silence, a null output channel is skipped.
  void ProcessPlanar(const float* const* inputs, float* const* outputs, uint32_t frames);
  // Audio thread. Interleaved frames of all channels; in place is allowed.
  void ProcessInterleaved(const float* input, float* output, uint32_t frames);

  Meters ReadMeters() const;
  int Channels() const { return channels_; }

 private:
  template <typename In, typename Out>
  void Run(uint32_t frames, In in, Out out);

  int channels_;
  uint32_t sample_rate_;
  std::atomic<float> gain_{1.0f};
  std::atomic<float> threshold_{0.891251f};
  std::atomic<float> release_coef_{0.0f};
  std::atomic<bool> bypass_{false};
  // Limiter gain envelope; touched only by the audio thread.
  float envelope_ = 1.0f;
  std::unique_ptr<std::atomic<float>[]> input_peak_;
  std::unique_ptr<std::atomic<float>[]> output_peak_;
  std::atomic<float> reduction_db_{0.0f};
};

// Linear gain of a level in dB and back; levels below -120 dB read as -120.
double DbToGain(double db);
double GainToDb(double gain);

}  // namespace varno
