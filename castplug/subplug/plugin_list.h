// The list of sub-plug-in configurations an instance asks for: the items of the option
// KELMOR_PLUGINS ("short" or "name=short", separated by "|"), with the names checked before
// they can reach a path. Pure functions; the caller's thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "castplug/host/options.h"

namespace castplug {

// Letters, digits, "_" and "-", with "." allowed inside (not first, not last). Such a name
// can not name another folder or file than "kelmor.<name>.so" beside castplug.
bool IsValidPluginName(std::string_view name);

struct RequestedPlugins {
  std::vector<SubPluginConfig> configs;
  std::set<std::string> names;
};

// Splits the option's value at "|" (empty items skipped, items not trimmed). An item with
// "=" is name=short name, one without gets the name "plug<n>". An item whose name or short
// name is empty or not a valid plug-in name is refused with an ERROR; a short name that is
// a full library name is used as written after an ERROR.
RequestedPlugins ParsePluginList(std::string_view value);

}  // namespace castplug
