// The JSON command engine of an instance. A request is one JSON object with
// exactly one command member:
//   get, set                    settings, "processorname", "status", "meters",
//                               "factorylist", "presetlist", "presetinfo", and the
//                               product's page variables: settings.general.operate,
//                               preset.agc.on, preset.bandprocess.on and "vu"
//   change                      like get, answering only what changed since the
//                               client's previous "change" (the page polls with it)
//   _info                       product facts
//   load, save, delete, export, exportfactory, import   presets
//   metadata                    {"<key>":"<text>",...}: the host's metadata (served by the
//                               instance before this engine, see Instance::MetadataCommand)
//   _auth                       {"init":{"setup_account":..,"setup_is_admin":..}} or
//                               {"init":{"unlogged_access":".."}}
// A bad request is answered {"ERROR":{"command":..,"message":..}} and changes nothing.
// Called with the instance's mutex held.
#pragma once

#include <functional>
#include <string>

#include "outside/varno/state.h"

namespace varno {

struct CommandContext {
  State& state;
  // Meters and facts of the instance, for "get".
  rapidjson::Value (*meters)(const void* instance, JsonAlloc& alloc);
  const void* instance;
  // Told of every user preset stored (preset) or deleted (null).
  std::function<void(const std::string& name, const Preset* preset)> preset_stored;
  // The client's last "change" answer; null when the caller keeps none.
  rapidjson::Document* snapshot = nullptr;
};

// Returns the answer; `changed` is set when the state changed.
std::string RunCommand(CommandContext& context, const std::string& request, bool& changed);

// Password hashing of "setup_account": random salt, PBKDF2-HMAC-SHA256; hex texts.
bool HashSecret(const std::string& secret, std::string& salt_hex, std::string& hash_hex);

}  // namespace varno
