// The callbacks a processing library calls: the logger callback and the preset-manager
// table. They run on whatever threads the library calls them from.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "process/procloader/binding.h"
#include "tools/base/utf.h"
#include "tools/plog/log.h"

// Connects a processing library's C callbacks to the C++ logger and preset managers. A manager is
// registered under a number, which CallSetPresetManager hands over as the user pointer; the
// library returns it with each call, and the pmgr functions convert names to UTF-8 and pass on to
// the exported functions, which look the manager up. The logger slot and the handle table are
// shared by the whole program, each under its own lock. Texts and name lists given to the library
// are allocated with malloc or calloc and come back through the matching free callbacks.
#define KELMOR_EXPORT __attribute__((visibility("default")))

namespace procloader {

namespace {

// The one logger slot shared by every bound library.
std::shared_mutex& LoggerLock() {
  static std::shared_mutex mu;
  return mu;
}
std::shared_ptr<Logger>& LoggerSlot() {
  static std::shared_ptr<Logger> slot;
  return slot;
}

// The handle table of preset-manager bindings.
struct HandleTable {
  // Guards both the counter and the map.
  std::shared_mutex mu;
  // Counting starts at 1, so a null user pointer matches no binding.
  uintptr_t next = 1;
  std::unordered_map<uintptr_t, std::shared_ptr<PresetManager>> bindings;
};
HandleTable& Handles() {
  static HandleTable table;
  return table;
}

// Returns a shared owner and drops the lock before the manager is called. A manager released
// meanwhile thus lives until the running call ends, and a slow one does not block the table.
std::shared_ptr<PresetManager> LookUp(uintptr_t handle) {
  auto& t = Handles();
  std::shared_lock lock(t.mu);
  auto it = t.bindings.find(handle);
  if (it == t.bindings.end()) {
    plog::Error("preset manager: unknown handle %d", handle);
    return nullptr;
  }
  return it->second;
}

// The copy must come from malloc because pmgr_free releases it with free.
char* DupText(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

char16_t* DupText16(std::u16string_view text) {
  // The size counts 16-bit units plus the terminator: two units of text need (2 + 1) * 2 = 6
  // bytes.
  auto* copy = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (!copy) return nullptr;
  std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
  copy[text.size()] = u'\0';
  return copy;
}

// The user pointer is a table number in disguise and must not be dereferenced.
uintptr_t UserHandle(void* user) {
  return reinterpret_cast<uintptr_t>(user);
}

// The library hands names as UTF-16; a null name is refused without reaching the manager.
extern "C" char* pmgr_read(const char16_t* name, void* user) {
  if (!name) return nullptr;
  // The temporary UTF-8 string lives until the end of the full expression, so its pointer is valid
  // throughout the call.
  return go_pmgr_read(UserHandle(user), base::Utf16ToUtf8(name).c_str());
}
extern "C" void pmgr_free(void* text) {
  std::free(text);
}
extern "C" int pmgr_write(const char16_t* name, const char* text, void* user) {
  if (!name) return -1;
  return go_pmgr_write(UserHandle(user), base::Utf16ToUtf8(name).c_str(), text);
}
extern "C" int pmgr_exists(const char16_t* name, void* user) {
  if (!name) return -1;
  return go_pmgr_exists(UserHandle(user), base::Utf16ToUtf8(name).c_str());
}
extern "C" char16_t** pmgr_getall(void* user) {
  return go_pmgr_getall(UserHandle(user));
}
extern "C" void pmgr_freeall(char16_t** names) {
  if (!names) return;
  // A null entry marks the end of the list, so the names go first and the array last.
  for (char16_t** n = names; *n; ++n) std::free(*n);
  std::free(names);
}
extern "C" int pmgr_remove(const char16_t* name, void* user) {
  if (!name) return -1;
  return go_pmgr_remove(UserHandle(user), base::Utf16ToUtf8(name).c_str());
}
extern "C" int pmgr_rename(const char16_t* old_name, const char16_t* new_name, void* user) {
  if (!old_name || !new_name) return -1;
  return go_pmgr_rename(UserHandle(user), base::Utf16ToUtf8(old_name).c_str(),
                        base::Utf16ToUtf8(new_name).c_str());
}

class LevelLogger final : public Logger {
 public:
  void Log(LogSeverity severity, std::string_view text) override {
    // The text is passed as an argument, not as the format, so percent signs in it are printed as
    // they are.
    plog::Level(severity, "%s", text);
  }
};

}  // namespace

std::shared_ptr<Logger> NewLevelLogger() {
  return std::make_shared<LevelLogger>();
}

namespace internal {

void StoreLogger(std::shared_ptr<Logger> logger) {
  // The exclusive lock waits for running go_log calls, which hold the shared one. A logger must
  // therefore not store another logger from inside its own Log.
  std::unique_lock lock(LoggerLock());
  LoggerSlot() = std::move(logger);
}

uintptr_t RegisterPresetManager(std::shared_ptr<PresetManager> manager) {
  auto& t = Handles();
  std::unique_lock lock(t.mu);
  const uintptr_t handle = t.next++;
  t.bindings.emplace(handle, std::move(manager));
  return handle;
}

void ReleasePresetManager(uintptr_t handle) {
  auto& t = Handles();
  std::unique_lock lock(t.mu);
  // Erasing an unknown handle does nothing. Later callbacks with this handle find no manager and
  // report failure.
  t.bindings.erase(handle);
}

void CallSetPresetManager(setPresetManager_t entry, void* params, bool flag, uintptr_t handle) {
  // The order of the arguments is the contract with the library's entry point, and the handle goes
  // in as the pointer that each callback receives as user.
  entry(params, &pmgr_read, &pmgr_free, &pmgr_write, &pmgr_exists, &pmgr_getall, &pmgr_freeall,
        &pmgr_remove, &pmgr_rename, flag ? 1 : 0, reinterpret_cast<void*>(handle));
}

}  // namespace internal
}  // namespace procloader

using procloader::LookUp;

extern "C" {

KELMOR_EXPORT void go_log(int32_t severity, const char* text) {
  std::shared_lock lock(procloader::LoggerLock());
  // With no logger stored the message is dropped; a null text is logged as an empty one.
  if (auto& logger = procloader::LoggerSlot()) logger->Log(severity, text ? text : "");
}

KELMOR_EXPORT char* go_pmgr_read(uintptr_t handle, const char* name) {
  auto m = LookUp(handle);
  if (!m) return nullptr;
  auto text = m->Read(name);
  // Null tells the library that nothing was read; otherwise it owns the copy until it calls
  // pmgr_free.
  return text ? procloader::DupText(*text) : nullptr;
}

KELMOR_EXPORT int go_pmgr_write(uintptr_t handle, const char* name, const char* text) {
  auto m = LookUp(handle);
  // 0 means success, and -1 stands for an unknown handle as well as for a refusal by the manager.
  // A null text is written as an empty one.
  return m && m->Write(name, text ? text : "") ? 0 : -1;
}

KELMOR_EXPORT int go_pmgr_exists(uintptr_t handle, const char* name) {
  auto m = LookUp(handle);
  // Follows the same status convention: 0 means that the preset exists, not that it is missing.
  return m && m->Exists(name) ? 0 : -1;
}

KELMOR_EXPORT int go_pmgr_remove(uintptr_t handle, const char* name) {
  auto m = LookUp(handle);
  return m && m->Remove(name) ? 0 : -1;
}

KELMOR_EXPORT int go_pmgr_rename(uintptr_t handle, const char* old_name, const char* new_name) {
  auto m = LookUp(handle);
  return m && m->Rename(old_name, new_name) ? 0 : -1;
}

KELMOR_EXPORT char16_t** go_pmgr_getall(uintptr_t handle) {
  auto m = LookUp(handle);
  const std::vector<std::string> names = m ? m->GetAll() : std::vector<std::string>{};
  // One slot more than there are names, zeroed by calloc, ends the list: two names take three
  // slots. An unknown handle gives a list with the end mark alone, not null.
  auto** array = static_cast<char16_t**>(std::calloc(names.size() + 1, sizeof(char16_t*)));
  if (!array) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    array[i] = procloader::DupText16(base::Utf8ToUtf16(names[i]));
  }
  return array;
}

}  // extern "C"
