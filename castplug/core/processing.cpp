/*
 * Runs an instance's audio, settings and metadata on top of two stages objects. The constructor
 * makes both and lets the fixed one serve first; the first update tick prepares the full one and
 * then publishes it through an atomic pointer that the audio calls load. The audio calls take
 * tracing requests without locking and leave settings work to the tick, while JSON calls and
 * notifications share the live documents under the instance mutex. StartUpdate must come after the
 * storage provider is set if its folder is to be watched, and callbacks are released before the
 * objects they use.
 */
#include "castplug/core/processing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "castplug/core/float_mode.h"
#include "castplug/core/preset_provider.h"
#include "castplug/documents/changes.h"
#include "castplug/host/hostio.h"
#include "castplug/host/log_bridge.h"
#include "castplug/stream/cpu_level.h"
#include "castplug/subplug/varsmuxer/instance_vars.h"
#include "castplug/subplug/varsschema/base_vars.h"
#include "tools/base/thread.h"

namespace castplug {
namespace {

constexpr size_t kMaxHeader = kLogHeaderSize - 1;

// text[end] is the first byte to be dropped. While it is a continuation byte (binary 10xxxxxx) the
// cut moves back, until it stands before the character's lead byte. A limit that falls on the
// third byte of a three-byte character therefore moves back two and drops that character whole.
std::string CutHeader(std::string_view text) {
  size_t end = std::min(text.size(), kMaxHeader);
  // Never split a UTF-8 character.
  if (end < text.size()) {
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  return std::string(text.substr(0, end));
}

// A set whose settings would be stored in `stored` bytes, more than the next start reads
// back: the failure names the longest text of the request, the value that made it so.
CJsonResult TooLargeToStore(const JsonValue& document, size_t stored) {
  struct Item {
    const JsonValue* value;
    std::vector<std::string> path;  // outermost first
  };
  // An explicit stack replaces recursion, so deep nesting in a request does not use up the
  // thread's call stack. The items point into the document, which is not changed meanwhile.
  std::vector<Item> pending{{&document, {}}};
  size_t longest = 0;
  std::vector<std::string> where;
  while (!pending.empty()) {
    Item item = std::move(pending.back());
    pending.pop_back();
    const JsonValue& v = *item.value;
    // The stack visits the values from last to first, so with ">=" the earliest of several equally
    // long texts is the one named. It also lets an empty text set the path when there is nothing
    // longer.
    if (v.IsString() && v.GetStringLength() >= longest) {
      longest = v.GetStringLength();
      where = item.path;
    } else if (v.IsObject()) {
      for (const auto& member : v.GetObject()) {
        Item next{&member.value, item.path};
        next.path.emplace_back(member.name.GetString(), member.name.GetStringLength());
        pending.push_back(std::move(next));
      }
    } else if (v.IsArray()) {
      for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
        Item next{&v[i], item.path};
        next.path.push_back("[" + std::to_string(i) + "]");
        pending.push_back(std::move(next));
      }
    }
  }
  CJsonResult result = CJsonResult::Failed();
  result.Fail("JSON value of ", longest, " bytes: the settings would be stored in ", stored,
              " bytes, more than the ", kMaxStoredJsonBytes, " bytes that are read back");
  // The path was collected outermost first; AddPath receives it from the innermost part outwards.
  for (auto it = where.rbegin(); it != where.rend(); ++it) result.AddPath(*it);
  return result;
}

}  // namespace

// Sets only the log header and the file mode. No stages and no state sync are created, so code
// that uses state_sync_ has to test it for null.
CVarnoProcessing::CVarnoProcessing(const OptionMap& options) {
  if (auto header = GetOption(options, "LOG_HEADER")) {
    log_header_ = CutHeader(*header);
  } else {
    log_header_ = CutHeader(ThreadLogHeader());
  }
  const OptionBool file_mode = GetOptionBool(options, "FILE_MODE");
  file_mode_ = file_mode.present != 0 && file_mode.value != 0;
}

CVarnoProcessing::CVarnoProcessing(bool file_mode, const OptionMap& options, uint32_t io_frames,
                                   std::string instance_name,
                                   std::function<void(CStreamOutput&)> stream_worker)
    : file_mode_(file_mode), options_(options) {
  if (auto header = GetOption(options_, "LOG_HEADER")) {
    log_header_ = CutHeader(*header);
  } else {
    log_header_ = CutHeader(ThreadLogHeader());
  }
  // The stages objects are made with the audio mode; the host's thread gets its own back.
  AudioFloatModeScope float_mode;
  // An empty value counts as not given and leaves the member's default.
  if (auto name = GetOption(options_, "STATE_FILENAME"); name && !name->empty()) {
    state_file_ = *name;
  }
  if (auto name = GetOption(options_, "STATE_ONAIR"); name && !name->empty()) onair_file_ = *name;
  const OptionBool read_only = GetOptionBool(options_, "STATE_RO");
  state_read_only_ = read_only.present != 0 && read_only.value != 0;
  state_sync_ = std::make_unique<CStateSync>(*this, options_);
  if (state_file_ != "state.json") state_sync_->SetStateFile(state_file_);
  if (!onair_file_.empty()) state_sync_->SetOnAirFile(onair_file_);
  state_sync_->SetReadOnly(state_read_only_);

  for (auto& source : PluginSources) source.reset();
  // A missing processor feature is only logged; construction goes on.
  if (std::string missing; !processor_check(missing)) {
    CP_LOG(1, " Your CPU is not supported (miss %s)", missing);
  }

  // The owner record holds pointers to members of this object. It is filled before CreateStages,
  // which receives it, and the stages must be gone before those members are.
  stages_owner_.settings = &documents.settings;
  stages_owner_.live_status = &documents.live_status;
  stages_owner_.options = &options_;
  stages_owner_.metadata_owner = &metadata_bridge_;
  stages_owner_.plugin_sources = &PluginSources;
  stages_owner_.instance_name = std::move(instance_name);
  stages_owner_.log_header = log_header_;
  // Set once, before any stages object can start a worker that reads it.
  if (stream_worker) {
    // The floating-point mode belongs to a thread, so the scope above does not reach a worker.
    // Each run of the worker sets it before the body touches audio.
    stages_owner_.stream_worker = [body = std::move(stream_worker)](CStreamOutput& output) {
      SetAudioFloatMode();
      body(output);
    };
  }

  // CreateStages leaves its object in current_stages as a raw pointer, and full_stages_ takes
  // ownership of it on the next line. The fixed object then replaces it as the current one until
  // StartProcessing switches back. If no full object came out, no fixed one is made and the
  // current pointer stays null.
  CreateStages(stages_owner_, io_frames);
  full_stages_.reset(stages_owner_.current_stages.load());
  if (full_stages_) {
    fixed_stages_ = CreateStagesFixed(stages_owner_, io_frames);
    stages_owner_.current_stages.store(fixed_stages_.get());
  }
}

// Ends the callbacks that captured this object. The listener is taken off the metadata values
// before its event goes, so a later change can not reach a released event. Calling it again is
// harmless, since each step accepts an empty pointer.
void CVarnoProcessing::ReleaseUpdate() {
  if (metadata_listener_) metadata_values.RemoveListener(metadata_listener_);
  metadata_listener_.reset();
  metadata_event_.reset();
  update_timer_.reset();
  storage_watch_.reset();
}

CVarnoProcessing::~CVarnoProcessing() {
  ReleaseUpdate();
  // The shared pointer is cleared before the owners are reset, so it never refers to a destroyed
  // stages object.
  stages_owner_.current_stages.exchange(nullptr);
  full_stages_.reset();
  fixed_stages_.reset();
  // The index is unsigned: it is tested before it is decremented, which lets the loop reach
  // element 0 and stop.
  for (size_t i = PluginSources.size(); i-- > 0;) PluginSources[i].reset();
}

// The plugin must not be null. Names are kept unique because FindPlugin returns the first match
// and because GetMetadataInfos uses the name as a prefix.
bool CVarnoProcessing::AddPlugin(std::shared_ptr<CHostedPlugin> plugin) {
  const std::string& name = plugin->name;
  if (std::find(ReservedPluginNames.begin(), ReservedPluginNames.end(), name) !=
      ReservedPluginNames.end()) {
    CP_LOG(2, "Adding plugin %s: this name is reserved", name);
    return false;
  }
  if (FindPlugin(name)) {
    CP_LOG(2, "Adding plugin %s: there is already a plugin with this name", name);
    return false;
  }
  plugins_.push_back(std::move(plugin));
  return true;
}

std::shared_ptr<CHostedPlugin> CVarnoProcessing::FindPlugin(std::string_view name) const {
  for (const auto& plugin : plugins_) {
    if (plugin->name == name) return plugin;
  }
  return {};
}

bool CVarnoProcessing::MergePluginVars() {
  std::vector<HostedPluginVars> inputs;
  inputs.reserve(plugins_.size());
  for (const auto& plugin : plugins_) {
    HostedPluginVars in;
    in.name = plugin->name;
    in.merge_options.assign(plugin->merge_options.begin(), plugin->merge_options.end());
    in.insert_position = plugin->GetInsertPosition();
    in.vars_xml = plugin->GetVarsXML();
    in.audio_inputs = static_cast<int32_t>(plugin->GetAudioInputCount());
    in.audio_outputs = static_cast<int32_t>(plugin->GetAudioOutputCount());
    in.excluded = (plugin->flags & 1) != 0;
    inputs.push_back(std::move(in));
  }
  InstanceVars out;
  // The present description goes in as the starting text. A failed merge may still have changed
  // it, and that text is kept, whereas the position masks change only on success.
  out.description = instance_vars_;
  // The qualification is needed: inside the class, the plain name would find this member function
  // instead of the free one.
  if (!castplug::MergePluginVars(BaseVarsXml(), inputs, out)) {
    instance_vars_ = out.description;
    return false;
  }
  instance_vars_ = std::move(out.description);
  PluginPositionMask = out.PluginPositionMask;
  PluginInputPositionMask = out.PluginInputPositionMask;
  PluginOutputPositionMask = out.PluginOutputPositionMask;
  return true;
}

// Rebuilds the list from the start. The instance's own outputs come first, so they win over a
// plugin's output of the same name in the lookups below. Entries do not keep their plugin alive.
void CVarnoProcessing::CollectAuxOutputs() {
  aux_outputs_ = GetOwnAuxOutputs();
  for (const auto& plugin : plugins_) {
    for (AuxOutputEntry& entry : plugin->GetAuxOutputInfos()) {
      entry.plugin = plugin;
      aux_outputs_.push_back(std::move(entry));
    }
  }
}

bool CVarnoProcessing::IsAuxOutputActive(std::string_view name) {
  for (const AuxOutputEntry& entry : aux_outputs_) {
    if (entry.name != name) continue;
    // The plugin is asked directly, because it may have changed the state itself. The stored flag
    // answers for the instance's own outputs and for an entry whose plugin is gone.
    if (auto plugin = entry.plugin.lock())
      return plugin->IsActivatedAuxiliaryAudioID(entry.name.c_str());
    return entry.activated.load();
  }
  return false;
}

bool CVarnoProcessing::ActivateAuxOutput(std::string_view name, bool active) {
  for (AuxOutputEntry& entry : aux_outputs_) {
    if (entry.name != name) continue;
    if (auto plugin = entry.plugin.lock()) {
      const bool done = plugin->ActivateAuxiliaryAudioID(entry.name.c_str(), active);
      // The stored flag follows only when the plugin accepted the change; after a refusal it keeps
      // its previous value.
      if (done) entry.activated.store(active);
      return done;
    }
    entry.activated.store(active);
    return true;
  }
  return false;
}

std::vector<MetadataVariableInfo> CVarnoProcessing::GetMetadataInfos() {
  std::vector<MetadataVariableInfo> list = GetMetadataVariableInfos();
  for (const auto& plugin : plugins_) {
    for (MetadataVariableInfo& info : plugin->GetMetadataInfos()) {
      // The prefix keeps equal names of different plugins apart: "title" of a plugin called "x1"
      // is listed as "x1.title".
      info.name = plugin->name + "." + info.name;
      list.push_back(std::move(info));
    }
  }
  return list;
}

// The targets are built from plugins_ for this call, so plugins added since the last one are
// included.
void CVarnoProcessing::SetMetadataMulti(const metadata::MetadataChanges& pairs) {
  metadata::SetNamedVariables(metadata_values, metadata::MakeHostedPluginTargets(plugins_), pairs);
}

bool CVarnoProcessing::SetNamedVariable(const char* key, const char* value) {
  return metadata::SetNamedVariable(metadata_values, metadata::MakeHostedPluginTargets(plugins_),
                                    key, value);
}

bool CVarnoProcessing::RemoveNamedVariable(const char* key) {
  return metadata::RemoveNamedVariable(metadata_values, metadata::MakeHostedPluginTargets(plugins_),
                                       key);
}

void CVarnoProcessing::StartPluginsUpdate(const std::shared_ptr<CHostIo>& services) {
  for (const auto& plugin : plugins_) plugin->StartUpdate(services);
}

void CVarnoProcessing::StopPluginsUpdate() {
  for (const auto& plugin : plugins_) plugin->StopUpdate();
}

void CVarnoProcessing::TerminatePluginsUpdate() {
  for (const auto& plugin : plugins_) plugin->TerminateUpdate();
}

// Every plugin is terminated even after a failure, and the first negative code is returned.
// Results of 1, -3 and -5 give -3; without a negative result the answer is 0.
int32_t CVarnoProcessing::TerminatePlugins() {
  int32_t result = 0;
  for (const auto& plugin : plugins_) {
    const int32_t r = plugin->TerminateInstance();
    if (r < 0 && result == 0) result = r;
  }
  return result;
}

bool CVarnoProcessing::StartUpdate(const std::shared_ptr<CHostIo>& services) {
  // The old tick may still read the services: it ends before they are replaced.
  ReleaseUpdate();
  services_ = services;
  if (!services_) return false;

  update_timer_ = services_->CreateTimer([this] { UpdateTick(); }, 1);
  if (update_timer_) update_timer_->Start(10);

  // The watch is set up only here, so a provider set later is not watched until the next
  // StartUpdate. A provider that has no folder, such as the one on the host's callbacks, returns
  // an empty path and gets no watch.
  if (storage_ && !file_mode_) {
    const std::filesystem::path folder = storage_->WatchDirectory();
    if (!folder.empty()) {
      storage_watch_ = services_->WatchPath(
          folder, 1,
          [this](uint32_t code, const std::string& path) { OnStorageEvent(code, path); });
    }
  }

  // The callback looks up the current stages each time it runs, so after the switch in
  // StartProcessing the updates go to the full object.
  metadata_event_ = services_->CreateManualEvent([this] {
    LogHeaderScope header(log_header_.c_str());
    if (StreamStagesBase* stages = CurrentStages()) stages->UpdateMetadata(metadata_values);
  });
  metadata_listener_ = metadata::MakeHostEventListener(metadata_event_);
  metadata_values.AddListener(metadata_listener_);
  // Values set before the listener was added raised no event for it, so one is triggered by hand.
  // Adding the listener first means that a value set in between is not missed either.
  if (!metadata_values.ListVariableNames().empty() && metadata_event_) metadata_event_->Trigger();

  StreamStagesBase* stages = CurrentStages();
  if (stages == nullptr) return true;
  // StopUpdate needs this note, because by then the full object may have become the current one.
  if (stages == fixed_stages_.get()) fixed_metadata_started_ = true;
  return stages->StartMetadata(services_);
}

void CVarnoProcessing::StopUpdate() {
  StreamStagesBase* stages = CurrentStages();
  if (stages != nullptr) stages->StopMetadata();
  // The fixed object's source was started by an earlier StartUpdate; it stops here too.
  if (fixed_metadata_started_ && fixed_stages_ && stages != fixed_stages_.get()) {
    fixed_stages_->StopMetadata();
  }
  fixed_metadata_started_ = false;
  ReleaseUpdate();
  services_.reset();
}

void CVarnoProcessing::UpdateTick() {
  // The first tick performs the start step. StartProcessing ends by announcing the settings, so a
  // request that is already waiting is dropped instead of announcing them twice.
  if (!start_step_done_.load()) {
    StartProcessing();
    settings_handover_request.store(0);
    return;
  }
  // The request is cleared before the stages are notified. Several requests since the last tick
  // merge into one call, and one that arrives during the call is kept for the next tick.
  if (settings_handover_request.exchange(0) != 0) NotifySettingsChanged();
}

void CVarnoProcessing::OnStorageEvent(uint32_t code, const std::string& path) {
  LogHeaderScope header(log_header_.c_str());
  if (state_sync_) state_sync_->OnStorageEvent(code, path);
}

// Takes no lock and leaves operating_ as it is, unlike NotifySettingsChanged.
void CVarnoProcessing::ApplyStateSettings() {
  if (StreamStagesBase* current = CurrentStages()) current->ApplySettings();
}

void CVarnoProcessing::StateSettingsChanged() {
  if (StreamStagesBase* current = CurrentStages()) current->SettingsChanged();
}

void CVarnoProcessing::NotifySettingsChanged() {
  LogHeaderScope header(log_header_.c_str());
  operating_.store(true);
  std::lock_guard lock(instance_mutex);
  if (IStreamStages* stages = ControlStages()) stages->SettingsChanged();
}

void CVarnoProcessing::StartProcessing() {
  // The exchange lets exactly one caller through, even if two arrive together; later calls do
  // nothing.
  if (start_step_done_.exchange(true)) return;
  // Without a full object that carries the valid marker, the fixed one stays current, and only the
  // notification at the end takes place.
  if (full_stages_ && full_stages_->marker == kStagesValidMarker) {
    // Storage, metadata and settings are put in place before the object is published, so an audio
    // call that loads the pointer finds it prepared.
    full_stages_->SetStorage(storage_);
    if (services_) full_stages_->StartMetadata(services_);
    operating_.store(true);
    {
      // The lock ends with this block, because NotifySettingsChanged below takes the same mutex.
      std::lock_guard lock(instance_mutex);
      full_stages_->ApplySettings();
    }
    // Audio calls that start from here on use the full object. The fixed one is not freed until
    // the destructor runs, since a call that began earlier may still be inside it.
    stages_owner_.current_stages.store(full_stages_.get());
    // One worker per output number: the fixed object's end once the full object is current.
    if (auto* fixed = dynamic_cast<StreamStages*>(fixed_stages_.get())) fixed->StopOutputs();
  }
  NotifySettingsChanged();
}

void CVarnoProcessing::SetStorageProvider(std::shared_ptr<CPreset_Provider> provider) {
  storage_ = std::move(provider);
  if (state_sync_) state_sync_->SetProvider(storage_);
  // Only the current object is told. If that is still the fixed one, the full object receives
  // storage_ in StartProcessing.
  if (StreamStagesBase* stages = CurrentStages()) stages->SetStorage(storage_);
}

// Publishes the 16 bytes as two words between two steps of a counter, which is odd while the words
// are changing: 0, 1, write, 2. The counter is loaded and stored rather than incremented
// atomically, so only one thread may post at a time.
void CActivityMailbox::Post(const ActivityId& id) {
  uint64_t low = 0;
  uint64_t high = 0;
  std::memcpy(&low, id.data(), 8);
  std::memcpy(&high, id.data() + 8, 8);
  const uint32_t start = sequence_.load(std::memory_order_relaxed) + 1;  // odd: writing
  sequence_.store(start, std::memory_order_relaxed);
  // Keeps the odd counter ahead of the words: a reader that sees a new word also finds a changed
  // counter when it checks again.
  std::atomic_thread_fence(std::memory_order_release);
  low_.store(low, std::memory_order_relaxed);
  high_.store(high, std::memory_order_relaxed);
  sequence_.store(start + 1, std::memory_order_release);
}

// Returns an id at most once and never waits. It answers false when nothing new was posted, while
// a post is under way, or when one overlapped the read; the id is then left unchanged and a later
// call tries again. Two posts between calls yield only the second. taken_ is not atomic, so a
// single thread must do the taking.
bool CActivityMailbox::Take(ActivityId& id) {
  const uint32_t before = sequence_.load(std::memory_order_acquire);
  if (before == taken_ || (before & 1u) != 0) return false;
  const uint64_t low = low_.load(std::memory_order_relaxed);
  const uint64_t high = high_.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (sequence_.load(std::memory_order_relaxed) != before) return false;  // the next chunk
  std::memcpy(id.data(), &low, 8);
  std::memcpy(id.data() + 8, &high, 8);
  taken_ = before;
  return true;
}

// Retries until both words come from the same post, so it may spin while one is being written. It
// leaves taken_ alone, and a waiting id can still be taken afterwards.
ActivityId CActivityMailbox::Peek() const {
  ActivityId id{};
  for (;;) {
    const uint32_t before = sequence_.load(std::memory_order_acquire);
    const uint64_t low = low_.load(std::memory_order_relaxed);
    const uint64_t high = high_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1u) == 0 && sequence_.load(std::memory_order_relaxed) == before) {
      std::memcpy(id.data(), &low, 8);
      std::memcpy(id.data() + 8, &high, 8);
      return id;
    }
  }
}

// The low 32 bits hold the delay in frames and the high 32 bits its sample rate. The result is
// rounded up, so a delay is not reported too short.
uint32_t DelayAt48k(uint64_t packed) {
  const auto delay = static_cast<int32_t>(static_cast<uint32_t>(packed & 0xFFFFFFFFu));
  const auto rate = static_cast<int32_t>(static_cast<uint32_t>(packed >> 32));
  if (rate == 48000) return static_cast<uint32_t>(delay);
  // A rate of 0 or below counts nothing: the delay is taken as it is.
  if (rate <= 0) return static_cast<uint32_t>(delay);
  // At 96000 the factor is 2, and a delay of 101 frames becomes (101 + 1) / 2 = 51.
  if (rate % 48000 == 0) {
    const int32_t k = rate / 48000;
    return static_cast<uint32_t>((delay + k - 1) / k);
  }
  // For 100 frames at 44100 this is (44100 + 4800000 - 1) / 44100 = 109, the exact value being
  // about 108.8. The product needs 64 bits: from 44740 frames on it exceeds a signed 32-bit
  // number.
  const int64_t frames =
      (static_cast<int64_t>(rate) + static_cast<int64_t>(delay) * 48000 - 1) / rate;
  return static_cast<uint32_t>(static_cast<uint64_t>(frames) & 0xFFFFFFFFu);
}

void CVarnoProcessing::SetTracingProvider(const TraceProvider* provider) {
  // The pointer is stored before the sequence number moves, so an audio call that sees the new
  // number also finds the new provider. The empty ids posted below keep an activity of the old
  // provider from being carried over.
  trace_provider_request_.store(provider);
  trace_provider_sequence_.fetch_add(1);
  stages_owner_.second_provider.store(provider);
  process_activity_.Post({});
  second_activity_.Post({});
}

void CVarnoProcessing::SetTracingActivityProcess(const ActivityId& id) {
  process_activity_.Post(id);
}

void CVarnoProcessing::TakeTracingRequests() {
  ActivityStack& trace = stages_owner_.trace;
  const uint32_t sequence = trace_provider_sequence_.load();
  // The number is compared, not the pointer, so null and a repeated provider are taken over like
  // any other request.
  if (sequence != trace_provider_taken_) {
    trace_provider_taken_ = sequence;
    trace.provider = trace_provider_request_.load();
  }
  ActivityId id;
  if (process_activity_.Take(id)) trace.current = id;
}

void CVarnoProcessing::ProcessInterleaved(const float* input, float* output) {
  // Requests are taken before the activity object is built on the same trace state, so this call
  // is already traced with the new provider and id.
  TakeTracingRequests();
  TraceActivity activity(stages_owner_.trace, TraceEvent::kProcessInterleaved,
                         stages_owner_.instance_name.c_str());
  CountChunk();
  const bool before = operating_.load();
  if (StreamStagesBase* stages = CurrentStages()) stages->Process_Interleaved(input, output);
  // A change of operating_ during the call has to reach the settings code, but
  // NotifySettingsChanged waits for a mutex. The audio thread therefore only asks for the
  // hand-over and lets the update tick do it.
  if (operating_.load() != before) RequestSettingsHandover();
}

void CVarnoProcessing::ProcessPlanar(const float* const* inputs, float* const* outputs) {
  TakeTracingRequests();
  TraceActivity activity(stages_owner_.trace, TraceEvent::kProcessPlanar,
                         stages_owner_.instance_name.c_str());
  CountChunk();
  const bool before = operating_.load();
  if (StreamStagesBase* stages = CurrentStages()) stages->Process_Planar(inputs, outputs);
  if (operating_.load() != before) RequestSettingsHandover();
}

// A null id is treated as an empty one, and without a stages object the delay is 0.
uint32_t CVarnoProcessing::GetEstimatedDelay(const char* id) {
  StreamStagesBase* stages = CurrentStages();
  if (stages == nullptr) return 0;
  return DelayAt48k(stages->GetEstimatedDelay(id != nullptr ? id : ""));
}

void CVarnoProcessing::CountChunk() {
  const int64_t now = rate_clock();
  if (!started_) {
    started_ = true;
    first_chunk_time_ = now;
    window_start_ = now;
    chunk_counter_ = 1;
    window_count_ = 1;
  } else {
    ++chunk_counter_;
    ++window_count_;
  }
  // File mode keeps counting but never restarts the window, so ReportProcessingSpeed can measure
  // from the first chunk to the end.
  if (file_mode_) return;
  const int64_t elapsed = now - window_start_;
  // The window closes on the first chunk at which ten seconds have passed, in nanoseconds.
  if (elapsed <= 9'999'999'999) return;
  // The first window also counts the chunk that opened it. With 1024 frames per chunk at the right
  // speed it closes after 10005 ms with 470 chunks, which gives about 48104, or 0.2 percent too
  // much and well inside the 1 percent limit. Later windows start from 0 and have no extra chunk.
  const float rate = static_cast<float>(window_count_) / static_cast<float>(elapsed / 1'000'000) *
                     static_cast<float>(stages_owner_.io_frames) * 1000.0f;
  if (std::fabs(rate - 48000.0f) / 48000.0f > 0.01f && AudioLogEnabled(3)) {
    char text[96];
    std::snprintf(text, sizeof(text), " Audio rate is %g sample/sec instead of 48000",
                  static_cast<double>(rate));
    WriteAudioLog(3, __LINE__, text);
  }
  window_count_ = 0;
  window_start_ = now;
}

void CVarnoProcessing::ReportProcessingSpeed() {
  if (!file_mode_) return;
  const int64_t elapsed = rate_clock() - window_start_;
  // For example, 9000 chunks of 1024 frames in 19200 ms give a rate of 480000, which is logged as
  // 10.0 times real time.
  const float rate = static_cast<float>(window_count_) / static_cast<float>(elapsed / 1'000'000) *
                     static_cast<float>(stages_owner_.io_frames) * 1000.0f;
  const double speed = static_cast<double>(rate) / 48000.0;
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f", speed);
  CP_LOG(4, " Processing speed was %s x realtime", std::string(text));
}

// A sub-plug-in's state entries answer 1 for success; 0 and negative values are failures.
bool CVarnoProcessing::LoadState() {
  bool all = true;
  // The call stands before "&& all", so each plugin loads even when an earlier one failed. The
  // plugins go first and the instance's own state last; SaveState uses the opposite order.
  for (const auto& plugin : plugins_) all = plugin->LoadState() > 0 && all;
  if (state_sync_) all = state_sync_->LoadState() && all;
  return all;
}

bool CVarnoProcessing::SaveState() {
  bool all = state_sync_ ? state_sync_->SaveSettingsState() : true;
  for (const auto& plugin : plugins_) all = plugin->SaveState() > 0 && all;
  return all;
}

void CVarnoProcessing::ReleasePlugins() {
  for (const auto& plugin : plugins_) plugin->Release();
}

std::vector<SubPluginConfig> CCastplugProcessing::GetDefaultPluginConfigs() const {
  std::vector<SubPluginConfig> configs;
  for (const char* short_name : {"kantar", "ipsos"}) {
    // The names made here, a short name plus a number from 1 to 3, are the ones
    // ResolvePluginSources looks for. A change to one needs the same change in the other.
    for (int n = 1; n <= 3; ++n) {
      SubPluginConfig config;
      const std::string number = std::to_string(n);
      ParseOptionList(
          config, short_name + number, short_name, {},
          {"TitleSuffix= #" + number, "Flavor=workspace", "WorkspaceID=processtarvel", "WorkOnly"});
      configs.push_back(std::move(config));
    }
  }
  return configs;
}

void CCastplugProcessing::ResolvePluginSources() {
  for (int n = 1; n <= 3; ++n) {
    // The first group fills slots 0 to 2 and the second slots 3 to 5; n = 2 gives slots 1 and 4. A
    // plugin that was not added leaves its slot empty.
    PluginSources[n - 1] = FindPlugin("kantar" + std::to_string(n));
    PluginSources[3 + n - 1] = FindPlugin("ipsos" + std::to_string(n));
  }
}

std::vector<MetadataVariableInfo> CCastplugProcessing::GetMetadataVariableInfos() const {
  return {
      {"The title of the current song", "title"},
      {"The name of the artist of the current song", "artist"},
      {"The compact_song sent to stream servers using single metadata info. Automatically "
       "built from artist and title if not set",
       "compact_song"},
      {"The metadata in XML form. See documentation for expected fields", "xml_metadata"},
      {"Ad break: true or 1 starts it, any other value stops it. Deleting the key changes "
       "nothing",
       "adbreak"},
  };
}

int64_t WallClockNanoseconds() {
  // The clock is cut to whole microseconds before scaling, so the last three digits are zero:
  // 1234567891 becomes 1234567000.
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() *
         1000;
}

int64_t SteadyClockNanoseconds() {
  return base::NowNs();
}

void CVarnoProcessing::RefreshLiveStatus() {
  const int64_t now = status_clock();
  // Calls less than 16 ms after the last refresh keep the existing status, so frequent polling
  // costs the stages at most about 62 queries a second.
  if (now - last_status_refresh <= 15'999'999) return;
  last_status_refresh = now;
  std::lock_guard lock(instance_mutex);
  if (IStreamStages* stages = ControlStages()) stages->GetStatus();
  // The stages' own flag is kept apart, because ShowSaveStatus overwrites the shown one. Otherwise
  // an error caused by a failed save would remain after a later save succeeded.
  stages_general_error_ = documents.live_status.general.error;
  ShowSaveStatus();
}

// The callers hold the instance mutex. The flag is computed afresh each time from the stages' flag
// and the save failure text, so calling it repeatedly adds nothing up.
void CVarnoProcessing::ShowSaveStatus() {
  GeneralStatus& general = documents.live_status.general;
  std::string text = state_sync_ ? state_sync_->SaveFailureText() : std::string();
  general.error = stages_general_error_ || !text.empty();
  general.error_string = std::move(text);
}

namespace {

template <typename Target>
CJsonResult LockedDocumentToJSON(CVarnoProcessing& p, Target& document, uint32_t flags,
                                 JsonAlloc& alloc) {
  // The refresh comes before the lock because it takes the same mutex itself.
  if (!(flags & kJsonNoRefresh)) p.RefreshLiveStatus();
  // A reload from the storage watch's thread writes the live settings under this mutex.
  std::unique_lock lock(p.instance_mutex);
  // A save that failed shows from that moment on, not only from the next refresh.
  p.ShowSaveStatus();
  CJsonResult result = DocumentToJSON(document, p.documents, flags, alloc);
  // The document is finished, so the log call need not keep other threads waiting for the mutex.
  lock.unlock();
  if (!result.ok()) CP_LOG(2, "GetJSON:%s", result.ToString());
  return result;
}

}  // namespace

CJsonResult CVarnoProcessing::GetJSON(JsonValue& document, uint32_t flags, JsonAlloc& alloc) {
  return LockedDocumentToJSON(*this, document, flags, alloc);
}

CJsonResult CVarnoProcessing::GetJSON(JsonStream& document, uint32_t flags, JsonAlloc& alloc) {
  return LockedDocumentToJSON(*this, document, flags, alloc);
}

CJsonResult CVarnoProcessing::SetJSON(const JsonValue& document, uint32_t flags,
                                      DocumentRecords* snapshot) {
  // A reload of the state document must not interleave with this change, and the update
  // tick's hand-over reads the live settings under the instance mutex: both are held while
  // the live records change (state mutex first, as everywhere).
  std::unique_lock<std::mutex> state_lock;
  if (state_sync_) state_lock = std::unique_lock(state_sync_->state_mutex());
  std::lock_guard instance_lock(instance_mutex);
  // Copies for the way back: DocumentFromJSON changes the live records directly and may fail after
  // some members were already applied. The plugins value is copied deeply, into memory of its own.
  const PluginSettings settings_before = documents.settings;
  HeldJsonValue plugins_before;
  rapidjson::CrtAllocator heap;
  plugins_before.CopyFrom(documents.plugins, heap);

  CJsonResult result = DocumentFromJSON(document, documents, flags);
  // What the store could not read back is refused here, not lost at the next start.
  if (result.ok()) {
    // The size is known only after the change is applied, since it depends on all the settings and
    // not just on those in the request.
    if (const size_t stored = CStateSync::StoredSize(documents.settings);
        stored > kMaxStoredJsonBytes) {
      result = TooLargeToStore(document, stored);
    }
  }
  if (!result.ok()) {
    CP_LOG(9, "SetJSON setting back already made changes because error");
    documents.settings = settings_before;
    documents.plugins.Swap(plugins_before);
  } else if (snapshot != nullptr) {
    // The same request is applied to the caller's snapshot, so the next DiffToJSON against it does
    // not report the caller's own change as news.
    result.Merge(DocumentFromJSON(document, *snapshot, flags));
    if (!result.ok()) {
      CP_LOG(2, "CVarnoProcessing::SetJSON for reference unexpected error:%s", result.ToString());
      return result;
    }
  }
  if (result.ok() && state_sync_) result.Merge(state_sync_->SaveFailureWarning());
  // Both locks are still held, so no reload can alter the records before the stages have been
  // told.
  if (IStreamStages* stages = ControlStages()) stages->SettingsChanged();
  return result;
}

CJsonResult CVarnoProcessing::DiffToJSON(DocumentRecords& snapshot, JsonValue& document,
                                         uint32_t flags, JsonAlloc& alloc, bool reset) {
  RefreshLiveStatus();
  std::lock_guard lock(instance_mutex);
  ShowSaveStatus();
  CJsonResult result = CJsonResult::Ok();
  if (!reset) {
    result.Merge(DocumentChangesToJSON(document, documents, snapshot, flags, alloc));
  } else {
    // A reset delivers the full document and still has to bring the snapshot up to date. The
    // snapshot is first spoiled so that it differs, then the changes go into a scratch copy that
    // is thrown away. The caller's document is written only if that pass succeeded.
    JsonDocument scratch;
    scratch.CopyFrom(document, scratch.GetAllocator());
    SpoilSnapshot(documents, snapshot);
    result.Merge(
        DocumentChangesToJSON(scratch, documents, snapshot, flags, scratch.GetAllocator()));
    if (result.ok()) result.Merge(DocumentToJSON(document, documents, flags, alloc));
  }
  if (!result.ok()) CP_LOG(2, "DiffToJSON:%s", result.ToString());
  return result;
}

}  // namespace castplug
