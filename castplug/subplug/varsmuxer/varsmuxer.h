// The C-callable interface of the merge engine: a merger holds one growing parameter
// description, a configuration the options of one merge. Handles are opaque non-zero
// integers of pointer width (0: no handle), never reused, so a deleted handle or a handle
// of the other kind is recognised: the call then logs the error at ERROR and fails
// (0, -1 or null) instead of stopping the host.
// Texts passed in are copied during the call; texts returned belong to the merger.
// Threads: a merger and its configurations are used by one thread at a time (in castplug,
// the thread of the host's instance creation); the handle tables are locked.
#pragma once

#include <cstdint>

extern "C" {

// Reads `base` and completes it with an empty module path; the new merger's handle, or 0
// (logged as "MuxVarsCreate: XML error <message>" or "MuxVarsCreate: Initialize error
// <message>").
uintptr_t MuxVarsCreate(const char* base);
// Reads `vars`, completes it with `module` and merges it with the options of `config`.
// 0 on success; -1 on failure, with the merger's error text set. A failed merge leaves the
// merger's document as it was before the call.
int32_t MuxVarsAdd(uintptr_t merger, const char* module, const char* vars, uintptr_t config);
// The last error text, or null after a successful MuxVarsAdd (or none yet). Valid until the
// next MuxVarsAdd or MuxVarsDelete.
const char* MuxVarsError(uintptr_t merger);
// The merger's document written with an indent of two blanks; valid until the next
// MuxVarsGet or MuxVarsDelete. Null for an invalid handle.
const char* MuxVarsGet(uintptr_t merger);
// 0, or -1 for an invalid handle.
int32_t MuxVarsDelete(uintptr_t merger);

uintptr_t MuxConfigNew();
int32_t MuxConfigDelete(uintptr_t config);
int32_t MuxConfigSetPos(uintptr_t config, int32_t pos);
// 0; -1 for an invalid handle or an unknown key ("Unexpected Merge Config option '<key>'",
// the configuration unchanged).
int32_t MuxConfigAddOption(uintptr_t config, const char* key, const char* value);
}
