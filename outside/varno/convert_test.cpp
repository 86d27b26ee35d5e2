/*
 * Checks sample conversion at the level of single bytes, through the Api table. Two tables pin
 * known values in each direction, a seeded random round trip covers all eight formats, and the
 * last tests cover unknown codes, mono and stereo helpers and the block converter. The expected
 * values are exactly representable as floats, so they are compared for equality without a
 * tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "outside/varno/varno_fixture.h"

namespace varno_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The length of bytes also gives the sample width that the test uses to size its buffer.
struct ToCase {
  int32_t format;
  float value;
  Bytes bytes;
};

// Float to driver samples: scaling, byte order, clipping on the way to integers.
const ToCase kToCases[] = {
    {1, 0.5f, {0x00, 0x40}},
    {1, -1.0f, {0x00, 0x80}},
    {1, 1.0f, {0xFF, 0x7F}},
    {1, 3.0f, {0xFF, 0x7F}},
    {1, -3.0f, {0x00, 0x80}},
    {1, 1.0f / 32768, {0x01, 0x00}},
    {1, std::numeric_limits<float>::quiet_NaN(), {0x00, 0x00}},
    {2, 0.5f, {0x40, 0x00}},
    {2, -1.0f / 32768, {0xFF, 0xFF}},
    {2, 1.5f, {0x7F, 0xFF}},
    {3, 0.5f, {0x00, 0x00, 0x40}},
    {3, -0.5f, {0x00, 0x00, 0xC0}},
    {3, 1.0f, {0xFF, 0xFF, 0x7F}},
    {3, -1.0f / 8388608, {0xFF, 0xFF, 0xFF}},
    {4, 0.5f, {0x40, 0x00, 0x00}},
    {4, 1.0f / 8388608, {0x00, 0x00, 0x01}},
    {4, -2.0f, {0x80, 0x00, 0x00}},
    {5, 0.5f, {0x00, 0x00, 0x00, 0x40}},
    {5, 1.0f, {0xFF, 0xFF, 0xFF, 0x7F}},
    {5, -1.0f, {0x00, 0x00, 0x00, 0x80}},
    {5, std::numeric_limits<float>::infinity(), {0xFF, 0xFF, 0xFF, 0x7F}},
    {6, 0.5f, {0x40, 0x00, 0x00, 0x00}},
    {6, -0.25f, {0xE0, 0x00, 0x00, 0x00}},
    {6, -7.0f, {0x80, 0x00, 0x00, 0x00}},
    {7, 0.5f, {0x00, 0x00, 0x00, 0x3F}},
    {7, 2.0f, {0x00, 0x00, 0x00, 0x40}},  // floats are not clipped
    {7, -1.0f, {0x00, 0x00, 0x80, 0xBF}},
    {8, 0.5f, {0x3F, 0x00, 0x00, 0x00}},
    {8, -2.0f, {0xC0, 0x00, 0x00, 0x00}},
};

class ConvertToTest : public ::testing::TestWithParam<ToCase> {};

TEST_P(ConvertToTest, WritesDriverBytes) {
  const ToCase& c = GetParam();
  Api& api = FullApi();
  // Two samples, the second one a guard against writing past the first.
  const float in[2] = {c.value, 0.0f};
  // Room for two samples and one byte, filled with 0xAA so that a write past the first sample
  // shows.
  Bytes out(2 * c.bytes.size() + 1, 0xAA);
  api.AudioConvertTo(in, out.data(), 1, c.format);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.bytes.size())), c.bytes);
  EXPECT_EQ(out[c.bytes.size()], 0xAA);
}

INSTANTIATE_TEST_SUITE_P(AllFormats, ConvertToTest, ::testing::ValuesIn(kToCases));

// bytes is in memory order, so the same value is listed reversed for the LSB and MSB codes.
struct FromCase {
  int32_t format;
  Bytes bytes;
  float value;
};

const FromCase kFromCases[] = {
    {1, {0x00, 0x40}, 0.5f},
    {1, {0x00, 0x80}, -1.0f},
    {1, {0xFF, 0x7F}, 32767.0f / 32768},
    {2, {0x80, 0x00}, -1.0f},
    {2, {0x00, 0x01}, 1.0f / 32768},
    {3, {0xFF, 0xFF, 0xFF}, -1.0f / 8388608},
    {3, {0x00, 0x00, 0x40}, 0.5f},
    {4, {0xC0, 0x00, 0x00}, -0.5f},
    {4, {0x00, 0x00, 0x01}, 1.0f / 8388608},
    {5, {0x00, 0x00, 0x00, 0x80}, -1.0f},
    {5, {0x00, 0x00, 0x00, 0x20}, 0.25f},
    {6, {0x40, 0x00, 0x00, 0x00}, 0.5f},
    {6, {0xFF, 0xFF, 0xFF, 0xFF}, -1.0f / 2147483648.0f},
    {7, {0x00, 0x00, 0x80, 0x3F}, 1.0f},
    {8, {0x3E, 0x80, 0x00, 0x00}, 0.25f},
};

class ConvertFromTest : public ::testing::TestWithParam<FromCase> {};

TEST_P(ConvertFromTest, ReadsDriverBytes) {
  const FromCase& c = GetParam();
  Api& api = FullApi();
  // 99 lies outside the values in the table, so an output slot that was not written, or written by
  // mistake, is noticed.
  float out[2] = {99.0f, 99.0f};
  api.AudioConvertFrom(c.bytes.data(), out, 1, c.format);
  EXPECT_EQ(out[0], c.value);
  EXPECT_EQ(out[1], 99.0f);
}

INSTANTIATE_TEST_SUITE_P(AllFormats, ConvertFromTest, ::testing::ValuesIn(kFromCases));

// Every integer sample of 16 and 24 bits survives bytes -> float -> bytes; floats
// survive exactly; 32-bit samples survive the float's 24 significant bits.
TEST(Convert, RoundTripsForAllFormats) {
  Api& api = FullApi();
  // A fixed seed makes every run test the same samples.
  std::mt19937 rng(7);
  // Indexed by format code minus one.
  const int widths[] = {2, 2, 3, 3, 4, 4, 4, 4};
  for (int32_t format = 1; format <= 8; ++format) {
    const int width = widths[format - 1];
    const int frames = 1000;
    Bytes bytes(static_cast<size_t>(frames * width));
    for (int i = 0; i < frames; ++i) {
      uint32_t v = rng();
      // A float cannot hold all 32 bits. The bytes are written low first below, so for format 6
      // the cleared byte becomes the most significant one; either way at most 24 bits remain.
      if (format == 5 || format == 6) v &= 0xFFFFFF00u;  // 24 significant bits
      if (format >= 7) {
        // A finite float in [-1, 1].
        const float f = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
        std::memcpy(&v, &f, 4);
        // The loop below writes the low byte first, so the big-endian float has to be swapped
        // beforehand.
        if (format == 8) v = __builtin_bswap32(v);
      }
      for (int b = 0; b < width; ++b) {
        bytes[static_cast<size_t>(i * width + b)] = static_cast<uint8_t>(v >> (8 * b));
      }
    }
    std::vector<float> floats(frames);
    api.AudioConvertFrom(bytes.data(), floats.data(), frames, format);
    // The integer formats reach -1.0 exactly but stay below 1.0, and the floats were drawn from
    // this range.
    for (float f : floats) {
      EXPECT_GE(f, -1.0f);
      EXPECT_LE(f, 1.0f);
    }
    Bytes back(bytes.size(), 0);
    api.AudioConvertTo(floats.data(), back.data(), frames, format);
    EXPECT_EQ(back, bytes) << "format " << format;
  }
}

TEST(Convert, UnknownFormatGivesSilenceAndWritesNothing) {
  Api& api = FullApi();
  const Bytes in = {1, 2, 3, 4};
  float out[2] = {5.0f, 5.0f};
  // 9 and 0 are the codes just outside the known range of 1 to 8.
  api.AudioConvertFrom(in.data(), out, 2, 9);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  // Eight bytes would hold two samples of even the widest format, so any write would land inside
  // the checked buffer.
  Bytes bytes(8, 0xAA);
  const float src[2] = {0.5f, 0.5f};
  api.AudioConvertTo(src, bytes.data(), 2, 0);
  EXPECT_EQ(bytes, Bytes(8, 0xAA));
}

TEST(Convert, ChannelHelpers) {
  Api& api = FullApi();
  const float stereo[6] = {1.0f, 0.0f, 0.5f, 0.5f, -1.0f, 0.0f};
  float mono[3];
  // Mono is the mean of the pair: 1.0 and 0.0 give 0.5, and -1.0 and 0.0 give -0.5.
  api.StereoToMono(stereo, mono, 3);
  EXPECT_EQ(std::vector<float>(mono, mono + 3), (std::vector<float>{0.5f, 0.5f, -0.5f}));
  float back[6];
  api.MonoToStereo(mono, back, 3);
  // Each mono sample is copied to both sides at full level, so the original stereo image does not
  // return.
  EXPECT_EQ(std::vector<float>(back, back + 6),
            (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, -0.5f, -0.5f}));
  const float left[2] = {1.0f, 0.0f};
  const float right[2] = {0.0f, -1.0f};
  api.StereoToMono_Planar(left, right, mono, 2);
  EXPECT_EQ(mono[0], 0.5f);
  EXPECT_EQ(mono[1], -0.5f);
  float l[2], r[2];
  api.MonoToStereo_Planar(mono, l, r, 2);
  EXPECT_EQ(l[1], -0.5f);
  EXPECT_EQ(r[0], 0.5f);

  // Int16LSB stereo pairs (0.5, 0.0) and (-1.0, -1.0) to mono and back.
  const Bytes live = {0x00, 0x40, 0x00, 0x00, 0x00, 0x80, 0x00, 0x80};
  // The pair 0.5 and 0.0 is averaged to 0.25; the last argument is the format code.
  api.AudioMonoFromLiveStereo(live.data(), mono, 2, 1);
  EXPECT_EQ(mono[0], 0.25f);
  EXPECT_EQ(mono[1], -1.0f);
  Bytes out(8, 0);
  api.AudioMonoToLiveStereo(mono, out.data(), 2, 1);
  // 0.25 * 32768 is 8192, or 0x2000, written low byte first to both channels.
  EXPECT_EQ(out, (Bytes{0x00, 0x20, 0x00, 0x20, 0x00, 0x80, 0x00, 0x80}));
}

TEST(Convert, BlockConverter) {
  Api& api = FullApi();
  // An unknown format, zero frames and a nonzero fourth or fifth argument are each refused with
  // null, with the other arguments valid.
  EXPECT_EQ(api.GetAudioConverter(9, 4, 2, 0, 0), nullptr);
  EXPECT_EQ(api.GetAudioConverter(1, 0, 2, 0, 0), nullptr);
  EXPECT_EQ(api.GetAudioConverter(1, 4, 2, 1, 0), nullptr);
  EXPECT_EQ(api.GetAudioConverter(1, 4, 2, 0, 1), nullptr);
  void* c = api.GetAudioConverter(4, 2, 2, 0, 0);  // Int24MSB, 2 frames of 2 channels
  ASSERT_NE(c, nullptr);
  const float in[4] = {0.5f, -0.5f, 2.0f, 0.0f};
  // 2 frames of 2 channels at 3 bytes make 12, and the extra byte is a guard.
  Bytes bytes(12 + 1, 0xAA);
  api.AudioConverter_To(c, in, bytes.data());
  // The third sample, 2.0, is clipped to 0x7FFFFF.
  EXPECT_EQ(bytes, (Bytes{0x40, 0, 0, 0xC0, 0, 0, 0x7F, 0xFF, 0xFF, 0, 0, 0, 0xAA}));
  float out[4];
  api.AudioConverter_From(c, bytes.data(), out);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], -0.5f);
  // Clipping is not undone on the way back: the sample returns one step below full scale.
  EXPECT_EQ(out[2], 8388607.0f / 8388608);
  api.FreeAudioConverter(c);
}

}  // namespace
}  // namespace varno_test
