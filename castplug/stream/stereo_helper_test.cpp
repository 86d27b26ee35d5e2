/*
 * Drives the stereo helper through its public interface and compares the results with values
 * computed independently or by a second helper. The filter is checked twice, from its coefficients
 * and from the measured response to a sine. Other cases cover gain and clipping, incomplete
 * buffers, NaN input, planar data, preset changes and meter timing. Blocks are processed in place,
 * so each one is filled afresh before it is passed in, and helper state carries over from block to
 * block within a test.
 */
#include "castplug/stream/stereo_helper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

namespace castplug {
namespace {

constexpr int kRate = 48000;

std::unique_ptr<StereoBufferHelper> Make() {
  return CreateStereoBufferHelper();
}

FloatBuffer Owned(const std::vector<float>& values) {
  FloatBuffer b;
  EXPECT_TRUE(b.Resize(values.size()));
  for (size_t i = 0; i < values.size(); ++i) b.data[i] = values[i];
  return b;
}

// Evaluates the stage's transfer function on the unit circle at f. The feedback terms are added in
// the denominator because RunBiquad subtracts them in its recursion.
double StageGainDb(const float (&c)[5], double f) {
  const double w = 2 * std::numbers::pi * f / kRate;
  const std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2 * w);
  const auto h = (double(c[0]) + double(c[1]) * z1 + double(c[2]) * z2) /
                 (1.0 + double(c[3]) * z1 + double(c[4]) * z2);
  return 20 * std::log10(std::abs(h));
}

// Steady-state gain of the helper for a sine at f on the left channel, by correlation.
double MeasuredGainDb(StereoBufferHelper& h, double f) {
  // The first of the two seconds is discarded so that start-up transients, and any history left
  // from an earlier frequency, have died away.
  const int total = kRate * 2, settle = kRate;
  const double amplitude = 0.1;
  std::vector<float> out;
  out.reserve(static_cast<size_t>(total));
  FloatBuffer block;
  for (int start = 0; start < total; start += 1000) {
    EXPECT_TRUE(block.Resize(2000));
    for (int n = 0; n < 1000; ++n) {
      // The phase uses start + n, so the sine runs on without a jump between blocks.
      const double v = amplitude * std::sin(2 * std::numbers::pi * f * (start + n) / kRate);
      block.data[2 * n] = static_cast<float>(v);
      block.data[2 * n + 1] = 0;
    }
    h.Process(block);
    for (int n = 0; n < 1000; ++n) out.push_back(block.data[2 * n]);
  }
  double s = 0, c = 0;
  for (int n = settle; n < total; ++n) {
    const double ph = 2 * std::numbers::pi * f * n / kRate;
    s += out[static_cast<size_t>(n)] * std::sin(ph);
    c += out[static_cast<size_t>(n)] * std::cos(ph);
  }
  // Over whole cycles a sine correlated with itself sums to half the sample count times its
  // amplitude: 0.1 over 48000 samples gives s = 2400, and 2 * 2400 / 48000 is 0.1 again, or 0 dB.
  // Using both sine and cosine makes the phase irrelevant.
  const double amp = 2 * std::hypot(s, c) / (total - settle);
  return 20 * std::log10(amp / amplitude);
}

TEST(StereoBufferHelper, PresetsOnASweepMatchTheirDesign) {
  for (uint32_t mode = 1; mode <= 4; ++mode) {
    const AdaptivePreset* p = GetAdaptivePreset(mode);
    ASSERT_NE(p, nullptr);
    auto h = Make();
    h->SetupPreset(mode, kRate);
    h->SetGain(0, false);
    const BiquadCoefficients& c = h->coefficients();
    for (int i = 0; i < 3; ++i) {
      // Each peaking stage has exactly its gain at its own centre.
      EXPECT_NEAR(StageGainDb(c.c[i][0], p->f[i]), p->g[i], 0.05) << mode << " stage " << i;
      for (int k = 0; k < 5; ++k) EXPECT_EQ(c.c[i][0][k], c.c[i][1][k]);
      double cascade = 0;
      // The other two stages also act at this centre, so the expected gain is the sum of all three
      // in dB and not the stage's own gain.
      for (int k = 0; k < 3; ++k) cascade += StageGainDb(c.c[k][0], p->f[i]);
      EXPECT_NEAR(MeasuredGainDb(*h, p->f[i]), cascade, 0.05) << mode << " at " << p->f[i];
      // The preset is already active, so this resets the meter and energy gains but not the filter
      // histories.
      h->Setup(p, kRate);
    }
  }
  EXPECT_EQ(GetAdaptivePreset(0), nullptr);
  EXPECT_EQ(GetAdaptivePreset(5), nullptr);
}

TEST(StereoBufferHelper, OffOnlyAppliesGainAndClipper) {
  auto h = Make();
  h->SetupPreset(0, kRate);
  // About a factor of 2: 0.25 becomes 0.5, while 1.5 becomes 3 and is clipped.
  h->SetGain(6.0206f, true);
  FloatBuffer b = Owned({0.25f, -0.25f, 1.5f, -1.5f});
  h->Process(b);
  EXPECT_NEAR(b.data[0], 0.5f, 1e-4);
  EXPECT_NEAR(b.data[1], -0.5f, 1e-4);
  EXPECT_EQ(b.data[2], 0.9988493919372559f);
  EXPECT_EQ(b.data[3], -0.9988493919372559f);
  const auto gains = h->GetGains();
  // Without a preset the ratio is set to exactly 1, whose logarithm is exactly 0, so equality
  // holds.
  for (double g : gains) EXPECT_EQ(g, 0.0);

  h->SetGain(0, false);
  FloatBuffer u = Owned({1.5f, -1.5f});
  h->Process(u);
  EXPECT_EQ(u.data[0], 1.5f);
  EXPECT_EQ(u.data[1], -1.5f);
}

TEST(StereoBufferHelper, OddAndEmptyBuffersLeaveValuesAndGainsAlone) {
  auto h = Make();
  h->SetupPreset(1, kRate);
  h->SetGain(6, true);
  // Two frames and a spare value. With the gain and clipper on, 7.0 could not survive if it were
  // processed.
  FloatBuffer five = Owned({0.1f, 0.1f, 0.1f, 0.1f, 7.0f});
  h->Process(five);
  EXPECT_EQ(five.data[4], 7.0f);
  EXPECT_NE(five.data[0], 0.1f);

  auto fresh = Make();
  fresh->SetupPreset(2, kRate);
  FloatBuffer one = Owned({0.3f});
  FloatBuffer empty;
  fresh->Process(one);
  fresh->Process(empty);
  // The left buffer is empty, so there are no common frames and the right one must stay as it was.
  FloatBuffer l, r = Owned({0.2f});
  fresh->ProcessPlanar(l, r);
  EXPECT_EQ(one.data[0], 0.3f);
  EXPECT_EQ(r.data[0], 0.2f);
  for (double g : fresh->GetGains()) {
    EXPECT_TRUE(std::isfinite(g));
    EXPECT_EQ(g, 0.0);
  }
}

TEST(StereoBufferHelper, InvalidInputGivesSilenceAndCleanBlocksRecover) {
  auto h = Make();
  h->SetupPreset(1, kRate);
  h->SetGain(0, false);
  std::vector<float> bad(64, 0.5f);
  // One NaN in the left channel of frame 5 has to silence the whole block, both channels included.
  bad[10] = std::numeric_limits<float>::quiet_NaN();
  // The second round shows that a repeated failure, which is no longer logged, is still handled.
  for (int round = 0; round < 2; ++round) {
    FloatBuffer b = Owned(bad);
    h->Process(b);
    for (uint64_t i = 0; i < b.size; ++i) EXPECT_EQ(b.data[i], 0.0f) << i;
  }
  FloatBuffer good = Owned(std::vector<float>(64, 0.25f));
  h->Process(good);
  for (uint64_t i = 0; i < good.size; ++i) EXPECT_TRUE(std::isfinite(good.data[i]));
  // The first output is non-zero only if the good block is really filtered and not muted as well.
  EXPECT_NE(good.data[0], 0.0f);
}

TEST(StereoBufferHelper, PlanarMatchesInterleaved) {
  auto a = Make(), b = Make();
  a->SetupPreset(3, kRate);
  b->SetupPreset(3, kRate);
  std::vector<float> inter(512), left(256), right(256);
  for (int n = 0; n < 256; ++n) {
    left[static_cast<size_t>(n)] = inter[2 * static_cast<size_t>(n)] =
        static_cast<float>(0.4 * std::sin(n * 0.3));
    right[static_cast<size_t>(n)] = inter[2 * static_cast<size_t>(n) + 1] =
        static_cast<float>(0.3 * std::cos(n * 0.11));
  }
  FloatBuffer i = Owned(inter), l = Owned(left), r = Owned(right);
  a->Process(i);
  b->ProcessPlanar(l, r);
  for (size_t n = 0; n < 256; ++n) {
    // Both paths run the same frame processing on the same interleaved values, so the results
    // match exactly and need no tolerance.
    EXPECT_EQ(i.data[2 * n], l.data[n]);
    EXPECT_EQ(i.data[2 * n + 1], r.data[n]);
  }
  EXPECT_EQ(a->GetGains(), b->GetGains());
}

TEST(StereoBufferHelper, PresetChangeWhileActiveKeepsHistory) {
  auto kept = Make(), restarted = Make();
  kept->SetupPreset(1, kRate);
  kept->SetGain(0, false);
  restarted->SetGain(0, false);
  FloatBuffer warm = Owned(std::vector<float>(256, 0.5f));
  kept->Process(warm);
  kept->SetupPreset(2, kRate);
  restarted->SetupPreset(2, kRate);  // from off: zero history
  FloatBuffer a = Owned(std::vector<float>(8, 0.0f)), b = Owned(std::vector<float>(8, 0.0f));
  // The input is all zeros, so anything non-zero can come only from the filter history.
  kept->Process(a);
  restarted->Process(b);
  EXPECT_NE(a.data[0], 0.0f);  // the earlier input still rings
  EXPECT_EQ(b.data[0], 0.0f);
}

TEST(StereoBufferHelper, MeterHoldsTwoSecondsThenFallsTwiceAsFast) {
  auto h = Make();
  h->SetupPreset(0, kRate);
  h->SetGain(0, false);
  constexpr int kFrames = 480;  // 10 ms blocks
  FloatBuffer full = Owned(std::vector<float>(2 * kFrames, 1.0f));
  h->Process(full);
  auto levels = h->GetLevels();
  EXPECT_NEAR(levels[0], 0.0, 1e-4);
  EXPECT_NEAR(levels[2], 0.0, 1e-4);
  std::vector<float> silence(2 * kFrames, 0.0f);
  // 199 silent blocks last 1.99 s, just inside the two-second hold, while the peak has been
  // falling from the start.
  for (int block = 1; block < 200; ++block) {
    FloatBuffer s = Owned(silence);
    h->Process(s);
  }
  levels = h->GetLevels();
  EXPECT_NEAR(levels[0], 0.0, 1e-3);                // hold: 2 s
  EXPECT_NEAR(levels[2], -11.764706 * 1.99, 0.05);  // peak falls 11.76 dB/s
  for (int block = 0; block < 100; ++block) {
    FloatBuffer s = Owned(silence);
    h->Process(s);
  }
  levels = h->GetLevels();
  // The hold expires around the first of these 100 blocks, leaving about 99 at the double rate, or
  // -23.3 dB. One block is worth about 0.24 dB, so the tolerance absorbs rounding in the timer.
  EXPECT_NEAR(levels[0], -2 * 11.764706 * 0.99, 0.5);
  EXPECT_NEAR(levels[2], -11.764706 * 2.99, 0.05);

  auto quiet = Make();
  quiet->SetupPreset(0, kRate);
  FloatBuffer s = Owned(silence);
  quiet->Process(s);
  // Silence reads as the 1e-7 floor of GetLevels, which is -140 dB.
  for (double v : quiet->GetLevels()) EXPECT_NEAR(v, -140.0, 0.01);
}

}  // namespace
}  // namespace castplug
