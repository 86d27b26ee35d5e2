// The exported C interface of the processing library kelmor.r7.varno.so: every
// entry is `varnor7_` followed by its name. The host binds the entries by name,
// hands over its logger callback, creates parameters, a bus and instances, runs
// each instance's update loop on a thread of its own, calls the audio entries
// from its real-time worker threads and sends JSON commands through clients.
// Every entry catches its own exceptions; none throws across this boundary.
// Implemented by the processing library (outside/varno/exports.cpp); bound by name by
// process/procloader, whose entry types (functions.h) are checked against these declarations.
//
// Threads and real time, by entry:
// - GetVersion .. GetSampleRate: any thread; constant while the library is loaded.
// - SetLoggerCallback, SetLogSeverity: control thread; the library calls the logger from
//   any of its threads, also from inside these calls.
// - Parameters, bus and preset-manager entries: control thread; may block.
// - InitProcess2, InitProcess3, TerminateProcess, ExitProcess, StopUpdateThread,
//   WaitUpdateThreadReady: control thread, one call at a time per instance; may block.
// - StartUpdateThread: a thread of its own per instance; blocks until StopUpdateThread.
// - ProcessAudio, ProcessAudio_Planar, GetBufferIn, GetBufferOut, AudioConvertFrom,
//   AudioConvertTo and the channel helpers: audio thread, different instances at the same
//   time: no lock, no allocation, no system call.
// - GetEstimatedDelay, GetProcessChunkFrames: control thread; no lock.
// - SaveState, the metadata entries, PresetManager_InformChange, the client entries: control
//   threads, the requests of one client one at a time; may block.
// - Web-server entries: control thread; may block (Stop waits for the server's thread).
// - Block converters: GetAudioConverter and FreeAudioConverter on a control thread; may
//   allocate. AudioConverter_From, AudioConverter_To: audio thread: no lock, no allocation,
//   no system call.
#pragma once

#include <cstdint>

#define VARNO_API __attribute__((visibility("default")))

extern "C" {

using varno_logger_t = void (*)(int32_t severity, const char* text);

// Preset-manager callbacks that a host may hand to a parameters object. Names are
// UTF-16, texts UTF-8; `user` is handed back unchanged to every callback.
using varno_pm_read_t = char* (*)(const char16_t* name, void* user);
using varno_pm_free_t = void (*)(void* text);
using varno_pm_write_t = int (*)(const char16_t* name, const char* text, void* user);
using varno_pm_exists_t = int (*)(const char16_t* name, void* user);
using varno_pm_getall_t = char16_t** (*)(void* user);
using varno_pm_freeall_t = void (*)(char16_t** names);
using varno_pm_remove_t = int (*)(const char16_t* name, void* user);
using varno_pm_rename_t = int (*)(const char16_t* from, const char16_t* to, void* user);

// Library facts: constant while the library is loaded; any thread.
VARNO_API const char* varnor7_GetVersion();
VARNO_API uint32_t varnor7_GetChunkSizeInFrames();
// Accepted frames per chunk, ended by a 0.
VARNO_API const uint32_t* varnor7_GetPossibleChunkSizeInFrames();
VARNO_API uint32_t varnor7_GetChannelCount();
VARNO_API uint32_t varnor7_GetAudioInputCount();
VARNO_API uint32_t varnor7_GetAudioOutputCount();
VARNO_API uint32_t varnor7_GetSampleRate();
// Messages above this severity (1 FATAL .. 10 DEBUG) are not sent to the logger.
VARNO_API void varnor7_SetLogSeverity(uint32_t severity);
// The logger is called from any thread of the library, also from this call.
VARNO_API void varnor7_SetLoggerCallback(varno_logger_t callback);

// Parameters: named texts from which an instance is made. The library does not keep
// the handle past InitProcess2/InitProcess3.
VARNO_API void* varnor7_NewParameters();
VARNO_API void varnor7_FreeParameters(void* parameters);
VARNO_API void varnor7_SetParameter(void* parameters, const char* name, const char* value);
// A copy of the value, or null when the parameter is not set; release it with
// FreeParameterValue.
VARNO_API char* varnor7_GetParameter(void* parameters, const char* name);
VARNO_API void varnor7_FreeParameterValue(char* value);

// The bus that the instances of one audio device share (group "bus").
VARNO_API void* varnor7_NewBus();
VARNO_API void varnor7_FreeBus(void* bus);
VARNO_API void varnor7_SetInstanceBus(void* parameters, void* bus);

// Stores the host's preset manager with the parameters; instances made from them
// read and write their user presets through it while the parameters live.
VARNO_API void varnor7_SetPresetManager(void* parameters, varno_pm_read_t read,
                                        varno_pm_free_t free, varno_pm_write_t write,
                                        varno_pm_exists_t exists, varno_pm_getall_t getall,
                                        varno_pm_freeall_t freeall, varno_pm_remove_t remove,
                                        varno_pm_rename_t rename, int32_t flag, void* user);

// Instances. InitProcess2 uses the default frames per chunk; InitProcess3 (group
// "init3") takes one of the accepted counts. Both load the state file named by the
// parameter "STATE_FILENAME" (relative names lie in the storage directory).
VARNO_API void* varnor7_InitProcess2(const char* storage_dir, void* parameters);
VARNO_API void* varnor7_InitProcess3(const char* storage_dir, void* parameters,
                                     uint32_t frames_per_chunk);
VARNO_API uint32_t varnor7_GetProcessChunkFrames(void* instance);
// 0 on success; afterwards the instance passes its audio through unprocessed and
// its update loop is asked to end.
VARNO_API int32_t varnor7_TerminateProcess(void* instance);
// Stops the instance's web servers and waits for its update loop to end.
VARNO_API void varnor7_ExitProcess(void* instance);
// Runs the update loop on the calling thread; returns after StopUpdateThread.
VARNO_API void varnor7_StartUpdateThread(void* instance, uint32_t argument);
// Blocks up to `milliseconds`; 0 when the update loop is ready, -1 otherwise.
VARNO_API int32_t varnor7_WaitUpdateThreadReady(void* instance, uint32_t milliseconds);
VARNO_API void varnor7_StopUpdateThread(void* instance);

// Audio thread: no lock, no allocation, no I/O. ProcessAudio takes one interleaved
// chunk; two null pointers select the instance's own buffers (GetBufferIn/Out).
// ProcessAudio_Planar takes inputs x channels and outputs x channels pointers.
VARNO_API void varnor7_ProcessAudio(void* instance, const float* input, float* output);
VARNO_API void varnor7_ProcessAudio_Planar(void* instance, const float* const* inputs,
                                           float* const* outputs);
VARNO_API float* varnor7_GetBufferIn(void* instance);
VARNO_API float* varnor7_GetBufferOut(void* instance);
VARNO_API uint32_t varnor7_GetEstimatedDelay(void* instance);

// Writes the state file (through a temporary file and a rename); negative on failure.
VARNO_API int32_t varnor7_SaveState(void* instance);
VARNO_API void varnor7_SetMetadata(void* instance, const char* key, const char* value);
// key, value, key, value, ..., null; release with FreeMetadataInfos.
VARNO_API char** varnor7_GetMetadataInfos(void* instance);
VARNO_API void varnor7_FreeMetadataInfos(char** infos);
// kind 0: the named preset was added or changed; 1: it was removed.
VARNO_API void varnor7_PresetManager_InformChange(void* instance, const char16_t* name,
                                                  int32_t kind);

// JSON command clients; ProcessJson sets *save_flag to 1 when the instance's state
// changed and should be saved. Release answers with FreeJsonAnswer.
VARNO_API void* varnor7_NewClient(void* instance);
VARNO_API void varnor7_DeleteClient(void* client);
VARNO_API char* varnor7_ProcessJson(void* client, const char* request, int32_t* save_flag);
VARNO_API void varnor7_FreeJsonAnswer(char* answer);

// Small HTTP servers on 127.0.0.1: one per call, identified by the result; all bits
// set means failure. Stop waits up to `milliseconds` for the server's thread; the
// listening socket is closed before it returns. Status: bit 0 while the server
// runs, bit 1 once it has answered a request.
VARNO_API uint64_t varnor7_Webserver(uint32_t port, uint32_t option, void* instance);
VARNO_API int32_t varnor7_Webserver_Stop(uint64_t id, uint32_t milliseconds);
VARNO_API int32_t varnor7_Webserver_Status(uint64_t id);
// A server of the library itself: `text` is a title for its page, `value` unused.
VARNO_API uint64_t varnor7_Webserver_tcp2(uint32_t port, uint32_t option, const char* text,
                                          uint32_t value, void* parameters);

// Driver samples of one channel <-> floats. Codes: 1 Int16LSB, 2 Int16MSB,
// 3 Int24LSB, 4 Int24MSB, 5 Int32LSB, 6 Int32MSB, 7 Float32LSB, 8 Float32MSB.
// Floats are clipped to [-1, 1) on the way to integers. Audio thread safe.
VARNO_API void varnor7_AudioConvertFrom(const void* source, float* destination, int32_t frames,
                                        int32_t format);
VARNO_API void varnor7_AudioConvertTo(const float* source, void* destination, int32_t frames,
                                      int32_t format);
// Channel helpers: interleaved stereo <-> mono (mono = (L + R) / 2; stereo = mono on both).
VARNO_API void varnor7_StereoToMono(const float* stereo, float* mono, int32_t frames);
VARNO_API void varnor7_MonoToStereo(const float* mono, float* stereo, int32_t frames);
VARNO_API void varnor7_StereoToMono_Planar(const float* left, const float* right, float* mono,
                                           int32_t frames);
VARNO_API void varnor7_MonoToStereo_Planar(const float* mono, float* left, float* right,
                                           int32_t frames);
// Driver samples of an interleaved stereo pair (format code) <-> mono floats.
VARNO_API void varnor7_AudioMonoFromLiveStereo(const void* source, float* mono, int32_t frames,
                                               int32_t format);
VARNO_API void varnor7_AudioMonoToLiveStereo(const float* mono, void* destination, int32_t frames,
                                             int32_t format);

// Block converters: GetAudioConverter (format, frames, channels, reserved, mode)
// converts `frames` interleaved frames of `channels` channels per call; `reserved`
// must be 0 and mode 0; other values give null.
VARNO_API void* varnor7_GetAudioConverter(uint32_t format, int64_t frames, int64_t channels,
                                          int64_t reserved, uint32_t mode);
VARNO_API void varnor7_FreeAudioConverter(void* converter);
VARNO_API void varnor7_AudioConverter_From(void* converter, const void* source, float* destination);
VARNO_API void varnor7_AudioConverter_To(void* converter, const float* source, void* destination);

}  // extern "C"
