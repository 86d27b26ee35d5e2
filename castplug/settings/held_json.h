// Raw JSON values that castplug keeps between documents (the sub-plug-ins' preset
// JSON, their gathered `_info` answers): storing from an incoming document, writing
// into an outgoing one, and the change-only difference against a client's snapshot.
// No lock; a held value must not be used by two threads at once.
#pragma once

#include "castplug/settings/json_result.h"
#include "castplug/settings/json_stream.h"
#include "castplug/settings/json_util.h"

namespace castplug {

// Stores `source` into `held`: merged object by object with kJsonMergeObjects,
// otherwise replaced by a deep copy. Always ok.
CJsonResult MergeJSON(const JsonValue& source, HeldJsonValue& held, uint32_t flags);
CJsonResult MergeJSONObject(const JsonValue& source, HeldJsonValue& held);

// Puts into `answer` what changed from `snapshot` to `current`, and brings the
// snapshot up to date. An unchanged value leaves the answer as passed.
CJsonResult JsonValueDiff(JsonValue& answer, const HeldJsonValue& current, HeldJsonValue& snapshot,
                          JsonAlloc& alloc);

// Writes a copy of `held` as the member `name` of `target` (template mode honoured).
CJsonResult JsonValueToJSON(JsonValue& target, uint32_t flags, const char* name,
                            const HeldJsonValue& held, JsonAlloc& alloc);
// The same into a stream: the held value as the member `name`; `alloc` is not used.
CJsonResult JsonValueToJSON(JsonStream& target, uint32_t flags, const char* name,
                            const HeldJsonValue& held, JsonAlloc& alloc);

}  // namespace castplug
