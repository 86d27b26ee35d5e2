// Sample conversion between driver layouts and 32-bit floats, one channel at a
// time. Codes: 1 Int16LSB, 2 Int16MSB, 3 Int24LSB, 4 Int24MSB, 5 Int32LSB,
// 6 Int32MSB, 7 Float32LSB, 8 Float32MSB. Audio thread: no lock, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varno {

// Bytes per sample of a code, 0 for an unknown code.
int SampleBytes(int32_t format);

// Converts `count` consecutive samples.
// An unknown code gives silence in ConvertFrom and leaves the bytes in ConvertTo.
void ConvertFrom(const void* source, float* destination, size_t count, int32_t format);
// Floats are clipped to the integer range; NaN becomes 0.
void ConvertTo(const float* source, void* destination, size_t count, int32_t format);

}  // namespace varno
