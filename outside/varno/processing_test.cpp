/*
 * Drives the library through its C entry points with known signals and checks samples and meters
 * against hand-computed levels. Each test starts its own instance in a temporary directory, sends
 * settings as JSON, then processes audio and reads the results back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "outside/varno/varno_fixture.h"

namespace varno_test {
namespace {

constexpr uint32_t kFrames = 256;

// Runs `chunks` chunks of a 1 kHz sine of amplitude `amp` on both channels and
// returns the largest output sample seen in the last chunk and in all of them.
struct SineRun {
  float last_peak = 0.0f;
  float all_peak = 0.0f;
  std::vector<float> last_left;
  std::vector<float> last_input;
};

// The caller keeps `phase`, so a second call continues the sine without a jump that would itself
// disturb the limiter. At 48 kHz a period is 48 samples, so each 256-frame chunk holds full peaks
// and its largest sample is a true amplitude.
SineRun Sine(Api& api, void* inst, float amp, int chunks, size_t& phase) {
  std::vector<float> in_l(kFrames), in_r(kFrames), out_l(kFrames), out_r(kFrames);
  SineRun run;
  for (int c = 0; c < chunks; ++c) {
    for (uint32_t i = 0; i < kFrames; ++i, ++phase) {
      const float v = amp * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 *
                                                        static_cast<double>(phase) / 48000.0));
      in_l[i] = v;
      // Inverted, so both channels have the same level but different samples.
      in_r[i] = -v;
    }
    const float* ins[2] = {in_l.data(), in_r.data()};
    float* outs[2] = {out_l.data(), out_r.data()};
    api.ProcessAudio_Planar(inst, ins, outs);
    // Restarted for each chunk, so after the loop it describes the final one, when the gain has
    // had time to settle.
    run.last_peak = 0.0f;
    for (uint32_t i = 0; i < kFrames; ++i) {
      run.last_peak = std::max({run.last_peak, std::fabs(out_l[i]), std::fabs(out_r[i])});
    }
    run.all_peak = std::max(run.all_peak, run.last_peak);
  }
  run.last_left = out_l;
  run.last_input = in_l;
  return run;
}

struct Metering {
  double input;
  double output;
  double reduction;
};

// The mirrored channels must meter alike on input, so the first channel stands for both in the
// result.
Metering ReadMeters(RunningInstance& inst) {
  auto doc = inst.JsonDoc(R"({"get":{"meters":null}})");
  const auto& m = doc["get"]["meters"];
  EXPECT_EQ(m["input"].Size(), 2u);
  EXPECT_DOUBLE_EQ(m["input"][0].GetDouble(), m["input"][1].GetDouble());
  return {m["input"][0].GetDouble(), m["output"][0].GetDouble(), m["gain_reduction"].GetDouble()};
}

struct LimiterCase {
  const char* settings;
  float amplitude;
  double expect_input_db;
  double expect_output_db;
  double expect_reduction_db;
};

class LimiterTest : public ::testing::TestWithParam<LimiterCase> {};

TEST_P(LimiterTest, GainLimiterAndMeters) {
  const LimiterCase& c = GetParam();
  Api& api = FullApi();
  TempDir dir;
  RunningInstance inst(api, dir.path(), "state.json", kFrames);
  auto [answer, flag] = inst.Json(std::string(R"({"set":)") + c.settings + "}");
  ASSERT_EQ(answer.find("ERROR"), std::string::npos) << answer;
  size_t phase = 0;
  const SineRun run = Sine(api, inst.handle(), c.amplitude, 8, phase);
  // 10^(-6.0206/20) is 0.5, the threshold of the one case that expects reduction.
  const double threshold = std::pow(10.0, -6.0206 / 20);
  // Checks the peak over all chunks, so an overshoot at the very start of the signal fails too.
  if (c.expect_reduction_db > 0) {
    EXPECT_LE(run.all_peak, threshold + 1e-6);
  }
  const Metering m = ReadMeters(inst);
  EXPECT_NEAR(m.input, c.expect_input_db, 0.05);
  EXPECT_NEAR(m.output, c.expect_output_db, 0.05);
  EXPECT_NEAR(m.reduction, c.expect_reduction_db, 0.05);
}

// Sine of amplitude 0.5 is -6.02 dBFS; the threshold -6.0206 dB is 0.5.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimiterTest,
    ::testing::Values(
        // +6 dB into a 0.5 threshold: limited back to 0.5, 6 dB of reduction.
        LimiterCase{R"({"input_gain_db":6.0206,"limiter_threshold_db":-6.0206})", 0.5f, -6.02,
                    -6.02, 6.02},
        // -6 dB under a 0 dB threshold: only the gain acts.
        LimiterCase{R"({"input_gain_db":-6.0206,"limiter_threshold_db":0})", 0.5f, -6.02, -12.04,
                    0.0},
        // Bypass: output is the input.
        LimiterCase{R"({"input_gain_db":12,"bypass":true})", 0.5f, -6.02, -6.02, 0.0}));

TEST(Limiter, ReleasesAfterLoudPassage) {
  Api& api = FullApi();
  TempDir dir;
  RunningInstance inst(api, dir.path(), "state.json", kFrames);
  inst.Json(
      R"({"set":{"input_gain_db":6.0206,"limiter_threshold_db":-6.0206,"limiter_release_ms":1}})");
  size_t phase = 0;
  // 0.5 x 2 = 1.0 is twice the threshold, which leaves the limiter reducing by about 6 dB.
  Sine(api, inst.handle(), 0.5f, 4, phase);
  // Quiet passage: 0.1 x 2 = 0.2, under the threshold; after the release it passes.
  const SineRun quiet = Sine(api, inst.handle(), 0.1f, 4, phase);
  // Four chunks are 1024 frames, about 21 ms against a 1 ms release. Had the reduction stayed, the
  // peak would be near 0.1; only the last chunk counts, as the first may still be recovering.
  EXPECT_NEAR(quiet.last_peak, 0.2, 1e-3);
  EXPECT_NEAR(ReadMeters(inst).reduction, 0.0, 0.01);
}

TEST(Processing, InterleavedEntryMatchesPlanar) {
  Api& api = FullApi();
  TempDir dir;
  RunningInstance inst(api, dir.path(), "state.json", 64);
  inst.Json(R"({"set":{"input_gain_db":-6.0206}})");
  std::vector<float> in(64 * 2), out(64 * 2);
  // The pattern repeats every 7 samples, so left and right differ and swapped channels would show.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 7) * 0.1f;
  api.ProcessAudio(inst.handle(), in.data(), out.data());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(out[i], in[i] * 0.5f, 1e-4) << i;
  // Null channel pointers: silence in, nothing written out.
  const float* ins[2] = {in.data(), nullptr};
  // Each vector holds 128 floats, enough to serve as one plane of 64 frames.
  float* outs[2] = {out.data(), nullptr};
  api.ProcessAudio_Planar(inst.handle(), ins, outs);
  EXPECT_NEAR(out[3], in[3] * 0.5f, 1e-4);
}

}  // namespace
}  // namespace varno_test
