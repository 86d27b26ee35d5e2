// ParseOptionList for callers that refuse a malformed configuration and go on: the message
// is logged at ERROR and the host process keeps running.
#pragma once

#include "castplug/host/options.h"

namespace castplug {

// True when `config` was filled; false (logged at ERROR) when an option text is malformed.
bool ParseOptionListOrRefuse(SubPluginConfig& config, std::string_view name,
                             std::string_view short_name,
                             const std::vector<std::string>& option_texts,
                             const std::vector<std::string>& merge_texts);

}  // namespace castplug
