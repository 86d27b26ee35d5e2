// Instance options: the named texts a host sets on a parameters object, with the typed
// lookups every part of the plug-in reads them through, and the parser of the
// key=value option texts of sub-plug-in configurations.
// Any thread: every lookup takes the store's mutex only for the search and the copy.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace castplug {

using TextMap = std::unordered_map<std::string, std::string>;

// The option store of a parameters object. Keys compare byte for byte; the empty text is
// a valid value; setting a key again replaces its value.
class OptionMap {
 public:
  OptionMap() = default;
  OptionMap(const OptionMap& other);
  OptionMap& operator=(const OptionMap& other);

  void Set(std::string key, std::string value);
  std::optional<std::string> Get(std::string_view key) const;
  TextMap Snapshot() const;

 private:
  mutable std::mutex mutex_;
  TextMap values_;
};

// The value with the present flag set, or nullopt when the key is absent.
std::optional<std::string> GetOption(const OptionMap& options, std::string_view key);
// The value, or `fallback` only when the key is absent (an empty value stays empty).
std::string GetOptionOr(const OptionMap& options, std::string_view key, std::string_view fallback);

// Optional yes/no: presence reads as consent. Absent: not present. Empty, a positive number,
// "true"/"yes"/"y" (any case) and any unrecognised word: yes. A number of 0 or less and
// "false"/"no"/"n": no.
struct OptionBool {
  uint8_t value = 0;
  uint8_t present = 0;
};
static_assert(sizeof(OptionBool) == 2);
OptionBool GetOptionBool(const OptionMap& options, std::string_view key);
// The interpretation of one present value, as GetOptionBool applies it.
bool OptionTextIsYes(std::string_view value);

// One requested sub-plug-in configuration.
struct SubPluginConfig {
  std::string name;
  std::string short_name;
  TextMap options;
  TextMap merge_options;
  uint32_t flags = 0;
  uint8_t insert_position = 0;
};

// A malformed option text; its what() is the whole message.
class OptionFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fills `config` from a name, a short name (empty: the name again), option texts
// "key=value" (split at the first "=") and merge texts ("key=value" or a bare key).
// Throws OptionFormatError " option <text> needs key=value format" for an option text
// without "="; the caller refuses that configuration.
void ParseOptionList(SubPluginConfig& config, std::string_view name, std::string_view short_name,
                     const std::vector<std::string>& option_texts,
                     const std::vector<std::string>& merge_texts);

}  // namespace castplug
