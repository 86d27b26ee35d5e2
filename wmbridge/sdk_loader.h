// Finding and loading the embedder SDK libraries for wmbridge. Libraries are
// loaded only by absolute path from the folder that holds wmbridge.so itself,
// never by bare name or from the current directory. Any thread.
#pragma once

#include <string>

#include "abi/snap_file_sdk.h"

namespace wmbridge {

constexpr const char* kLiveSdkFile = "SnapLiveAudioEmbedderSDK.so";
constexpr const char* kFileSdkFile = "SnapFileAudioEmbedderSDK.so";

// The absolute folder of the module that holds the bridge's code, or "" when
// it cannot be found.
std::string ModuleDirectory();

// Holds a module handle while the bridge probes an SDK library. Destroying it
// does not unload the module: the SDK's code and texts stay valid.
class CDynLoader {
 public:
  // Loads `path`, which must be absolute; false when it cannot be loaded.
  bool Load(const std::string& path);
  // The address of the export `name`; throws std::runtime_error("Missing
  // function in library") when the module lacks it.
  void* Function(const char* name) const;

 private:
  void* module_ = nullptr;
};

// The file SDK's functions, bound once per process on first use.
struct FileSdk {
  decltype(&KantarMedia_CreateSnapFileAudioEmbedder) create = nullptr;
  decltype(&KantarMedia::CreateOnlineSnapFileAudioEmbedder) create_online = nullptr;
  decltype(&KantarMedia_DestroySnapFileAudioEmbedder) destroy = nullptr;
  const char* (*get_version)() = nullptr;  // null when the library lacks it
};

// The file SDK, or null when it is not available. Decided on the first call
// and never tested again; thread-safe.
const FileSdk* LoadedFileSdk();

}  // namespace wmbridge
