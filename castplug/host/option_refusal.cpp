/*
 * Turns the parser's exception for a malformed option text into one log line and a false result.
 */
#include "castplug/host/option_refusal.h"

#include "castplug/host/log_bridge.h"

namespace castplug {

bool ParseOptionListOrRefuse(SubPluginConfig& config, std::string_view name,
                             std::string_view short_name,
                             const std::vector<std::string>& option_texts,
                             const std::vector<std::string>& merge_texts) {
  try {
    ParseOptionList(config, name, short_name, option_texts, merge_texts);
    return true;
  } catch (const OptionFormatError& e) {
    // By now `config` holds the names and the options ahead of the malformed one, so a caller must
    // not use it after false. The merge texts were not read.
    CP_LOG(2, "%s", e.what());
    return false;
  }
}

}  // namespace castplug
