#include "castplug/core/state_sync.h"

#include <rapidjson/prettywriter.h>

#include <cstring>

#include "castplug/core/storage_providers.h"
#include "castplug/host/log_bridge.h"
#include "castplug/settings/held_json.h"
#include "castplug/settings/protect.h"
#include "castplug/settings/settings_json.h"

namespace castplug {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kStateReadFlags = 0x316;
constexpr uint32_t kStateWriteFlags = 0x16;
constexpr uint32_t kPresetMergeFlags = 0x96;

bool IsSecretMember(const JsonValue& name) {
  return std::strcmp(name.GetString(), "password") == 0 ||
         std::strcmp(name.GetString(), "sshprivkey") == 0;
}

// A URL with a password in its user-info part: scheme://user:password@host...
bool HasUrlPassword(std::string_view text) {
  const size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string_view authority =
      text.substr(scheme + 3, text.find_first_of("/?#", scheme + 3) - (scheme + 3));
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  const size_t colon = authority.substr(0, at).find(':');
  return colon != std::string_view::npos && colon + 1 < at;
}

// The members that may hold a URL: stored protected as a whole while they carry a password.
bool IsUrlMember(const JsonValue& name) {
  return std::strcmp(name.GetString(), "path") == 0 || std::strcmp(name.GetString(), "url") == 0 ||
         std::strcmp(name.GetString(), "host") == 0;
}

bool HoldsSecret(const JsonValue& name, std::string_view text) {
  if (IsSecretMember(name)) return true;
  return IsUrlMember(name) && (IsProtectedText(text) || HasUrlPassword(text));
}

// Replaces the text of every non-empty member that holds a secret (HoldsSecret) by
// `change(text)`; false when a text can not be changed.
template <typename Change>
bool ChangeSecrets(JsonValue& value, JsonAlloc& alloc, const Change& change) {
  if (value.IsArray()) {
    for (JsonValue& element : value.GetArray()) {
      if (!ChangeSecrets(element, alloc, change)) return false;
    }
  } else if (value.IsObject()) {
    for (auto& member : value.GetObject()) {
      const std::string_view text =
          member.value.IsString()
              ? std::string_view(member.value.GetString(), member.value.GetStringLength())
              : std::string_view();
      if (member.value.IsString() && HoldsSecret(member.name, text)) {
        if (text.empty()) continue;
        const std::optional<std::string> changed = change(text);
        if (!changed) return false;
        member.value.SetString(changed->data(), static_cast<rapidjson::SizeType>(changed->size()),
                               alloc);
      } else if (!ChangeSecrets(member.value, alloc, change)) {
        return false;
      }
    }
  }
  return true;
}

void ToPlainSecrets(JsonDocument& document) {
  ChangeSecrets(document, document.GetAllocator(),
                [](std::string_view text) -> std::optional<std::string> {
                  if (!IsProtectedText(text)) return std::string(text);
                  if (auto clear = UnprotectText(text)) return clear;
                  return std::string(text);
                });
}

bool ToProtectedSecrets(JsonDocument& document) {
  return ChangeSecrets(document, document.GetAllocator(),
                       [](std::string_view text) -> std::optional<std::string> {
                         if (IsProtectedText(text)) return std::string(text);
                         return ProtectText(text);
                       });
}

// Counts what a writer puts out.
struct CountingStream {
  using Ch = char;
  void Put(char) { ++bytes; }
  void Flush() {}
  size_t bytes = 0;
};

// The bytes of `value` as SaveJsonDocument writes it.
size_t StoredTextSize(const JsonValue& value) {
  CountingStream counter;
  rapidjson::PrettyWriter<CountingStream> writer(counter);
  writer.SetIndent(' ', 4);
  writer.SetMaxDecimalPlaces(kJsonMaxDecimalPlaces);
  value.Accept(writer);
  return counter.bytes;
}

// Sets into `target` every member of `mine` whose value differs from the one in `base`;
// objects found in all three are compared member by member.
void ApplyOwnChanges(JsonValue& target, const JsonValue& mine, const JsonValue& base,
                     JsonAlloc& alloc) {
  for (const auto& member : mine.GetObject()) {
    const auto in_base = base.FindMember(member.name);
    if (in_base != base.MemberEnd() && in_base->value == member.value) continue;
    auto in_target = target.FindMember(member.name);
    if (in_base != base.MemberEnd() && member.value.IsObject() && in_base->value.IsObject() &&
        in_target != target.MemberEnd() && in_target->value.IsObject()) {
      ApplyOwnChanges(in_target->value, member.value, in_base->value, alloc);
    } else if (in_target != target.MemberEnd()) {
      in_target->value.CopyFrom(member.value, alloc);
    } else {
      target.AddMember(JsonValue(member.name, alloc), JsonValue(member.value, alloc), alloc);
    }
  }
}

// Fills the object `out` with the members of `now` that differ from those of `before`;
// objects in both are compared member by member.
void ChangedMembers(JsonValue& out, const JsonValue& now, const JsonValue& before,
                    JsonAlloc& alloc) {
  for (const auto& member : now.GetObject()) {
    const auto old = before.FindMember(member.name);
    if (old != before.MemberEnd() && old->value == member.value) continue;
    if (old != before.MemberEnd() && member.value.IsObject() && old->value.IsObject()) {
      JsonValue inner(rapidjson::kObjectType);
      ChangedMembers(inner, member.value, old->value, alloc);
      out.AddMember(JsonValue(member.name, alloc), inner, alloc);
    } else {
      out.AddMember(JsonValue(member.name, alloc), JsonValue(member.value, alloc), alloc);
    }
  }
}

bool IsMissingEntry(int32_t error) {
  return error == 2;
}

}  // namespace

#define STATE_DEBUG(...)                                      \
  do {                                                        \
    if (debug_) CP_LOG(5, "(DEBUG_PRESETLOAD) " __VA_ARGS__); \
  } while (0)

size_t CStateSync::StoredSize(const PluginSettings& settings) {
  JsonDocument fresh;
  fresh.SetObject();
  StateSettingsToJSON(fresh, kStateWriteFlags, "settings", settings, fresh.GetAllocator());
  // A text of the protected form's length stands in for each secret: the size is the same.
  ChangeSecrets(fresh, fresh.GetAllocator(),
                [](std::string_view text) -> std::optional<std::string> {
                  if (IsProtectedText(text)) return std::string(text);
                  return std::string(ProtectedTextSize(text.size()), 'A');
                });
  return StoredTextSize(fresh);
}

void LogIgnoredJsonErrors(const std::string& context, const CJsonResult& result) {
  for (const CJsonResult& ignored : result.collected()) {
    CP_LOG(3, "%s: ignored %s", context, ignored.ToString());
  }
}

CStateSync::CStateSync(StateOwner& owner, const OptionMap& options)
    : owner_(owner),
      provider_(std::make_shared<CPreset_Provider_Memory>()),
      debug_(GetOption(options, "DEBUG_PRESETLOAD").has_value()) {}

bool CStateSync::IsDirectory(const fs::path& name) const {
  return provider_ && provider_->IsDirectoryEntry(name);
}

void CStateSync::SetProvider(std::shared_ptr<CPreset_Provider> provider) {
  std::lock_guard lock(state_mutex_);
  provider_ = std::move(provider);
  if (IsDirectory(state_name_)) {
    CP_LOG(2, "The state storage path is a directory, reverting to default");
    state_name_ = "state.json";
  }
  if (!onair_name_.empty() && IsDirectory(onair_name_)) {
    CP_LOG(2, "The onair storage path is a directory, reverting to default");
    onair_name_.clear();
  }
}

void CStateSync::SetStateFile(const std::string& text) {
  std::lock_guard lock(state_mutex_);
  fs::path name(text);
  if (name.extension() != ".json") name = text + ".json";
  if (name.has_parent_path() || name.has_root_path()) {
    CP_LOG(3, "The state storage path has a path in it, ignored");
    name = name.filename();
  }
  if (IsDirectory(name)) {
    CP_LOG(2, "The state storage path is a directory, reverting to default");
    return;
  }
  state_name_ = name;
  CP_LOG(8, "Using %s to store preset state", state_name_.string());
}

void CStateSync::SetOnAirFile(const std::string& text) {
  std::lock_guard lock(state_mutex_);
  fs::path name(text);
  if (name.extension() != ".onair") name = text + ".onair";
  if (name.has_parent_path() || name.has_root_path()) {
    CP_LOG(3, "The onair storage path has a path in it, ignored");
    name = name.filename();
  }
  if (IsDirectory(name)) {
    CP_LOG(2, "The onair storage path is a directory, reverting to default");
    return;
  }
  if (name == state_name_ || name == "state.json") {
    CP_LOG(2,
           "The onair storage path can not be same as state or default state, reverting to "
           "default");
    return;
  }
  onair_name_ = name;
  CP_LOG(8, "Using %s to store preset onair", onair_name_.string());
}

bool CStateSync::LoadState() {
  std::lock_guard lock(state_mutex_);
  return LoadStateLocked();
}

fs::path CStateSync::FreeDamagedName() const {
  for (int n = 1; n <= kMaxDamagedCopies; ++n) {
    fs::path aside = state_name_;
    aside += n == 1 ? std::string(".bad") : ".bad." + std::to_string(n);
    if (!provider_->Exists(aside)) return aside;
  }
  return {};
}

void CStateSync::KeepDamagedDocument() {
  const fs::path aside = provider_->IsReadOnly() || read_only_ ? fs::path() : FreeDamagedName();
  if (aside.empty() || !provider_->Rename(state_name_, aside)) {
    CP_LOG(2, "Loading %s: the unreadable document could not be kept aside, left as it is",
           state_name_.string());
    return;
  }
  CP_LOG(2, "Loading %s: the unreadable document is kept as %s", state_name_.string(),
         aside.string());
}

bool CStateSync::LoadStateLocked() {
  STATE_DEBUG("Loading state from storage");
  DocumentRecords& records = owner_.StateRecords();
  if (!provider_->IsAvailable()) {
    CP_LOG(3, "LoadState: no good provider");
  } else {
    if (!read_only_) provider_->RemoveStaleTemporaries(state_name_);
    bool usable = provider_->LoadJsonDocument(held_, state_name_);
    if (!usable && IsMissingEntry(provider_->LastError())) {
      // The first start of an instance: nothing stored yet is no fault.
      CP_LOG(4, "Loading %s: no stored document", state_name_.string());
    } else if (!usable) {
      CP_LOG(2, "Loading %s: failed to read file (%s)", state_name_.string(),
             provider_->ErrorText());
      // Only a document that is not there gets the defaults; a damaged one is kept.
      if (!IsMissingEntry(provider_->LastError()) && provider_->Exists(state_name_)) {
        KeepDamagedDocument();
        if (provider_->Exists(state_name_)) return false;
      }
    } else {
      ToPlainSecrets(held_);
      STATE_DEBUG("Loaded state file '%s'", state_name_.string());
      if (!held_.IsObject() || !held_.HasMember("settings")) {
        CP_LOG(2, "Loading %s: no settings", state_name_.string());
        KeepDamagedDocument();
        if (provider_->Exists(state_name_)) return false;
        usable = false;
      }
    }
    if (!usable) {
      CP_LOG(4, "Initializing default state");
      SaveSettingsStateLocked();
      STATE_DEBUG("Initializing default state: done");
      return false;
    }

    CJsonResult result = CJsonResult::Ok();
    {
      std::lock_guard instance(owner_.InstanceMutex());
      const CJsonResult settings =
          StateSettingsFromJSON(held_["settings"], records.settings, kStateReadFlags);
      LogIgnoredJsonErrors("LoadState: settings", settings);
      result.Merge(settings);
    }
    if (!result.ok()) CP_LOG(2, "LoadState: failed to reload settings:%s", result.ToString());

    if (held_.HasMember("preset")) {
      const JsonValue& preset = held_["preset"];
      CJsonResult preset_result = CJsonResult::Ok();
      if (preset.IsNull()) {
      } else if (!preset.IsObject()) {
        preset_result.Fail(" JSON is not an object but ", JsonDescribe(preset));
      } else if (auto it = preset.FindMember("plugins");
                 it != preset.MemberEnd() && !it->value.IsNull()) {
        CJsonResult merged = MergeJSON(it->value, records.plugins, kPresetMergeFlags);
        if (!merged.ok()) {
          merged.AddPath("plugins");
          merged.Collect();
        }
        preset_result.Merge(merged);
      }
      LogIgnoredJsonErrors("LoadState: preset", preset_result);
      result.Merge(preset_result);
      if (!result.ok()) {
        CP_LOG(2, "LoadState: failed to reload preset :%s", result.ToString());
      } else {
        STATE_DEBUG("preset reloaded from state");
      }
    } else {
      STATE_DEBUG("no preset data found in state");
    }
  }
  std::lock_guard instance(owner_.InstanceMutex());
  owner_.ApplyStateSettings();
  return true;
}

bool CStateSync::SaveSettingsState() {
  std::lock_guard lock(state_mutex_);
  return SaveSettingsStateLocked();
}

bool CStateSync::SaveSettingsStateLocked() {
  JsonDocument fresh;
  fresh.SetObject();
  {
    std::lock_guard instance(owner_.InstanceMutex());
    StateSettingsToJSON(fresh, kStateWriteFlags, "settings", owner_.StateRecords().settings,
                        fresh.GetAllocator());
  }
  ToPlainSecrets(fresh);
  if (fresh == held_) return true;

  if (provider_->IsReadOnly() || read_only_) {
    CP_LOG(7, "Settings changes detected (but state is read-only)");
    held_.Swap(fresh);
    return true;
  }
  CP_LOG(7, "Settings changes detected: saving");
  // Other instances may save into the same storage: under its lock, the document stored now
  // takes this instance's own changes (what differs from the document it last read or
  // wrote), so that a change another instance saved since is not undone.
  const std::shared_ptr<void> lock = provider_->LockForUpdate(state_name_);
  JsonDocument merged;
  merged.SetObject();
  {
    JsonDocument current;
    const JsonValue* base = held_.IsObject() ? &held_ : nullptr;
    if (base != nullptr && base->HasMember("settings") && (*base)["settings"].IsObject() &&
        provider_->ReadJsonDocument(current, state_name_) && current.IsObject() &&
        current.HasMember("settings") && current["settings"].IsObject()) {
      ToPlainSecrets(current);
      merged.AddMember("settings", JsonValue(current["settings"], merged.GetAllocator()),
                       merged.GetAllocator());
      ApplyOwnChanges(merged["settings"], fresh["settings"], (*base)["settings"],
                      merged.GetAllocator());
    } else {
      merged.CopyFrom(fresh, merged.GetAllocator());
    }
  }
  JsonDocument stored;
  stored.CopyFrom(merged, stored.GetAllocator());
  if (!ToProtectedSecrets(stored)) {
    CP_LOG(2, "Failed to save settings state (a secret could not be protected)");
    SetSaveFailure("a secret could not be protected");
    return false;
  }
  if (const size_t size = StoredTextSize(stored); size > kMaxStoredJsonBytes) {
    // The next start would not read it: the document stored before stays.
    CP_LOG(2, "Failed to save settings state (%d bytes, more than the %d that are read back)", size,
           kMaxStoredJsonBytes);
    SetSaveFailure(state_name_.string() + ": larger than " + std::to_string(kMaxStoredJsonBytes) +
                   " bytes");
    return false;
  }
  if (!provider_->SaveJsonDocument(stored, state_name_)) {
    CP_LOG(2, "Failed to save settings state (%s)", provider_->ErrorText());
    // Named by its name in the storage: the answer may go to a remote peer.
    SetSaveFailure(state_name_.string() + ": " + provider_->ErrorText());
    return false;
  }
  SetSaveFailure({});
  // Only a written document becomes the held one, so a failed save is tried again.
  if (merged != fresh) TakeStoredSettings(merged);
  held_.Swap(merged);
  return true;
}

void CStateSync::SetSaveFailure(std::string text) {
  std::lock_guard lock(status_mutex_);
  save_failure_ = std::move(text);
}

std::string CStateSync::SaveFailureText() const {
  std::lock_guard lock(status_mutex_);
  if (save_failure_.empty()) return {};
  return "the settings could not be saved (" + save_failure_ +
         "): changes are lost at restart until a save succeeds";
}

CJsonResult CStateSync::SaveFailureWarning() const {
  CJsonResult warning = CJsonResult::Ok();
  const std::string text = SaveFailureText();
  if (text.empty()) return warning;
  warning.Fail(text);
  warning.Collect();
  return warning;
}

void CStateSync::TakeStoredSettings(const JsonDocument& document) {
  DocumentRecords& records = owner_.StateRecords();
  PluginSettings copy;
  {
    std::lock_guard instance(owner_.InstanceMutex());
    copy = records.settings;
  }
  const CJsonResult result = StateSettingsFromJSON(document["settings"], copy, kStateReadFlags);
  LogIgnoredJsonErrors("SaveSettingsState: settings", result);
  std::lock_guard instance(owner_.InstanceMutex());
  if (copy == records.settings) return;
  records.settings = copy;
  CP_LOG(5, "State update from another save into the storage");
  owner_.StateSettingsChanged();
}

void CStateSync::ForgetHeldDocument() {
  held_.SetNull();
}

std::pair<bool, bool> CStateSync::SynchronizeStateLoad() {
  std::lock_guard lock(state_mutex_);
  return SynchronizeStateLoadLocked();
}

std::pair<bool, bool> CStateSync::SynchronizeStateLoadLocked() {
  STATE_DEBUG("state file event on storage, checking changes");
  if (!provider_->IsAvailable()) {
    STATE_DEBUG("state file event on storage, but preset provider is *NOT* OK");
    return {false, false};
  }
  JsonDocument stored;
  if (!provider_->LoadJsonDocument(stored, state_name_)) {
    CP_LOG(2, "Loading %s: failed to read file (%s)", state_name_.string(), provider_->ErrorText());
    ForgetHeldDocument();
    return {true, false};
  }
  ToPlainSecrets(stored);
  if (!stored.IsObject() || !stored.HasMember("settings")) {
    CP_LOG(2, "Loading %s: no settings", state_name_.string());
    ForgetHeldDocument();
    return {true, false};
  }
  // The document this object last read or wrote: the event is the echo of its own write
  // (the default state written at the first load, say), not an outside change, and must
  // not take back a change made since through JSON and not yet saved.
  if (stored == held_) {
    STATE_DEBUG("state file event on storage, there was no change");
    return {false, false};
  }
  // Only what the storage changed since this instance last read or wrote it is taken: a
  // change made here and not saved yet stays unless the stored document changed that member.
  JsonDocument changed;
  const bool three_way = held_.IsObject() && held_.HasMember("settings") &&
                         held_["settings"].IsObject() && stored["settings"].IsObject();
  if (three_way) {
    changed.SetObject();
    ChangedMembers(changed, stored["settings"], held_["settings"], changed.GetAllocator());
  } else {
    changed.CopyFrom(stored["settings"], changed.GetAllocator());
  }
  held_.Swap(stored);

  DocumentRecords& records = owner_.StateRecords();
  PluginSettings copy;
  {
    std::lock_guard instance(owner_.InstanceMutex());
    copy = records.settings;
  }
  const CJsonResult result = StateSettingsFromJSON(changed, copy, kStateReadFlags);
  LogIgnoredJsonErrors("SynchronizeStateLoad: settings", result);
  if (!result.ok()) {
    CP_LOG(2, "SynchronizeStateLoad: failed to reload settings:%s", result.ToString());
    return {true, false};
  }
  std::lock_guard instance(owner_.InstanceMutex());
  if (copy == records.settings) {
    STATE_DEBUG("state file event on storage, there was no change");
    return {false, false};
  }
  records.settings = copy;
  STATE_DEBUG("state file event on storage, updated settings");
  return {false, true};
}

void CStateSync::OnStorageEvent(uint32_t code, const std::string& path) {
  std::lock_guard lock(state_mutex_);
  const fs::path name(path);
  if (name.has_parent_path() || name.has_root_path()) return;
  const bool exists = provider_->Exists(name);
  if (code == 3 && exists) return;
  if (name.filename() != state_name_) return;
  if (code == 3 || code == 4) {
    CP_LOG(3, "State has been deleted on storage");
    ForgetHeldDocument();
    return;
  }
  CP_LOG(9, "State has been created/updated on storage");
  const auto [failed, changed] = SynchronizeStateLoadLocked();
  if (changed) {
    CP_LOG(5, "State update from storage change");
    std::lock_guard instance(owner_.InstanceMutex());
    owner_.StateSettingsChanged();
  } else if (failed) {
    CP_LOG(3, "State update from storage failed");
  }
}

}  // namespace castplug
