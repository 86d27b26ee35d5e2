#include "castplug/entries/library_entries.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "castplug/core/parameters.h"
#include "castplug/entries/entry_frame.h"
#include "castplug/host/castio_binding.h"
#include "castplug/host/log_bridge.h"
#include "castplug/subplug/plugin_registry.h"

// The C run time's exit-handler registration, and the handle of this library, which makes
// a handler run when the library is unloaded rather than only when the process ends.
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* library);
extern "C" void* __dso_handle;

namespace castplug {
namespace {

std::mutex g_start_mutex;
int32_t g_start_count = 0;
int64_t g_start_result = 0;
bool g_cleanup_done = false;
bool g_cleanup_registered = false;

// Runs from the C run time's exit handlers when the library is unloaded or the process ends.
void UnloadCleanup() {
  std::lock_guard lock(g_start_mutex);
  if (g_cleanup_done) return;
  g_cleanup_done = true;
  CastioStop();
  UnloadPluginLibrariesAtExit();
}

std::string Required(const char* text) {
  if (text == nullptr) throw std::logic_error("basic_string: construction from null is not valid");
  return text;
}

constexpr uint32_t kChunkSizes[] = {32, 48, 64, 128, 240, 256, 0};

}  // namespace

int32_t StartCount() {
  std::lock_guard lock(g_start_mutex);
  return g_start_count;
}

int32_t EntryStaticInit() {
  return GuardedEntry("StaticInit", int32_t{0}, [] {
    std::lock_guard lock(g_start_mutex);
    // An unbalanced StaticExit left the count at 0; it never goes below.
    if (g_start_count++ != 0) return static_cast<int32_t>(g_start_result);
    CastioSetLogCallback(&CastioLogSink, nullptr);
    ForwardLogLevelToCastio();
    g_start_result = CastioStart();
    // One success test: the value the entry returns.
    if (static_cast<int32_t>(g_start_result) == 0) {
      CP_LOG(1, "Error creating the process instance, aborting");
    }
    if (!g_cleanup_registered) {
      // Named with this library's handle: a plain atexit that a sanitizer intercepts would
      // run only at process end, after the library's code is gone.
      __cxa_atexit([](void*) { UnloadCleanup(); }, nullptr, &__dso_handle);
      g_cleanup_registered = true;
    }
    return static_cast<int32_t>(g_start_result);
  });
}

void EntryStaticExit() {
  GuardedEntry("StaticExit", [] {
    std::lock_guard lock(g_start_mutex);
    if (g_start_count > 0) --g_start_count;
  });
}

int32_t EntryCheckCompatibility(const PluginHostRecord* host) {
  return GuardedEntry("CheckCompatibility", int32_t{0}, [host]() -> int32_t {
    if (host == nullptr) throw std::invalid_argument("no host record");
    if (host->host_family != 1 && host->host_family != 3) return 0;
    CP_LOG(9, "Host family %d accepted", host->host_family);
    if (host->host_version <= 1) {
      CP_LOG(3, "This plugins needs a newer host (has %d but need %d)", host->host_version, 2);
      return 0;
    }
    const uint32_t vars = host->host_version >= 5 ? host->vars_compatibility : 0;
    if (vars < 2) {
      CP_LOG(3, "This plugins needs a newer host vars compatibility (has %d but need %d)", vars, 2);
      return 0;
    }
    return 1;
  });
}

void EntrySetLoggerCallback(HostLogCallback callback) {
  GuardedEntry("SetLoggerCallback", [callback] { InstallHostLogCallback(callback); });
}

void EntrySetLogSeverity(uint32_t severity) {
  SetLogSeverity(static_cast<int32_t>(severity));
}

PluginParameters* EntryNewParameters() {
  return GuardedEntry("NewParameters", static_cast<PluginParameters*>(nullptr),
                      [] { return new PluginParameters(); });
}

void EntryFreeParameters(PluginParameters* parameters) {
  delete parameters;
}

void EntrySetParameter(PluginParameters* parameters, const char* name, const char* value) {
  if (parameters == nullptr) {
    LogNullHandle("SetParameter", " without valid parameters", EntryLog::kMain);
    return;
  }
  GuardedEntry("SetParameter", [&] {
    std::string key = Required(name);
    std::string text = Required(value);
    parameters->options.Set(std::move(key), std::move(text));
  });
}

char* EntryGetParameter(PluginParameters* parameters, const char* name) {
  if (parameters == nullptr) {
    LogNullHandle("GetParameter", " without valid parameters", EntryLog::kMain);
    return nullptr;
  }
  return GuardedEntry("GetParameter", static_cast<char*>(nullptr), [&]() -> char* {
    const std::string value = GetOptionOr(parameters->options, Required(name), "");
    char* copy = static_cast<char*>(std::malloc(value.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, value.c_str(), value.size() + 1);
    return copy;
  });
}

void EntryFreeParameterValue(char* value) {
  std::free(value);
}

int32_t EntryGetStaticCapability(uint8_t) {
  return 1;
}

const uint32_t* EntryGetPossibleChunkSizeInFrames() {
  return kChunkSizes;
}

}  // namespace castplug
