// Stand-in SNAP live audio-watermark embedder SDK (SnapLiveAudioEmbedderSDK.so).
// A live embedder takes a running stream of interleaved PCM buffers, passes the
// audio through unchanged and raises its events from inside the calls. One
// embedder must not be called from two threads at once.
// Implemented by the live SDK (outside/snap/live_embedder); called by wmbridge, which links
// it, and by the SDK's tests.
//
// Threads and real time: every call on one embedder from one thread at a time, any thread;
// the listener runs inside the call that raised the event, on the caller's thread. The
// creators and destroyer: any thread.
#pragma once

#include "abi/snap_common.h"

namespace KantarMedia {

// Format of the live stream; defaults: 16 bits per sample, 2 channels.
class SNAP_API ISnapLiveAudioFormat {
 public:
  // 16 or 24 (signed integer PCM) or 32 (float); only before Initialize.
  virtual AUDIOSDK_Error SetBitsPerSample(int32_t bits) = 0;
  // 1 to 8; only before Initialize.
  virtual AUDIOSDK_Error SetChannels(int32_t channels) = 0;

 protected:
  ~ISnapLiveAudioFormat() = default;
};

class SNAP_API ISnapLiveAudioEmbedder {
 public:
  // Writes the embedder's format interface (owned by the embedder) to `format`.
  virtual AUDIOSDK_Error GetAudioFormat(ISnapLiveAudioFormat** format) = 0;
  // The names and ids of the watermark channels of the licence; the arrays are
  // owned by the embedder and stay valid until it is destroyed.
  virtual AUDIOSDK_Error GetChannelNameList(const char* const** names, int32_t* count) = 0;
  virtual AUDIOSDK_Error GetChannelNameIDList(const int32_t** ids, int32_t* count) = 0;
  // Selects the channel whose watermark is embedded; the first one by default.
  virtual AUDIOSDK_Error SetChannelName(const char* name) = 0;
  virtual AUDIOSDK_Error Initialize() = 0;
  // Ends embedding. The online form takes the option the online service wants:
  // non-zero sends a last report through the listener.
  virtual AUDIOSDK_Error Finalize() = 0;
  virtual AUDIOSDK_Error Finalize(intptr_t option) = 0;
  // Embeds `frames` interleaved frames from `input` into `output` (the two may
  // be the same buffer).
  virtual AUDIOSDK_Error AddAudioBuffer(const void* input, void* output, int32_t frames) = 0;
  // Records the embedded audio as a WAV file at `path` (null: no recording);
  // only before Initialize.
  virtual AUDIOSDK_Error EnableRecord(const char* path) = 0;
  virtual AUDIOSDK_Error SetThreadCPUAffinity(uint64_t mask) = 0;
  virtual AUDIOSDK_Error SetThreadPriority(int32_t priority) = 0;
  virtual AUDIOSDK_Error AddMetadata(const char* key, const char* value) = 0;
  // Raises a report through the listener; `comment` (may be null) is part of it.
  virtual AUDIOSDK_Error SendReport(const char* comment) = 0;
  // Restarts the watermark timecode at `timecode` seconds.
  virtual AUDIOSDK_Error ResynchronizeTimecode(int64_t timecode) = 0;

 protected:
  ~ISnapLiveAudioEmbedder() = default;
};

}  // namespace KantarMedia

extern "C" {
// `licence`: the watermark channels as "id:name" entries separated by commas;
// `sample_rate`: 44100 or 48000; `reserved`: null. On success the new embedder
// is written to `embedder`; on failure `embedder` is left alone.
SNAP_API AUDIOSDK_Error KantarMedia_CreateSnapLiveAudioEmbedder(
    const char* licence, intptr_t sample_rate, KantarMedia::IEmbedderListener* listener,
    KantarMedia::ISnapLiveAudioEmbedder** embedder, void* reserved);
// The online form: `server` names the watermark service, `licence` as above,
// `channel` (may be null or empty) preselects a channel.
SNAP_API AUDIOSDK_Error KantarMedia_CreateOnlineSnapLiveAudioEmbedder(
    KantarMedia::IEmbedderListener* listener, KantarMedia::ISnapLiveAudioEmbedder** embedder,
    const char* server, const char* licence, int32_t sample_rate, const char* channel);
// Destroys `*embedder` and sets it to null. Refused with AUDIOSDK_ERROR_BUSY
// while the embedder is initialised and not yet finalised; the embedder then
// lives on unchanged.
SNAP_API AUDIOSDK_Error
KantarMedia_DestroySnapLiveAudioEmbedder(KantarMedia::ISnapLiveAudioEmbedder** embedder);
SNAP_API const char* KantarMedia_GetVersion();
}
