/*
 * Keeps the host's callback and the severity limit in two atomics, so threads can log while
 * another changes either.
 */
#include "outside/varno/log.h"

#include <atomic>

namespace varno {
namespace {

std::atomic<void (*)(int32_t, const char*)> g_callback{nullptr};
std::atomic<uint32_t> g_severity{kInfo};

}  // namespace

void SetLoggerCallback(void (*callback)(int32_t, const char*)) {
  g_callback.store(callback);
}

void SetLogSeverity(uint32_t severity) {
  g_severity.store(severity);
}

uint32_t LogSeverity() {
  return g_severity.load();
}

bool LogEnabled(int32_t severity) {
  return severity > 0 && static_cast<uint32_t>(severity) <= g_severity.load() &&
         g_callback.load() != nullptr;
}

void Log(int32_t severity, std::string_view text) {
  if (!LogEnabled(severity)) return;
  // Loaded again, since it may have been cleared after LogEnabled looked.
  auto* callback = g_callback.load();
  if (callback == nullptr) return;
  // A string_view need not end in NUL, which the callback needs.
  std::string copy(text);
  callback(severity, copy.c_str());
}

}  // namespace varno
