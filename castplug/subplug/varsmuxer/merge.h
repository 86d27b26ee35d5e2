// The merge of one sub-plug-in's parameter description into a receiving one (castplug's
// base description or the result of earlier merges) at the `insertpoint` of its insert
// position, with the options of a `MergeConfig`. Both documents have been completed
// (`Initialize`): the receiving one with its own module path, the added one with the
// sub-plug-in's. Plain functions on values: the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "castplug/subplug/vars/vars.h"

namespace castplug::vars {

// The options of one merge; a new configuration has every field zero.
struct MergeConfig {
  InsertPos Pos = 0;
  bool NoPresetBar = false;
  bool NoStatusBar = false;
  bool NoVuTable = false;
  bool NoChannelBar = false;
  bool NoOptions = false;
  std::string TitlePrefix;
  std::string TitleSuffix;
  std::string Flavor;
  std::string WorkspaceID;
};

// Sets one option by its key (compared exactly). An unknown key leaves the configuration
// unchanged and gives the error "Unexpected Merge Config option '<key>'".
std::optional<std::string> MergeConfigAddOption(MergeConfig& config, std::string_view key,
                                                std::string_view value);

// Merges `added` into `receiving`; `added` is consumed. The error text, or nullopt. After an
// error `receiving` is partly merged and must not be used further.
std::optional<std::string> MergePosition(Process& receiving, Process&& added,
                                         const MergeConfig& config);

}  // namespace castplug::vars
