/*
 * Offers the merge as a C interface on integer handles, kept in process-wide tables. A caller
 * creates a merger from a base, adds descriptions with a configuration each, fetches the text and
 * deletes both kinds of handle. Every entry runs inside Guard and reports failure as 0, -1 or
 * null. The lock covers only table access, not the work on an object, so a handle must not be used
 * or deleted by one thread while another is using it.
 */
#include "castplug/subplug/varsmuxer/varsmuxer.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "castplug/subplug/varsmuxer/merge.h"
#include "tools/plog/log.h"

namespace {

using castplug::vars::MergeConfig;
using castplug::vars::Process;

// `error` belongs to the latest MuxVarsAdd and `output` to the latest MuxVarsGet. Both are stored
// here because callers receive pointers into them.
struct muxVarsHolder {
  Process process;
  std::optional<std::string> error;
  std::optional<std::string> output;
};

// The live handles of both kinds; one counter, so no handle is ever reused or shared.
struct HandleTables {
  std::mutex mutex;
  // Counting starts at 1, which leaves 0 free as the failure value of the creating calls.
  uintptr_t next = 1;
  std::unordered_map<uintptr_t, std::unique_ptr<muxVarsHolder>> mergers;
  std::unordered_map<uintptr_t, std::unique_ptr<MergeConfig>> configs;
};

// Built on first use, which the language makes safe against concurrent first calls.
HandleTables& Tables() {
  static HandleTables tables;
  return tables;
}

template <typename T>
T* Find(std::unordered_map<uintptr_t, std::unique_ptr<T>>& map, uintptr_t handle) {
  // The pointer outlives the lock. Inserting other handles does not move the object, since the map
  // holds only a pointer to it; it stays valid until its handle is erased.
  std::lock_guard lock(Tables().mutex);
  auto it = map.find(handle);
  return it == map.end() ? nullptr : it->second.get();
}

template <typename T>
uintptr_t Insert(std::unordered_map<uintptr_t, std::unique_ptr<T>>& map, std::unique_ptr<T> v) {
  std::lock_guard lock(Tables().mutex);
  const uintptr_t handle = Tables().next++;
  map.emplace(handle, std::move(v));
  return handle;
}

template <typename T>
bool Erase(std::unordered_map<uintptr_t, std::unique_ptr<T>>& map, uintptr_t handle) {
  // Declared before the lock so that it is destroyed after the unlock: freeing a large document
  // does not hold up other handles.
  std::unique_ptr<T> gone;
  std::lock_guard lock(Tables().mutex);
  auto it = map.find(handle);
  if (it == map.end()) return false;
  gone = std::move(it->second);
  map.erase(it);
  return true;
}

muxVarsHolder* Merger(const char* entry, uintptr_t handle) {
  muxVarsHolder* m = Find(Tables().mergers, handle);
  if (m == nullptr) plog::Error("%s: invalid merger handle %v", entry, handle);
  return m;
}

MergeConfig* Config(const char* entry, uintptr_t handle) {
  MergeConfig* c = Find(Tables().configs, handle);
  if (c == nullptr) plog::Error("%s: invalid configuration handle %v", entry, handle);
  return c;
}

// Building a string_view from a null pointer is undefined, so null is read as empty text.
std::string_view Text(const char* s) {
  return s == nullptr ? std::string_view() : std::string_view(s);
}

// The entry convention: no exception leaves the interface.
template <typename R, typename F>
R Guard(const char* entry, R failed, F&& f) {
  // Callers on the C side can't handle a C++ exception, so it is logged and replaced by `failed`,
  // the entry's own error value.
  try {
    return f();
  } catch (const std::exception& e) {
    plog::Error("%s: unexpected exception: %s", entry, e.what());
  } catch (...) {
    plog::Error("%s: unexpected unknown exception", entry);
  }
  return failed;
}

}  // namespace

extern "C" {

// Failures are only logged, as no merger exists yet that could keep the text for MuxVarsError.
uintptr_t MuxVarsCreate(const char* base) {
  return Guard("MuxVarsCreate", uintptr_t{0}, [&]() -> uintptr_t {
    auto read = castplug::vars::ReadProcess(Text(base));
    if (!read) {
      plog::Error("MuxVarsCreate: XML error %v", read.error());
      return 0;
    }
    if (auto err = read->Initialize("")) {
      plog::Error("MuxVarsCreate: Initialize error %v", *err);
      return 0;
    }
    auto holder = std::make_unique<muxVarsHolder>();
    holder->process = std::move(*read);
    return Insert(Tables().mergers, std::move(holder));
  });
}

int32_t MuxVarsAdd(uintptr_t merger, const char* module, const char* vars, uintptr_t config) {
  return Guard("MuxVarsAdd", int32_t{-1}, [&]() -> int32_t {
    muxVarsHolder* m = Merger("MuxVarsAdd", merger);
    if (m == nullptr) return -1;
    // Cleared first, so that after a successful add MuxVarsError returns null rather than an older
    // message.
    m->error.reset();
    const MergeConfig* c = Config("MuxVarsAdd", config);
    if (c == nullptr) {
      m->error = "invalid configuration handle " + std::to_string(config);
      return -1;
    }
    auto added = castplug::vars::ReadProcess(Text(vars));
    if (!added) {
      m->error = added.error();
      return -1;
    }
    if (auto err = added->Initialize(Text(module))) {
      m->error = *err;
      return -1;
    }
    // Merged into a copy, so that a failed merge leaves the document whole.
    Process next = m->process;
    if (auto err = castplug::vars::MergePosition(next, std::move(*added), MergeConfig(*c))) {
      m->error = *err;
      return -1;
    }
    // The only place where the merger's document changes. Every failure returns before it, so the
    // caller can still fetch the result of the earlier adds.
    m->process = std::move(next);
    return 0;
  });
}

// The pointer is valid until the next MuxVarsAdd on this merger or its deletion. Null means either
// no error or an unknown handle.
const char* MuxVarsError(uintptr_t merger) {
  return Guard("MuxVarsError", static_cast<const char*>(nullptr), [&]() -> const char* {
    muxVarsHolder* m = Merger("MuxVarsError", merger);
    if (m == nullptr || !m->error) return nullptr;
    return m->error->c_str();
  });
}

const char* MuxVarsGet(uintptr_t merger) {
  return Guard("MuxVarsGet", static_cast<const char*>(nullptr), [&]() -> const char* {
    muxVarsHolder* m = Merger("MuxVarsGet", merger);
    if (m == nullptr) return nullptr;
    // Written anew on each call, which ends the life of the pointer returned before; callers copy
    // the text if they need it longer.
    m->output = m->process.MarshalXML("", "  ");
    return m->output->c_str();
  });
}

// Also ends the life of the texts returned by MuxVarsError and MuxVarsGet. A second delete finds
// no entry and returns -1.
int32_t MuxVarsDelete(uintptr_t merger) {
  return Guard("MuxVarsDelete", int32_t{-1}, [&]() -> int32_t {
    if (Erase(Tables().mergers, merger)) return 0;
    plog::Error("MuxVarsDelete: invalid merger handle %v", merger);
    return -1;
  });
}

uintptr_t MuxConfigNew() {
  return Guard("MuxConfigNew", uintptr_t{0},
               [&] { return Insert(Tables().configs, std::make_unique<MergeConfig>()); });
}

int32_t MuxConfigDelete(uintptr_t config) {
  return Guard("MuxConfigDelete", int32_t{-1}, [&]() -> int32_t {
    if (Erase(Tables().configs, config)) return 0;
    plog::Error("MuxConfigDelete: invalid configuration handle %v", config);
    return -1;
  });
}

// The position is not checked here. One without a name makes the later merge use the ordered
// passes.
int32_t MuxConfigSetPos(uintptr_t config, int32_t pos) {
  return Guard("MuxConfigSetPos", int32_t{-1}, [&]() -> int32_t {
    MergeConfig* c = Config("MuxConfigSetPos", config);
    if (c == nullptr) return -1;
    c->Pos = pos;
    return 0;
  });
}

// The error text goes to the log only; a caller that wants to show it has to produce it itself.
// After an unknown key the configuration is unchanged and can still be used.
int32_t MuxConfigAddOption(uintptr_t config, const char* key, const char* value) {
  return Guard("MuxConfigAddOption", int32_t{-1}, [&]() -> int32_t {
    MergeConfig* c = Config("MuxConfigAddOption", config);
    if (c == nullptr) return -1;
    if (auto err = castplug::vars::MergeConfigAddOption(*c, Text(key), Text(value))) {
      plog::Error("MuxConfigAddOption: %s", *err);
      return -1;
    }
    return 0;
  });
}

}  // extern "C"
