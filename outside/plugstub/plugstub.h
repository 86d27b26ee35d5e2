// The plug-in getters of a stand-in plug-in library, as a host reads a plug-in's
// descriptive facts: static values, callable from any thread once loaded. The
// partial build (PLUGSTUB_PARTIAL) leaves out GetFlags, GetSampleRate and
// GetInsertPosition.
#pragma once

#include <cstdint>

#define PLUGSTUB_API extern "C" __attribute__((visibility("default")))

PLUGSTUB_API const char* KELMOR_Plugin_GetVersion();
PLUGSTUB_API const char* KELMOR_Plugin_GetName();
PLUGSTUB_API uint32_t KELMOR_Plugin_GetFlags();
PLUGSTUB_API uint32_t KELMOR_Plugin_GetChannelCount();
PLUGSTUB_API uint32_t KELMOR_Plugin_GetAudioInputCount();
PLUGSTUB_API uint32_t KELMOR_Plugin_GetAudioOutputCount();
PLUGSTUB_API uint32_t KELMOR_Plugin_GetSampleRate();
PLUGSTUB_API uint32_t KELMOR_Plugin_GetInsertPosition();
