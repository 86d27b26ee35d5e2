// Internal to the script engine: string.find, string.match, string.gmatch and string.gsub
// with Lua 5.4's pattern language and results, over a matcher that calls a poll function
// every few thousand steps. The library's own matcher backtracks without bound inside one C
// call, out of reach of any time limit; the engine's poll raises the run-time limit error.
#pragma once

#include <lua.hpp>

namespace castplug::metadata {

// Called by the matcher every kPatternPollSteps steps and at the start of every call; may
// raise a Lua error, which ends the match.
using PatternPoll = void (*)(lua_State* L);
inline constexpr unsigned kPatternPollSteps = 4096;

// Sets find, match, gmatch and gsub in the table at index `table` (the string library's
// table, which is also the strings' method table).
void InstallPatternFunctions(lua_State* L, int table, PatternPoll poll);

}  // namespace castplug::metadata
