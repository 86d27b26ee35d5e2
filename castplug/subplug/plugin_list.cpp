/*
 * Turns the option's text into sub-plug-in configurations, taking the items from left to right.
 * Each item is split into a name and a short name, both are checked, and only then is a
 * configuration added; a refused item is logged and the rest go on.
 */
#include "castplug/subplug/plugin_list.h"

#include <filesystem>

#include "castplug/host/log_bridge.h"

namespace castplug {
namespace {

// Spelled-out ranges do not depend on the locale, and the bytes of non-ASCII UTF-8 letters fall
// outside them.
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

bool IsValidPluginName(std::string_view name) {
  if (name.empty() || !IsNameChar(name.front()) || !IsNameChar(name.back())) return false;
  for (char c : name) {
    if (!IsNameChar(c) && c != '.') return false;
  }
  return true;
}

RequestedPlugins ParsePluginList(std::string_view value) {
  RequestedPlugins out;
  int counter = 0;
  size_t start = 0;
  // The end of the text gets a turn too: with "a|" start reaches 2, the size, for an empty last
  // item, then 3, which ends the loop.
  while (start <= value.size()) {
    size_t end = value.find('|', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view item = value.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;

    std::string name;
    std::string short_name;
    if (const size_t eq = item.find('='); eq != std::string_view::npos) {
      name = item.substr(0, eq);
      short_name = item.substr(eq + 1);
      // "name=" names the library by the configuration name.
      if (short_name.empty()) short_name = name;
    } else {
      short_name = item;
      // Only items without "=" count, so "a|b|c=d|e" gives plug1, plug2, c and plug3. An item
      // refused below has still used up its number.
      name = "plug" + std::to_string(++counter);
    }
    if (name.empty()) {
      CP_LOG(2, "KELMOR_PLUGINS: item '%s' has an empty name, refused", std::string(item));
      continue;
    }
    if (!IsValidPluginName(name) || !IsValidPluginName(short_name)) {
      CP_LOG(2,
             "KELMOR_PLUGINS: item '%s' refused: names may hold only letters, digits, '_', '-' "
             "and '.' inside",
             std::string(item));
      continue;
    }
    const std::filesystem::path as_path(short_name);
    if (as_path.extension() == ".so" || as_path.extension() == ".dll") {
      CP_LOG(2,
             "KELMOR_PLUGINS does not accept full library name, only short : kelmor.kantar.so -> "
             "kantar");
    }
    // The name is copied here before it is moved from. A repeated name is in configs twice but in
    // names once.
    out.names.insert(name);
    SubPluginConfig config;
    config.name = std::move(name);
    config.short_name = std::move(short_name);
    out.configs.push_back(std::move(config));
  }
  return out;
}

}  // namespace castplug
