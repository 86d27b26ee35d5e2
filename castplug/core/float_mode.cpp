/*
 * Reads and writes the calling thread's SSE control register, MXCSR; the scope remembers the whole
 * word it found and writes only on a difference, so a nested scope normally costs just reads.
 */
#include "castplug/core/float_mode.h"

#include <xmmintrin.h>

namespace castplug {

uint32_t ReadFloatControl() {
  return _mm_getcsr();
}

void WriteFloatControl(uint32_t value) {
  _mm_setcsr(value);
}

void SetAudioFloatMode() {
  WriteFloatControl(ReadFloatControl() | kMxcsrFlushToZero | kMxcsrDenormalsAreZero);
}

AudioFloatModeScope::AudioFloatModeScope() : saved_(ReadFloatControl()) {
  const uint32_t wanted = saved_ | kMxcsrFlushToZero | kMxcsrDenormalsAreZero;
  if (wanted != saved_) WriteFloatControl(wanted);
}

AudioFloatModeScope::~AudioFloatModeScope() {
  // The word also holds sticky exception flags, so arithmetic inside the scope can make it differ
  // even when both mode bits were already set.
  if (ReadFloatControl() != saved_) WriteFloatControl(saved_);
}

}  // namespace castplug
