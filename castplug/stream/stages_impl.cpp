// The stages objects' per-chunk path, compiled once per instruction-set build with
// KELMOR_ISA_NS naming its namespace, and instantiated here for every frame count. Never
// with fast-math: the non-finite check of the input must stay.
//
// Nothing here may instantiate an inline function shared with other translation units
// (standard templates, inline members of our headers): the linker keeps one copy of such a
// function, possibly the one compiled for the widest instruction set. The classes live in an
// anonymous namespace; everything that needs the standard library (locks, shared
// references, logging, the FIFO slots) is an out-of-line member of StreamStages.
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <new>

#include "castplug/stream/stages_build.h"

#ifndef KELMOR_ISA_NS
#define KELMOR_ISA_NS isa_sse2
#endif

namespace castplug {
namespace KELMOR_ISA_NS {

namespace {

// The compiler builtin stands in for std::fabs, whose library definition could be emitted here
// with this build's instructions and then shared with the rest of the program.
float Abs(float v) {
  return __builtin_fabsf(v);
}
// When the comparison is false, a comes back. A NaN in b is therefore dropped: Max(0, NaN) gives
// 0.
float Max(float a, float b) {
  return a < b ? b : a;
}

// One (source, rate) pair's conversion for this chunk.
struct Conversion {
  // Set when at least one output takes this pair. Pairs left at 0 are never pushed to the
  // converter.
  uint8_t used;
  uint8_t wantsPlanes;
  uint32_t count;
  // These three pointers are borrowed from the converter. They are fetched after SrcPush and used
  // until the outputs are fed; nothing here frees them.
  const float* samples;
  float* left;
  float* right;
};

template <uint32_t N, class Base>
class Stages final : public Base {
  static constexpr StagesConstants kC = StagesConstantsOf(N);
  // Interleaved values per chunk, two for each frame: 128 floats when N is 64.
  static constexpr uint32_t kValues = 2 * N;

 public:
  Stages(StagesOwner& owner) : Base(owner, N) {
    for (uint32_t i = 0; i < kValues; ++i) {
      alignedInput_[i] = 0;
      alignedScratch_[i] = 0;
    }
    for (int j = 0; j < 6; ++j) {
      for (uint32_t i = 0; i < kValues; ++i) sourceBuffers_[j][i] = 0;
    }
  }

  void Process_Interleaved(const float* input, float* /*output*/) override { ProcessBlock(input); }

  // Interleaves into a stack block, so both entries share one path from ProcessBlock on.
  void Process_Planar(const float* const* inputs, float* const* /*outputs*/) override {
    alignas(64) float block[kValues];
    const float* left = inputs[0];
    const float* right = inputs[1];
    for (uint32_t n = 0; n < N; ++n) {
      block[2 * n] = left[n];
      block[2 * n + 1] = right[n];
    }
    ProcessBlock(block);
  }

 private:
  void ProcessBlock(const float* chunk) {
    // Taken once, ahead of all other work, so that every step of the chunk reads the same running_
    // values.
    this->TakePendingSettings();
    alignas(64) float block[kValues];
    // The caller's chunk is const and may have any alignment. This copy can be zeroed and sits on
    // a 64-byte boundary.
    memcpy(block, chunk, sizeof(block));
    float sum = 0;
    for (uint32_t i = 0; i < kValues; ++i) sum += block[i];
    // One NaN or infinity makes the whole sum non-finite, so a single test covers the chunk. The
    // negated form matters: any comparison with NaN is false, and `sum > FLT_MAX` would let it
    // through. Finite values whose sum overflows are rejected too, such as two of 3e38.
    if (!(Abs(sum) <= FLT_MAX)) {
      this->ReportInvalidInput();
      memset(block, 0, sizeof(block));
    } else {
      this->InputValid();
    }
    ProcessChunk(block);
    this->PublishLive(kC.publishReload);
  }

  void ProcessChunk(const float* chunk) {
    StagesParams& s = this->running_;
    GeneralLiveState& live = s.live;
    TraceActivity general(this->owner_.trace, TraceEvent::kGeneral, this->instName_);
    // 2 means on and 0 means off; a declared silence replaces either with 3 further down.
    live.status = s.on != 0 ? 2 : 0;
    live.lastChunkTime = StreamStages::SteadyNow();

    {
      TraceActivity peaks(this->owner_.trace, TraceEvent::kAudioPeaksIn, this->instName_);
      float pl = 0, pr = 0;
      for (uint32_t n = 0; n < N; ++n) {
        pl = Max(pl, Abs(chunk[2 * n]));
        pr = Max(pr, Abs(chunk[2 * n + 1]));
      }
      // A louder chunk replaces the held peak at once, otherwise the peak shrinks by a fixed
      // factor per chunk. At 64 frames the factor is about 0.0614, so 0.9 falls to 0.055 and then
      // to 0.0034.
      this->peakLeft_ = Max(pl, this->peakLeft_ * kC.peakHold);
      this->peakRight_ = Max(pr, this->peakRight_ * kC.peakHold);
      const float level = Max(this->peakLeft_, this->peakRight_);
      if (s.silenceThreshold > level) {
        // The strict comparison lets the chunk that uses up the last frames declare silence, and
        // keeps the unsigned countdown from wrapping. With 480000 frames at N = 128, 3749 quiet
        // chunks leave 128 and the 3750th declares.
        if (this->silenceCountdown_ > N) {
          this->silenceCountdown_ -= N;
        } else {
          this->silenceCountdown_ = 0;
          live.silent = 1;
          live.status = 3;
        }
      } else {
        this->silenceCountdown_ = s.silenceFrames;
        live.silent = 0;
      }
    }

    // Must come before the early return, or the outputs would not hear of the silence that stops
    // their feed.
    this->SetOutputsSilence(live.silent != 0);
    if (live.silent != 0 && s.stopOnSilence != 0) {
      // The position counts frames received, fed or not, so timestamps stay in step with the
      // input.
      this->position_ += N;
      return;
    }
    FeedOutputs(chunk, s);
    this->position_ += N;
  }

  void FeedOutputs(const float* chunk, const StagesParams& s) {
    OutputRoute fifos[kStreamCount];
    // Every return below has to pass through UnpinOutputs.
    this->PinOutputs(fifos);

    Conversion table[kStagesSourceCount][kStagesRateCount];
    memset(table, 0, sizeof(table));
    int routeSource[kStreamCount];
    bool used[kStagesSourceCount] = {};
    bool anyPlugin = false;
    {
      TraceActivity checking(this->owner_.trace, TraceEvent::kSrcCheckingStreams, this->instName_);
      const uint32_t present = this->PluginSourceMask();
      for (int i = 0; i < kStreamCount; ++i) {
        TraceActivity one(this->owner_.trace, TraceEvent::kSrcCheckingStream, this->instName_,
                          static_cast<uint64_t>(i));
        int source = s.streams[i].main.source;
        // A source outside 0..6 or an empty sub-plug-in slot falls back to the main audio.
        if (source < 0 || source > 6) source = 0;
        // Bit source - 1 stands for a filled slot: source 4 tests bit 3.
        if (source > 0 && (present & (1U << (source - 1))) == 0) source = 0;
        used[source] = true;
        if (source > 0) anyPlugin = true;
        routeSource[i] = source;
        const int r = fifos[i].rateIndex;
        if (r != 0) {
          Conversion& c = table[source][r];
          c.used = 1;
          // One planar output is enough to have the pair split; interleaved outputs sharing it
          // still read samples.
          if (fifos[i].planar != 0) c.wantsPlanes = 1;
        }
      }
    }

    const float* input = chunk;
    if (anyPlugin && (reinterpret_cast<uintptr_t>(chunk) & 63U) != 0) {
      memcpy(alignedInput_, chunk, sizeof(alignedInput_));
      input = alignedInput_;
    }
    float* buffers[6];
    for (int j = 0; j < 6; ++j) buffers[j] = sourceBuffers_[j];
    // Runs ahead of the converter check, so the sub-plug-ins get their call even when nothing can
    // be converted.
    this->RunPluginSources(input, used, buffers, alignedScratch_, kValues);

    const CastioObject& src = this->converter_;
    if (src.api == nullptr || src.handle == nullptr) {
      this->UnpinOutputs();
      return;
    }
    {
      TraceActivity convert(this->owner_.trace, TraceEvent::kSrc, this->instName_);
      for (int source = 0; source < kStagesSourceCount; ++source) {
        const float* in = source == 0 ? chunk : sourceBuffers_[source - 1];
        for (int r = 1; r < kStagesRateCount; ++r) {
          Conversion& c = table[source][r];
          if (c.used == 0) continue;
          const float* inputs[1] = {in};
          const uint32_t s32 = static_cast<uint32_t>(source);
          const uint32_t r32 = static_cast<uint32_t>(r);
          src.api->SrcPush(src.handle, s32, r32, N, this->position_, inputs);
          c.count = src.api->SrcOutputFrames(src.handle, s32, r32);
          c.samples = src.api->SrcOutput(src.handle, s32, r32);
          // With a zero count the plane loop below never reads the null pointer.
          if (c.samples == nullptr) c.count = 0;
          if (c.wantsPlanes != 0) {
            c.left = src.api->SrcLeftPlane(src.handle, s32, r32);
            c.right = src.api->SrcRightPlane(src.handle, s32, r32);
            if (c.left == nullptr || c.right == nullptr) {
              c.count = 0;
              continue;
            }
            for (uint32_t k = 0; k < c.count; ++k) {
              c.left[k] = c.samples[2 * k];
              c.right[k] = c.samples[2 * k + 1];
            }
          }
        }
      }
    }

    for (int i = 0; i < kStreamCount; ++i) {
      const int r = fifos[i].rateIndex;
      if (r == 0) continue;
      // A held output skips this chunk altogether; the chunk is not kept for it.
      if (this->GroupHoldsFirstChunk(i, s.linkedMask[i], fifos)) continue;
      const Conversion& c = table[routeSource[i]][r];
      if (fifos[i].planar != 0) {
        this->PushToOutput(i, c.left, c.right, c.count, N);
      } else {
        // An interleaved FIFO counts values: two per converted frame.
        this->PushToOutput(i, c.samples, nullptr, 2 * static_cast<uint64_t>(c.count), N);
      }
    }
    this->UnpinOutputs();
  }

  // Buffer j holds the audio of source j + 1, because source 0 is the chunk itself.
  alignas(64) float sourceBuffers_[6][kValues];
  alignas(64) float alignedInput_[kValues];
  alignas(64) float alignedScratch_[kValues];
};

template <class Base>
StreamStages* Make(StagesOwner& owner, uint32_t frames) {
  // N is a template argument, so each supported count needs its own case. Any other count gives
  // nullptr, which the caller must handle.
  switch (frames) {
    case 32:
      return new Stages<32, Base>(owner);
    case 48:
      return new Stages<48, Base>(owner);
    case 64:
      return new Stages<64, Base>(owner);
    case 128:
      return new Stages<128, Base>(owner);
    case 240:
      return new Stages<240, Base>(owner);
    case 256:
      return new Stages<256, Base>(owner);
    default:
      return nullptr;
  }
}

}  // namespace

StreamStages* MakeStreamStages(StagesOwner& owner, uint32_t frames, bool fixed) {
  if (fixed) return Make<StreamStagesFixed>(owner, frames);
  return Make<StreamStages>(owner, frames);
}

}  // namespace KELMOR_ISA_NS
}  // namespace castplug
