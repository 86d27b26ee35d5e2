// State files read back at start: the processing library's state file (settings, presets,
// on-air preset, access set-up) and castplug's state document on its storage (settings with
// protected secrets, the hosted sub-plug-ins' presets). A state that loaded saves and loads
// again to the same text.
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

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void VarnoState(std::string_view bytes) {
  const std::filesystem::path& dir = fuzzing::PrivateFolder();
  const std::string path = (dir / "varno.state").string();
  fuzzing::WriteFile(path, bytes);
  varno::State state;
  std::string error;
  if (!varno::LoadStateFile(path, state, error)) return;
  const std::string first = (dir / "first.state").string();
  const std::string second = (dir / "second.state").string();
  if (!varno::SaveStateFile(first, state, error)) __builtin_trap();
  varno::State again;
  if (!varno::LoadStateFile(first, again, error)) __builtin_trap();
  if (!varno::SaveStateFile(second, again, error)) __builtin_trap();
  if (ReadAll(first) != ReadAll(second)) __builtin_trap();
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
