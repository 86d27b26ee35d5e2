/*
 * Loads each sub-plug-in library once for all its users, keyed by its resolved path, and hands out
 * shared records. AcquirePluginLibrary opens the file, fetches the descriptor, connects the logger
 * and runs StaticInit; UnloadPluginLibraries undoes this for the whole map. One mutex is held
 * through loading and unloading, so a second caller with the same path waits and gets the first
 * one's result.
 */
#include "castplug/subplug/plugin_registry.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <system_error>

#include "castplug/host/log_bridge.h"
#include "castplug/host/plog_glue.h"
#include "castplug/subplug/log_relay.h"

namespace castplug {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PluginLibrary>> libraries;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // lives until the process ends
  return *registry;
}

std::string DlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "Unknown error";
}

}  // namespace

std::string PluginLibraryKey(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  if (ec) canonical = path.lexically_normal();
  std::string key = canonical.string();
  // dlopen reads the name as a C string, up to the first zero byte, so the key is cut there to
  // name the same file.
  if (const size_t zero = key.find('\0'); zero != std::string::npos) key.resize(zero);
  return key;
}

std::shared_ptr<PluginLibrary> AcquirePluginLibrary(const std::filesystem::path& path) {
  const std::string key = PluginLibraryKey(path);
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  // A failed load is kept as a null record, so null is returned again without another try until
  // the map is cleared.
  if (auto it = registry.libraries.find(key); it != registry.libraries.end()) return it->second;

  auto record = std::make_shared<PluginLibrary>();
  record->path = key;
  std::shared_ptr<PluginLibrary> result;
  void* module = dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const std::string error = DlError();
    std::error_code ec;
    // A file that is not there gives null without a log line.
    if (std::filesystem::exists(key, ec)) {
      CP_LOG(3, "%s exists but can not be loaded: %s", key, error);
    }
  } else if (auto init = reinterpret_cast<PluginInitFn>(dlsym(module, "KELMOR_Plugin_Init"));
             init == nullptr) {
    CP_LOG(3, "%s KELMOR_Plugin_Init not found", key);
  } else if (const PluginDescriptor* descriptor = init(); descriptor == nullptr) {
    CP_LOG(3, "%s.KELMOR_Plugin_Init failed", key);
  } else {
    record->module = module;
    record->descriptor = descriptor;
    // Logger and severity are set before StaticInit so that messages it logs are already relayed.
    descriptor->SetLoggerCallback(&SubPluginLogRelay);
    auto* main = glue::MainLogger();
    descriptor->SetLogSeverity(
        static_cast<uint32_t>(main != nullptr ? glue::MaxSeverity(main) : 4));
    if (descriptor->StaticInit() == 0) {
      CP_LOG(3, "%s.StaticInit failed", key);
      descriptor->SetLoggerCallback(nullptr);
    } else {
      result = std::move(record);
    }
  }
  // A library refused after its load is closed again; its record stays empty.
  if (module != nullptr && !result) dlclose(module);
  registry.libraries.emplace(key, result);
  return result;
}

void UnloadPluginLibraries() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  for (auto& [key, record] : registry.libraries) {
    if (!record) continue;
    record->descriptor->StaticExit();
    // Its logger leads into this library, which may be unloaded next.
    record->descriptor->SetLoggerCallback(nullptr);
    dlclose(record->module);
    // A caller's shared record can outlive the map entry; it then holds null instead of pointers
    // into a closed library.
    record->module = nullptr;
    record->descriptor = nullptr;
  }
  registry.libraries.clear();
}

void UnloadPluginLibrariesAtExit() {
  UnloadPluginLibraries();
}

void SubPluginLogSink(int32_t severity, const char* text) {
  SubPluginLogRelay(severity, text);
}

// Asks the loader which file holds this very function, which gives the folder of castplug's own
// binary with links resolved. The path is empty when the lookup fails.
std::filesystem::path CastplugDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&CastplugDirectory), &info) == 0 ||
      info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    return {};
  }
  std::error_code ec;
  std::filesystem::path file = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) return {};
  return file.parent_path();
}

}  // namespace castplug
