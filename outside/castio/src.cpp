/*
 * Converts chunks of interleaved stereo float audio from one input rate to several others, with a
 * separate lane for each pair of source and rate value. SetChunkFrames has to succeed first,
 * because it builds the converters and buffers that Push uses. Push replaces its lane's output,
 * which the readers then see until the next Push to that lane. No method takes a lock, so setup
 * must not overlap with pushing or reading.
 */
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "outside/castio/castio_internal.h"

namespace castio {

SrcObject::~SrcObject() {
  Clear();
}

void SrcObject::Clear() {
  // The converter is freed before the lane is overwritten, or its pointer would be lost. Zero
  // frames then makes Find refuse every lane.
  for (Lane& lane : lanes_) {
    swr_free(&lane.swr);
    lane = Lane{};
  }
  frames_ = 0;
}

// A size out of range leaves the present setup in place; a converter that fails later leaves the
// object cleared.
bool SrcObject::SetChunkFrames(int32_t frames) {
  if (frames <= 0 || frames > 8192) {
    Log(2, "SRC " + name + ": bad chunk size " + std::to_string(frames));
    return false;
  }
  Clear();
  frames_ = static_cast<uint32_t>(frames);
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  std::vector<float> zeros(size_t(frames_) * 2, 0.0f);
  for (uint32_t source = 0; source < kSources; ++source) {
    // Rate value 0 gets no lane, and Find refuses it too.
    for (uint32_t value = 1; value < kRateValues; ++value) {
      Lane& lane = lanes_[source * kRateValues + value];
      lane.out_rate = RateHz(value);
      // The filter holds back part of a chunk and hands it out with a later one, so a
      // chunk can yield a little more than its share; the margin covers that.
      lane.capacity =
          static_cast<uint32_t>(std::ceil(double(frames_) * lane.out_rate / double(kInputRate))) +
          frames_;
      // Capacity counts frames: with 1024-frame chunks and half the input rate it is 512 + 1024 =
      // 1536, so `out` takes 3072 floats and each plane 1536.
      lane.out.assign(size_t(lane.capacity) * 2, 0.0f);
      lane.left.assign(lane.capacity, 0.0f);
      lane.right.assign(lane.capacity, 0.0f);
      // A lane without a converter is how Push knows to copy the input unchanged.
      if (lane.out_rate == kInputRate) continue;
      int rc = swr_alloc_set_opts2(&lane.swr, &stereo, AV_SAMPLE_FMT_FLT, int(lane.out_rate),
                                   &stereo, AV_SAMPLE_FMT_FLT, int(kInputRate), 0, nullptr);
      if (rc >= 0) {
        // Options go in between allocation and swr_init, which builds the filter from them.
        av_opt_set_int(lane.swr, "filter_size", 64, 0);
        av_opt_set_double(lane.swr, "cutoff", 0.95, 0);
        av_opt_set_int(lane.swr, "phase_shift", 10, 0);
        av_opt_set_int(lane.swr, "linear_interp", 1, 0);
        rc = swr_init(lane.swr);
      }
      if (rc < 0) {
        Log(2, "SRC " + name + ": can not make a converter to " + std::to_string(lane.out_rate) +
                   " Hz");
        Clear();
        return false;
      }
      // One chunk of silence now makes the converter's buffers, so that no push
      // allocates; its output is dropped, which leaves the timing as it was.
      uint8_t* out[] = {reinterpret_cast<uint8_t*>(lane.out.data())};
      const uint8_t* in[] = {reinterpret_cast<const uint8_t*>(zeros.data())};
      swr_convert(lane.swr, out, int(lane.capacity), in, int(frames_));
    }
  }
  if (LogEnabled(5)) {
    Log(5, "SRC " + name + ": " + std::to_string(frames_) +
               " frames per chunk, libswresample, 64 taps");
  }
  return true;
}

SrcObject::Lane* SrcObject::Find(uint32_t source, uint32_t rate) {
  if (source >= kSources || rate == 0 || rate >= kRateValues || frames_ == 0) return nullptr;
  return &lanes_[source * kRateValues + rate];
}

// Shares the lookup above, which changes nothing, and hands the lane back as const.
const SrcObject::Lane* SrcObject::Find(uint32_t source, uint32_t rate) const {
  return const_cast<SrcObject*>(this)->Find(source, rate);
}

void SrcObject::Push(uint32_t source, uint32_t rate, uint32_t frames, const float* input) {
  Lane* lane = Find(source, rate);
  if (lane == nullptr) return;
  // Reset before the checks, so that a refused or failed push reads as no output, not as the
  // previous chunk again.
  lane->produced = 0;
  // Shorter chunks are fine, but a longer one could overrun buffers sized for `frames_`.
  if (input == nullptr || frames == 0 || frames > frames_) return;
  if (lane->swr == nullptr) {
    std::memcpy(lane->out.data(), input, size_t(frames) * 2 * sizeof(float));
    lane->produced = frames;
    return;
  }
  uint8_t* out[] = {reinterpret_cast<uint8_t*>(lane->out.data())};
  const uint8_t* in[] = {reinterpret_cast<const uint8_t*>(input)};
  const int made = swr_convert(lane->swr, out, int(lane->capacity), in, int(frames));
  if (made < 0) {
    Log(2, "SRC: conversion failed", true);  // audio thread: no text is built here
    return;
  }
  lane->produced = static_cast<uint32_t>(made);
}

uint32_t SrcObject::OutputFrames(uint32_t source, uint32_t rate) const {
  const Lane* lane = Find(source, rate);
  return lane != nullptr ? lane->produced : 0;
}

// Only the first OutputFrames pairs belong to the latest push; what lies behind them is left from
// earlier ones.
const float* SrcObject::Output(uint32_t source, uint32_t rate) const {
  const Lane* lane = Find(source, rate);
  return lane != nullptr ? lane->out.data() : nullptr;
}

// Push does not fill the planes: they are room for the caller, one channel of `capacity` floats
// each.
float* SrcObject::LeftPlane(uint32_t source, uint32_t rate) {
  Lane* lane = Find(source, rate);
  return lane != nullptr ? lane->left.data() : nullptr;
}

float* SrcObject::RightPlane(uint32_t source, uint32_t rate) {
  Lane* lane = Find(source, rate);
  return lane != nullptr ? lane->right.data() : nullptr;
}

uint32_t SrcObject::Latency(uint32_t source, uint32_t rate) const {
  const Lane* lane = Find(source, rate);
  // A copying lane holds nothing back, so its lag is zero.
  if (lane == nullptr || lane->swr == nullptr) return 0;
  // The input the filter holds, in output frames: how far the output lags the input.
  return static_cast<uint32_t>(swr_get_delay(lane->swr, lane->out_rate));
}

}  // namespace castio
