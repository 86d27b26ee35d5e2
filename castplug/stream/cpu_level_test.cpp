/*
 * These tests check the mapping from processor features to level, name and build with made-up
 * feature sets, so the results do not depend on the machine. Two tests use the real processor: one
 * calls GetCpuLevel from two threads at once, the other feeds the same signal through each build
 * that can run and compares the samples with the SSE2 build. Builds the processor lacks features
 * for are skipped.
 */
#include "castplug/stream/cpu_level.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "castplug/stream/stereo_helper.h"
#include "castplug/stream/stereo_helper_build.h"

namespace castplug {
namespace {

// Switches on the first count features in the order the levels rise, so the resulting level is
// count + 1: UpTo(7) ends with SSE4.2 and gives level 8. The count must not exceed 11, the length
// of the array.
CpuFeatures UpTo(int count) {
  CpuFeatures f;
  bool* flags[] = {&f.mmx,   &f.sse, &f.sse2, &f.sse3, &f.ssse3,  &f.sse41,
                   &f.sse42, &f.avx, &f.avx2, &f.fma,  &f.avx512f};
  for (int i = 0; i < count; ++i) *flags[i] = true;
  return f;
}

TEST(CpuLevel, ForcedFeaturesMapToLevelNameAndBuild) {
  struct Case {
    CpuFeatures features;
    CpuLevel level;
    const char* name;
    IsaBuild build;
  };
  // Nine features end at AVX2, just before FMA, which is the one case that gives level 10.
  CpuFeatures avx2_no_fma = UpTo(9);
  // A set with gaps that no ordinary processor reports. It shows that the level follows the
  // highest flag alone.
  CpuFeatures only_avx512;
  only_avx512.avx512f = true;
  const Case cases[] = {
      {UpTo(0), 1, "default", IsaBuild::kSse2},
      {UpTo(1), 2, "mmx", IsaBuild::kSse2},
      {UpTo(2), 3, "sse", IsaBuild::kSse2},
      {UpTo(3), 4, "sse2", IsaBuild::kSse2},
      {UpTo(4), 5, "sse3", IsaBuild::kSse2},
      {UpTo(5), 6, "ssse3", IsaBuild::kSse2},
      {UpTo(6), 7, "sse41", IsaBuild::kSse2},
      {UpTo(7), 8, "sse42", IsaBuild::kSse42},
      {UpTo(8), 9, "avx", IsaBuild::kAvx},
      {avx2_no_fma, 10, "avx2", IsaBuild::kAvx},
      {UpTo(10), 11, "avx2+fma", IsaBuild::kAvx2Fma},
      {UpTo(11), 12, "avx512f", IsaBuild::kAvx512},
      {only_avx512, 12, "avx512f", IsaBuild::kAvx512},
  };
  for (const Case& c : cases) {
    const CpuLevel level = LevelFromFeatures(c.features);
    EXPECT_EQ(level, c.level) << c.name;
    EXPECT_STREQ(CpuLevelName(level), c.name);
    EXPECT_EQ(BuildForLevel(level), c.build) << c.name;
  }
  EXPECT_STREQ(CpuLevelName(0), "invalid");
  EXPECT_STREQ(CpuLevelName(13), "invalid");
  EXPECT_STREQ(CpuLevelName(-1), "invalid");
}

TEST(CpuLevel, MissingFeaturesOfForcedProcessors) {
  // The marker text shows that a successful check does not touch the caller's string.
  std::string missing = "unchanged";
  EXPECT_TRUE(MissingCpuFeaturesOf(1, UpTo(0), missing));
  EXPECT_EQ(missing, "unchanged");
  EXPECT_TRUE(MissingCpuFeaturesOf(12, UpTo(11), missing));
  // AVX-512F still gives level 12, and that level expects FMA, so the gap is reported by name.
  CpuFeatures no_fma = UpTo(11);
  no_fma.fma = false;
  EXPECT_FALSE(MissingCpuFeaturesOf(LevelFromFeatures(no_fma), no_fma, missing));
  EXPECT_EQ(missing, "fma");
  // SSE4.2 alone is enough for level 8, so the missing SSE4.1 below it has to be found by the
  // feature check.
  CpuFeatures no_sse41 = UpTo(7);
  no_sse41.sse41 = false;
  EXPECT_FALSE(MissingCpuFeaturesOf(LevelFromFeatures(no_sse41), no_sse41, missing));
  EXPECT_EQ(missing, "sse4.1");
}

TEST(CpuLevel, ChosenBuildNeverNeedsAnAbsentFeature) {
  CpuFeatures no_fma = UpTo(11);
  no_fma.fma = false;  // AVX-512F reported, FMA not: the AVX build
  EXPECT_EQ(ChooseBuild(LevelFromFeatures(no_fma), no_fma), IsaBuild::kAvx);
  CpuFeatures only_avx512;
  only_avx512.avx512f = true;
  // Every build above SSE2 is refused here, and the search ends at the floor although these
  // features do not even include SSE2.
  EXPECT_EQ(ChooseBuild(12, only_avx512), IsaBuild::kSse2);
  // The level also limits the choice from above: AVX-512 is available, but level 11 does not ask
  // for it.
  EXPECT_EQ(ChooseBuild(11, UpTo(11)), IsaBuild::kAvx2Fma);
  // A level higher than the features allow is corrected: from AVX-512 the choice steps down twice
  // and stops at AVX.
  EXPECT_EQ(ChooseBuild(12, UpTo(8)), IsaBuild::kAvx);
  EXPECT_FALSE(IsaBuildRunnable(IsaBuild::kAvx512, UpTo(10)));
  EXPECT_TRUE(IsaBuildRunnable(IsaBuild::kAvx512, UpTo(11)));
}

TEST(CpuLevel, ComputedOnceForConcurrentFirstCalls) {
  CpuLevel a = 0, b = 0;
  std::thread t1([&] { a = GetCpuLevel(); });
  std::thread t2([&] { b = GetCpuLevel(); });
  // Both threads have to be joined before a and b are read, since the plain integers are written
  // without a lock.
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, LevelFromFeatures(ReadCpuFeatures()));
  EXPECT_EQ(StoredCpuLevel(), a);
  std::string missing;
  EXPECT_TRUE(MissingCpuFeatures(missing)) << missing;
}

using MakeFn = StereoBufferHelper* (*)();

// Every build this processor runs gives the reference build's output within float
// tolerance (fused multiply-adds round differently inside the recursive filters); builds it
// cannot run are never called.
TEST(CpuLevel, EachRunnableBuildGivesTheSameOutput) {
  struct Build {
    IsaBuild build;
    MakeFn make;
  };
  const Build builds[] = {
      {IsaBuild::kSse2, isa_sse2::MakeStereoBufferHelper},
      {IsaBuild::kSse42, isa_sse42::MakeStereoBufferHelper},
      {IsaBuild::kAvx, isa_avx::MakeStereoBufferHelper},
      {IsaBuild::kAvx2Fma, isa_avx2fma::MakeStereoBufferHelper},
      {IsaBuild::kAvx512, isa_avx512::MakeStereoBufferHelper},
  };
  const CpuFeatures features = ReadCpuFeatures();
  // 4096 stereo frames take 8192 floats, with left and right alternating.
  std::vector<float> input(2 * 4096);
  for (size_t n = 0; n < 4096; ++n) {
    // The two amplitudes add up to 0.9 at most, so the left input stays within full scale. A slow
    // and a fast sine together exercise low and high frequencies.
    input[2 * n] = static_cast<float>(0.6 * std::sin(0.013 * n) + 0.3 * std::sin(0.71 * n));
    input[2 * n + 1] = static_cast<float>(0.5 * std::cos(0.021 * n));
  }
  auto run = [&](MakeFn make) {
    // Each run gets a new helper, so the filters start from the same state in every build and
    // differences come from the arithmetic only.
    std::unique_ptr<StereoBufferHelper> h(make());
    h->SetupPreset(1, 44100);
    h->SetGain(3, true);
    std::vector<float> out;
    FloatBuffer block;
    // A block of 512 values holds 256 frames, so the helper is called 16 times and has to carry
    // its filter state from one block to the next.
    for (size_t start = 0; start < input.size(); start += 512) {
      EXPECT_TRUE(block.Resize(512));
      for (size_t i = 0; i < 512; ++i) block.data[i] = input[start + i];
      h->Process(block);
      // Process works in place, so the output is collected from the same block that held the
      // input.
      out.insert(out.end(), block.data, block.data + 512);
    }
    return out;
  };
  // The reference runs without a feature check, so this test needs a processor with SSE2, which
  // every x86-64 processor has.
  const std::vector<float> reference = run(isa_sse2::MakeStereoBufferHelper);
  int ran = 0;
  for (const Build& b : builds) {
    // An instruction the processor lacks would end the whole test program, so the build must not
    // even be tried.
    if (!IsaBuildRunnable(b.build, features)) continue;
    ++ran;
    const std::vector<float> out = run(b.make);
    ASSERT_EQ(out.size(), reference.size());
    for (size_t i = 0; i < out.size(); ++i) {
      // ASSERT stops at the first differing sample, where EXPECT could report thousands from a
      // single faulty build.
      ASSERT_NEAR(out[i], reference[i], 1e-3) << static_cast<int>(b.build) << " at " << i;
    }
  }
  // If every build were skipped, the loop would compare nothing and pass; this makes that case
  // fail.
  EXPECT_GE(ran, 1);
}

}  // namespace
}  // namespace castplug
