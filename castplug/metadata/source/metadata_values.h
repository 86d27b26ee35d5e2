// The metadata values of one instance: the map of named now-playing texts that the host's
// metadata entries and the instance's own metadata source fill, read by the stream path's
// metadata update through consuming lookups. Every change signals the listeners once.
// Threads: any; one mutex serialises every operation. Listeners are signalled while it is
// held, so a listener's Signal must not use the map (the host event only asks for a later
// run of its handler).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace castplug::metadata {

class MetadataListener {
 public:
  virtual ~MetadataListener() = default;
  virtual void Signal() = 0;
};

// Several changes at once: a value sets the key, nullopt removes it.
using MetadataChanges = std::map<std::string, std::optional<std::string>>;

struct MetadataEntry {
  std::string value;     // as received; emptied by a removal
  bool taken = false;    // read by a consuming lookup since the last change
  bool deleted = false;  // removed; the next consuming lookup erases the entry
};

class MetadataValues {
 public:
  // The consuming lookup: nullopt for an absent key and for a removed one (which it erases);
  // otherwise marks the entry taken and gives its value. Signals nobody.
  std::optional<std::string> Find(std::string_view key);
  void Set(std::string_view key, std::string_view value);
  // False when the key is not in the map (nothing changes, nobody is signalled).
  bool Remove(std::string_view key);
  // Applies every change without signalling, then signals every listener once, also when
  // the changes were empty.
  void SetMany(const MetadataChanges& changes);
  // The keys of the pending entries (removed ones included).
  std::vector<std::string> ListVariableNames() const;

  // The same listener may be added twice and is then signalled twice.
  void AddListener(std::shared_ptr<MetadataListener> listener);
  // Removes the first registration of that listener; nothing when it has none.
  void RemoveListener(const std::shared_ptr<MetadataListener>& listener);

 private:
  void SetLocked(std::string_view key, std::string_view value);
  bool RemoveLocked(std::string_view key);
  void SignalLocked();

  mutable std::mutex mutex_;
  std::unordered_map<std::string, MetadataEntry> entries_;
  std::vector<std::shared_ptr<MetadataListener>> listeners_;
};

// The keys the instance reads.
inline constexpr std::string_view kXmlMetadataKey = "xml_metadata";
inline constexpr std::string_view kCompactSongKey = "compact_song";
inline constexpr std::string_view kTitleKey = "title";
inline constexpr std::string_view kArtistKey = "artist";
inline constexpr std::string_view kAdBreakKey = "adbreak";

}  // namespace castplug::metadata
