// The window settings file and the conversion of its older INI form: whatever the INI file
// holds, the converted file loads back with the same profiles; the JSON file, when it loads,
// saves and loads back the same.
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "qor/config/config.h"

namespace {

constexpr const char* kProduct = "Fuzz";

bool SameProfiles(const qor::FileConfig& a, const qor::FileConfig& b) {
  return a.Admin == b.Admin && a.Live == b.Live && a.UserParam.Theme == b.UserParam.Theme;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input in(data, size);
  const uint8_t which = in.Byte();
  const std::filesystem::path folder = fuzzing::PrivateFolder() / "config";
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder);
  const std::string ini = (folder / (std::string(kProduct) + ".ini")).string();
  const std::string json = (folder / (std::string(kProduct) + ".json")).string();

  qor::FileConfig first;
  if ((which & 1) == 0) {
    fuzzing::WriteFile(ini, in.rest());
    if (!first.InitializeIn(folder.string(), kProduct)) __builtin_trap();
    // Converted once: the INI file is gone and the JSON file holds what it said.
    if (std::filesystem::exists(ini)) __builtin_trap();
  } else {
    fuzzing::WriteFile(json, in.rest());
    first.fileName = json;
    if (!first.Load()) return 0;
    if (!first.Save()) __builtin_trap();
  }
  qor::FileConfig second;
  if (!second.InitializeIn(folder.string(), kProduct)) __builtin_trap();
  if (!SameProfiles(first, second)) __builtin_trap();
  return 0;
}
