// The instance entries of the descriptor: creation (CreateInstance, CreateInstance3 with
// its options FILE_MODE, LOG_HEADER and STORAGE_RO), the update start and stop, termination
// and deletion, the preset manager of a parameters object, the tracing entries and the
// instance queries; the audio, delay and auxiliary-output entries; the JSON clients, the
// metadata variables, the parameter descriptions and the stored state.
// Control threads, except EntryProcessAudio (the host's audio thread).
#pragma once

#include <cstdint>

#include "abi/kelmor_plugin.h"

namespace castplug {

PluginInstance* EntryCreateInstance(const PluginHostRecord* host, const char* text1,
                                    const char* text2, const char* text3, const char* text4,
                                    const char16_t* storage_path, PluginParameters* parameters);
PluginInstance* EntryCreateInstance3(const PluginHostRecord* host, const char* text1,
                                     const char* text2, const char* text3, const char* text4,
                                     const char16_t* storage_path, PluginParameters* parameters,
                                     uint32_t frames);
int32_t EntryTerminateInstance(PluginInstance* instance);
void EntryDeleteInstance(PluginInstance* instance);
void EntryStartUpdate(PluginInstance* instance, HostServicesContext context);
void EntryStopUpdate(PluginInstance* instance);
void EntryTerminateUpdate(PluginInstance* instance);
void EntrySetPresetManager(PluginParameters* parameters, const char* root, PresetReadFn read,
                           PresetFreeFn free, PresetWriteFn write, PresetExistsFn exists,
                           PresetGetAllFn getall, PresetFreeAllFn freeall, PresetRemoveFn remove,
                           PresetRenameFn rename, int32_t read_only, void* user);
void EntrySetTracingProvider(PluginInstance* instance, void* provider);
void EntrySetTracingActivityProcess(PluginInstance* instance, const uint8_t* id);
void EntrySetTracingActivitySecond(PluginInstance* instance, const uint8_t* id);
int32_t EntryQueryInstanceValue(PluginInstance* instance, void* a, void* b, void* c);

void EntryProcessAudio(PluginInstance* instance, const float* input, float* output,
                       uint8_t position);
uint32_t EntryGetEstimatedDelay(PluginInstance* instance);
uint32_t EntryGetProcessChunkFrames(PluginInstance* instance);
int32_t EntryIsOperating(PluginInstance* instance);
void EntrySetMetadata(PluginInstance* instance, const char* key, const char* value);
const char** EntryGetMetadataInfos(PluginInstance* instance);
void EntryFreeMetadataInfos(PluginInstance* instance, const char** infos);
void EntrySetMetadataMulti(PluginInstance* instance, const PluginMetadataPair* pairs);
PluginClient* EntryNewClient(PluginInstance* instance);
void EntryDeleteClient(PluginClient* client);
char* EntryProcessJson(PluginClient* client, const char* request, int32_t* save_state);
void EntryFreeJsonAnswer(char* answer);
int32_t EntryLoadState(PluginInstance* instance);
int32_t EntrySaveState(PluginInstance* instance);
const char* EntryGetVarsXML();
const char* EntryGetInstanceVarsXML(PluginInstance* instance);
PluginAuxOutputInfo** EntryGetAuxOutputInfos(PluginInstance* instance);
void EntryFreeAuxOutputInfos(PluginInstance* instance, PluginAuxOutputInfo** infos);
int32_t EntryActivateAuxiliaryAudioID(PluginInstance* instance, const char* id, int32_t on);
int32_t EntryIsActivatedAuxiliaryAudioID(PluginInstance* instance, const char* id);
uint32_t EntryGetEstimatedDelayAuxiliaryAudioID(PluginInstance* instance, const char* id);

}  // namespace castplug
