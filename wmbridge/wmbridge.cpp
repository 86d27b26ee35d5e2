// The exports of wmbridge.so: handles over the live and file embedders and the
// listener that turns embedder events into the client's callbacks.
#include "wmbridge/wmbridge.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "abi/snap_file_sdk.h"
#include "abi/snap_live_sdk.h"
#include "wmbridge/sdk_loader.h"

namespace {

using KantarMedia::ISnapFileAudioEmbedder;
using KantarMedia::ISnapFileAudioFormat;
using KantarMedia::ISnapLiveAudioEmbedder;
using KantarMedia::ISnapLiveAudioFormat;

// Hands each embedder event to the client's callbacks with its user pointer.
class EmbedderListener final : public KantarMedia::IEmbedderListener {
 public:
  // The user pointer and both callbacks are fixed for the listener's whole life. The bridge passes
  // `user` on without reading it, so whatever it points to has to stay valid until a destroy
  // returns 0.
  EmbedderListener(void* user, WmBridgeEventCallback first, WmBridgeEventCallback second)
      : user_(user), first_(first), second_(second) {}

  // The text pointer travels as an integer so that events and reports can share one callback type;
  // the client casts it back.
  intptr_t OnEvent(intptr_t event, intptr_t value, const char* text) override {
    return Call(first_, event, value, reinterpret_cast<intptr_t>(text));
  }
  // The argument order differs from an event: here the text is the second of the three values and
  // a number comes last. A client that uses one function for both callbacks would take a number
  // for a pointer.
  intptr_t OnReport(intptr_t status, const char* text, intptr_t length) override {
    return Call(second_, status, reinterpret_cast<intptr_t>(text), length);
  }

 private:
  // The callback's result goes back to the embedder unchanged; an absent callback counts as an
  // answer of 0.
  intptr_t Call(WmBridgeEventCallback callback, intptr_t a, intptr_t b, intptr_t c) const {
    return callback != nullptr ? callback(user_, a, b, c) : 0;
  }

  void* user_;
  WmBridgeEventCallback first_;
  WmBridgeEventCallback second_;
};

}  // namespace

// Exactly one of `live` and `file` is set.
struct EmbedderHandle {
  // The embedder gets this object's plain address when it is created, so the listener has to
  // outlive it. Deleting the handle deletes the listener too, which is why that comes last.
  std::unique_ptr<EmbedderListener> listener;
  // Deleting the handle does not free the embedder; that takes the SDK's destroy function. Whether
  // this pointer is null also tells the operations below which kind of handle they have.
  ISnapLiveAudioEmbedder* live = nullptr;
  // Null until the first format call, then kept for later ones.
  ISnapLiveAudioFormat* live_format = nullptr;
  ISnapFileAudioEmbedder* file = nullptr;
  ISnapFileAudioFormat* file_format = nullptr;
  // Set by the creator and read only by the finalize call, to choose between its two forms.
  bool online = false;
};

namespace {

// Makes the listener, lets `create` make the embedder with it and wraps both
// in a new handle; on failure nothing stays allocated and `out` is untouched.
template <typename Embedder, typename Create>
int32_t CreateHandle(WmBridgeEventCallback callback1, WmBridgeEventCallback callback2, void* user,
                     EmbedderHandle** out, bool online, Create create) {
  // Tested before `create` runs, so no embedder is made that could not be handed back.
  if (out == nullptr) return WMBRIDGE_NULL_HANDLE;
  // The listener lives on the heap, so the address given to the SDK stays the same when ownership
  // moves into the handle.
  auto listener = std::make_unique<EmbedderListener>(user, callback1, callback2);
  Embedder* embedder = nullptr;
  int32_t code = create(listener.get(), &embedder);
  // The listener is freed on this return, so a creator that fails must not go on using it.
  if (code != 0) return code;
  auto handle = std::make_unique<EmbedderHandle>();
  handle->listener = std::move(listener);
  // The field is picked at compile time; with a plain `if`, both assignments would have to compile
  // for each embedder type. Setting just one of them is what gives the handle its kind.
  if constexpr (std::is_same_v<Embedder, ISnapLiveAudioEmbedder>) {
    handle->live = embedder;
  } else {
    handle->file = embedder;
  }
  handle->online = online;
  *out = handle.release();
  return 0;
}

// Frees the handle only when the SDK has destroyed its embedder: an embedder
// that lives on still holds the listener and may raise events through it.
template <typename Embedder, typename Destroy>
int32_t DestroyHandle(EmbedderHandle** handle, Embedder* EmbedderHandle::*field, Destroy destroy) {
  // The outer pointer is tested before it is read. As a successful destroy nulls the caller's
  // variable, a second destroy through the same variable ends here.
  if (handle == nullptr || *handle == nullptr) return WMBRIDGE_NULL_HANDLE;
  EmbedderHandle* h = *handle;
  // `field` names the member for the kind being destroyed. A file handle given to the live destroy
  // has a null `live`, so it gets code 10 and the SDK is not called.
  if (h->*field == nullptr) return WMBRIDGE_WRONG_KIND;
  int32_t code = destroy(&(h->*field));
  if (code != 0) return code;
  // This also frees the listener, so it may run only after the SDK has reported success.
  delete h;
  *handle = nullptr;
  return 0;
}

// Calls `op` on the live or the file embedder.
template <typename Op>
int32_t OnEmbedder(EmbedderHandle* h, Op op) {
  if (h == nullptr) return WMBRIDGE_NULL_HANDLE;
  // `file` is used without a test of its own; this relies on one of the two pointers being set in
  // every handle.
  return h->live != nullptr ? op(*h->live) : op(*h->file);
}

// `format` is a reference to the handle's own field, so a fetched pointer is remembered there.
// Once it is set, the answer is 0 without another SDK call; while it is still null, the next call
// tries again.
template <typename Embedder, typename Format>
int32_t FetchFormat(Embedder& embedder, Format*& format) {
  return format != nullptr ? 0 : embedder.GetAudioFormat(&format);
}

// Calls `op` on the embedder's format interface, fetching it on first use.
template <typename Op>
int32_t OnFormat(EmbedderHandle* h, Op op) {
  if (h == nullptr) return WMBRIDGE_NULL_HANDLE;
  int32_t code = h->live != nullptr ? FetchFormat(*h->live, h->live_format)
                                    : FetchFormat(*h->file, h->file_format);
  // `op` must not run after a failed fetch, because the format pointer may still be null.
  if (code != 0) return code;
  return h->live != nullptr ? op(*h->live_format) : op(*h->file_format);
}

// Null is tested before the kind, so a null handle answers 2 and a file handle answers 10; in
// neither case does `op` run.
template <typename Op>
int32_t OnLive(EmbedderHandle* h, Op op) {
  if (h == nullptr) return WMBRIDGE_NULL_HANDLE;
  if (h->live == nullptr) return WMBRIDGE_WRONG_KIND;
  return op(*h->live);
}

template <typename Op>
int32_t OnFile(EmbedderHandle* h, Op op) {
  if (h == nullptr) return WMBRIDGE_NULL_HANDLE;
  if (h->file == nullptr) return WMBRIDGE_WRONG_KIND;
  return op(*h->file);
}

// The kind is tested before the fetch, which would otherwise go through the null `file` pointer of
// a live handle.
template <typename Op>
int32_t OnFileFormat(EmbedderHandle* h, Op op) {
  if (h == nullptr) return WMBRIDGE_NULL_HANDLE;
  if (h->file == nullptr) return WMBRIDGE_WRONG_KIND;
  int32_t code = FetchFormat(*h->file, h->file_format);
  return code != 0 ? code : op(*h->file_format);
}

// Turns the integer form of a text argument back into a pointer; it copies nothing, so the
// caller's text has to be valid during the call.
const char* Text(intptr_t value) {
  return reinterpret_cast<const char*>(value);
}

}  // namespace

extern "C" {

// The lambda may capture the arguments by reference because CreateHandle runs it before returning.
// The SDK's last argument is passed as null.
int32_t WmBridge_CreateSnapLiveAudioEmbedder(intptr_t a1, intptr_t a2,
                                             WmBridgeEventCallback callback1,
                                             WmBridgeEventCallback callback2, void* user,
                                             EmbedderHandle** out) {
  return CreateHandle<ISnapLiveAudioEmbedder>(
      callback1, callback2, user, out, false, [&](auto* listener, auto** embedder) {
        return KantarMedia_CreateSnapLiveAudioEmbedder(Text(a1), a2, listener, embedder, nullptr);
      });
}

// The SDK takes the listener and the embedder first here, but after the licence and rate in the
// creator above. The `true` makes finalize pass its argument on.
int32_t WmBridge_CreateOnlineSnapLiveAudioEmbedder(const char* t1, const char* t2, int32_t n,
                                                   const char* t3, WmBridgeEventCallback callback1,
                                                   WmBridgeEventCallback callback2, void* user,
                                                   EmbedderHandle** out) {
  return CreateHandle<ISnapLiveAudioEmbedder>(
      callback1, callback2, user, out, true, [&](auto* listener, auto** embedder) {
        return KantarMedia_CreateOnlineSnapLiveAudioEmbedder(listener, embedder, t1, t2, n, t3);
      });
}

int32_t WmBridge_CreateSnapFileAudioEmbedder(intptr_t a1, intptr_t a2,
                                             WmBridgeEventCallback callback1,
                                             WmBridgeEventCallback callback2, void* user,
                                             EmbedderHandle** out) {
  const wmbridge::FileSdk* sdk = wmbridge::LoadedFileSdk();
  // This test comes before the one for `out`, so without the file SDK even a null `out` answers 1,
  // not 2.
  if (sdk == nullptr) return WMBRIDGE_NO_FILE_SDK;
  return CreateHandle<ISnapFileAudioEmbedder>(
      callback1, callback2, user, out, false, [&](auto* listener, auto** embedder) {
        return sdk->create(Text(a1), a2, listener, embedder, nullptr);
      });
}

int32_t WmBridge_CreateOnlineSnapFileAudioEmbedder(const char* t1, const char* t2, int32_t n,
                                                   const char* t3, WmBridgeEventCallback callback1,
                                                   WmBridgeEventCallback callback2, void* user,
                                                   EmbedderHandle** out) {
  const wmbridge::FileSdk* sdk = wmbridge::LoadedFileSdk();
  if (sdk == nullptr) return WMBRIDGE_NO_FILE_SDK;
  return CreateHandle<ISnapFileAudioEmbedder>(
      callback1, callback2, user, out, true, [&](auto* listener, auto** embedder) {
        return sdk->create_online(listener, embedder, t1, t2, n, t3);
      });
}

int32_t WmBridge_DestroySnapLiveAudioEmbedder(EmbedderHandle** handle) {
  return DestroyHandle(handle, &EmbedderHandle::live, KantarMedia_DestroySnapLiveAudioEmbedder);
}

// The lambda is needed because the destroy function's address is known only at run time. It runs
// only after the null and kind tests, so a null handle does not reach the unchecked SDK pointer.
int32_t WmBridge_DestroySnapFileAudioEmbedder(EmbedderHandle** handle) {
  // A file handle exists only when the file SDK was loaded.
  return DestroyHandle(handle, &EmbedderHandle::file, [](ISnapFileAudioEmbedder** embedder) {
    return wmbridge::LoadedFileSdk()->destroy(embedder);
  });
}

// When the format interface cannot be fetched, the setter is not called and the code returned is
// that of the fetch.
int32_t WmBridge_SetBitsPerSample(EmbedderHandle* handle, int32_t bits) {
  return OnFormat(handle, [&](auto& f) { return f.SetBitsPerSample(bits); });
}

int32_t WmBridge_SetChannels(EmbedderHandle* handle, int32_t channels) {
  return OnFormat(handle, [&](auto& f) { return f.SetChannels(channels); });
}

// With a null handle neither output is written, so the caller should read them only after a 0.
int32_t WmBridge_GetChannelNameList(EmbedderHandle* handle, const char* const** names,
                                    int32_t* count) {
  return OnEmbedder(handle, [&](auto& e) { return e.GetChannelNameList(names, count); });
}

int32_t WmBridge_GetChannelNameIDList(EmbedderHandle* handle, const int32_t** ids, int32_t* count) {
  return OnEmbedder(handle, [&](auto& e) { return e.GetChannelNameIDList(ids, count); });
}

int32_t WmBridge_SetChannelName(EmbedderHandle* handle, const char* name) {
  return OnEmbedder(handle, [&](auto& e) { return e.SetChannelName(name); });
}

int32_t WmBridge_Initialize(EmbedderHandle* handle) {
  return OnEmbedder(handle, [&](auto& e) { return e.Initialize(); });
}

// `online` is read inside the lambda, which runs after OnEmbedder's null test. For example, an
// argument of 7 reaches an online embedder as Finalize(7), while an offline one gets Finalize()
// and the 7 is dropped.
int32_t WmBridge_Finalize(EmbedderHandle* handle, intptr_t argument) {
  return OnEmbedder(handle,
                    [&](auto& e) { return handle->online ? e.Finalize(argument) : e.Finalize(); });
}

// The bridge checks neither the buffers nor their size. A frame holds one sample per channel, so
// 4800 stereo frames take 9600 samples in each buffer.
int32_t WmBridge_AddAudioBuffer(EmbedderHandle* handle, const void* input, void* output,
                                int32_t frames) {
  return OnEmbedder(handle, [&](auto& e) { return e.AddAudioBuffer(input, output, frames); });
}

int32_t WmBridge_EnableRecord(EmbedderHandle* handle, const char* path) {
  return OnEmbedder(handle, [&](auto& e) { return e.EnableRecord(path); });
}

int32_t WmBridge_SetThreadCPUAffinity(EmbedderHandle* handle, uint64_t mask) {
  return OnEmbedder(handle, [&](auto& e) { return e.SetThreadCPUAffinity(mask); });
}

int32_t WmBridge_SetThreadPriority(EmbedderHandle* handle, int32_t priority) {
  return OnEmbedder(handle, [&](auto& e) { return e.SetThreadPriority(priority); });
}

int32_t WmBridge_AddMetadata(EmbedderHandle* handle, const char* key, const char* value) {
  return OnEmbedder(handle, [&](auto& e) { return e.AddMetadata(key, value); });
}

int32_t WmBridge_SendReport(EmbedderHandle* handle, const char* comment) {
  return OnEmbedder(handle, [&](auto& e) { return e.SendReport(comment); });
}

int32_t WmBridge_ResynchronizeTimecode(EmbedderHandle* handle, int64_t timecode) {
  return OnLive(handle, [&](auto& e) { return e.ResynchronizeTimecode(timecode); });
}

// This and the next three setters act on the format interface, so the first of them to be called
// may also return a fetch error.
int32_t WmBridge_SetFileOffset(EmbedderHandle* handle, int64_t frames) {
  return OnFileFormat(handle, [&](auto& f) { return f.SetFileOffset(frames); });
}

int32_t WmBridge_SetUniqueContentId(EmbedderHandle* handle, const char* id) {
  return OnFileFormat(handle, [&](auto& f) { return f.SetUniqueContentId(id); });
}

int32_t WmBridge_SetMetadataFilePath(EmbedderHandle* handle, const char* path) {
  return OnFileFormat(handle, [&](auto& f) { return f.SetMetadataFilePath(path); });
}

int32_t WmBridge_SetFileDuration(EmbedderHandle* handle, int64_t milliseconds) {
  return OnFileFormat(handle, [&](auto& f) { return f.SetFileDuration(milliseconds); });
}

// This and the next two act on the embedder itself, so no format interface is fetched for them.
int32_t WmBridge_SetReportPath(EmbedderHandle* handle, const char* path) {
  return OnFile(handle, [&](auto& e) { return e.SetReportPath(path); });
}

int32_t WmBridge_SetInputFileName(EmbedderHandle* handle, const char* path) {
  return OnFile(handle, [&](auto& e) { return e.SetInputFileName(path); });
}

int32_t WmBridge_SetReportStatus(EmbedderHandle* handle, int32_t status) {
  return OnFile(handle, [&](auto& e) { return e.SetReportStatus(status); });
}

const char* WmBridge_GetVersion(void) {
  // The live SDK beside the bridge answers first; when there is none there,
  // or it lacks the function, the linked live SDK answers.
  try {
    // This search runs on each call, unlike the file SDK's, whose outcome is kept.
    std::string dir = wmbridge::ModuleDirectory();
    wmbridge::CDynLoader loader;
    if (!dir.empty() && loader.Load(dir + "/" + wmbridge::kLiveSdkFile)) {
      // Function throws when the export is absent; the handler below swallows that, and control
      // falls through to the linked SDK.
      auto version = reinterpret_cast<const char* (*)()>(loader.Function("KantarMedia_GetVersion"));
      // The text may be returned although `loader` ends here, because its destruction leaves the
      // library loaded.
      return version();
    }
  } catch (const std::exception&) {
  }
  return KantarMedia_GetVersion();
}

const char* WmBridge_File_GetVersion(void) {
  // Only the file SDK itself can name its version; without it the answer is
  // empty rather than the live SDK's text.
  const wmbridge::FileSdk* sdk = wmbridge::LoadedFileSdk();
  // The second test covers a file SDK that loaded without this optional export; file embedders can
  // still be created then.
  if (sdk == nullptr || sdk->get_version == nullptr) return "";
  return sdk->get_version();
}

}  // extern "C"
