/*
 * Keeps option texts in a map guarded by a mutex and interprets them for callers. The lookup
 * functions go through OptionMap::Get, which returns a copy, so no caller holds a reference into
 * the map once the lock is released. ParseOptionList works apart from that store: it fills the
 * plain maps of a SubPluginConfig without locking, so the caller must not share the config
 * meanwhile.
 */
#include "castplug/host/options.h"

#include <cerrno>
#include <cstdlib>

#include "tools/base/strings.h"

namespace castplug {

// Only the source is locked, inside Snapshot; no other thread can know the new object yet.
OptionMap::OptionMap(const OptionMap& other) : values_(other.Snapshot()) {}

OptionMap& OptionMap::operator=(const OptionMap& other) {
  if (this == &other) return *this;
  // The source is copied before this object's mutex is taken, so the two locks are never held
  // together. Two threads running a = b and b = a therefore can't deadlock.
  TextMap copy = other.Snapshot();
  std::lock_guard lock(mutex_);
  values_ = std::move(copy);
  return *this;
}

void OptionMap::Set(std::string key, std::string value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::string> OptionMap::Get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // The map's hash takes only std::string, so the view is copied for the search.
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

TextMap OptionMap::Snapshot() const {
  std::lock_guard lock(mutex_);
  return values_;
}

std::optional<std::string> GetOption(const OptionMap& options, std::string_view key) {
  return options.Get(key);
}

std::string GetOptionOr(const OptionMap& options, std::string_view key, std::string_view fallback) {
  auto value = options.Get(key);
  return value ? std::move(*value) : std::string(fallback);
}

bool OptionTextIsYes(std::string_view value) {
  if (value.empty()) return true;
  if (value == "1") return true;
  if (value == "0") return false;
  // A base-detecting integer parse that consumes the whole text.
  const std::string text(value);
  errno = 0;
  char* end = nullptr;
  // Base 0 reads "0x10" as 16 and "010" as octal 8, and leading blanks are skipped. A number too
  // large is clamped to the largest value and still counts as positive.
  const long long number = std::strtoll(text.c_str(), &end, 0);
  // Both checks are needed: the first rejects text without digits, the second text with a tail.
  // "1x" stops at the x, goes on to the words and ends as yes.
  if (end != text.c_str() && *end == '\0') return number > 0;
  const std::string lower = base::FoldAscii(value);
  if (lower == "false" || lower == "no" || lower == "n") return false;
  return true;  // "true", "yes", "y" and any other word
}

OptionBool GetOptionBool(const OptionMap& options, std::string_view key) {
  auto value = options.Get(key);
  if (!value) return {};
  return {static_cast<uint8_t>(OptionTextIsYes(*value) ? 1 : 0), 1};
}

void ParseOptionList(SubPluginConfig& config, std::string_view name, std::string_view short_name,
                     const std::vector<std::string>& option_texts,
                     const std::vector<std::string>& merge_texts) {
  // The maps are not cleared, so entries already in `config` stay unless a text sets the same key.
  config.name = name;
  config.short_name = short_name.empty() ? name : short_name;
  for (const std::string& text : option_texts) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
      throw OptionFormatError(" option " + text + " needs key=value format");
    }
    // "a=b=c" gives key "a" with value "b=c". A repeated key keeps its last value.
    config.options.insert_or_assign(text.substr(0, eq), text.substr(eq + 1));
  }
  for (const std::string& text : merge_texts) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
      // A bare key is stored like "key=", so the two can't be told apart afterwards.
      config.merge_options.insert_or_assign(text, std::string());
    } else {
      config.merge_options.insert_or_assign(text.substr(0, eq), text.substr(eq + 1));
    }
  }
}

}  // namespace castplug
