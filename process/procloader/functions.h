// The C interface of a processing library as the program binds it: one function type
// per entry, and the seven tables of entry addresses that `Load` fills. A null address
// means the library does not export that entry. Texts are NUL-terminated UTF-8 unless
// they are char16_t (UTF-16); handles are opaque pointers owned by the library.
#pragma once

#include <cstdint>

namespace procloader {

extern "C" {
// The logger callback handed to SetLoggerCallback: (severity, UTF-8 text).
using logCallback_t = void (*)(int32_t severity, const char* text);

using getString_t = const char* (*)();
using getUnsigned_t = uint32_t (*)();
using getUnsignedPtr_t = const uint32_t* (*)();
using setLogSeverity_t = void (*)(uint32_t severity);
using setLoggerCallback_t = void (*)(logCallback_t callback);

using newParameters_t = void* (*)();
using freeParameters_t = void (*)(void* params);
using setParameter_t = void (*)(void* params, const char* name, const char* value);
using getParameter_t = char* (*)(void* params, const char* name);
using freeParameterValue_t = void (*)(char* value);
using newBus_t = void* (*)();
using freeBus_t = void (*)(void* bus);
using setInstanceBus_t = void (*)(void* params, void* bus);

// The preset-manager callback table; `user` is the binding's handle.
using pmgrRead_t = char* (*)(const char16_t* name, void* user);
using pmgrFree_t = void (*)(void* text);
using pmgrWrite_t = int (*)(const char16_t* name, const char* text, void* user);
using pmgrExists_t = int (*)(const char16_t* name, void* user);
using pmgrGetAll_t = char16_t** (*)(void* user);
using pmgrFreeAll_t = void (*)(char16_t** names);
using pmgrRemove_t = int (*)(const char16_t* name, void* user);
using pmgrRename_t = int (*)(const char16_t* old_name, const char16_t* new_name, void* user);
using setPresetManager_t = void (*)(void* params, pmgrRead_t read, pmgrFree_t free,
                                    pmgrWrite_t write, pmgrExists_t exists, pmgrGetAll_t getall,
                                    pmgrFreeAll_t freeall, pmgrRemove_t remove, pmgrRename_t rename,
                                    int32_t flag, void* user);

using initProcess2_t = void* (*)(const char* storage_dir, void* params);
using terminateProcess_t = int32_t (*)(void* inst);
using exitProcess_t = void (*)(void* inst);
using startUpdateThread_t = void (*)(void* inst, uint32_t argument);
using waitUpdateThreadReady_t = int32_t (*)(void* inst, uint32_t milliseconds);
using stopUpdateThread_t = void (*)(void* inst);
using processAudio_t = void (*)(void* inst, const float* in, float* out);
using processAudio_Planar_t = void (*)(void* inst, const float* const* in, float* const* out);
using getBuffer_t = float* (*)(void* inst);
using getEstimatedDelay_t = uint32_t (*)(void* inst);
using saveState_t = int32_t (*)(void* inst);
using setMetadata_t = void (*)(void* inst, const char* key, const char* value);
using getMetadataInfos_t = const char** (*)(void* inst);
using freeMetadataInfos_t = void (*)(const char** infos);
using informChange_t = void (*)(void* inst, const char16_t* name, int32_t kind);
using initProcess3_t = void* (*)(const char* storage_dir, void* params, uint32_t frames);
using getProcessChunkFrames_t = uint32_t (*)(void* inst);

using newClient_t = void* (*)(void* inst);
using deleteClient_t = void (*)(void* client);
using processJson_t = char* (*)(void* client, const char* request, int32_t* flag);
using freeJsonAnswer_t = void (*)(char* answer);

using webserver_t = uint64_t (*)(uint32_t port, uint32_t option, void* inst);
using webserver_Stop_t = int32_t (*)(uint64_t id, uint32_t milliseconds);
using webserver_Status_t = int32_t (*)(uint64_t id);
using webserver_tcp2_t = uint64_t (*)(uint32_t port, uint32_t option, const char* text,
                                      uint32_t value, void* params);

using audioConvertFrom_t = void (*)(const void* src, float* dst, int32_t frames, int32_t format);
using audioConvertTo_t = void (*)(const float* src, void* dst, int32_t frames, int32_t format);
// Resolved and offered as addresses only; nothing in the program calls them.
using stereoToMono_t = void (*)();
using monoToStereo_t = void (*)();
using stereoToMono_Planar_t = void (*)();
using monoToStereo_Planar_t = void (*)();
using audioMonoFromLiveStereo_t = void (*)();
using audioMonoToLiveStereo_t = void (*)();

using getAudioConverter_t = void* (*)(uint32_t format, int64_t a, int64_t b, int64_t c,
                                      uint32_t mode);
using freeAudioConverter_t = void (*)(void* converter);
using audioConverterFrom_t = void (*)(void* converter, const void* src, float* dst);
using audioConverterTo_t = void (*)(void* converter, const float* src, void* dst);
}

struct basic_func {
  getString_t GetVersion = nullptr;
  getUnsigned_t GetChunkSizeInFrames = nullptr;
  getUnsignedPtr_t GetPossibleChunkSizeInFrames = nullptr;
  getUnsigned_t GetChannelCount = nullptr;
  getUnsigned_t GetAudioInputCount = nullptr;
  getUnsigned_t GetAudioOutputCount = nullptr;
  getUnsigned_t GetSampleRate = nullptr;
  setLogSeverity_t SetLogSeverity = nullptr;
  setLoggerCallback_t SetLoggerCallback = nullptr;
};

struct parameters_func {
  newParameters_t NewParameters = nullptr;
  freeParameters_t FreeParameters = nullptr;
  setParameter_t SetParameter = nullptr;
  getParameter_t GetParameter = nullptr;
  freeParameterValue_t FreeParameterValue = nullptr;
  newBus_t NewBus = nullptr;
  freeBus_t FreeBus = nullptr;
  setInstanceBus_t SetInstanceBus = nullptr;
  setPresetManager_t SetPresetManager = nullptr;
};

struct instance_func {
  initProcess2_t InitProcess2 = nullptr;
  terminateProcess_t TerminateProcess = nullptr;
  exitProcess_t ExitProcess = nullptr;
  startUpdateThread_t StartUpdateThread = nullptr;
  waitUpdateThreadReady_t WaitUpdateThreadReady = nullptr;
  stopUpdateThread_t StopUpdateThread = nullptr;
  processAudio_t ProcessAudio = nullptr;
  processAudio_Planar_t ProcessAudio_Planar = nullptr;
  getBuffer_t GetBufferIn = nullptr;
  getBuffer_t GetBufferOut = nullptr;
  getEstimatedDelay_t GetEstimatedDelay = nullptr;
  saveState_t SaveState = nullptr;
  setMetadata_t SetMetadata = nullptr;
  getMetadataInfos_t GetMetadataInfos = nullptr;
  freeMetadataInfos_t FreeMetadataInfos = nullptr;
  informChange_t PresetManager_InformChange = nullptr;
  initProcess3_t InitProcess3 = nullptr;
  getProcessChunkFrames_t GetProcessChunkFrames = nullptr;
};

struct client_func {
  newClient_t NewClient = nullptr;
  deleteClient_t DeleteClient = nullptr;
  processJson_t ProcessJson = nullptr;
  freeJsonAnswer_t FreeJsonAnswer = nullptr;
};

struct webserver_func {
  webserver_t Webserver = nullptr;
  webserver_Stop_t Webserver_Stop = nullptr;
  webserver_Status_t Webserver_Status = nullptr;
  webserver_tcp2_t Webserver_tcp2 = nullptr;
};

struct convert_func {
  audioConvertFrom_t AudioConvertFrom = nullptr;
  audioConvertTo_t AudioConvertTo = nullptr;
  stereoToMono_t StereoToMono = nullptr;
  monoToStereo_t MonoToStereo = nullptr;
  stereoToMono_Planar_t StereoToMono_Planar = nullptr;
  monoToStereo_Planar_t MonoToStereo_Planar = nullptr;
  audioMonoFromLiveStereo_t AudioMonoFromLiveStereo = nullptr;
  audioMonoToLiveStereo_t AudioMonoToLiveStereo = nullptr;
};

struct converter_func {
  getAudioConverter_t GetAudioConverter = nullptr;
  freeAudioConverter_t FreeAudioConverter = nullptr;
  audioConverterFrom_t AudioConverter_From = nullptr;
  audioConverterTo_t AudioConverter_To = nullptr;
};

// The plug-in getters, exported as KELMOR_Plugin_<entry>.
struct plugin_basic_func {
  getString_t getVersion = nullptr;
  getString_t getName = nullptr;
  getUnsigned_t getFlags = nullptr;
  getUnsigned_t getChannelCount = nullptr;
  getUnsigned_t getAudioInputCount = nullptr;
  getUnsigned_t getAudioOutputCount = nullptr;
  getUnsigned_t getSampleRate = nullptr;
  getUnsigned_t getInsertPosition = nullptr;
};

}  // namespace procloader
