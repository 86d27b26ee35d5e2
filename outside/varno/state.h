// The control state of one instance: its settings (a table of named fields with
// ranges), its processor name, user presets, the on-air preset and the access
// set-up; and its state file. Not locked: the instance guards it with its mutex.
#pragma once

#include <rapidjson/document.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varno {

struct Settings {
  double input_gain_db = 0.0;
  double limiter_threshold_db = -1.0;
  double limiter_release_ms = 100.0;
  bool bypass = false;
  // The product's two processing blocks as the operator's page shows them: "agc"
  // is the input gain stage, "bandprocess" the limiter (off: a 0 dBFS safety clip).
  bool agc_on = true;
  bool bandprocess_on = true;

  bool operator==(const Settings&) const = default;
};

// One named field of Settings: numbers carry a range, flags carry none.
struct SettingField {
  const char* name;
  double Settings::*number;  // null for a flag
  bool Settings::*flag;      // null for a number
  double min;
  double max;
};

const std::vector<SettingField>& SettingFields();
const SettingField* FindSettingField(std::string_view name);

struct Preset {
  std::string factory_name;
  std::string create;  // RFC 3339, UTC
  std::string modify;
  std::vector<std::string> tags;
  Settings settings;
};

struct FactoryPreset {
  const char* name;
  const char* displayname;
  std::vector<std::string> tags;
  Settings settings;
};

const std::vector<FactoryPreset>& FactoryPresets();
const FactoryPreset* FindFactoryPreset(std::string_view name);

struct OnAir {
  std::string name;
  Preset preset;  // the loaded values, compared with the settings for "preset_changed"
};

struct Auth {
  std::string user;
  std::string salt;  // hex
  std::string hash;  // hex, PBKDF2-HMAC-SHA256 of the password
  bool is_admin = false;
  bool configured = false;
  std::string unlogged_access;
};

struct State {
  std::string processorname = "Varno";
  Settings settings;
  std::map<std::string, Preset> presets;
  std::optional<OnAir> onair;
  Auth auth;
};

// The current time as RFC 3339 text in UTC, to the second.
std::string NowRfc3339();

// JSON forms shared by the state file and the commands.
using JsonAlloc = rapidjson::MemoryPoolAllocator<>;
rapidjson::Value SettingsToJson(const Settings& s, JsonAlloc& alloc);
rapidjson::Value PresetToJson(const Preset& p, JsonAlloc& alloc);
// Reads the members of `value` that name settings into `s`. With `clamp`, numbers
// outside a range are moved into it; without, they are an error. Unknown members
// are an error. Returns the error text, empty on success.
std::string SettingsFromJson(const rapidjson::Value& value, Settings& s, bool clamp);
std::string PresetFromJson(const rapidjson::Value& value, Preset& p);

// State file. Load: false with `error` set when the file exists but cannot be read
// or parsed (the state is then untouched); a missing file is not an error.
bool LoadStateFile(const std::string& path, State& state, std::string& error);
// Written to a temporary file beside the target, then renamed over it.
bool SaveStateFile(const std::string& path, const State& state, std::string& error);

std::string JsonToText(const rapidjson::Value& value);

}  // namespace varno
