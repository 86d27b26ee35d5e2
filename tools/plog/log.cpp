// Interim bridge: writes each line to standard error until the logging library lands.
#include "tools/plog/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
std::atomic<int32_t> g_severity{0};
std::atomic<bool> g_init{false};
void Write(int32_t severity, const char* text, size_t length) {
  if (severity == 10 || !g_init) return;
  std::string t = text ? std::string(text, length) : std::string("(null)");
  t = t.substr(0, t.find('\0'));
  std::fprintf(stderr, "%d %s\n", severity, t.c_str());
}
}  // namespace

extern "C" {
void plog_init_console(int32_t severity) {
  if (!g_init.exchange(true)) g_severity = severity;
}
void plog_init_console_micro(int32_t severity) { plog_init_console(severity); }
void plog_init_custom(uintptr_t) {}
int32_t plog_getseverity() { return g_init ? g_severity.load() : 0; }
void plog_setseverity(int32_t severity) { g_severity = severity; }
void plog_any(int32_t severity, const char* text, size_t length) {
  if (severity <= g_severity) Write(severity, text, length);
}
void plog_any_always(int32_t severity, const char* text, size_t length) {
  Write(severity, text, length);
}
void plog_async_any(int32_t severity, const char* text, size_t length) {
  plog_any(severity, text, length);
}
void plog_async_any_always(int32_t severity, const char* text, size_t length) {
  Write(severity, text, length);
}
void plog_async_enable() {}
void plog_async_drain() {}
uint64_t plog_async_dropped() { return 0; }
}

namespace plog {
void Init(Severity severity) { plog_init_console(severity); }
void Init_System(std::string_view, Severity severity) { Init(severity); }
void EnableAsync(std::stop_token) { plog_async_enable(); }
Severity GetSeverity() { return plog_getseverity(); }
void InitModulesSeverity() {}
void ExitFatal() { std::exit(1); }
}  // namespace plog
