// Input/output channel groups and their naming files: the groups that feed and are fed by
// each processing instance, the JSON file format in which the operator names them, the safe
// file-name form of names that reach a path, and the user's configuration folder.
// Pure functions and plain records: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/base/error.h"

namespace devices {

// One channel group.
struct ioNaming {
  std::string Name;
  std::vector<std::string> List;
  // For each entry of List, its position in the driver's channel names, -1 when absent.
  // Never stored.
  std::vector<int> driverIndex;
  friend bool operator==(const ioNaming&, const ioNaming&) = default;
};

struct driverIONaming {
  std::vector<ioNaming> Inputs;
  std::vector<ioNaming> Outputs;
  friend bool operator==(const driverIONaming&, const driverIONaming&) = default;
};

inline constexpr std::string_view kNamingWarning =
    "Only the Name fields are customizable, any other changes will prevent it from working!";
inline constexpr std::string_view kDefaultNamingFile = "default.json";

// The group name of a list of channel names: "Analog In 1", "Analog In 2" give
// "Analog In 1/2"; names without a common word prefix are joined with "/".
std::string channel_names_join(const std::vector<std::string>& names);

// Groups of `per_group` consecutive driver channels; channels left over belong to no group,
// and a group stops early where `names` ends. No groups when `per_group` is 0.
std::vector<ioNaming> BuildGroups(const std::vector<std::string>& names, int channel_count,
                                  int per_group);

// Sets each group's driverIndex from the driver's channel names (first exact match, or -1).
void ResolveDriverIndex(std::vector<ioNaming>& groups, const std::vector<std::string>& names);

// The naming file text: members Warning, Inputs, Outputs; two blanks per level; <, >, &,
// U+2028 and U+2029 escaped; no line break after the closing brace.
std::string EncodeNamingFile(const driverIONaming& naming);
// Reads Inputs and Outputs and, per group, Name and List (member names in any case).
base::Result<driverIONaming> DecodeNamingFile(std::string_view text);

// A name made safe for one file-name component: the characters <>:"/\|?* and controls
// become "_", a leading run of dots one "_", runs of "_" one "_", one "_" dropped at each end
// of a longer name, reserved device names get "_" appended, at most 100 characters.
std::string SafeFileName(std::string_view name);

// A name made safe for a key name or one path component where it is otherwise kept as it
// is: "/", "\" and control characters become "_", and a name of only dots (or an empty one)
// becomes "_". Other names are unchanged.
std::string SafeComponent(std::string_view name);

// The user's configuration folder (base::UserConfigHome); an error when the user has none.
base::Result<std::string> UserConfigDir();

// Writes `text` to `path` through a temporary file in the same folder and a rename.
base::Status WriteFileAtomic(const std::string& path, std::string_view text);
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace devices
