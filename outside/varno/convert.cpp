/*
 * Turns driver samples into floats and back by way of a 32-bit raw value. LayoutOf maps the format
 * code to width, byte order and kind; ReadRaw and WriteRaw handle only bytes, and the two Convert
 * functions handle sign, scale and clipping. Nothing is kept between calls.
 */
#include "outside/varno/convert.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace varno {
namespace {

struct Layout {
  int bytes;  // bytes per sample
  bool big_endian;
  bool is_float;
};

// Leaves layout untouched when it returns false, so callers must test the result before using it.
bool LayoutOf(int32_t format, Layout& layout) {
  switch (format) {
    case 1:
      layout = {2, false, false};
      return true;
    case 2:
      layout = {2, true, false};
      return true;
    case 3:
      layout = {3, false, false};
      return true;
    case 4:
      layout = {3, true, false};
      return true;
    case 5:
      layout = {4, false, false};
      return true;
    case 6:
      layout = {4, true, false};
      return true;
    case 7:
      layout = {4, false, true};
      return true;
    case 8:
      layout = {4, true, true};
      return true;
    default:
      return false;
  }
}

// Reads `bytes` bytes as an unsigned value in the given byte order.
uint32_t ReadRaw(const uint8_t* p, int bytes, bool big_endian) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    // For three big-endian bytes the shifts are 16, 8 and 0; little-endian gives 0, 8 and 16.
    const int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
    v |= static_cast<uint32_t>(p[i]) << shift;
  }
  return v;
}

void WriteRaw(uint8_t* p, uint32_t v, int bytes, bool big_endian) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
    p[i] = static_cast<uint8_t>(v >> shift);
  }
}

// Full scale of an integer sample of `bytes` bytes: 2^(8*bytes-1).
double FullScale(int bytes) {
  return std::ldexp(1.0, 8 * bytes - 1);
}

}  // namespace

int SampleBytes(int32_t format) {
  Layout layout{};
  return LayoutOf(format, layout) ? layout.bytes : 0;
}

void ConvertFrom(const void* source, float* destination, size_t count, int32_t format) {
  if (destination == nullptr || count == 0) return;
  Layout layout{};
  // The output is filled even on failure, so no stale samples are played.
  if (source == nullptr || !LayoutOf(format, layout)) {
    for (size_t i = 0; i < count; ++i) destination[i] = 0.0f;
    return;
  }
  const auto* p = static_cast<const uint8_t*>(source);
  const double scale = 1.0 / FullScale(layout.bytes);
  for (size_t i = 0; i < count; ++i, p += layout.bytes) {
    const uint32_t raw = ReadRaw(p, layout.bytes, layout.big_endian);
    float value;
    if (layout.is_float) {
      value = std::bit_cast<float>(raw);
    } else {
      // Sign-extend from the sample's width.
      const int unused = 32 - 8 * layout.bytes;
      // Moves the sample's sign bit to bit 31 and back down: 24-bit 0xFFFFFF becomes 0xFFFFFF00,
      // then -1.
      const int32_t s = static_cast<int32_t>(raw << unused) >> unused;
      value = static_cast<float>(s * scale);
    }
    destination[i] = value;
  }
}

void ConvertTo(const float* source, void* destination, size_t count, int32_t format) {
  Layout layout{};
  if (source == nullptr || destination == nullptr || count == 0 || !LayoutOf(format, layout)) {
    return;
  }
  auto* p = static_cast<uint8_t*>(destination);
  const double full = FullScale(layout.bytes);
  for (size_t i = 0; i < count; ++i, p += layout.bytes) {
    const float x = source[i];
    uint32_t raw;
    if (layout.is_float) {
      raw = std::bit_cast<uint32_t>(x);
    } else {
      // NaN is caught first because converting it to an integer is undefined.
      double v = std::isnan(x) ? 0.0 : std::nearbyint(static_cast<double>(x) * full);
      // Full scale itself does not fit: 1.0 in 16 bits gives 32768 and is cut to 32767. Double is
      // needed because a float cannot hold 2147483647.
      if (v > full - 1.0) v = full - 1.0;
      if (v < -full) v = -full;
      // Goes through int32_t because converting a negative double straight to unsigned is
      // undefined.
      raw = static_cast<uint32_t>(static_cast<int32_t>(v));
    }
    WriteRaw(p, raw, layout.bytes, layout.big_endian);
  }
}

}  // namespace varno
