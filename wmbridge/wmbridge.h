// wmbridge.so: the live and file watermark embedders behind flat C functions,
// for a client that cannot use the embedder SDKs' object interfaces. Every
// function takes an opaque handle, forwards to the embedder behind it and
// returns the embedder's result code (0 success) or one of the bridge's own
// codes below. Calls on one handle must not overlap; different handles are
// independent. The bridge starts no threads and takes no locks; the event
// callbacks run on whatever thread the embedder raises its events on (the
// caller's for the live embedder, the file embedder's worker for file events).
// A destroy is not a plain free: when the embedder refuses it (the SDK's code is
// returned, e.g. while the embedder still works), the handle, its embedder and its
// listener all stay, events keep reaching the callbacks, and the caller keeps the
// handle and destroys it again later. Only a destroy that returns 0 ends the handle.
#pragma once

#include <stdint.h>

#define WMBRIDGE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of the bridge itself; every other non-zero code is the SDK's.
enum {
  WMBRIDGE_NO_FILE_SDK = 1,  // a file creator was called and the file SDK cannot be loaded
  WMBRIDGE_NULL_HANDLE = 2,  // the handle, or the handle behind the pointer, is null
  WMBRIDGE_WRONG_KIND = 10,  // the operation exists only for the other kind of embedder
};

typedef struct EmbedderHandle EmbedderHandle;

// An embedder event: (user pointer, and the embedder's three arguments). The
// first callback receives the embedder's events (event number, value, text),
// the second its reports (status, text, length). Texts live for the call only.
typedef intptr_t (*WmBridgeEventCallback)(void* user, intptr_t a, intptr_t b, intptr_t c);

// Creators: on 0 the new handle is written to `*out`; on any other code
// nothing is allocated and `*out` is left alone. Either callback may be null.
// a1, a2: the SDK's licence text (as a pointer) and sample rate.
WMBRIDGE_API int32_t WmBridge_CreateSnapLiveAudioEmbedder(intptr_t a1, intptr_t a2,
                                                          WmBridgeEventCallback callback1,
                                                          WmBridgeEventCallback callback2,
                                                          void* user, EmbedderHandle** out);
WMBRIDGE_API int32_t WmBridge_CreateOnlineSnapLiveAudioEmbedder(const char* t1, const char* t2,
                                                                int32_t n, const char* t3,
                                                                WmBridgeEventCallback callback1,
                                                                WmBridgeEventCallback callback2,
                                                                void* user, EmbedderHandle** out);
// The file creators answer WMBRIDGE_NO_FILE_SDK when SnapFileAudioEmbedderSDK.so
// is not in the bridge's own folder.
WMBRIDGE_API int32_t WmBridge_CreateSnapFileAudioEmbedder(intptr_t a1, intptr_t a2,
                                                          WmBridgeEventCallback callback1,
                                                          WmBridgeEventCallback callback2,
                                                          void* user, EmbedderHandle** out);
WMBRIDGE_API int32_t WmBridge_CreateOnlineSnapFileAudioEmbedder(const char* t1, const char* t2,
                                                                int32_t n, const char* t3,
                                                                WmBridgeEventCallback callback1,
                                                                WmBridgeEventCallback callback2,
                                                                void* user, EmbedderHandle** out);

// Destroy: on 0 the embedder, its listener and the handle are freed and
// `*handle` is set to null. When the SDK refuses, its non-zero code is returned;
// then, as for a handle of the other kind (WMBRIDGE_WRONG_KIND), nothing is freed,
// `*handle` is left as it was and the handle stays usable, so that no event can
// reach a freed listener. A null handle answers WMBRIDGE_NULL_HANDLE.
WMBRIDGE_API int32_t WmBridge_DestroySnapLiveAudioEmbedder(EmbedderHandle** handle);
WMBRIDGE_API int32_t WmBridge_DestroySnapFileAudioEmbedder(EmbedderHandle** handle);

// Both kinds. The format setters fetch the embedder's format interface on
// first use and return the SDK's code at once when that fails.
WMBRIDGE_API int32_t WmBridge_SetBitsPerSample(EmbedderHandle* handle, int32_t bits);
WMBRIDGE_API int32_t WmBridge_SetChannels(EmbedderHandle* handle, int32_t channels);
WMBRIDGE_API int32_t WmBridge_GetChannelNameList(EmbedderHandle* handle, const char* const** names,
                                                 int32_t* count);
WMBRIDGE_API int32_t WmBridge_GetChannelNameIDList(EmbedderHandle* handle, const int32_t** ids,
                                                   int32_t* count);
WMBRIDGE_API int32_t WmBridge_SetChannelName(EmbedderHandle* handle, const char* name);
WMBRIDGE_API int32_t WmBridge_Initialize(EmbedderHandle* handle);
// `argument` reaches only an online embedder's finalize.
WMBRIDGE_API int32_t WmBridge_Finalize(EmbedderHandle* handle, intptr_t argument);
WMBRIDGE_API int32_t WmBridge_AddAudioBuffer(EmbedderHandle* handle, const void* input,
                                             void* output, int32_t frames);
WMBRIDGE_API int32_t WmBridge_EnableRecord(EmbedderHandle* handle, const char* path);
WMBRIDGE_API int32_t WmBridge_SetThreadCPUAffinity(EmbedderHandle* handle, uint64_t mask);
WMBRIDGE_API int32_t WmBridge_SetThreadPriority(EmbedderHandle* handle, int32_t priority);
WMBRIDGE_API int32_t WmBridge_AddMetadata(EmbedderHandle* handle, const char* key,
                                          const char* value);
WMBRIDGE_API int32_t WmBridge_SendReport(EmbedderHandle* handle, const char* comment);

// Live embedders only (WMBRIDGE_WRONG_KIND on a file handle).
WMBRIDGE_API int32_t WmBridge_ResynchronizeTimecode(EmbedderHandle* handle, int64_t timecode);

// File embedders only (WMBRIDGE_WRONG_KIND on a live handle).
WMBRIDGE_API int32_t WmBridge_SetFileOffset(EmbedderHandle* handle, int64_t frames);
WMBRIDGE_API int32_t WmBridge_SetUniqueContentId(EmbedderHandle* handle, const char* id);
WMBRIDGE_API int32_t WmBridge_SetMetadataFilePath(EmbedderHandle* handle, const char* path);
WMBRIDGE_API int32_t WmBridge_SetFileDuration(EmbedderHandle* handle, int64_t milliseconds);
WMBRIDGE_API int32_t WmBridge_SetReportPath(EmbedderHandle* handle, const char* path);
WMBRIDGE_API int32_t WmBridge_SetInputFileName(EmbedderHandle* handle, const char* path);
WMBRIDGE_API int32_t WmBridge_SetReportStatus(EmbedderHandle* handle, int32_t status);

// The live SDK's version text (owned by the SDK).
WMBRIDGE_API const char* WmBridge_GetVersion(void);
// The file SDK's version text, or "" when the file SDK is not available.
WMBRIDGE_API const char* WmBridge_File_GetVersion(void);

#ifdef __cplusplus
}
#endif
