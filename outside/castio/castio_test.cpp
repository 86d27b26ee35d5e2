/*
 * Checks the sample-rate converter, the rate table and the log filter purely through the table of
 * entry points, as a host would use them. The converter tests create an object, announce the chunk
 * size, push 48000 Hz stereo chunks and read the output of the same source and rate pair after
 * each push. Signal quality is judged by measured level and frequency, while copying and refused
 * input are checked exactly. The log callback and level belong to the whole process, so the log
 * test removes its callback when done.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "abi/castio_api.h"

namespace {

const CastioApi& Api() {
  return *KELMOR_Castio_Init();
}

// rate_value and rate_hz must name the same rate, which the test asserts first. chunk is in input
// frames.
struct SrcCase {
  uint32_t rate_value;
  uint32_t rate_hz;
  uint32_t chunk;
};

class SrcTest : public ::testing::TestWithParam<SrcCase> {};

// A 1 kHz sine at half scale through the converter, chunk by chunk as the audio path pushes
// it: the output keeps the frequency and the level, and the converter reports its delay.
TEST_P(SrcTest, KeepsFrequencyAndLevel) {
  const SrcCase c = GetParam();
  const CastioApi& api = Api();
  ASSERT_EQ(api.SampleRateHz(c.rate_value), c.rate_hz);
  CastioHandle src = api.CreateObject(kCastioObjectSrc, "SRC");
  ASSERT_NE(src, nullptr);
  api.SetChunkFrames(src, static_cast<int32_t>(c.chunk));

  constexpr double kFreq = 1000.0;
  constexpr double kAmp = 0.5;
  // A middle source, so that its neighbour, 4, is also a valid one and the check for untouched
  // pairs tests a real converter.
  const uint32_t source = 3;
  std::vector<float> chunk(2 * c.chunk);
  std::vector<float> left;
  uint64_t position = 0;
  // About one second of input: 750 chunks of 64 frames, or 187 chunks of 256, which make 47872
  // frames. The 2 % tolerance on the output length covers that shortfall and the converter's
  // delay.
  for (int n = 0; n < 48000 / static_cast<int>(c.chunk); ++n) {
    for (uint32_t i = 0; i < c.chunk; ++i) {
      const double t = double(position + i) / 48000.0;
      const float x = static_cast<float>(kAmp * std::sin(2 * std::numbers::pi * kFreq * t));
      chunk[2 * i] = x;
      // The right channel is the left one negated, so swapped or mixed channels break the
      // comparison on the output.
      chunk[2 * i + 1] = -x;
    }
    const float* inputs[] = {chunk.data()};
    api.SrcPush(src, source, c.rate_value, c.chunk, position, inputs);
    position += c.chunk;
    // Asked after each push because the count varies: 64 frames at 48000 Hz are 58.8 frames at
    // 44100 Hz.
    const uint32_t count = api.SrcOutputFrames(src, source, c.rate_value);
    const float* out = api.SrcOutput(src, source, c.rate_value);
    ASSERT_NE(out, nullptr);
    for (uint32_t k = 0; k < count; ++k) {
      left.push_back(out[2 * k]);
      EXPECT_FLOAT_EQ(out[2 * k + 1], -out[2 * k]);
    }
    // Other pairs stay untouched by this push.
    EXPECT_EQ(api.SrcOutputFrames(src, source + 1, c.rate_value), 0u);
  }
  // One second in gives about one second out.
  EXPECT_NEAR(double(left.size()), double(c.rate_hz), c.rate_hz * 0.02);
  const uint32_t latency = api.SrcLatency(src, source, c.rate_value);
  EXPECT_GT(latency, 0u);
  EXPECT_LT(latency, c.rate_hz / 10);

  // Skip the start-up, then measure over the rest.
  const size_t skip = c.rate_hz / 10;
  // Makes sure that at least half a second is left to measure, or the figures below would mean
  // little.
  ASSERT_GT(left.size(), skip + c.rate_hz / 2);
  double sum = 0;
  int crossings = 0;
  for (size_t k = skip; k < left.size(); ++k) {
    sum += double(left[k]) * left[k];
    // The first measured sample has no measured predecessor, so counting begins one later. A sine
    // changes sign twice per period: 0.9 seconds at 1 kHz give about 1800 crossings, and half of
    // that over 0.9 is 1000 Hz.
    if (k > skip && (left[k - 1] < 0) != (left[k] < 0)) ++crossings;
  }
  const size_t n = left.size() - skip;
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354.
  const double rms = std::sqrt(sum / double(n));
  EXPECT_NEAR(rms, kAmp / std::numbers::sqrt2, 0.005);
  const double freq = crossings / 2.0 / (double(n) / c.rate_hz);
  EXPECT_NEAR(freq, kFreq, 5.0);

  api.DestroyObject(src);
}

INSTANTIATE_TEST_SUITE_P(Rates, SrcTest,
                         ::testing::Values(SrcCase{8, 44100, 64}, SrcCase{7, 32000, 64},
                                           SrcCase{8, 44100, 256}, SrcCase{7, 32000, 256},
                                           SrcCase{8, 44100, 48}));

// Tones above the output's Nyquist frequency do not fold back into the band.
TEST(Src, RejectsWhatTheOutputRateCanNotCarry) {
  const CastioApi& api = Api();
  // Without filtering, 17500 and 22000 Hz would fold to 14500 and 10000 Hz at a 32000 Hz output,
  // and 23500 Hz to 20600 Hz at 44100 Hz.
  for (const auto& [value, freq] : {std::pair{7u, 17500.0}, {7u, 22000.0}, {8u, 23500.0}}) {
    CastioHandle src = api.CreateObject(kCastioObjectSrc, "SRC");
    api.SetChunkFrames(src, 256);
    std::vector<float> chunk(512);
    double sum = 0;
    size_t count = 0;
    for (int n = 0; n < 100; ++n) {
      for (int i = 0; i < 256; ++i) {
        chunk[2 * i] = chunk[2 * i + 1] =
            float(0.5 * std::sin(2 * std::numbers::pi * freq * double(n * 256 + i) / 48000));
      }
      const float* inputs[] = {chunk.data()};
      api.SrcPush(src, 0, value, 256, 0, inputs);
      const float* out = api.SrcOutput(src, 0, value);
      // Leaves out the first 11 chunks, about 59 ms, so the filter's start-up does not count as
      // leakage.
      for (uint32_t k = 0; n > 10 && k < api.SrcOutputFrames(src, 0, value); ++k, ++count) {
        sum += double(out[2 * k]) * out[2 * k];
      }
    }
    // Level relative to the input sine; -80 dB is one ten-thousandth of its amplitude. If no frame
    // was counted the result is not a number and the check fails.
    const double db = 20 * std::log10(std::sqrt(sum / double(count)) / (0.5 / std::numbers::sqrt2));
    EXPECT_LT(db, -80.0) << freq << " Hz to rate value " << value;
    api.DestroyObject(src);
  }
}

TEST(Src, FortyEightKilohertzIsCopied) {
  const CastioApi& api = Api();
  CastioHandle src = api.CreateObject(kCastioObjectSrc, "SRC");
  api.SetChunkFrames(src, 32);
  std::vector<float> chunk(64);
  // A ramp of distinct values that floats hold exactly, so a shifted or swapped sample shows up in
  // the byte comparison below.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = float(i) / 64.0f;
  const float* inputs[] = {chunk.data()};
  api.SrcPush(src, 0, 9, 32, 0, inputs);
  ASSERT_EQ(api.SrcOutputFrames(src, 0, 9), 32u);
  EXPECT_EQ(std::memcmp(api.SrcOutput(src, 0, 9), chunk.data(), 64 * sizeof(float)), 0);
  EXPECT_EQ(api.SrcLatency(src, 0, 9), 0u);
  EXPECT_NE(api.SrcLeftPlane(src, 0, 9), nullptr);
  EXPECT_NE(api.SrcRightPlane(src, 0, 9), nullptr);
  api.DestroyObject(src);
}

TEST(Src, OutOfRangePairsGiveNothing) {
  const CastioApi& api = Api();
  CastioHandle src = api.CreateObject(kCastioObjectSrc, "SRC");
  std::vector<float> chunk(128);
  const float* inputs[] = {chunk.data()};
  // Before the chunk size is known nothing is converted.
  api.SrcPush(src, 0, 8, 64, 0, inputs);
  EXPECT_EQ(api.SrcOutputFrames(src, 0, 8), 0u);
  api.SetChunkFrames(src, 64);
  // Sources run from 0 to 6, so 7 is one too many; rate value 0 names no fixed rate, and 10 is
  // just past the table.
  for (auto [source, rate] : {std::pair{7u, 8u}, {0u, 0u}, {0u, 10u}}) {
    api.SrcPush(src, source, rate, 64, 0, inputs);
    EXPECT_EQ(api.SrcOutputFrames(src, source, rate), 0u);
    EXPECT_EQ(api.SrcOutput(src, source, rate), nullptr);
  }
  // A chunk larger than announced is refused.
  std::vector<float> big(512);
  const float* big_inputs[] = {big.data()};
  // The buffer really holds 256 frames, so the refusal rests on the announced size of 64 alone.
  // Rate value 9 tests this on the copying path.
  api.SrcPush(src, 0, 9, 256, 0, big_inputs);
  EXPECT_EQ(api.SrcOutputFrames(src, 0, 9), 0u);
  api.DestroyObject(src);
  EXPECT_EQ(api.CreateObject(3, "other"), nullptr);
}

TEST(SampleRates, ValuesAndHertz) {
  const CastioApi& api = Api();
  const uint32_t hz[] = {0, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
  for (uint32_t v = 0; v < 10; ++v) {
    EXPECT_EQ(api.SampleRateHz(v), hz[v]);
    if (v > 0) {
      EXPECT_EQ(api.SampleRateIndex(hz[v]), v);
    }
  }
  EXPECT_EQ(api.SampleRateIndex(96000), 0u);
  EXPECT_EQ(api.SampleRateHz(10), 0u);
}

// The callback is a plain function pointer, so the captured lines are static. Each text is copied
// into a string because the pointer is valid only during the call.
struct LogCapture {
  static inline std::vector<std::pair<int32_t, std::string>> lines;
  static void Sink(void*, int32_t level, const char* text) { lines.emplace_back(level, text); }
};

TEST(CastioTable, VersionTextAndLogLevel) {
  const CastioApi& api = Api();
  EXPECT_GE(api.version, 2u);
  ASSERT_NE(api.GetText(), nullptr);
  EXPECT_NE(std::string(api.GetText()).find("libswresample"), std::string::npos);
  LogCapture::lines.clear();
  api.SetLogCallback(&LogCapture::Sink, nullptr);
  api.SetLogLevel(2);
  EXPECT_EQ(api.CreateObject(99, "x"), nullptr);  // logged at ERROR
  api.SetLogLevel(1);
  EXPECT_EQ(api.CreateObject(99, "x"), nullptr);  // level too low: not logged
  // Removed before the checks, so later tests do not write into the capture. The level stays at 1.
  api.SetLogCallback(nullptr, nullptr);
  ASSERT_EQ(LogCapture::lines.size(), 1u);
  // The exact 2 also shows that the realtime flag was not added.
  EXPECT_EQ(LogCapture::lines[0].first, 2);
}

}  // namespace
