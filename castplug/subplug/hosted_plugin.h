// CHostedPlugin: the wrapper of one hosted sub-plug-in configuration inside a castplug
// instance. It owns the sub-plug-in's parameters object and instance and gives the rest of
// castplug one object interface for every version of the plug-in interface: each operation
// calls one descriptor entry, after testing abi_version where older versions lack it, and
// converts the result (a bool, a packed delay, a text, a list).
// Threads: the wrapper takes no lock. Construction, loading, parameters and creation run on
// the thread of the host's instance creation; update, state, metadata, aux outputs, tracing,
// descriptions and JSON on control threads; ProcessAudio, IsOperating and
// QueryInstanceValue on the host's audio thread (no lock, no allocation, one version test).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "abi/kelmor_plugin.h"
#include "castplug/host/options.h"

namespace castplug {

class CHostIo;
class CHostedPlugin;

// A metadata variable: its description, then its name.
struct MetadataVariableInfo {
  std::string description;
  std::string name;
  bool operator==(const MetadataVariableInfo&) const = default;
};

// One auxiliary output inside castplug.
struct AuxOutputEntry {
  std::string name;  // the identifier the host activates it by
  std::string text;
  uint32_t sample_rate = 0;
  uint32_t channel_count = 0;
  float* buffer = nullptr;  // the offering sub-plug-in's, not owned
  // Switched by one control thread and read by another: an atomic, kept by copies.
  std::atomic<bool> activated{false};
  std::weak_ptr<CHostedPlugin> plugin;

  AuxOutputEntry() = default;
  AuxOutputEntry(const AuxOutputEntry& other) { *this = other; }
  AuxOutputEntry& operator=(const AuxOutputEntry& other) {
    name = other.name;
    text = other.text;
    sample_rate = other.sample_rate;
    channel_count = other.channel_count;
    buffer = other.buffer;
    activated.store(other.activated.load());
    plugin = other.plugin;
    return *this;
  }
};

using MetadataMap = std::map<std::string, std::string>;
using ActivityId = std::array<uint8_t, 16>;

// The eight preset-manager callbacks, in the order SetPresetManager takes them.
struct PresetManagerCallbacks {
  PresetReadFn read = nullptr;
  PresetFreeFn free = nullptr;
  PresetWriteFn write = nullptr;
  PresetExistsFn exists = nullptr;
  PresetGetAllFn getall = nullptr;
  PresetFreeAllFn freeall = nullptr;
  PresetRemoveFn remove = nullptr;
  PresetRenameFn rename = nullptr;
};

// The JSON client of one hosted sub-plug-in; made only by CHostedPlugin::NewClient. It
// holds its wrapper weakly: a client kept after the wrapper went asks nothing and answers
// empty, and its handle, which went with the sub-plug-in's instance, is not given back.
// The longest answer taken from a sub-plug-in's JSON entry; a longer one is refused unread.
inline constexpr size_t kMaxPluginAnswerBytes = size_t{8} << 20;

class SubPluginJsonClient {
 public:
  explicit SubPluginJsonClient(std::weak_ptr<CHostedPlugin> plugin) : plugin_(std::move(plugin)) {}
  virtual ~SubPluginJsonClient();
  SubPluginJsonClient(const SubPluginJsonClient&) = delete;
  SubPluginJsonClient& operator=(const SubPluginJsonClient&) = delete;

  // Sends one request and gives the answer text (empty for no answer). The sub-plug-in's
  // client handle is made on the first request.
  virtual std::string Request(const std::string& request);
  // The last answer was longer than kMaxPluginAnswerBytes (Request gave none).
  bool answer_too_large() const { return answer_too_large_; }

  std::string name;  // set by the JSON command protocol to the sub-plug-in's name

 protected:
  bool answer_too_large_ = false;

 private:
  std::weak_ptr<CHostedPlugin> plugin_;
  PluginClient* client_ = nullptr;
};

// The configuration side of a wrapper, released by its destructor.
class CHostedPluginBase {
 public:
  virtual ~CHostedPluginBase() = default;

  uint32_t flags = 0;           // bit 0: left out of the insert-position masks
  uint8_t insert_position = 0;  // 0: the descriptor's
  std::string name;
  TextMap merge_options;
};

// Always held by shared reference: its JSON clients refer to it weakly.
class CHostedPlugin : public CHostedPluginBase, public std::enable_shared_from_this<CHostedPlugin> {
 public:
  CHostedPlugin(std::string name, TextMap merge_options, const PluginHostRecord* host_record);
  ~CHostedPlugin() override;
  CHostedPlugin(const CHostedPlugin&) = delete;
  CHostedPlugin& operator=(const CHostedPlugin&) = delete;

  virtual std::shared_ptr<SubPluginJsonClient> NewClient();
  virtual bool NeedsPresetSupport() const;
  // The instance description from version 8 with an instance, else the library's.
  virtual std::string GetVarsXML() const;
  virtual int32_t LoadState();
  virtual int32_t SaveState();
  virtual uint8_t GetInsertPosition() const;
  // Audio thread.
  virtual void ProcessAudio(const float* input, float* output, uint8_t position);
  // The delay in the low half, 48000 (the rate it is counted in) in the high half.
  virtual uint64_t GetEstimatedDelay();
  virtual void SetMetadata(const char* key, const char* value);
  virtual void SetMetadataMulti(const MetadataMap& values);
  virtual std::vector<MetadataVariableInfo> GetMetadataInfos();
  virtual uint32_t GetAudioInputCount() const;
  virtual uint32_t GetAudioOutputCount() const;
  virtual uint32_t GetChannelCount() const;
  virtual int32_t GetStaticCapability(bool argument);
  // Audio thread.
  virtual bool IsOperating();
  virtual void SetTracingProvider(void* provider);
  virtual void SetTracingActivityProcess(const ActivityId& id);
  virtual void SetTracingActivitySecond(const ActivityId& id);
  // Records with a null name or text are skipped (WARN); the array is always handed back.
  virtual std::vector<AuxOutputEntry> GetAuxOutputInfos();
  virtual bool ActivateAuxiliaryAudioID(const char* id, bool on);
  virtual bool IsActivatedAuxiliaryAudioID(const char* id);
  virtual uint64_t GetEstimatedDelayAuxiliaryAudioID(const char* id);
  // Audio thread.
  virtual int32_t QueryInstanceValue(void* a, void* b, void* c);

  // Loads "<directory>/<file>" through the library registry; sets descriptor and loaded.
  bool LoadPluginLibrary(const std::filesystem::path& file, const std::filesystem::path& directory);
  void SetParameter(const char* key, const char* value);
  void SetPresetManager(const PresetManagerCallbacks& callbacks, int32_t read_only, void* user);
  bool CreateInstance(const char* text1, const char* text2, const char* text3, const char* text4,
                      const std::u16string& storage_path, uint32_t frames);
  std::vector<uint32_t> GetPossibleChunkSizeInFrames() const;
  // The sub-plug-in gets the host's own services context, which its service entries take;
  // the wrapper keeps `services` alive until the next StartUpdate or its destruction.
  void StartUpdate(std::shared_ptr<CHostIo> services);
  void StopUpdate();
  void TerminateUpdate();
  int32_t TerminateInstance();
  // Deletes the instance, then frees the parameters object: the instance may still read
  // the parameters (its options, its preset manager) until it is gone.
  void Release();

  const PluginDescriptor* descriptor() const { return descriptor_; }
  const PluginHostRecord* host_record() const { return host_record_; }
  bool loaded() const { return loaded_; }
  PluginInstance* instance() const { return instance_; }
  PluginParameters* parameters() const { return parameters_; }

 private:
  friend class SubPluginJsonClient;
  uint8_t Abi() const { return descriptor_->abi_version; }
  void EnsureParameters();

  const PluginDescriptor* descriptor_ = nullptr;
  const PluginHostRecord* host_record_;
  bool loaded_ = false;
  PluginParameters* parameters_ = nullptr;
  PluginInstance* instance_ = nullptr;
  std::shared_ptr<CHostIo> services_;
};

}  // namespace castplug
