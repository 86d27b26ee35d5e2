// The script engine's log lines and the script function print, routed to the plug-in's
// main logger: what a metadata source installs on its MetadataParser. Any thread.
#pragma once

#include <memory>

#include "castplug/metadata/script/metadata_parser.h"

namespace castplug::metadata {

// A ScriptLog that writes to the main logger when it admits the severity.
std::shared_ptr<ScriptLog> MainLoggerScriptLog();

// A print sink for SetSinks: the text at VERB on the main logger; both user values ignored.
void LogVerbosePrintSink(const char* text, void* user1, void* user2);

}  // namespace castplug::metadata
