/*
 * Drives the handle interface to build one description. A single merger is created from the base,
 * then each sub-plug-in in span order gets its own configuration and is added on top of the result
 * of the adds before it. The masks are worked out in a second pass, after the last add has
 * succeeded.
 */
#include "castplug/subplug/varsmuxer/instance_vars.h"

#include "castplug/subplug/varsmuxer/merge.h"
#include "castplug/subplug/varsmuxer/varsmuxer.h"
#include "tools/plog/log.h"

namespace castplug {

namespace {

// Deletes a merger or configuration handle on every way out.
struct HandleOwner {
  uintptr_t handle;
  int32_t (*release)(uintptr_t);
  ~HandleOwner() {
    if (handle != 0) release(handle);
  }
};

}  // namespace

bool MergePluginVars(std::string_view base, std::span<const HostedPluginVars> plugins,
                     InstanceVars& out) {
  // The base text is copied without being parsed or written out again, so it keeps its exact
  // layout.
  if (plugins.empty()) {
    out.description = std::string(base);
    out.PluginPositionMask = out.PluginInputPositionMask = out.PluginOutputPositionMask = 0;
    return true;
  }
  // A string_view need not end in a null character, while the interface takes a C string.
  const std::string base_text(base);
  HandleOwner merger{MuxVarsCreate(base_text.c_str()), MuxVarsDelete};
  if (merger.handle == 0) return false;
  for (const HostedPluginVars& p : plugins) {
    HandleOwner config{MuxConfigNew(), MuxConfigDelete};
    MuxConfigSetPos(config.handle, p.insert_position);
    for (const auto& [key, value] : p.merge_options) {
      if (MuxConfigAddOption(config.handle, key.c_str(), value.c_str()) != 0) {
        // The interface returns only a code for a refused option. The same option is applied to a
        // throwaway configuration to get the error text.
        vars::MergeConfig scratch;
        plog::Error("Inserting plugin %s: %s", p.name,
                    vars::MergeConfigAddOption(scratch, key, value).value_or("bad option"));
        return false;
      }
    }
    if (MuxVarsAdd(merger.handle, p.name.c_str(), p.vars_xml.c_str(), config.handle) != 0) {
      const char* error = MuxVarsError(merger.handle);
      plog::Error("Inserting plugin %s: %s", p.name, error ? error : "");
      return false;
    }
    // Copied in every round, because the returned text belongs to the merger and the next
    // MuxVarsGet replaces it.
    out.description = MuxVarsGet(merger.handle);
  }
  out.PluginPositionMask = out.PluginInputPositionMask = out.PluginOutputPositionMask = 0;
  for (const HostedPluginVars& p : plugins) {
    // An excluded sub-plug-in is still merged into the description above; it only stays out of the
    // masks.
    if (p.excluded) continue;
    out.PluginPositionMask |= p.insert_position;
    // Position 16 with 2 inputs and 0 outputs sets 16 in the position and input masks but not in
    // the output mask.
    if (p.audio_inputs != 0) out.PluginInputPositionMask |= p.insert_position;
    if (p.audio_outputs != 0) out.PluginOutputPositionMask |= p.insert_position;
  }
  return true;
}

}  // namespace castplug
