/*
 * Answers each getter from one constant descriptor, so the libraries built with and without
 * PLUGSTUB_PARTIAL report the same facts and differ only in which getters they have.
 */
#include "outside/plugstub/plugstub.h"

namespace {

// The plug-in's descriptor; the getters widen its fields to 32 bits.
struct Descriptor {
  // String literals, so the pointers the getters return stay valid while the library is loaded.
  const char* version;
  const char* name;
  uint16_t flags;
  uint32_t channels;
  uint32_t inputs;
  uint32_t outputs;
  uint32_t sample_rate;
  uint8_t insert_position;
};

// Initialised by position: a reordered field needs its value moved too.
constexpr Descriptor kDescriptor = {"2.0.1", "KELMOR Tarvel.ZQ", 1, 2, 1, 0, 48000, 16};

}  // namespace

const char* KELMOR_Plugin_GetVersion() {
  return kDescriptor.version;
}
const char* KELMOR_Plugin_GetName() {
  return kDescriptor.name;
}
uint32_t KELMOR_Plugin_GetChannelCount() {
  return kDescriptor.channels;
}
uint32_t KELMOR_Plugin_GetAudioInputCount() {
  return kDescriptor.inputs;
}
uint32_t KELMOR_Plugin_GetAudioOutputCount() {
  return kDescriptor.outputs;
}
#ifndef PLUGSTUB_PARTIAL
uint32_t KELMOR_Plugin_GetFlags() {
  return kDescriptor.flags;
}
uint32_t KELMOR_Plugin_GetSampleRate() {
  return kDescriptor.sample_rate;
}
uint32_t KELMOR_Plugin_GetInsertPosition() {
  return kDescriptor.insert_position;
}
#endif
