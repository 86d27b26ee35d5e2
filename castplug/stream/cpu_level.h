// The processor's instruction-set level, computed once per process, and the choice of the
// build of the stream path's per-chunk code. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace castplug {

using CpuLevel = int32_t;

// The eleven feature flags, each usable only when the processor and the operating system
// (saved register state) both support it.
struct CpuFeatures {
  bool mmx = false, sse = false, sse2 = false, sse3 = false, ssse3 = false, sse41 = false,
       sse42 = false, avx = false, avx2 = false, fma = false, avx512f = false;
};

// The running processor's features.
CpuFeatures ReadCpuFeatures();

// The level the features map to (1 "default" to 12 "avx512f").
CpuLevel LevelFromFeatures(const CpuFeatures& features);

// Maps the features to a level and stores it as the process-wide level.
CpuLevel DetectCpuLevel();
// The stored level, computed once per process on the first call.
CpuLevel GetCpuLevel();
// The stored level, 0 when not computed yet.
CpuLevel StoredCpuLevel();

// "invalid" for 0 and for anything above 12.
const char* CpuLevelName(CpuLevel level);

// True when the processor has every feature its level implies; otherwise false with
// `missing` set to the first absent feature's name.
bool MissingCpuFeatures(std::string& missing);
bool MissingCpuFeaturesOf(CpuLevel level, const CpuFeatures& features, std::string& missing);

enum class IsaBuild { kSse2, kSse42, kAvx, kAvx2Fma, kAvx512 };

// The build the level's table row names.
IsaBuild BuildForLevel(CpuLevel level);
// Whether every instruction the build uses is available with these features.
bool IsaBuildRunnable(IsaBuild build, const CpuFeatures& features);
// The build the level names, stepped down until these features run it (SSE2 at least).
IsaBuild ChooseBuild(CpuLevel level, const CpuFeatures& features);
// The build's list logged after "Vectorize using :".
const char* IsaBuildFeatureList(IsaBuild build);

}  // namespace castplug
