// castplug's base parameter description: the text that an instance without sub-plug-ins
// hands to its host, and the receiving document of every merge. Its enumeration scales are
// filled from the enumeration tables of the settings model (castplug/settings/enums.h)
// when it is built, once per process, and it is written with an indent of one blank.
#pragma once

#include <string_view>

namespace castplug {

// The base description; the text lives until the process ends. Any thread.
std::string_view BaseVarsXml();

}  // namespace castplug
