/*
 * Runs a failing script through a MetadataParser and compares what the host callback gathers in a
 * global list, in order, with the expected severities and texts.
 */
#include "castplug/metadata/script/main_log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "castplug/host/log_bridge.h"

namespace castplug::metadata {
namespace {

std::vector<std::pair<int32_t, std::string>> g_lines;

void HostCallback(int32_t severity, const char* text) {
  g_lines.emplace_back(severity, text);
}

TEST(ScriptMainLog, LinesReachTheHostAtTheirSeverity) {
  SetLogSeverity(kLogVerb);
  InstallHostLogCallback(&HostCallback);
  g_lines.clear();
  MetadataParser parser;
  parser.SetLog(MainLoggerScriptLog());
  parser.SetSinks({}, {}, &LogVerbosePrintSink, nullptr, nullptr);
  // Lua turns \n into a line feed, which must reach the host escaped again. Level 0 keeps the
  // position out of the error text.
  parser.SetScriptText("LogWarning('w') print('p\\n') SendMetaNow() error('e', 0)");
  EXPECT_FALSE(parser.StartRun("a"));
  // VERB5 is above the severity set: the send line is not written.
  EXPECT_EQ(g_lines, (std::vector<std::pair<int32_t, std::string>>{
                         {kLogWarn, "w"}, {kLogVerb, "p\\n"}, {kLogError, "LUA: e"}}));
}

}  // namespace
}  // namespace castplug::metadata
