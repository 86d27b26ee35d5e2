// The state document of an instance: its settings kept as one JSON document on the
// instance's storage, read at LoadState, written when the settings changed, and read again
// when the storage reports an outside change of it.
// Several instances (and processes) may keep their state in one storage folder: a save
// re-reads the stored document under the storage's lock and writes it with this instance's
// own changes only (the members that differ from the document it last read or wrote), and
// a reload takes only the members the storage changed since; so no instance undoes another's
// saved change, and the file keeps its format (the "settings" member alone).
// Load, save, reload and the settings-changing JSON commands of one instance take
// state_mutex() first, then the instance mutex.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "castplug/core/preset_provider.h"
#include "castplug/documents/document.h"
#include "castplug/host/options.h"

namespace castplug {

// What the state document feeds and whom it tells about new settings.
class StateOwner {
 public:
  virtual ~StateOwner() = default;
  virtual DocumentRecords& StateRecords() = 0;
  virtual std::mutex& InstanceMutex() = 0;
  // Called with the instance mutex held: the settings take effect at once (after a load)
  // or at the audio path's next chunk (after a reload).
  virtual void ApplyStateSettings() = 0;
  virtual void StateSettingsChanged() = 0;
};

class CStateSync {
 public:
  CStateSync(StateOwner& owner, const OptionMap& options);

  // Also checks that the state name is no folder of the new storage.
  void SetProvider(std::shared_ptr<CPreset_Provider> provider);
  const std::shared_ptr<CPreset_Provider>& provider() const { return provider_; }
  void SetStateFile(const std::string& text);
  void SetOnAirFile(const std::string& text);
  void SetReadOnly(bool read_only) { read_only_ = read_only; }

  bool LoadState();
  bool SaveSettingsState();
  // {failed, changed}
  std::pair<bool, bool> SynchronizeStateLoad();
  // An event of the storage watch: `path` relative to the watched folder.
  void OnStorageEvent(uint32_t code, const std::string& path);

  // The bytes that the state document of `settings` takes on the storage, its secrets in
  // their protected form: what the next start reads back only up to kMaxStoredJsonBytes.
  static size_t StoredSize(const PluginSettings& settings);

  const std::filesystem::path& state_name() const { return state_name_; }
  const std::filesystem::path& onair_name() const { return onair_name_; }
  bool read_only() const { return read_only_; }
  const JsonDocument& held_document() const { return held_; }
  std::mutex& state_mutex() { return state_mutex_; }
  // While the last save failed: a collected warning that names the failure, for the answer
  // of a settings change (which the host saves only after the answer); else an ok result.
  CJsonResult SaveFailureWarning() const;
  // The same text, empty after a good save. Any thread.
  std::string SaveFailureText() const;

 private:
  bool LoadStateLocked();
  bool SaveSettingsStateLocked();
  std::pair<bool, bool> SynchronizeStateLoadLocked();
  // The stored document is gone or no longer what was held: the next save writes the live
  // settings again instead of finding them unchanged.
  void ForgetHeldDocument();
  // A stored document that exists but can not be used goes aside as "<name>.bad", the
  // next ones as "<name>.bad.2" and so on, never over an earlier copy.
  void KeepDamagedDocument();
  // The first free name of those; empty when all kMaxDamagedCopies are taken.
  std::filesystem::path FreeDamagedName() const;
  static constexpr int kMaxDamagedCopies = 100;
  bool IsDirectory(const std::filesystem::path& name) const;

  StateOwner& owner_;
  JsonDocument held_;
  std::shared_ptr<CPreset_Provider> provider_;
  std::filesystem::path state_name_ = "state.json";
  std::filesystem::path onair_name_;
  bool read_only_ = false;
  bool debug_ = false;
  // A merged save wrote more than this instance's settings: the live settings take the rest.
  void TakeStoredSettings(const JsonDocument& document);
  void SetSaveFailure(std::string text);

  std::string save_failure_;         // why the last save failed; empty after a good one
  mutable std::mutex status_mutex_;  // guards save_failure_ only; taken with nothing else
  std::mutex state_mutex_;
};

// Logs every collected failure of `result` as WARN "<context>: ignored <text>".
void LogIgnoredJsonErrors(const std::string& context, const CJsonResult& result);

}  // namespace castplug
