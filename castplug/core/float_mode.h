// The floating-point mode of the audio computations: flush-to-zero and denormals-are-zero,
// so that denormal results become zero and denormal inputs count as zero. Set on the
// threads the plug-in computes audio on; where that is a host thread, the host's own mode
// comes back when the plug-in's work there ends. Any thread; no lock, no allocation.
#pragma once

#include <cstdint>

namespace castplug {

inline constexpr uint32_t kMxcsrFlushToZero = 0x8000;
inline constexpr uint32_t kMxcsrDenormalsAreZero = 0x0040;

uint32_t ReadFloatControl();
void WriteFloatControl(uint32_t value);
// Sets both flags on the calling thread for good (the plug-in's own threads).
void SetAudioFloatMode();

// Sets both flags for the scope and restores the previous control word when it changed.
class AudioFloatModeScope {
 public:
  AudioFloatModeScope();
  ~AudioFloatModeScope();
  AudioFloatModeScope(const AudioFloatModeScope&) = delete;
  AudioFloatModeScope& operator=(const AudioFloatModeScope&) = delete;

 private:
  uint32_t saved_;
};

}  // namespace castplug
