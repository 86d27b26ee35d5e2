// Internal to the script engine: the library functions that the Lua library runs as one loop
// inside one C call, out of reach of every hook (string.rep with an empty result, table.move
// over a huge range, table.insert, table.remove and table.concat on a table whose __len is
// huge, the default comparison of table.sort), replaced by forms that call a poll function
// every thousand steps (sort: that compare through a function, which the call hook sees),
// with the library's results and error texts.
#pragma once

#include <lua.hpp>

#include "castplug/metadata/script/lua_patterns.h"

namespace castplug::metadata {

// Loop steps between two calls of the poll.
inline constexpr unsigned kLibraryPollSteps = 1024;

// Replaces string.rep, table.move, table.insert, table.remove, table.concat and table.sort in
// the state's global tables `string` and `table`.
void InstallBoundedLibrary(lua_State* L, PatternPoll poll);

}  // namespace castplug::metadata
