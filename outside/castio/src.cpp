#include <cmath>
#include <cstring>

#include "outside/castio/castio_internal.h"

namespace castio {

SrcObject::~SrcObject() {
  Clear();
}

void SrcObject::Clear() {
  for (Lane& lane : lanes_) {
    if (lane.soxr != nullptr) soxr_delete(lane.soxr);
    lane = Lane{};
  }
  frames_ = 0;
}

bool SrcObject::SetChunkFrames(int32_t frames) {
  if (frames <= 0 || frames > 8192) {
    Log(2, "SRC " + name + ": bad chunk size " + std::to_string(frames));
    return false;
  }
  Clear();
  frames_ = static_cast<uint32_t>(frames);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  for (uint32_t source = 0; source < kSources; ++source) {
    for (uint32_t value = 1; value < kRateValues; ++value) {
      Lane& lane = lanes_[source * kRateValues + value];
      lane.out_rate = RateHz(value);
      // soxr keeps what does not fit and hands it out with a later chunk, so a chunk can
      // yield a little more than its share; the margin covers that.
      lane.capacity =
          static_cast<uint32_t>(std::ceil(double(frames_) * lane.out_rate / double(kInputRate))) +
          frames_;
      lane.out.assign(size_t(lane.capacity) * 2, 0.0f);
      lane.left.assign(lane.capacity, 0.0f);
      lane.right.assign(lane.capacity, 0.0f);
      if (lane.out_rate == kInputRate) continue;
      soxr_error_t error = nullptr;
      lane.soxr = soxr_create(kInputRate, lane.out_rate, 2, &error, &io, &quality, &runtime);
      if (error != nullptr) {
        Log(2, "SRC " + name + ": soxr_create failed: " + error);
        Clear();
        return false;
      }
    }
  }
  if (LogEnabled(5)) {
    Log(5, "SRC " + name + ": " + std::to_string(frames_) + " frames per chunk, " +
               soxr_engine(lanes_[1].soxr));
  }
  return true;
}

SrcObject::Lane* SrcObject::Find(uint32_t source, uint32_t rate) {
  if (source >= kSources || rate == 0 || rate >= kRateValues || frames_ == 0) return nullptr;
  return &lanes_[source * kRateValues + rate];
}

const SrcObject::Lane* SrcObject::Find(uint32_t source, uint32_t rate) const {
  return const_cast<SrcObject*>(this)->Find(source, rate);
}

void SrcObject::Push(uint32_t source, uint32_t rate, uint32_t frames, const float* input) {
  Lane* lane = Find(source, rate);
  if (lane == nullptr) return;
  lane->produced = 0;
  if (input == nullptr || frames == 0 || frames > frames_) return;
  if (lane->soxr == nullptr) {
    std::memcpy(lane->out.data(), input, size_t(frames) * 2 * sizeof(float));
    lane->produced = frames;
    return;
  }
  size_t consumed = 0;
  size_t produced = 0;
  soxr_error_t error = soxr_process(lane->soxr, input, frames, &consumed, lane->out.data(),
                                    lane->capacity, &produced);
  if (error != nullptr) {
    Log(2, error, true);  // audio thread: no text is built here
    return;
  }
  lane->produced = static_cast<uint32_t>(produced);
}

uint32_t SrcObject::OutputFrames(uint32_t source, uint32_t rate) const {
  const Lane* lane = Find(source, rate);
  return lane != nullptr ? lane->produced : 0;
}

const float* SrcObject::Output(uint32_t source, uint32_t rate) const {
  const Lane* lane = Find(source, rate);
  return lane != nullptr ? lane->out.data() : nullptr;
}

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
  if (lane == nullptr || lane->soxr == nullptr) return 0;
  return static_cast<uint32_t>(std::lround(soxr_delay(lane->soxr)));
}

}  // namespace castio
