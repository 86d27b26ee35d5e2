// Stand-in SNAP file audio-watermark embedder SDK (SnapFileAudioEmbedderSDK.so).
// A file embedder reads a PCM WAV file on a worker thread of its own, passes
// its audio through to an optional output WAV file and raises its progress
// events on that thread; Finalize waits for it and writes the report. One
// embedder must not be called from two threads at once.
// Implemented by the file SDK (outside/snap/file_embedder); called by wmbridge, which
// loads the SDK from its own folder on first use, and by the SDK's tests.
//
// Threads and real time: every call on one embedder from one thread at a time, any
// thread; may block (Finalize waits for the worker) and allocate. The listener runs on the
// embedder's worker thread. The creators and destroyer: any thread.
#pragma once

#include "abi/snap_common.h"

namespace KantarMedia {

// Format of the file. Bits and channels default to the file's own; when set,
// the file must match them.
class SNAP_API ISnapFileAudioFormat {
 public:
  virtual AUDIOSDK_Error SetBitsPerSample(int32_t bits) = 0;
  virtual AUDIOSDK_Error SetChannels(int32_t channels) = 0;
  // Frames at the start of the file that are passed through without embedding.
  virtual AUDIOSDK_Error SetFileOffset(int64_t frames) = 0;
  virtual AUDIOSDK_Error SetUniqueContentId(const char* id) = 0;
  virtual AUDIOSDK_Error SetMetadataFilePath(const char* path) = 0;
  // Duration of the content in milliseconds, for the report; 0: the file's.
  virtual AUDIOSDK_Error SetFileDuration(int64_t milliseconds) = 0;

 protected:
  ~ISnapFileAudioFormat() = default;
};

class SNAP_API ISnapFileAudioEmbedder {
 public:
  virtual AUDIOSDK_Error GetAudioFormat(ISnapFileAudioFormat** format) = 0;
  virtual AUDIOSDK_Error GetChannelNameList(const char* const** names, int32_t* count) = 0;
  virtual AUDIOSDK_Error GetChannelNameIDList(const int32_t** ids, int32_t* count) = 0;
  virtual AUDIOSDK_Error SetChannelName(const char* name) = 0;
  // Opens the input file, checks its format and starts the worker.
  virtual AUDIOSDK_Error Initialize() = 0;
  // Waits for the worker, writes the report and returns the worker's result.
  // The online form: non-zero `option` also raises the report through the
  // listener.
  virtual AUDIOSDK_Error Finalize() = 0;
  virtual AUDIOSDK_Error Finalize(intptr_t option) = 0;
  // A file embedder reads its own input: AUDIOSDK_ERROR_NOT_SUPPORTED.
  virtual AUDIOSDK_Error AddAudioBuffer(const void* input, void* output, int32_t frames) = 0;
  // Writes the embedded audio as a WAV file at `path`; only before Initialize.
  virtual AUDIOSDK_Error EnableRecord(const char* path) = 0;
  virtual AUDIOSDK_Error SetThreadCPUAffinity(uint64_t mask) = 0;
  virtual AUDIOSDK_Error SetThreadPriority(int32_t priority) = 0;
  virtual AUDIOSDK_Error AddMetadata(const char* key, const char* value) = 0;
  virtual AUDIOSDK_Error SendReport(const char* comment) = 0;
  // Where Finalize writes the report (null: no report file).
  virtual AUDIOSDK_Error SetReportPath(const char* path) = 0;
  virtual AUDIOSDK_Error SetInputFileName(const char* path) = 0;
  // The status written into the report.
  virtual AUDIOSDK_Error SetReportStatus(int32_t status) = 0;

 protected:
  ~ISnapFileAudioEmbedder() = default;
};

// The online form of the creator (see KantarMedia_CreateOnlineSnapLiveAudioEmbedder).
SNAP_API AUDIOSDK_Error CreateOnlineSnapFileAudioEmbedder(IEmbedderListener* listener,
                                                          ISnapFileAudioEmbedder** embedder,
                                                          const char* server, const char* licence,
                                                          int32_t sample_rate, const char* channel);

}  // namespace KantarMedia

extern "C" {
// As the live creator; `sample_rate` 0 accepts files of any rate.
SNAP_API AUDIOSDK_Error KantarMedia_CreateSnapFileAudioEmbedder(
    const char* licence, intptr_t sample_rate, KantarMedia::IEmbedderListener* listener,
    KantarMedia::ISnapFileAudioEmbedder** embedder, void* reserved);
// Refused with AUDIOSDK_ERROR_BUSY between Initialize and Finalize.
SNAP_API AUDIOSDK_Error
KantarMedia_DestroySnapFileAudioEmbedder(KantarMedia::ISnapFileAudioEmbedder** embedder);
SNAP_API const char* KantarMedia_GetVersion();
}
