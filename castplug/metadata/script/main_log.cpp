/*
 * Hands the script engine's log lines and print texts on to the main logger through the log
 * bridge.
 */
#include "castplug/metadata/script/main_log.h"

#include "castplug/host/log_bridge.h"

namespace castplug::metadata {
namespace {

class MainLoggerLog final : public ScriptLog {
 public:
  bool Enabled(int32_t severity) const override { return MainLogEnabled(severity); }
  void Write(int32_t severity, std::string_view text) override {
    WriteMainLog(severity, __LINE__, text);
  }
};

}  // namespace

std::shared_ptr<ScriptLog> MainLoggerScriptLog() {
  return std::make_shared<MainLoggerLog>();
}

void LogVerbosePrintSink(const char* text, void*, void*) {
  // A string_view made from a null pointer is undefined, so null becomes an empty line.
  LogVerboseLine(text == nullptr ? std::string_view() : std::string_view(text));
}

}  // namespace castplug::metadata
