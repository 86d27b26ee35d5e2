// State files read back at start: the processing library's state file (settings, presets,
// on-air preset, access set-up) and castplug's state document on its storage (settings with
// protected secrets, the hosted sub-plug-ins' presets). A state that loaded saves and loads
// back to the same state.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "castplug/core/state_sync.h"
#include "castplug/core/storage_providers.h"
#include "fuzz/fuzz_support.h"
#include "outside/varno/state.h"

namespace {

class Owner final : public castplug::StateOwner {
 public:
  castplug::DocumentRecords& StateRecords() override { return records; }
  std::mutex& InstanceMutex() override { return mutex; }
  void ApplyStateSettings() override {}
  void StateSettingsChanged() override {}
  castplug::DocumentRecords records;
  std::mutex mutex;
};

// The state file's reader rounds long decimals by RapidJSON's default (not full) precision,
// so a number may move by a few units in the last place between a save and the next load:
// numbers are compared with that much room, everything else exactly.
bool Near(double a, double b) {
  return a == b || std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b));
}

bool SameSettings(const varno::Settings& a, const varno::Settings& b) {
  for (const varno::SettingField& f : varno::SettingFields()) {
    if (f.number != nullptr && !Near(a.*f.number, b.*f.number)) return false;
    if (f.flag != nullptr && a.*f.flag != b.*f.flag) return false;
  }
  return true;
}

bool SamePreset(const varno::Preset& a, const varno::Preset& b) {
  return a.factory_name == b.factory_name && a.create == b.create && a.modify == b.modify &&
         a.tags == b.tags && SameSettings(a.settings, b.settings);
}

bool SameState(const varno::State& a, const varno::State& b) {
  if (a.processorname != b.processorname || !SameSettings(a.settings, b.settings)) return false;
  if (a.presets.size() != b.presets.size()) return false;
  for (auto i = a.presets.begin(), j = b.presets.begin(); i != a.presets.end(); ++i, ++j) {
    if (i->first != j->first || !SamePreset(i->second, j->second)) return false;
  }
  if (a.onair.has_value() != b.onair.has_value()) return false;
  if (a.onair &&
      (a.onair->name != b.onair->name || !SamePreset(a.onair->preset, b.onair->preset))) {
    return false;
  }
  return a.auth.user == b.auth.user && a.auth.salt == b.auth.salt && a.auth.hash == b.auth.hash &&
         a.auth.is_admin == b.auth.is_admin && a.auth.configured == b.auth.configured &&
         a.auth.unlogged_access == b.auth.unlogged_access;
}

// A state that loaded saves, and the saved file loads back to the same state.
void VarnoState(std::string_view bytes) {
  const std::filesystem::path& dir = fuzzing::PrivateFolder();
  const std::string path = (dir / "varno.state").string();
  fuzzing::WriteFile(path, bytes);
  varno::State state;
  std::string error;
  if (!varno::LoadStateFile(path, state, error)) return;
  const std::string saved = (dir / "saved.state").string();
  if (!varno::SaveStateFile(saved, state, error)) __builtin_trap();
  varno::State again;
  if (!varno::LoadStateFile(saved, again, error)) __builtin_trap();
  if (!SameState(state, again)) __builtin_trap();
}

void CastplugState(std::string_view bytes) {
  auto storage = std::make_shared<castplug::CPreset_Provider_Memory>();
  {
    auto out = storage->OpenWrite("state.json", 0);
    if (!out) __builtin_trap();
    out->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // A text that does not parse is retried with waits (a writer may not be done yet): one
  // attempt covers its reading, the whole load runs on texts that parse.
  castplug::JsonDocument parsed;
  if (!storage->ReadJsonDocument(parsed, "state.json")) return;
  castplug::OptionMap options;
  Owner owner;
  castplug::CStateSync sync(owner, options);
  sync.SetProvider(storage);
  if (!sync.LoadState()) return;
  (void)sync.SaveSettingsState();
  (void)sync.SynchronizeStateLoad();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("XDG_CONFIG_HOME", fuzzing::PrivateFolder().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input in(data, size);
  const uint8_t which = in.Byte();
  if ((which & 1) == 0) {
    VarnoState(in.rest());
  } else {
    CastplugState(in.rest());
  }
  return 0;
}
