/*
 * Reads the processor's features, maps them to a level from 1 to 12 and picks the build of the
 * per-chunk code to run. The level is kept in one process-wide atomic that is filled on the first
 * GetCpuLevel call or by a direct DetectCpuLevel call. The level follows the highest feature found
 * and does not prove that the lower ones exist. ChooseBuild therefore checks the features again
 * and steps down when the level promises too much.
 */
#include "castplug/stream/cpu_level.h"

#include <atomic>
#include <mutex>

namespace castplug {

namespace {

// Zero means not computed yet. It cannot be mistaken for a result, because LevelFromFeatures
// returns at least 1.
std::atomic<CpuLevel> g_level{0};
std::once_flag g_level_once;

}  // namespace

CpuFeatures ReadCpuFeatures() {
  // __builtin_cpu_supports also checks that the operating system saves the wider register
  // state, so a reported AVX or AVX-512 is usable.
  __builtin_cpu_init();
  CpuFeatures f;
  f.mmx = __builtin_cpu_supports("mmx");
  f.sse = __builtin_cpu_supports("sse");
  f.sse2 = __builtin_cpu_supports("sse2");
  f.sse3 = __builtin_cpu_supports("sse3");
  f.ssse3 = __builtin_cpu_supports("ssse3");
  f.sse41 = __builtin_cpu_supports("sse4.1");
  f.sse42 = __builtin_cpu_supports("sse4.2");
  f.avx = __builtin_cpu_supports("avx");
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  f.avx512f = __builtin_cpu_supports("avx512f");
  return f;
}

// The highest feature is tested first and the first hit decides, without a look at the lower ones.
// A processor that reports only AVX-512F still gets 12, which is why the choice of a build needs
// its own check.
CpuLevel LevelFromFeatures(const CpuFeatures& f) {
  if (f.avx512f) return 12;
  // FMA separates level 11 from level 10, because the AVX2 build also uses fused multiply-adds.
  if (f.avx2) return f.fma ? 11 : 10;
  if (f.avx) return 9;
  if (f.sse42) return 8;
  if (f.sse41) return 7;
  if (f.ssse3) return 6;
  if (f.sse3) return 5;
  if (f.sse2) return 4;
  if (f.sse) return 3;
  if (f.mmx) return 2;
  return 1;
}

// Reads the processor on each call and overwrites the stored level. It does not go through the
// once flag, so a later first GetCpuLevel call computes the level again.
CpuLevel DetectCpuLevel() {
  g_level.exchange(LevelFromFeatures(ReadCpuFeatures()));
  return g_level.load();
}

CpuLevel GetCpuLevel() {
  // Threads that arrive during the first computation wait in call_once, so none of them can load
  // the initial zero.
  std::call_once(g_level_once, [] { DetectCpuLevel(); });
  return g_level.load();
}

CpuLevel StoredCpuLevel() {
  return g_level.load();
}

const char* CpuLevelName(CpuLevel level) {
  static const char* const kNames[] = {"invalid", "default",  "mmx",    "sse",   "sse2",
                                       "sse3",    "ssse3",    "sse41",  "sse42", "avx",
                                       "avx2",    "avx2+fma", "avx512f"};
  // The table has 13 entries for levels 0 to 12, so this check keeps the index inside it.
  if (level < 0 || level > 12) return "invalid";
  return kNames[level];
}

bool MissingCpuFeaturesOf(CpuLevel level, const CpuFeatures& f, std::string& missing) {
  struct Test {
    // A feature is required only by levels above this number. FMA has 10 here, so level 10, AVX2
    // without FMA, is not reported as incomplete, while level 12 without FMA gives "fma".
    CpuLevel above;
    bool CpuFeatures::*feature;
    const char* name;
  };
  static const Test kTests[] = {
      {1, &CpuFeatures::mmx, "mmx"},          {2, &CpuFeatures::sse, "sse"},
      {3, &CpuFeatures::sse2, "sse2"},        {4, &CpuFeatures::sse3, "sse3"},
      {5, &CpuFeatures::ssse3, "ssse3"},      {6, &CpuFeatures::sse41, "sse4.1"},
      {7, &CpuFeatures::sse42, "sse4.2"},     {8, &CpuFeatures::avx, "avx"},
      {9, &CpuFeatures::avx2, "avx2"},        {10, &CpuFeatures::fma, "fma"},
      {11, &CpuFeatures::avx512f, "avx512f"},
  };
  // The table runs from the oldest feature to the newest, so the first gap found is the lowest
  // one. When nothing is missing, the caller's string is left as it was.
  for (const Test& t : kTests) {
    if (level > t.above && !(f.*t.feature)) {
      missing = t.name;
      return false;
    }
  }
  return true;
}

bool MissingCpuFeatures(std::string& missing) {
  return MissingCpuFeaturesOf(GetCpuLevel(), ReadCpuFeatures(), missing);
}

// Levels 1 to 7 share the SSE2 build. Level 10 gets the AVX build and not the AVX2 one, because
// that one also needs FMA.
IsaBuild BuildForLevel(CpuLevel level) {
  if (level <= 7) return IsaBuild::kSse2;
  if (level == 8) return IsaBuild::kSse42;
  if (level <= 10) return IsaBuild::kAvx;
  if (level == 11) return IsaBuild::kAvx2Fma;
  return IsaBuild::kAvx512;
}

bool IsaBuildRunnable(IsaBuild build, const CpuFeatures& f) {
  const bool sse2 = f.sse && f.sse2;
  const bool sse42 = sse2 && f.sse3 && f.ssse3 && f.sse41 && f.sse42;
  switch (build) {
    case IsaBuild::kSse2:
      return sse2;
    case IsaBuild::kSse42:
      return sse42;
    case IsaBuild::kAvx:
      return sse42 && f.avx;
    case IsaBuild::kAvx2Fma:
      return sse42 && f.avx && f.avx2 && f.fma;
    case IsaBuild::kAvx512:
      return sse42 && f.avx && f.avx2 && f.fma && f.avx512f;
  }
  return false;
}

IsaBuild ChooseBuild(CpuLevel level, const CpuFeatures& features) {
  IsaBuild build = BuildForLevel(level);
  // Stepping down by subtracting one relies on the enumeration running from the least demanding
  // build to the most demanding. At level 12 without FMA, AVX-512 and AVX2 are both refused and
  // AVX is taken. SSE2 is the floor and is returned without a check.
  while (build != IsaBuild::kSse2 && !IsaBuildRunnable(build, features)) {
    build = static_cast<IsaBuild>(static_cast<int>(build) - 1);
  }
  return build;
}

const char* IsaBuildFeatureList(IsaBuild build) {
  switch (build) {
    case IsaBuild::kSse2:
      return "SSE, SSE2";
    case IsaBuild::kSse42:
      return "SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2";
    case IsaBuild::kAvx:
      return "AVX SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2";
    case IsaBuild::kAvx2Fma:
      return "FMA, AVX2, AVX, SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2";
    case IsaBuild::kAvx512:
      return "AVX512, FMA, AVX2, AVX, SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2";
  }
  return "";
}

}  // namespace castplug
