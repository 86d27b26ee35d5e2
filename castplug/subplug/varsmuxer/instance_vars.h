// The instance's own parameter description: castplug's base description with the
// description of every hosted sub-plug-in merged in, in hosting order, through the merge
// interface, and the insert-position masks of the hosted sub-plug-ins. Runs once per
// instance on the thread of the host's instance creation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castplug {

// What the merge takes from one hosted sub-plug-in configuration.
struct HostedPluginVars {
  std::string name;  // the module path of its description, e.g. "kantar1"
  std::vector<std::pair<std::string, std::string>> merge_options;
  uint8_t insert_position = 0;
  std::string vars_xml;
  int32_t audio_inputs = 0;
  int32_t audio_outputs = 0;
  bool excluded = false;  // bit 0 of the wrapper's flags
};

struct InstanceVars {
  std::string description;
  uint8_t PluginPositionMask = 0;
  uint8_t PluginInputPositionMask = 0;
  uint8_t PluginOutputPositionMask = 0;
};

// Without sub-plug-ins the description is `base` exactly; otherwise the text of the last
// successful merge. False when a merge fails (logged at ERROR as "Inserting plugin <name>:
// <error text>"); the masks are then left as they were.
bool MergePluginVars(std::string_view base, std::span<const HostedPluginVars> plugins,
                     InstanceVars& out);

}  // namespace castplug
