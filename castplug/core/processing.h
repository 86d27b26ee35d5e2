// The processing object of an instance, CVarnoProcessing: the members that host the
// instance's sub-plug-ins: the hosted list and AddPlugin, InstallPlugins, the merged
// instance description and the insert-position masks, the six sub-plug-in audio sources,
// the auxiliary outputs, the metadata variables and the fan-out of update, metadata and
// state calls to the hosted sub-plug-ins. CCastplugProcessing is castplug's own object,
// which adds the six default configurations and resolves the sources.
// Threads: InstallPlugins, CollectAuxOutputs and MergePluginVars run on the thread of the
// host's instance creation; the rest on control threads, one call at a time per instance,
// except PluginSources, which the audio path reads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "abi/kelmor_plugin.h"
#include "castplug/core/state_sync.h"
#include "castplug/documents/document.h"
#include "castplug/documents/stages_view.h"
#include "castplug/host/options.h"
#include "castplug/metadata/source/metadata_routing.h"
#include "castplug/metadata/source/metadata_values.h"
#include "castplug/settings/json_result.h"
#include "castplug/stream/cpu_level.h"
#include "castplug/stream/stages.h"
#include "castplug/stream/stream_worker.h"
#include "castplug/subplug/hosted_plugin.h"

namespace castplug {

class CHostIo;
class CPreset_Provider;
class HostTimer;
class HostManualEvent;
class HostPathWatch;

// The copy of the parameters object an instance is created with.
struct InstanceParameters {
  OptionMap options;
  std::shared_ptr<CPreset_Provider> preset_provider;  // empty unless SetPresetManager ran
  void* tracing_provider = nullptr;
  ActivityId activity{};
};

// What the instance creation hands to InstallPlugins.
struct SubPluginCreationInfo {
  uint32_t frames = 64;                     // 32, 48, 64, 128, 240 or 256
  std::filesystem::path storage_directory;  // empty when the host gave none
  std::array<std::string, 4> texts;
};

// Names a hosted sub-plug-in may not have: they are members of castplug's own documents.
inline constexpr std::array<std::string_view, 13> ReservedPluginNames = {
    "processorname", "settings",    "preset",       "vu",      "saved",
    "factory",       "presetinfo",  "undoredo",     "history", "status",
    "presetlist",    "factorylist", "presetfilters"};

inline constexpr size_t kPluginSourceCount = 6;

// Nanoseconds of the steady clock: the live-status refresh must not follow wall-clock steps.
int64_t SteadyClockNanoseconds();
// Wall-clock nanoseconds with microsecond resolution: the chunk-rate bookkeeping.
int64_t WallClockNanoseconds();

// A stages object's packed delay (frames in the low half, their sample rate in the high
// half, both signed) in frames at 48000 Hz, rounded up.
uint32_t DelayAt48k(uint64_t packed);

// An activity id handed from a control thread to the thread that uses it: the writer is one
// control entry at a time, the reader takes the id only when no write was under way.
class CActivityMailbox {
 public:
  void Post(const ActivityId& id);
  // True and `id` filled when a new id was posted since the last take.
  bool Take(ActivityId& id);
  ActivityId Peek() const;

 private:
  std::atomic<uint32_t> sequence_{0};
  std::atomic<uint64_t> low_{0};
  std::atomic<uint64_t> high_{0};
  uint32_t taken_ = 0;  // reader only
};

class CVarnoProcessing : public StateOwner {
 public:
  // Without the stream path: reads LOG_HEADER (else the calling thread's header; at most
  // 127 characters) and FILE_MODE as a yes/no.
  explicit CVarnoProcessing(const OptionMap& options);
  // An instance's object: the options copied, LOG_HEADER, STATE_FILENAME, STATE_ONAIR,
  // STATE_RO read, and the stages objects for `io_frames` made, the fixed one current.
  // The instance name is given here because the stages objects keep a pointer to it; the
  // outputs' worker body too, since the stages start their workers while they are made
  // (null: the outputs start no thread). It runs with the audio floating-point mode set.
  // Throws when the stages cannot be made ("CreateStages with unsupported IO Frame Count").
  // The calling thread's floating-point mode is the same afterwards.
  CVarnoProcessing(bool file_mode, const OptionMap& options, uint32_t io_frames,
                   std::string instance_name = {},
                   std::function<void(CStreamOutput&)> stream_worker = MakeStreamWorker());
  // Releases the update's timer, watch and event first, so that no host callback reaches
  // the object after it; then the stages objects, full then fixed.
  virtual ~CVarnoProcessing();
  CVarnoProcessing(const CVarnoProcessing&) = delete;
  CVarnoProcessing& operator=(const CVarnoProcessing&) = delete;

  // The base object has no default configurations and resolves no sources.
  virtual std::vector<SubPluginConfig> GetDefaultPluginConfigs() const { return {}; }
  virtual void ResolvePluginSources() {}
  // The object's own metadata variables; the base object has none.
  virtual std::vector<MetadataVariableInfo> GetMetadataVariableInfos() const { return {}; }

  // Builds the configuration list, installs each configuration that loads and fits, merges
  // the descriptions and resolves the sources. False only when the merge fails.
  bool InstallPlugins(const PluginHostRecord* host, const InstanceParameters& parameters,
                      const SubPluginCreationInfo& info);
  // Appends unless the name is reserved or already hosted (ERROR).
  bool AddPlugin(std::shared_ptr<CHostedPlugin> plugin);
  std::shared_ptr<CHostedPlugin> FindPlugin(std::string_view name) const;
  // The instance description: the base description, or it with every hosted sub-plug-in's
  // merged in, and the three position masks.
  bool MergePluginVars();

  // The object's own auxiliary outputs; castplug has none.
  virtual std::vector<AuxOutputEntry> GetOwnAuxOutputs() const { return {}; }
  // Fills the aux-output list with the object's own outputs, then those of the hosted
  // sub-plug-ins, each entry with a weak reference to its wrapper. Called once the
  // sub-plug-ins are installed: before, the chain is empty and so would the list be.
  void CollectAuxOutputs();
  const std::vector<AuxOutputEntry>& GetAuxOutputList() const { return aux_outputs_; }
  bool IsAuxOutputActive(std::string_view name);
  // False for an unknown name; the offering sub-plug-in answers while it lives.
  bool ActivateAuxOutput(std::string_view name, bool active);

  // The object's own variables, then each sub-plug-in's as "<name>.<variable>".
  std::vector<MetadataVariableInfo> GetMetadataInfos();
  // The instance's metadata values, with sets and removals routed by prefix
  // (metadata::SetNamedVariable and the others): to one hosted sub-plug-in
  // ("<plugin>.<key>"), to the values only (".<key>"), or to both. A null key is refused
  // (false); SetNamedVariable also refuses a null value. SetMetadataMulti: the first value
  // of a name wins in each group, nullopt removes, the values take the object's share in one
  // bulk set.
  bool SetNamedVariable(const char* key, const char* value);
  bool RemoveNamedVariable(const char* key);
  void SetMetadataMulti(const metadata::MetadataChanges& pairs);
  metadata::MetadataValues metadata_values;

  // The fan-out to the hosted sub-plug-ins, in installation order.
  void StartPluginsUpdate(const std::shared_ptr<CHostIo>& services);
  void StopPluginsUpdate();
  void TerminatePluginsUpdate();
  // 0, or the first negative result of a sub-plug-in.
  int32_t TerminatePlugins();
  // Each sub-plug-in's instance deleted and parameters freed; the wrappers stay listed.
  void ReleasePlugins();
  // Every sub-plug-in's state, then the instance's own; true only when every call
  // succeeded, and every call is made.
  bool LoadState();
  // The instance's settings state, then every sub-plug-in's; true only when all succeeded.
  bool SaveState();

  // ---- update work (control thread; the callables on the host's service thread) ----
  // Keeps the services, starts the 10 ms tick, the storage watch (not in file mode), the
  // metadata-change event, and hands the services to the current stages object.
  bool StartUpdate(const std::shared_ptr<CHostIo>& services);
  // Stops the metadata sources and releases the event, the tick, the watch and the services.
  void StopUpdate();
  // The start step: once, on the first tick after StartUpdate. The full stages object is
  // configured and becomes current.
  void StartProcessing();
  // The live settings to the current stages object, under the instance mutex.
  void NotifySettingsChanged();
  // Any thread: asks the next tick for a settings hand-over.
  void RequestSettingsHandover() { settings_handover_request.store(1); }
  // One tick of the update timer (public for tests).
  void UpdateTick();
  // Outside changes of the storage folder: the state document is read again when it changed.
  virtual void OnStorageEvent(uint32_t code, const std::string& path);

  // ---- audio side ----
  // Audio thread, once per chunk before the chunk goes to the stages: the rate check.
  // No lock, no allocation.
  void CountChunk();
  // File mode only: INFO " Processing speed was <x> x realtime".
  void ReportProcessingSpeed();
  // The stages object the audio entry feeds; null before construction completed.
  StreamStagesBase* CurrentStages() const { return stages_owner_.current_stages.load(); }
  StreamStagesBase* FixedStages() const { return fixed_stages_.get(); }
  StreamStagesBase* FullStages() const { return full_stages_.get(); }
  // Control threads, instance mutex held: the view the live settings go to and the live
  // status comes from; the current stages object unless a subclass gives another.
  virtual IStreamStages* ControlStages() { return CurrentStages(); }

  void SetStorageProvider(std::shared_ptr<CPreset_Provider> provider);
  const std::shared_ptr<CPreset_Provider>& storage_provider() const { return storage_; }
  // The state document; null for an object made without the stream path.
  CStateSync* state_sync() { return state_sync_.get(); }

  // What the state document needs of the object.
  DocumentRecords& StateRecords() override { return documents; }
  std::mutex& InstanceMutex() override { return instance_mutex; }
  void ApplyStateSettings() override;
  void StateSettingsChanged() override;
  StagesOwner& stages_owner() { return stages_owner_; }
  // The second tracing context's current activity (the stream workers' parent).
  void set_second_activity(const ActivityId& id) { second_activity_.Post(id); }
  // Control threads: the process tracing context's provider and current activity. The
  // audio thread takes them over at the start of its next chunk.
  void SetTracingProvider(const TraceProvider* provider);
  void SetTracingActivityProcess(const ActivityId& id);

  // ---- the audio operation (audio thread; no lock, no allocation) ----
  // The chunk to the current stages object inside the trace activity "stream
  // Process_Interleaved" (planar: "stream Process_Planar"), with the chunk bookkeeping; a
  // change of the operating flag during the chunk asks the update tick for a settings
  // hand-over. The activity ends also when the stages throw.
  void ProcessInterleaved(const float* input, float* output);
  void ProcessPlanar(const float* const* inputs, float* const* outputs);
  // Control threads: the current stages object's delay for the id (empty: the main
  // output), converted to frames at 48000 Hz.
  uint32_t GetEstimatedDelay(const char* id);

  const OptionMap& options() const { return options_; }
  uint32_t io_frames() const { return stages_owner_.io_frames; }
  bool operating() const { return operating_.load(); }
  bool start_step_done() const { return start_step_done_; }
  const std::string& state_file() const { return state_file_; }
  const std::string& onair_file() const { return onair_file_; }
  bool state_read_only() const { return state_read_only_; }
  const std::shared_ptr<CHostIo>& services() const { return services_; }
  bool has_storage_watch() const { return storage_watch_ != nullptr; }

  // The processor check the construction runs (a test gives a processor that lacks a
  // feature).
  static inline bool (*processor_check)(std::string& missing) = &MissingCpuFeatures;

  std::atomic<uint8_t> settings_handover_request{0};
  int64_t (*rate_clock)() = &WallClockNanoseconds;

  const std::string& log_header() const { return log_header_; }
  bool file_mode() const { return file_mode_; }
  const std::vector<std::shared_ptr<CHostedPlugin>>& plugins() const { return plugins_; }
  const std::string& instance_vars() const { return instance_vars_; }

  uint8_t PluginPositionMask = 0;
  uint8_t PluginInputPositionMask = 0;
  uint8_t PluginOutputPositionMask = 0;
  // Entry n - 1 serves audio source n of a stream output; empty when nothing serves it.
  std::array<std::shared_ptr<CHostedPlugin>, kPluginSourceCount> PluginSources;

  // ---- the settings document (Settings documents: JSON calls come one at a time) ----
  // Writes the document, or what the template names, from the live records; refreshes the
  // live status first unless `flags` holds kJsonNoRefresh.
  CJsonResult GetJSON(JsonValue& document, uint32_t flags, JsonAlloc& alloc);
  // The same for the whole document, written into the record that `document` has begun.
  CJsonResult GetJSON(JsonStream& document, uint32_t flags, JsonAlloc& alloc);
  // Reads the document into the live settings (all set back when it fails), then into the
  // client's snapshot when one is given, and hands the settings to the stages.
  CJsonResult SetJSON(const JsonValue& document, uint32_t flags, DocumentRecords* snapshot);
  // Writes what changed since the snapshot; with `reset`, resynchronises the snapshot and
  // answers like GetJSON. Holds the instance mutex for the whole comparison.
  CJsonResult DiffToJSON(DocumentRecords& snapshot, JsonValue& document, uint32_t flags,
                         JsonAlloc& alloc, bool reset);
  // GetStatus on the stages when at least 16 ms passed since the last refresh.
  void RefreshLiveStatus();
  // With the instance mutex held: the live status's general error and its text show a
  // failed save of the state document (beside the stages' own error) until a save succeeds.
  void ShowSaveStatus();

  DocumentRecords documents;  // the live set
  std::mutex instance_mutex;
  int64_t last_status_refresh = 0;
  int64_t (*status_clock)() = &SteadyClockNanoseconds;
  uint8_t preset_support = 0;

 private:
  void InstallOne(const SubPluginConfig& config, const PluginHostRecord* host,
                  const InstanceParameters& parameters, const SubPluginCreationInfo& info,
                  const std::set<std::string>& requested);

  // What the stages' metadata sources need of this object.
  class MetadataBridge : public metadata::MetadataOwner {
   public:
    explicit MetadataBridge(CVarnoProcessing& owner) : owner_(owner) {}
    const OptionMap& Options() const override { return owner_.options_; }
    void SetNamedVariable(const std::string& key, const std::string& value) override {
      owner_.SetNamedVariable(key.c_str(), value.c_str());
    }
    void RemoveNamedVariable(const std::string& key) override {
      owner_.RemoveNamedVariable(key.c_str());
    }

   private:
    CVarnoProcessing& owner_;
  };
  void ReleaseUpdate();

  std::string log_header_;
  bool file_mode_ = false;
  std::vector<std::shared_ptr<CHostedPlugin>> plugins_;
  std::vector<AuxOutputEntry> aux_outputs_;
  std::string instance_vars_;

  OptionMap options_;
  std::string state_file_ = "state.json";
  std::string onair_file_;
  bool state_read_only_ = false;
  std::shared_ptr<CPreset_Provider> storage_;
  std::unique_ptr<CStateSync> state_sync_;
  std::shared_ptr<CHostIo> services_;
  std::shared_ptr<HostTimer> update_timer_;
  std::shared_ptr<HostManualEvent> metadata_event_;
  std::shared_ptr<metadata::MetadataListener> metadata_listener_;
  std::shared_ptr<HostPathWatch> storage_watch_;
  bool fixed_metadata_started_ = false;
  bool stages_general_error_ = false;  // the general error of the last GetStatus; instance mutex
  std::atomic<bool> start_step_done_{false};
  std::atomic<bool> operating_{false};
  CActivityMailbox second_activity_;
  CActivityMailbox process_activity_;
  std::atomic<const TraceProvider*> trace_provider_request_{nullptr};
  std::atomic<uint32_t> trace_provider_sequence_{0};
  uint32_t trace_provider_taken_ = 0;  // audio thread only
  void TakeTracingRequests();

  // Chunk bookkeeping: audio thread only, read by the speed report after the audio stopped.
  bool started_ = false;
  int64_t first_chunk_time_ = 0;
  int64_t window_start_ = 0;
  uint64_t chunk_counter_ = 0;
  uint32_t window_count_ = 0;

  MetadataBridge metadata_bridge_{*this};
  StagesOwner stages_owner_;
  std::unique_ptr<StreamStagesBase> fixed_stages_;
  std::unique_ptr<StreamStagesBase> full_stages_;
};

// castplug's processing object: three "kantar" and three "ipsos" configurations by default,
// its five metadata variables, and the six sources.
class CCastplugProcessing : public CVarnoProcessing {
 public:
  using CVarnoProcessing::CVarnoProcessing;
  std::vector<SubPluginConfig> GetDefaultPluginConfigs() const override;
  void ResolvePluginSources() override;
  std::vector<MetadataVariableInfo> GetMetadataVariableInfos() const override;
};

// The sub-plug-in part of CreateInstance3: the processing object with its sub-plug-ins
// installed and its aux outputs collected, or null when InstallPlugins failed.
std::unique_ptr<CCastplugProcessing> CreateProcessingWithPlugins(
    const PluginHostRecord* host, const InstanceParameters& parameters,
    const SubPluginCreationInfo& info);

}  // namespace castplug
