// Plug-ins that an instance hosts at its insert positions, through the plug-in host.
// Which plug-ins the library loads is its setting VARNO_PLUGINS (environment): file names
// beside the library, separated by ':'; unset means "castplug.so", empty means none. A name
// with a '/' or that starts with '.' is refused, a file that is absent is skipped quietly.
// Only the OUTPUT position (after the limiter) is offered; a plug-in that asks for another
// position is not hosted. A plug-in is addressed by its file name without ".so".
//
// Threads: Start and the destructor on the control thread that creates and deletes the
// instance; Process on the audio thread (no lock, no allocation); the JSON, metadata and
// state calls on control threads, passed to the plug-in one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abi/kelmor_plugin.h"
#include "outside/pluginhost/plugin_host.h"

namespace varno {

// Requests from the host nest arrays and objects at most this deep: a deeper one is answered
// with an error before it is parsed, so nothing that writes or copies its values recurses
// deeper.
inline constexpr size_t kMaxRequestDepth = 256;

// One plug-in library, loaded once per process and kept loaded.
struct PluginLibrary {
  std::string address;  // the file name without ".so"
  std::string path;
  const PluginDescriptor* descriptor = nullptr;
  // Hosted instances of the library; its logger is detached when the last one ends, so that
  // what it logs while the process ends does not reach a host that has finished.
  mutable int users = 0;
};

// The libraries named by VARNO_PLUGINS that load and offer a descriptor; each is loaded on
// the first call that names it.
std::vector<const PluginLibrary*> PluginLibraries();

// The folder of this library (where the plug-ins are looked for).
std::string LibraryFolder();

// Aligned interleaved stereo chunk buffer for the plug-ins' audio entry.
class AlignedChunk {
 public:
  explicit AlignedChunk(size_t values);
  ~AlignedChunk();
  AlignedChunk(const AlignedChunk&) = delete;
  AlignedChunk& operator=(const AlignedChunk&) = delete;
  float* data() { return data_; }

 private:
  float* data_ = nullptr;
};

class HostedPlugin {
 public:
  struct Options {
    std::string instance_name;
    // The plug-in stores under <storage_folder>/<address>; empty: it keeps its state in
    // memory.
    std::string storage_folder;
    uint32_t frames = 0;
  };

  // Drives the plug-in from StaticInit to LoadState; null (logged) when any step refuses.
  static std::unique_ptr<HostedPlugin> Start(const PluginLibrary& library, const Options& options);
  // StopUpdate, SaveState, DeleteInstance, StaticExit.
  ~HostedPlugin();
  HostedPlugin(const HostedPlugin&) = delete;
  HostedPlugin& operator=(const HostedPlugin&) = delete;

  const std::string& Address() const { return library_.address; }

  // Audio thread: `chunk` holds frames x 2 interleaved floats, 64-byte aligned; the plug-in
  // works in place.
  void Process(float* chunk) {
    library_.descriptor->ProcessAudio(instance_, chunk, chunk, PLUGIN_INSERTPOS_OUTPUT);
  }

  // The plug-in's answer to one request of the library client `client`, unchanged (nullopt
  // when it gives none); `save` is set when the plug-in asks for its state to be saved.
  std::optional<std::string> Json(const void* client, const std::string& request, bool& save);
  // The plug-in client of a library client ends with it.
  void DropClient(const void* client);
  void SetMetadata(const std::string& key, const std::string& value);
  bool SaveState();

 private:
  HostedPlugin(const PluginLibrary& library) : library_(library) {}

  const PluginLibrary& library_;
  std::unique_ptr<pluginhost::PluginHost> host_;
  PluginInstance* instance_ = nullptr;
  bool static_started_ = false;
  bool update_started_ = false;
  // The plug-in does not serialise its control calls: one at a time, across all clients.
  std::mutex control_mutex_;
  std::map<const void*, PluginClient*> clients_;
};

// The plug-ins of one instance at its OUTPUT position, in the order they were named.
class PluginChain {
 public:
  PluginChain() = default;
  ~PluginChain() { Stop(); }

  void Start(const HostedPlugin::Options& options);
  // Waits for a chunk in the plug-ins to end, then deletes them.
  void Stop();
  bool Empty() const { return plugins_.empty(); }

  // Audio thread: planar channels (a null channel reads and writes nothing) or interleaved.
  void ProcessPlanar(float* const* channels, uint32_t frames);
  void ProcessInterleaved(float* interleaved, uint32_t frames);

  // The plug-in a request is addressed to: an object with one member named after a hosted
  // plug-in, whose value is the plug-in's request (an object, or a text passed as it is).
  // A request nested deeper than kMaxRequestDepth is addressed to none.
  HostedPlugin* Addressed(std::string_view request, std::string& inner);
  HostedPlugin* Find(std::string_view address);
  const std::vector<std::unique_ptr<HostedPlugin>>& Plugins() const { return plugins_; }

 private:
  std::vector<std::unique_ptr<HostedPlugin>> plugins_;
  std::unique_ptr<AlignedChunk> chunk_;
  uint32_t frames_ = 0;
  std::atomic<bool> open_{false};
  std::atomic<int> in_audio_{0};
};

}  // namespace varno
