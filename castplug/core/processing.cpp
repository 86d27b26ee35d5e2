#include "castplug/core/processing.h"

#include <algorithm>
#include <chrono>

#include "castplug/documents/changes.h"
#include "castplug/host/hostio.h"
#include "castplug/host/log_bridge.h"
#include "castplug/subplug/varsmuxer/instance_vars.h"
#include "castplug/subplug/varsschema/base_vars.h"

namespace castplug {
namespace {

constexpr size_t kMaxHeader = kLogHeaderSize - 1;

std::string CutHeader(std::string_view text) {
  size_t end = std::min(text.size(), kMaxHeader);
  // Never split a UTF-8 character.
  if (end < text.size()) {
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  return std::string(text.substr(0, end));
}

}  // namespace

CVarnoProcessing::CVarnoProcessing(const OptionMap& options) {
  if (auto header = GetOption(options, "LOG_HEADER")) {
    log_header_ = CutHeader(*header);
  } else {
    log_header_ = CutHeader(ThreadLogHeader());
  }
  const OptionBool file_mode = GetOptionBool(options, "FILE_MODE");
  file_mode_ = file_mode.present != 0 && file_mode.value != 0;
}

CVarnoProcessing::~CVarnoProcessing() = default;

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
  out.description = instance_vars_;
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

void CVarnoProcessing::CollectAuxOutputs() {
  aux_outputs_.clear();
  for (const auto& plugin : plugins_) {
    for (AuxOutputEntry& entry : plugin->GetAuxOutputInfos()) {
      entry.plugin = plugin;
      aux_outputs_.push_back(std::move(entry));
    }
  }
}

bool CVarnoProcessing::IsActivatedAuxiliaryAudioID(std::string_view name) {
  for (const AuxOutputEntry& entry : aux_outputs_) {
    if (entry.name != name) continue;
    if (auto plugin = entry.plugin.lock())
      return plugin->IsActivatedAuxiliaryAudioID(entry.name.c_str());
    return entry.activated;
  }
  return false;
}

bool CVarnoProcessing::ActivateAuxOutput(std::string_view name, bool active) {
  for (AuxOutputEntry& entry : aux_outputs_) {
    if (entry.name != name) continue;
    if (auto plugin = entry.plugin.lock()) {
      const bool done = plugin->ActivateAuxiliaryAudioID(entry.name.c_str(), active);
      if (done) entry.activated = active;
      return done;
    }
    entry.activated = active;
    return true;
  }
  return false;
}

std::vector<MetadataVariableInfo> CVarnoProcessing::GetMetadataInfos() {
  std::vector<MetadataVariableInfo> list = GetMetadataVariableInfos();
  for (const auto& plugin : plugins_) {
    for (MetadataVariableInfo& info : plugin->GetMetadataInfos()) {
      info.name = plugin->name + "." + info.name;
      list.push_back(std::move(info));
    }
  }
  return list;
}

void CVarnoProcessing::SetMetadataMulti(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  MetadataMap common;
  MetadataMap object_only;
  std::vector<MetadataMap> own(plugins_.size());
  for (const auto& [name, value] : pairs) {
    const size_t dot = name.find('.');
    if (dot == std::string::npos) {
      common.emplace(name, value);
      continue;
    }
    const std::string prefix = name.substr(0, dot);
    std::string rest = name.substr(dot + 1);
    if (prefix.empty()) {
      object_only.emplace(std::move(rest), value);
      continue;
    }
    bool routed = false;
    for (size_t i = 0; i < plugins_.size(); ++i) {
      if (plugins_[i]->name == prefix) {
        own[i].emplace(std::move(rest), value);
        routed = true;
        break;
      }
    }
    if (!routed) common.emplace(std::move(rest), value);
  }
  if (!common.empty() || !object_only.empty()) {
    MetadataMap object = common;
    object.insert(object_only.begin(), object_only.end());
    SetOwnMetadata(object);
  }
  for (size_t i = 0; i < plugins_.size(); ++i) {
    own[i].insert(common.begin(), common.end());
    plugins_[i]->SetMetadataMulti(own[i]);
  }
}

bool CVarnoProcessing::SetNamedVariable(const char* key, const char* value) {
  return metadata::SetNamedVariable(metadata_values, metadata::MakeHostedPluginTargets(plugins_),
                                    key, value);
}

bool CVarnoProcessing::RemoveNamedVariable(const char* key) {
  return metadata::RemoveNamedVariable(metadata_values, metadata::MakeHostedPluginTargets(plugins_),
                                       key);
}

void CVarnoProcessing::SetNamedVariables(const metadata::MetadataChanges& changes) {
  metadata::SetNamedVariables(metadata_values, metadata::MakeHostedPluginTargets(plugins_),
                              changes);
}

void CVarnoProcessing::StartUpdate(const std::shared_ptr<CHostIo>& services) {
  for (const auto& plugin : plugins_) plugin->StartUpdate(services);
}

void CVarnoProcessing::StopUpdate() {
  for (const auto& plugin : plugins_) plugin->StopUpdate();
}

void CVarnoProcessing::TerminateUpdate() {
  for (const auto& plugin : plugins_) plugin->TerminateUpdate();
}

void CVarnoProcessing::TerminateInstance() {
  for (const auto& plugin : plugins_) plugin->TerminateInstance();
}

void CVarnoProcessing::ReleasePlugins() {
  for (const auto& plugin : plugins_) plugin->Release();
}

std::vector<SubPluginConfig> CCastplugProcessing::GetDefaultPluginConfigs() const {
  std::vector<SubPluginConfig> configs;
  for (const char* short_name : {"kantar", "ipsos"}) {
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

void CCastplugProcessing::SetOwnMetadata(const MetadataMap& values) {
  metadata::MetadataChanges changes;
  for (const auto& [key, value] : values) changes.emplace(key, value);
  metadata_values.SetMany(changes);
}

void CCastplugProcessing::ResolvePluginSources() {
  for (int n = 1; n <= 3; ++n) {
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

int64_t SteadyClockNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CVarnoProcessing::RefreshLiveStatus() {
  const int64_t now = status_clock();
  if (now - last_status_refresh <= 15'999'999) return;
  last_status_refresh = now;
  std::lock_guard lock(instance_mutex);
  if (stages) stages->GetStatus();
}

CJsonResult CVarnoProcessing::GetJSON(JsonValue& document, uint32_t flags, JsonAlloc& alloc) {
  if (!(flags & kJsonNoRefresh)) RefreshLiveStatus();
  CJsonResult result = DocumentToJSON(document, documents, flags, alloc);
  if (!result.ok()) CP_LOG(2, "GetJSON:%s", result.ToString());
  return result;
}

CJsonResult CVarnoProcessing::SetJSON(const JsonValue& document, uint32_t flags,
                                      DocumentRecords* snapshot) {
  const PluginSettings settings_before = documents.settings;
  HeldJsonValue plugins_before;
  rapidjson::CrtAllocator heap;
  plugins_before.CopyFrom(documents.plugins, heap);

  CJsonResult result = DocumentFromJSON(document, documents, flags);
  if (!result.ok()) {
    CP_LOG(9, "SetJSON setting back already made changes because error");
    documents.settings = settings_before;
    documents.plugins.Swap(plugins_before);
  } else if (snapshot != nullptr) {
    result.Merge(DocumentFromJSON(document, *snapshot, flags));
    if (!result.ok()) {
      CP_LOG(2, "CVarnoProcessing::SetJSON for reference unexpected error:%s", result.ToString());
      return result;
    }
  }
  std::lock_guard lock(instance_mutex);
  if (stages) stages->SettingsChanged();
  return result;
}

CJsonResult CVarnoProcessing::DiffToJSON(DocumentRecords& snapshot, JsonValue& document,
                                         uint32_t flags, JsonAlloc& alloc, bool reset) {
  RefreshLiveStatus();
  std::lock_guard lock(instance_mutex);
  CJsonResult result = CJsonResult::Ok();
  if (!reset) {
    result.Merge(DocumentChangesToJSON(document, documents, snapshot, flags, alloc));
  } else {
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
