// Objects behind the library's handles: parameters, bus, instance and JSON client.
// An instance owns its processing (audio thread), its control state under
// `mutex`, its update loop (the host's thread) and its web servers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "abi/varno_api.h"
#include "outside/varno/dsp.h"
#include "outside/varno/hosting.h"
#include "outside/varno/state.h"

namespace varno {

inline constexpr uint32_t kChannels = 2;
inline constexpr uint32_t kInputs = 1;
inline constexpr uint32_t kOutputs = 1;
inline constexpr uint32_t kSampleRate = 48000;
inline constexpr uint32_t kDefaultFrames = 256;
inline constexpr uint32_t kPossibleFrames[] = {32, 48, 64, 128, 256, 0};
inline constexpr const char* kVersion = "7.0.3";
inline constexpr const char* kProduct = "Varno";

class Instance;
class HttpServer;

struct PresetCallbacks {
  varno_pm_read_t read = nullptr;
  varno_pm_free_t free = nullptr;
  varno_pm_write_t write = nullptr;
  varno_pm_exists_t exists = nullptr;
  varno_pm_getall_t getall = nullptr;
  varno_pm_freeall_t freeall = nullptr;
  varno_pm_remove_t remove = nullptr;
  varno_pm_rename_t rename = nullptr;
  int32_t flag = 0;
  void* user = nullptr;
};

// Preset manager shared by a parameters object and the instances made from it;
// usable only while the parameters object lives (the host drops the callbacks
// with it), so Detach blocks until no call is running.
class PresetManager {
 public:
  explicit PresetManager(const PresetCallbacks& callbacks) : callbacks_(callbacks) {}
  void Detach();
  std::optional<std::string> Read(const std::string& name);
  bool Write(const std::string& name, const std::string& text);
  bool Remove(const std::string& name);
  std::vector<std::string> GetAll();

 private:
  std::mutex mutex_;
  bool attached_ = true;
  PresetCallbacks callbacks_;
};

struct Bus {
  uint32_t magic = 0x42757321;
  std::mutex mutex;
  std::set<Instance*> members;
};

struct Parameters {
  uint32_t magic = 0x50617221;
  std::mutex mutex;
  std::map<std::string, std::string> values;
  Bus* bus = nullptr;
  std::shared_ptr<PresetManager> presets;
};

class Instance {
 public:
  static constexpr uint32_t kMagic = 0x496e7374;
  uint32_t magic = kMagic;

  // Null with an ERROR logged when the frames per chunk are not accepted.
  static Instance* Create(const char* storage_dir, Parameters* params, uint32_t frames);
  ~Instance();

  uint32_t Frames() const { return frames_; }
  float* BufferIn() { return in_.data(); }
  float* BufferOut() { return out_.data(); }

  // Audio thread.
  // The plug-ins at OUTPUT take the processed chunk and may change it in place.
  void ProcessPlanar(const float* const* inputs, float* const* outputs) {
    processor_.ProcessPlanar(inputs, outputs, frames_);
    plugins_.ProcessPlanar(outputs, frames_);
  }
  void ProcessInterleaved(const float* input, float* output) {
    float* out = output != nullptr ? output : out_.data();
    processor_.ProcessInterleaved(input != nullptr ? input : in_.data(), out, frames_);
    plugins_.ProcessInterleaved(out, frames_);
  }
  Meters ReadMeters() const { return processor_.ReadMeters(); }

  // Update loop: Run blocks until RequestStop; `never_ready` keeps it from ever
  // reporting ready.
  void RunUpdateLoop(bool never_ready);
  bool WaitReady(uint32_t milliseconds);
  void RequestStop();
  // Waits until a running update loop has returned.
  void WaitUpdateLoopEnded();
  uint64_t UpdateTicks() const;

  // State file; false on failure.
  bool Save();

  // JSON commands: the answer text; `changed` when the state should be saved.
  // `snapshot` is the client's last "change" answer (null: none kept).
  std::string Command(const std::string& request, bool& changed,
                      rapidjson::Document* snapshot = nullptr);
  // A request addressed to a hosted plug-in ({"<address>": <request>}) goes to it through
  // the plug-in client of `client`; nullopt for every other request.
  std::optional<std::string> PluginCommand(const void* client, const std::string& request,
                                           bool& changed);
  // {"metadata":{"<key>":"<text>",...}}: the host's metadata, handed to the instance and its
  // plug-ins as SetMetadata does; nullopt for every other request.
  std::optional<std::string> MetadataCommand(const std::string& request);
  // The six stream outputs of each hosted plug-in, as its status answers them.
  std::string PluginStreamsJson();
  // Status of the instance as a JSON object text (for its web page).
  std::string StatusJson();
  std::string StatusHtml();

  void SetMetadata(const std::string& key, const std::string& value);
  std::vector<std::pair<std::string, std::string>> Metadata();
  void InformPresetChange(const std::string& name, int32_t kind);

  void AddClient();
  void RemoveClient(const void* client);

  // Web servers started for this instance; stopped at destruction.
  void AddServer(uint64_t id, std::shared_ptr<HttpServer> server);
  void ForgetServer(uint64_t id);

  void Terminate();

 private:
  Instance(uint32_t frames, std::string state_path, Parameters* params);
  void ApplySettings();  // mutex_ held

  const uint32_t frames_;
  const std::string state_path_;
  std::vector<float> in_;
  std::vector<float> out_;
  Processor processor_;
  Bus* bus_ = nullptr;
  std::shared_ptr<PresetManager> preset_manager_;

  mutable std::mutex mutex_;
  State state_;
  std::map<std::string, std::string> metadata_;
  int clients_ = 0;
  bool terminated_ = false;

  std::condition_variable update_cv_;
  bool stop_requested_ = false;
  bool ready_ = false;
  bool running_ = false;
  uint64_t ticks_ = 0;

  PluginChain plugins_;

  std::mutex servers_mutex_;
  std::vector<std::pair<uint64_t, std::shared_ptr<HttpServer>>> servers_;

  friend class CommandEngine;
};

struct Client {
  uint32_t magic = 0x436c6921;
  Instance* instance = nullptr;
  // What this client was last told by "change", so that later ones answer only changes.
  rapidjson::Document snapshot;
};

// Live instances, for the library's own web page and for handle checks.
bool IsLiveInstance(const void* handle);
size_t LiveInstanceCount();

}  // namespace varno
