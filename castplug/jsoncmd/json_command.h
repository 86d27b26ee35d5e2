// The JSON command protocol of an instance: "get", "change", "set", "_info", "_vars_xml",
// "_image" and "_ico". A request is parsed (iteratively, nesting limited), the command of
// its first member runs on the processing object, members named after a hosted
// sub-plug-in are routed to it, and the answer is the request document with the argument
// replaced, or an envelope. Every text parsed here (the request, each sub-plug-in answer)
// goes through ParseJsonRequest, the bounded parse of json_util.h. Control threads; the
// host passes one JSON call at a time to an instance, across all of its clients: nothing
// here takes a lock around the records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "castplug/core/processing.h"
#include "castplug/documents/document.h"

namespace castplug {

// One client of an instance: its snapshot of the document records (fresh records, not a
// copy of the live ones), its reset flag and one sub-plug-in client per hosted sub-plug-in.
struct JsonClient {
  explicit JsonClient(CVarnoProcessing* p) : processing(p) {}
  CVarnoProcessing* processing;
  DocumentRecords snapshot;
  bool reset = true;
  std::vector<std::shared_ptr<SubPluginJsonClient>> plugin_clients;
};

// Runs one request; `out_flag` becomes 1 only after a successful "set". Throws what the
// instance mutex throws; the descriptor's entry catches it.
std::string ProcessJson(CVarnoProcessing& processing, std::string_view request, JsonClient& client,
                        bool& reset, uint8_t& out_flag);

CJsonResult ProcessJsonGet(CVarnoProcessing& processing, JsonClient& client, JsonValue& argument,
                           uint32_t flags, JsonAlloc& alloc, bool reset, bool change);
CJsonResult ProcessJsonSet(CVarnoProcessing& processing, JsonClient& client,
                           const JsonValue& argument, uint32_t flags, bool without_undo);
void ProcessJsonInfo(CVarnoProcessing& processing, JsonValue& info, JsonAlloc& alloc);
// The current values of what a "set" argument names (sub-plug-in members included), or
// null; `holder` owns the value's storage.
JsonValue GetValueForUndo(CVarnoProcessing& processing, const JsonValue& argument,
                          JsonClient& client, JsonDocument& holder);
JsonValue CopyJsonValue(const JsonValue& value, JsonAlloc& alloc);
// The text up to its first NUL as a JSON string literal.
std::string JsonQuote(std::string_view text);

}  // namespace castplug
