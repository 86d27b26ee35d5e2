// The JSON exchange with a hosted sub-plug-in: one command and its value are wrapped into a
// request {"<command>": value}, sent through a SubPluginJsonClient, and the answer is read
// by its first member: "ERROR" (failure), "OK" (success without data) or the command
// (success with data); anything else is a bad answer. An answer that does not parse by the
// request rules, or is not an object with a member, is a parse error.
// Control threads; a client is used by one thread at a time. Throws only on memory
// exhaustion.
#pragma once

#include <string>
#include <string_view>

#include "castplug/settings/json_util.h"
#include "castplug/subplug/hosted_plugin.h"

namespace castplug {

struct PluginJsonAnswer {
  std::string text;  // ok: compact JSON of the answer's value, or empty; else the error text
  bool ok = false;
};

PluginJsonAnswer ExchangeJsonWithPlugin(SubPluginJsonClient& client, const std::string& command,
                                        const JsonValue& value);

// The longest part of a sub-plug-in's answer that goes into a message or the log; it is
// masked by MaskJsonText first.
inline constexpr size_t kPluginAnswerQuoteLimit = kJsonDescribeLimit;

}  // namespace castplug
