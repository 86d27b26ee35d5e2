// InstallPlugins: the configuration list from KELMOR_PLUGINS and the defaults, then for each
// configuration: load from castplug's own folder, the filters, the options passed on, the
// storage, the instance, the description check and AddPlugin; then the merge.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "castplug/core/preset_provider.h"
#include "castplug/core/processing.h"
#include "castplug/host/log_bridge.h"
#include "castplug/subplug/plugin_list.h"
#include "castplug/subplug/plugin_registry.h"
#include "castplug/subplug/varsschema/validate.h"
#include "tools/base/utf.h"

namespace castplug {
namespace {

// A marker in a configuration's options that works by being present, whatever its value. It is for
// the installer itself and is held back when the options go to the sub-plug-in.
constexpr const char* kSilentIfMissing = "_KM_SILENT_IF_MISSING_";
constexpr uint32_t kMainRate = 48000;

// Each size is followed by a comma, the last one too, so a single size of 64 reads "64,".
std::string SizesText(const std::vector<uint32_t>& sizes) {
  std::string text;
  for (uint32_t size : sizes) text += std::to_string(size) + ",";
  return text;
}

}  // namespace

bool CVarnoProcessing::InstallPlugins(const PluginHostRecord* host,
                                      const InstanceParameters& parameters,
                                      const SubPluginCreationInfo& info) {
  RequestedPlugins list = ParsePluginList(GetOptionOr(parameters.options, "KELMOR_PLUGINS", ""));
  // Copied before the defaults add their names to the same set, so that InstallOne can still tell
  // what was asked for from what is merely a default.
  const std::set<std::string> requested = list.names;
  // Any text at all switches the defaults off, "no" and "0" included; only an absent or empty
  // option keeps them.
  if (GetOptionOr(parameters.options, "KELMOR_PLUGINS_NODEFAULT", "").empty()) {
    for (SubPluginConfig& config : GetDefaultPluginConfigs()) {
      // The insert fails for a name already in the list, so a requested item wins over the default
      // of the same name and keeps its earlier place.
      if (!list.names.insert(config.name).second) {
        CP_LOG(3, "Trying to install twice the plugin %s", config.name);
        continue;
      }
      list.configs.push_back(std::move(config));
    }
    // The live settings reach the stages on the first tick of the update.
    RequestSettingsHandover();
  }
  for (const SubPluginConfig& config : list.configs) {
    // A configuration that cannot be used is logged and dropped without stopping the others. Just
    // a failed merge makes the whole installation fail.
    InstallOne(config, host, parameters, info, requested);
  }
  if (!MergePluginVars()) {
    CP_LOG(1, "Can not init process with plugins");
    return false;
  }
  ResolvePluginSources();
  return true;
}

void CVarnoProcessing::InstallOne(const SubPluginConfig& config, const PluginHostRecord* host,
                                  const InstanceParameters& parameters,
                                  const SubPluginCreationInfo& info,
                                  const std::set<std::string>& requested) {
  // The library follows from short_name and the instance from name, so several configurations can
  // share one file: kantar1 and kantar2 both use kelmor.kantar.so.
  const std::string file = "kelmor." + config.short_name + ".so";
  auto plugin = std::make_shared<CHostedPlugin>(config.name, config.merge_options, host);

  // Only castplug's own folder: a library planted in the working folder would otherwise run
  // inside the audio host. Without that folder nothing is loaded.
  const std::filesystem::path directory = CastplugDirectory();
  if (!directory.empty()) plugin->LoadPluginLibrary(file, directory);
  // Also reached when the load was not tried for lack of a directory. A requested name is reported
  // at level 3 even if it carries the silent marker; a default is reported at level 7, or not at
  // all with the marker.
  if (!plugin->loaded()) {
    const std::string searched = directory.string();
    if (requested.contains(config.name)) {
      CP_LOG(3, "Can not load requested plugin %s (%s), searched in: %s", config.name, file,
             searched);
    } else if (!config.options.contains(kSilentIfMissing)) {
      CP_LOG(7, "Can not load plugin %s, searched in: %s", file, searched);
    }
    return;
  }
  plugin->flags = config.flags;
  plugin->insert_position = config.insert_position;
  const PluginDescriptor& d = *plugin->descriptor();
  CP_LOG(4, "Loaded plugin %s name='%s' version=%s", file, d.name != nullptr ? d.name : "",
         d.version != nullptr ? d.version : "");

  // From here to the chunk size the checks need just the descriptor and the library, so an
  // unsuitable sub-plug-in is turned away before options are set or an instance is made.
  if (d.CheckCompatibility(host) == 0) {
    CP_LOG(4, "Plugin %s refused to be hosted by us, skipped", file);
    return;
  }
  if (plugin->NeedsPresetSupport()) {
    CP_LOG(4, "Plugin %s needs preset support, skipped", file);
    return;
  }
  if (file_mode_ && (d.flags & PLUGIN_FLAG_FILE) == 0) {
    CP_LOG(4, "Plugin %s does not support file mode, skipped", file);
    return;
  }
  if (!file_mode_ && (d.flags & PLUGIN_FLAG_LIVE) == 0) {
    CP_LOG(4, "Plugin %s does not support live mode (flags=%x), skipped", file, d.flags);
    return;
  }
  uint32_t factor = 1;
  // A sub-plug-in at a multiple of the main rate gets proportionally longer chunks: 96000 gives
  // factor 2, so 64 frames become 128. A rate of 0 also passes the remainder test, but yields
  // factor 0 and 0 frames, which the chunk size check then has to refuse.
  if ((d.flags & PLUGIN_FLAG_ANY_RATE_MULTIPLE) != 0) {
    if (d.sample_rate % kMainRate != 0) {
      CP_LOG(3, "Plugin %s samplerate not compatible, skipped", file);
      return;
    }
    factor = d.sample_rate / kMainRate;
  } else if (d.sample_rate != kMainRate) {
    CP_LOG(3, "Plugin %s has not same samplerate, skipped", file);
    return;
  }
  if ((d.flags & PLUGIN_FLAG_ANY_CHANNELS) == 0 && d.channel_count != 2) {
    CP_LOG(3, "Plugin %s has not same number of channels, skipped", file);
    return;
  }
  const uint32_t frames = info.frames * factor;
  const std::vector<uint32_t> sizes = plugin->GetPossibleChunkSizeInFrames();
  const std::string sizes_text = SizesText(sizes);
  // The scaled size must be in the list exactly; no nearby size is tried.
  if (std::find(sizes.begin(), sizes.end(), frames) == sizes.end()) {
    CP_LOG(3, "Plugin %s does not support chunk size %d (possible:%s), skipped", file, frames,
           sizes_text);
    return;
  }
  CP_LOG(4, "Plugin %s Selecting processing frames per chunk=%d possible:%s", file, frames,
         sizes_text);

  // The instance options first, then the configuration's own, then the header, so that a
  // later setting of the same key wins.
  for (const auto& [key, value] : parameters.options.Snapshot()) {
    // Empty values are not passed on, so an empty option in the configuration does not clear the
    // instance's value for that key.
    if (!value.empty()) plugin->SetParameter(key.c_str(), value.c_str());
  }
  for (const auto& [key, value] : config.options) {
    if (!value.empty() && key != kSilentIfMissing) plugin->SetParameter(key.c_str(), value.c_str());
  }
  // With an instance header of "[inst] " and a configuration named k, the sub-plug-in gets "[inst]
  // {k} ".
  const std::string header = log_header_ + "{" + config.name + "} ";
  plugin->SetParameter("LOG_HEADER", header.c_str());

  std::filesystem::path storage;
  // The cast gives null both without a provider and with one of another type. A custom provider
  // takes precedence: its watch directory is used even when it is empty, and
  // info.storage_directory is then not looked at.
  auto custom = std::dynamic_pointer_cast<CPreset_Provider_Custom>(parameters.preset_provider);
  if (custom) {
    plugin->SetPresetManager(custom->callbacks(), custom->host_read_only() ? 1 : 0, custom->user());
    storage = custom->WatchDirectory();
  } else if (!info.storage_directory.empty()) {
    storage = info.storage_directory / config.name;
    std::error_code ec;
    if (!std::filesystem::exists(storage, ec)) {
      CP_LOG(4, "Path %s does not exist, creating", storage.string());
      // Makes one level only, so a missing parent is an error. The sub-plug-in is still created in
      // that case, with an empty storage path.
      std::filesystem::create_directory(storage, ec);
      if (ec) {
        CP_LOG(2, "Can not create storage directory '%s' for plugin %s", storage.string(),
               config.name);
        storage.clear();
      }
    }
  }

  // The instance gets the scaled frame count, not the host's. On failure the return drops the sole
  // reference to the plugin object.
  if (!plugin->CreateInstance(info.texts[0].c_str(), info.texts[1].c_str(), info.texts[2].c_str(),
                              info.texts[3].c_str(), base::Utf8ToUtf16(storage.string()), frames)) {
    CP_LOG(1, "Can not init plugin %s failed init", file);
    return;
  }
  if (parameters.tracing_provider != nullptr) {
    plugin->SetTracingProvider(parameters.tracing_provider);
  }
  if (parameters.activity != ActivityId{}) plugin->SetTracingActivitySecond(parameters.activity);

  std::string error;
  // The description is asked of the created instance, so it cannot be checked sooner. It has to
  // pass before AddPlugin, because the later merge works on the added plugins and one bad
  // description must not spoil it for the rest.
  if (!ValidateVarsXml(plugin->GetVarsXML(), error)) {
    CP_LOG(3, "Plugin %s refused: incompatible vars.xml (%s), skipped", file, error);
    return;
  }
  if (!AddPlugin(plugin)) {
    CP_LOG(1, "Can not init plugin %s failed init", file);
  }
}

std::unique_ptr<CCastplugProcessing> CreateProcessingWithPlugins(
    const PluginHostRecord* host, const InstanceParameters& parameters,
    const SubPluginCreationInfo& info) {
  // Returns null when the merge failed. Auxiliary outputs are collected last, once the set of
  // hosted plugins is final.
  auto processing = std::make_unique<CCastplugProcessing>(parameters.options);
  if (!processing->InstallPlugins(host, parameters, info)) return nullptr;
  processing->CollectAuxOutputs();
  return processing;
}

}  // namespace castplug
