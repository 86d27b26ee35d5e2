// The entry points that concern the library as a whole or a parameters object: counted
// start and stop with the one-time start of castio, host compatibility, logging, the
// parameters entries and two constant queries. Each is wrapped in the entry frame.
#pragma once

#include <cstdint>

#include "abi/kelmor_plugin.h"

namespace castplug {

int32_t EntryStaticInit();
void EntryStaticExit();
int32_t EntryCheckCompatibility(const PluginHostRecord* host);
void EntrySetLoggerCallback(HostLogCallback callback);
void EntrySetLogSeverity(uint32_t severity);
PluginParameters* EntryNewParameters();
void EntryFreeParameters(PluginParameters* parameters);
void EntrySetParameter(PluginParameters* parameters, const char* name, const char* value);
char* EntryGetParameter(PluginParameters* parameters, const char* name);
void EntryFreeParameterValue(char* value);
int32_t EntryGetStaticCapability(uint8_t argument);
const uint32_t* EntryGetPossibleChunkSizeInFrames();

// The library-wide start count (for tests).
int32_t StartCount();

}  // namespace castplug
