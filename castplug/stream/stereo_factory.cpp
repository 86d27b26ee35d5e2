/*
 * Picks one of five instruction-set builds of the stereo helper at run time. A stored processor
 * level takes precedence, and detection runs only when that level is 0.
 */
#include "castplug/stream/cpu_level.h"
#include "castplug/stream/stereo_helper.h"
#include "castplug/stream/stereo_helper_build.h"

namespace castplug {

std::unique_ptr<StereoBufferHelper> CreateStereoBufferHelper() {
  CpuLevel level = StoredCpuLevel();
  if (level == 0) level = GetCpuLevel();
  // Read once, on the first call, and reused; the level is looked up again each time.
  static const CpuFeatures features = ReadCpuFeatures();
  switch (ChooseBuild(level, features)) {
    case IsaBuild::kSse42:
      return std::unique_ptr<StereoBufferHelper>(isa_sse42::MakeStereoBufferHelper());
    case IsaBuild::kAvx:
      return std::unique_ptr<StereoBufferHelper>(isa_avx::MakeStereoBufferHelper());
    case IsaBuild::kAvx2Fma:
      return std::unique_ptr<StereoBufferHelper>(isa_avx2fma::MakeStereoBufferHelper());
    case IsaBuild::kAvx512:
      return std::unique_ptr<StereoBufferHelper>(isa_avx512::MakeStereoBufferHelper());
    case IsaBuild::kSse2:
      // Leaves the switch for the baseline build below, which also serves a value without a case.
      break;
  }
  return std::unique_ptr<StereoBufferHelper>(isa_sse2::MakeStereoBufferHelper());
}

}  // namespace castplug
