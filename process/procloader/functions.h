// The C interface of a processing library as the program binds it: one function type
// per entry, and the seven tables of entry addresses that `Load` fills. A null address
// means the library does not export that entry. Texts are NUL-terminated UTF-8 unless
// they are char16_t (UTF-16); handles are opaque pointers owned by the library.
// The entries themselves, with their thread contracts, are declared once in
// abi/varno_api.h, which the library implements; every type here is checked against them.
#pragma once

#include <cstdint>
#include <type_traits>

#include "abi/varno_api.h"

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
using getMetadataInfos_t = char** (*)(void* inst);
using freeMetadataInfos_t = void (*)(char** infos);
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
using stereoToMono_t = void (*)(const float* stereo, float* mono, int32_t frames);
using monoToStereo_t = void (*)(const float* mono, float* stereo, int32_t frames);
using stereoToMono_Planar_t = void (*)(const float* left, const float* right, float* mono,
                                       int32_t frames);
using monoToStereo_Planar_t = void (*)(const float* mono, float* left, float* right,
                                       int32_t frames);
using audioMonoFromLiveStereo_t = void (*)(const void* src, float* mono, int32_t frames,
                                           int32_t format);
using audioMonoToLiveStereo_t = void (*)(const float* mono, void* dst, int32_t frames,
                                         int32_t format);

using getAudioConverter_t = void* (*)(uint32_t format, int64_t a, int64_t b, int64_t c,
                                      uint32_t mode);
using freeAudioConverter_t = void (*)(void* converter);
using audioConverterFrom_t = void (*)(void* converter, const void* src, float* dst);
using audioConverterTo_t = void (*)(void* converter, const float* src, void* dst);
}

// Every entry type is the type of the entry that the processing library declares
// (abi/varno_api.h): a binding type that drifts from the library's entry does not build.
static_assert(std::is_same_v<logCallback_t, varno_logger_t>);
// decltype does not evaluate its operand, so taking an entry's address here needs just its
// declaration and creates no link dependency on the library. std::is_same_v allows no conversions:
// a changed return type, parameter or const fails the build.
static_assert(std::is_same_v<getString_t, decltype(&varnor7_GetVersion)>);
// One alias serves five library getters of the same shape. The check therefore proves the
// signature but not the pairing of name and address; two of these entries swapped in a table would
// still compile.
static_assert(std::is_same_v<getUnsigned_t, decltype(&varnor7_GetChunkSizeInFrames)>);
// The signature gives a bare pointer and no element count, so the type alone does not tell a
// caller where the list ends.
static_assert(std::is_same_v<getUnsignedPtr_t, decltype(&varnor7_GetPossibleChunkSizeInFrames)>);
static_assert(std::is_same_v<getUnsigned_t, decltype(&varnor7_GetChannelCount)>);
static_assert(std::is_same_v<getUnsigned_t, decltype(&varnor7_GetAudioInputCount)>);
static_assert(std::is_same_v<getUnsigned_t, decltype(&varnor7_GetAudioOutputCount)>);
static_assert(std::is_same_v<getUnsigned_t, decltype(&varnor7_GetSampleRate)>);
// The threshold is unsigned here while the logger callback receives a signed severity; the two
// types are checked separately and must not be merged.
static_assert(std::is_same_v<setLogSeverity_t, decltype(&varnor7_SetLogSeverity)>);
static_assert(std::is_same_v<setLoggerCallback_t, decltype(&varnor7_SetLoggerCallback)>);
static_assert(std::is_same_v<newParameters_t, decltype(&varnor7_NewParameters)>);
static_assert(std::is_same_v<freeParameters_t, decltype(&varnor7_FreeParameters)>);
static_assert(std::is_same_v<setParameter_t, decltype(&varnor7_SetParameter)>);
// The returned char* is not const and has a release entry of its own, FreeParameterValue. Getters
// that return const char*, such as GetVersion, have no such partner, and their text must not be
// handed to a free entry.
static_assert(std::is_same_v<getParameter_t, decltype(&varnor7_GetParameter)>);
static_assert(std::is_same_v<freeParameterValue_t, decltype(&varnor7_FreeParameterValue)>);
static_assert(std::is_same_v<newBus_t, decltype(&varnor7_NewBus)>);
static_assert(std::is_same_v<freeBus_t, decltype(&varnor7_FreeBus)>);
// The first argument is a parameters handle, not an instance. All handles are void*, so neither
// this check nor the compiler notices when one kind is passed for another.
static_assert(std::is_same_v<setInstanceBus_t, decltype(&varnor7_SetInstanceBus)>);
// Eight callbacks come first, then the flag and the user handle. The exists and remove callbacks
// have the same signature, so swapping those two arguments compiles and would turn a query into a
// deletion; keep the order as declared.
static_assert(std::is_same_v<setPresetManager_t, decltype(&varnor7_SetPresetManager)>);
static_assert(std::is_same_v<initProcess2_t, decltype(&varnor7_InitProcess2)>);
static_assert(std::is_same_v<terminateProcess_t, decltype(&varnor7_TerminateProcess)>);
static_assert(std::is_same_v<exitProcess_t, decltype(&varnor7_ExitProcess)>);
static_assert(std::is_same_v<startUpdateThread_t, decltype(&varnor7_StartUpdateThread)>);
// Zero means ready. The instance code turns any other result into ErrTimeout.
static_assert(std::is_same_v<waitUpdateThreadReady_t, decltype(&varnor7_WaitUpdateThreadReady)>);
static_assert(std::is_same_v<stopUpdateThread_t, decltype(&varnor7_StopUpdateThread)>);
static_assert(std::is_same_v<processAudio_t, decltype(&varnor7_ProcessAudio)>);
static_assert(std::is_same_v<processAudio_Planar_t, decltype(&varnor7_ProcessAudio_Planar)>);
// Both buffer getters share one alias, so the types do not tell input from output; only the entry
// name does.
static_assert(std::is_same_v<getBuffer_t, decltype(&varnor7_GetBufferIn)>);
static_assert(std::is_same_v<getBuffer_t, decltype(&varnor7_GetBufferOut)>);
static_assert(std::is_same_v<getEstimatedDelay_t, decltype(&varnor7_GetEstimatedDelay)>);
static_assert(std::is_same_v<saveState_t, decltype(&varnor7_SaveState)>);
static_assert(std::is_same_v<setMetadata_t, decltype(&varnor7_SetMetadata)>);
// The result is a flat, null-terminated array that alternates keys and values, such as {"a", "1",
// "b", "2", null}. It goes back through FreeMetadataInfos as a whole, not text by text.
static_assert(std::is_same_v<getMetadataInfos_t, decltype(&varnor7_GetMetadataInfos)>);
static_assert(std::is_same_v<freeMetadataInfos_t, decltype(&varnor7_FreeMetadataInfos)>);
// The preset name is UTF-16 here, as in the preset-manager callbacks, while metadata and
// parameters are char texts. Callers have to convert before the call.
static_assert(std::is_same_v<informChange_t, decltype(&varnor7_PresetManager_InformChange)>);
// Differs from InitProcess2 by the added frames argument; both return the instance handle as
// void*.
static_assert(std::is_same_v<initProcess3_t, decltype(&varnor7_InitProcess3)>);
static_assert(std::is_same_v<getProcessChunkFrames_t, decltype(&varnor7_GetProcessChunkFrames)>);
static_assert(std::is_same_v<newClient_t, decltype(&varnor7_NewClient)>);
static_assert(std::is_same_v<deleteClient_t, decltype(&varnor7_DeleteClient)>);
// The flag is an output: the client sets it to 0 before the call and reports true just for the
// value 1. The answer is released with FreeJsonAnswer.
static_assert(std::is_same_v<processJson_t, decltype(&varnor7_ProcessJson)>);
// Has the same shape as freeParameterValue_t, so the compiler accepts either function for either
// text. Each text must go back to the release entry of its own pair.
static_assert(std::is_same_v<freeJsonAnswer_t, decltype(&varnor7_FreeJsonAnswer)>);
// The result is a server id, with all 64 bits set meaning that the start failed. The id is what
// the stop and status entries take.
static_assert(std::is_same_v<webserver_t, decltype(&varnor7_Webserver)>);
// A negative result is a failure. The wait is given in whole milliseconds as an unsigned value, so
// longer or negative durations must be clamped before the call.
static_assert(std::is_same_v<webserver_Stop_t, decltype(&varnor7_Webserver_Stop)>);
// The result is a bit set of which the program reads bits 0 and 1; a value of 3 sets both fields
// of WebServerStatus.
static_assert(std::is_same_v<webserver_Status_t, decltype(&varnor7_Webserver_Status)>);
// Takes a parameters handle last where Webserver takes an instance; as both are void*, mixing them
// up compiles.
static_assert(std::is_same_v<webserver_tcp2_t, decltype(&varnor7_Webserver_tcp2)>);
static_assert(std::is_same_v<audioConvertFrom_t, decltype(&varnor7_AudioConvertFrom)>);
static_assert(std::is_same_v<audioConvertTo_t, decltype(&varnor7_AudioConvertTo)>);
static_assert(std::is_same_v<stereoToMono_t, decltype(&varnor7_StereoToMono)>);
static_assert(std::is_same_v<monoToStereo_t, decltype(&varnor7_MonoToStereo)>);
static_assert(std::is_same_v<stereoToMono_Planar_t, decltype(&varnor7_StereoToMono_Planar)>);
static_assert(std::is_same_v<monoToStereo_Planar_t, decltype(&varnor7_MonoToStereo_Planar)>);
static_assert(
    std::is_same_v<audioMonoFromLiveStereo_t, decltype(&varnor7_AudioMonoFromLiveStereo)>);
static_assert(std::is_same_v<audioMonoToLiveStereo_t, decltype(&varnor7_AudioMonoToLiveStereo)>);
// The converter calls below take neither a frame count nor a format, unlike AudioConvertFrom and
// AudioConvertTo: the format is passed once, when the handle is obtained.
static_assert(std::is_same_v<getAudioConverter_t, decltype(&varnor7_GetAudioConverter)>);
static_assert(std::is_same_v<freeAudioConverter_t, decltype(&varnor7_FreeAudioConverter)>);
static_assert(std::is_same_v<audioConverterFrom_t, decltype(&varnor7_AudioConverter_From)>);
static_assert(std::is_same_v<audioConverterTo_t, decltype(&varnor7_AudioConverter_To)>);
// From here on the direction is reversed: the program supplies these functions and the library
// calls them. A mismatch would make the library pass arguments that the program reads wrongly, so
// they are checked as strictly as the entries.
static_assert(std::is_same_v<pmgrRead_t, varno_pm_read_t>);
static_assert(std::is_same_v<pmgrFree_t, varno_pm_free_t>);
static_assert(std::is_same_v<pmgrWrite_t, varno_pm_write_t>);
static_assert(std::is_same_v<pmgrExists_t, varno_pm_exists_t>);
static_assert(std::is_same_v<pmgrGetAll_t, varno_pm_getall_t>);
static_assert(std::is_same_v<pmgrFreeAll_t, varno_pm_freeall_t>);
static_assert(std::is_same_v<pmgrRemove_t, varno_pm_remove_t>);
static_assert(std::is_same_v<pmgrRename_t, varno_pm_rename_t>);

// None of these entries takes a handle: what they report or set belongs to the library as a whole,
// not to one instance.
struct basic_func {
  getString_t GetVersion = nullptr;
  // The library-wide chunk size, used as the fallback when GetProcessChunkFrames is null. That
  // fallback calls it without a null test.
  getUnsigned_t GetChunkSizeInFrames = nullptr;
  getUnsignedPtr_t GetPossibleChunkSizeInFrames = nullptr;
  // Scales frames to floats when the sizes of the audio buffers are computed, so a wrong value
  // gives spans of the wrong length.
  getUnsigned_t GetChannelCount = nullptr;
  getUnsigned_t GetAudioInputCount = nullptr;
  getUnsigned_t GetAudioOutputCount = nullptr;
  getUnsigned_t GetSampleRate = nullptr;
  setLogSeverity_t SetLogSeverity = nullptr;
  // The callback has no user argument, so it can not tell which library or logger object a line
  // belongs to. The program has to find the logger through shared state of its own.
  setLoggerCallback_t SetLoggerCallback = nullptr;
};

// The handle from NewParameters is the first argument of the setters and of GetParameter, and it
// is ended with FreeParameters. A bus has its own pair, NewBus and FreeBus, and is attached
// through SetInstanceBus.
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

// The working order is init, StartUpdateThread on a thread of its own, WaitUpdateThreadReady, then
// audio, and at the end StopUpdateThread, a join of that thread, and ExitProcess. The entries for
// the update thread, audio, buffers, delay and exit are called without a null test, so they must
// be bound before an instance is used.
struct instance_func {
  initProcess2_t InitProcess2 = nullptr;
  // May be null: instance::Terminate then reports success without a call. When bound, zero is the
  // success value.
  terminateProcess_t TerminateProcess = nullptr;
  exitProcess_t ExitProcess = nullptr;
  // Runs the library's update loop and returns when the loop ends, so calling it on a thread that
  // has other work blocks that thread.
  startUpdateThread_t StartUpdateThread = nullptr;
  waitUpdateThreadReady_t WaitUpdateThreadReady = nullptr;
  stopUpdateThread_t StopUpdateThread = nullptr;
  // The program passes null for both audio pointers and exchanges samples through GetBufferIn and
  // GetBufferOut instead.
  processAudio_t ProcessAudio = nullptr;
  processAudio_Planar_t ProcessAudio_Planar = nullptr;
  getBuffer_t GetBufferIn = nullptr;
  getBuffer_t GetBufferOut = nullptr;
  getEstimatedDelay_t GetEstimatedDelay = nullptr;
  // May be null, which callers see as ErrMissingFunction; a negative result is a failure of the
  // save itself.
  saveState_t SaveState = nullptr;
  setMetadata_t SetMetadata = nullptr;
  getMetadataInfos_t GetMetadataInfos = nullptr;
  freeMetadataInfos_t FreeMetadataInfos = nullptr;
  informChange_t PresetManager_InformChange = nullptr;
  initProcess3_t InitProcess3 = nullptr;
  // May be null. When bound, its per-instance value takes precedence over GetChunkSizeInFrames.
  getProcessChunkFrames_t GetProcessChunkFrames = nullptr;
};

// The client code calls DeleteClient, ProcessJson and FreeJsonAnswer without a null test, so the
// group is usable as a whole or not at all.
struct client_func {
  newClient_t NewClient = nullptr;
  deleteClient_t DeleteClient = nullptr;
  processJson_t ProcessJson = nullptr;
  freeJsonAnswer_t FreeJsonAnswer = nullptr;
};

// The instance and server code test Webserver, Webserver_Stop and Webserver_Status for null one by
// one, so a library may export some of them without the others.
struct webserver_func {
  webserver_t Webserver = nullptr;
  webserver_Stop_t Webserver_Stop = nullptr;
  webserver_Status_t Webserver_Status = nullptr;
  webserver_tcp2_t Webserver_tcp2 = nullptr;
};

// These conversions take no handle, so whatever they need comes in with the call, including the
// frame count.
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

// The handle-based counterpart of convert_func: GetAudioConverter yields the handle, the two
// conversion calls use it, and FreeAudioConverter ends it.
struct converter_func {
  getAudioConverter_t GetAudioConverter = nullptr;
  freeAudioConverter_t FreeAudioConverter = nullptr;
  audioConverterFrom_t AudioConverter_From = nullptr;
  audioConverterTo_t AudioConverter_To = nullptr;
};

// The plug-in getters, exported as KELMOR_Plugin_<entry>.
struct plugin_basic_func {
  // LoadPlugin fails unless this entry and getName are found, so both are non-null in a loaded
  // plug-in.
  getString_t getVersion = nullptr;
  getString_t getName = nullptr;
  // First of six optional getters that are bound in this order up to the first absent one. A null
  // field therefore means that those after it are null too: without getSampleRate,
  // getInsertPosition stays null even if it is exported.
  getUnsigned_t getFlags = nullptr;
  getUnsigned_t getChannelCount = nullptr;
  getUnsigned_t getAudioInputCount = nullptr;
  getUnsigned_t getAudioOutputCount = nullptr;
  getUnsigned_t getSampleRate = nullptr;
  getUnsigned_t getInsertPosition = nullptr;
};

}  // namespace procloader
