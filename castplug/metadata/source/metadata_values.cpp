/*
 * Keeps keyed texts whose entries move between pending, taken and deleted. A set or a removal
 * makes an entry pending and a lookup takes it; a removed entry stays in the map until a lookup
 * erases it, so that readers can learn of the removal. The public calls lock the mutex, which is
 * not recursive, and share their work through the Locked helpers, which expect it to be held
 * already.
 */
#include "castplug/metadata/source/metadata_values.h"

#include <algorithm>

namespace castplug::metadata {

std::optional<std::string> MetadataValues::Find(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  if (it->second.deleted) {
    entries_.erase(it);
    return std::nullopt;
  }
  it->second.taken = true;
  return it->second.value;
}

void MetadataValues::Set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  SetLocked(key, value);
  SignalLocked();
}

bool MetadataValues::Remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (!RemoveLocked(key)) return false;
  SignalLocked();
  return true;
}

void MetadataValues::SetMany(const MetadataChanges& changes) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : changes) {
    if (value) {
      SetLocked(key, *value);
    } else {
      // The result is dropped because a missing key is no failure in a bulk change; the signal
      // below goes out regardless.
      RemoveLocked(key);
    }
  }
  SignalLocked();
}

std::vector<std::string> MetadataValues::ListVariableNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [key, entry] : entries_) {
    if (!entry.taken) names.push_back(key);
  }
  return names;
}

void MetadataValues::AddListener(std::shared_ptr<MetadataListener> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void MetadataValues::RemoveListener(const std::shared_ptr<MetadataListener>& listener) {
  std::lock_guard lock(mutex_);
  const auto it = std::find(listeners_.begin(), listeners_.end(), listener);
  if (it != listeners_.end()) listeners_.erase(it);
}

void MetadataValues::SetLocked(std::string_view key, std::string_view value) {
  // Creates a missing entry or reuses a deleted one. The deleted mark must be reset with the new
  // value, or the next lookup would erase it.
  MetadataEntry& entry = entries_[std::string(key)];
  entry.value.assign(value);
  entry.taken = false;
  entry.deleted = false;
}

bool MetadataValues::RemoveLocked(std::string_view key) {
  const auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return false;
  it->second.value.clear();
  it->second.deleted = true;
  // Makes the removal pending even when the old value had been read. A second removal before a
  // lookup still finds the entry and returns true.
  it->second.taken = false;
  return true;
}

void MetadataValues::SignalLocked() {
  for (const auto& listener : listeners_) {
    if (listener) listener->Signal();
  }
}

}  // namespace castplug::metadata
