// The nine exports of a plug-in library, which read its static descriptor only, written
// once for castplug and for the stand-in sub-plug-ins. In the one file of a library that
// holds its descriptor constant `d` (a PluginDescriptor):
//   KELMOR_PLUGIN_INIT_EXPORT(d)     defines KELMOR_Plugin_Init, which returns &d;
//   KELMOR_PLUGIN_GETTER_EXPORTS(d)  defines the eight KELMOR_Plugin_Get* getters.
// Each returns at once, on any thread, at any time, also before StaticInit: the descriptor
// is constant data. Macros, because the exports are functions of the library itself.
#pragma once

#include "abi/kelmor_plugin.h"

#define KELMOR_PLUGIN_INIT_EXPORT(d)                                             \
  extern "C" KELMOR_PLUGIN_EXPORT const PluginDescriptor* KELMOR_Plugin_Init() { \
    return &(d);                                                                 \
  }

#define KELMOR_PLUGIN_GETTER_EXPORTS(d)                               \
  extern "C" {                                                        \
  KELMOR_PLUGIN_EXPORT const char* KELMOR_Plugin_GetName() {          \
    return (d).name;                                                  \
  }                                                                   \
  KELMOR_PLUGIN_EXPORT const char* KELMOR_Plugin_GetVersion() {       \
    return (d).version;                                               \
  }                                                                   \
  KELMOR_PLUGIN_EXPORT uint16_t KELMOR_Plugin_GetFlags() {            \
    return (d).flags;                                                 \
  }                                                                   \
  KELMOR_PLUGIN_EXPORT uint8_t KELMOR_Plugin_GetInsertPosition() {    \
    return (d).insert_position;                                       \
  }                                                                   \
  KELMOR_PLUGIN_EXPORT uint32_t KELMOR_Plugin_GetChannelCount() {     \
    return (d).channel_count;                                         \
  }                                                                   \
  KELMOR_PLUGIN_EXPORT uint32_t KELMOR_Plugin_GetAudioInputCount() {  \
    return (d).audio_input_count;                                     \
  }                                                                   \
  KELMOR_PLUGIN_EXPORT uint32_t KELMOR_Plugin_GetAudioOutputCount() { \
    return (d).audio_output_count;                                    \
  }                                                                   \
  KELMOR_PLUGIN_EXPORT uint32_t KELMOR_Plugin_GetSampleRate() {       \
    return (d).sample_rate;                                           \
  }                                                                   \
  }
