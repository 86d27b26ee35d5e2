// Plug-in libraries for the loader's tests. PFX_THREE exports the version, name and
// flags only; PFX_NO_FLAGS everything but the flags; PFX_NO_NAME the version only.
#include <cstdint>

#define PFX_EXPORT extern "C" __attribute__((visibility("default")))

PFX_EXPORT const char* KELMOR_Plugin_GetVersion() {
  return "9.8.7";
}
#ifndef PFX_NO_NAME
PFX_EXPORT const char* KELMOR_Plugin_GetName() {
  return "Fixture Plug";
}
#ifndef PFX_NO_FLAGS
PFX_EXPORT uint32_t KELMOR_Plugin_GetFlags() {
  return 5;
}
#endif
#ifndef PFX_THREE
PFX_EXPORT uint32_t KELMOR_Plugin_GetChannelCount() {
  return 2;
}
PFX_EXPORT uint32_t KELMOR_Plugin_GetAudioInputCount() {
  return 1;
}
PFX_EXPORT uint32_t KELMOR_Plugin_GetAudioOutputCount() {
  return 0;
}
PFX_EXPORT uint32_t KELMOR_Plugin_GetSampleRate() {
  return 44100;
}
PFX_EXPORT uint32_t KELMOR_Plugin_GetInsertPosition() {
  return 3;
}
#endif
#endif
