// Text dump of a key tree of the current user's key store, for people and for tests.
// One block per key, depth first in subkey order:
//   [HKEY_CURRENT_USER\Path\To\Key]
//   "Name"=REG_SZ:"text"           texts quoted with C escapes
//   "Count"=REG_DWORD:3            integers in decimal
//   "List"=REG_MULTI_SZ:["a","b"]
//   "Blob"=REG_BINARY:hex:00,ff    other types as hex bytes
//   ! <error>                      a key whose values or subkeys can not be read
#pragma once

#include <string>

#include "platform/registry/registry.h"

namespace registry {

// Appends the dump of `key` and everything below it to `out`; returns the number of keys
// that could not be read completely.
int DumpTree(const Key& key, std::string& out);

}  // namespace registry
