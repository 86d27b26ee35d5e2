// The frame every exported entry point runs in: the null-handle test, the instance's log
// header for the duration of the call, and containment of every exception, logged with the
// entry's name. No exception crosses the library boundary.
// Any thread; the audio entry passes kAudio so that its messages take the lock-free queue.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "castplug/host/log_bridge.h"

namespace castplug {

enum class EntryLog { kMain, kAudio };

// Logs "<name>: unexpected exception: <what>" or "<name>: unexpected unknown exception" for
// the exception being handled. Call only inside a catch block.
void LogCaughtException(const char* name, EntryLog log) noexcept;
// Logs "plugtarvel_<name><suffix>" at ERROR.
void LogNullHandle(const char* name, const char* suffix, EntryLog log) noexcept;

// Runs `work` and returns its result, or `failure` after a caught exception.
template <typename R, typename F>
R GuardedEntry(const char* name, R failure, F&& work, EntryLog log = EntryLog::kMain) noexcept {
  try {
    return std::forward<F>(work)();
  } catch (...) {
    LogCaughtException(name, log);
    return failure;
  }
}

template <typename F>
void GuardedEntry(const char* name, F&& work, EntryLog log = EntryLog::kMain) noexcept {
  try {
    std::forward<F>(work)();
  } catch (...) {
    LogCaughtException(name, log);
  }
}

// How an entry answers a null handle.
struct NullHandle {
  const char* suffix;  // " without valid instance", " without client", or null: silent
};
inline constexpr NullHandle kWithoutInstance{" without valid instance"};
inline constexpr NullHandle kWithoutClient{" without client"};
inline constexpr NullHandle kSilent{nullptr};

// The frame of an entry that takes a handle. `header` is the handle's log header text (the
// instance's; for a client, its instance's). The header stays set while the caught
// exception is logged, and is restored afterwards.
template <typename R, typename H, typename Header, typename F>
R HandleEntry(const char* name, H* handle, NullHandle null, R failure, Header&& header, F&& work,
              EntryLog log = EntryLog::kMain) noexcept {
  if (handle == nullptr) {
    if (null.suffix != nullptr) LogNullHandle(name, null.suffix, log);
    return failure;
  }
  try {
    LogHeaderScope scope(std::forward<Header>(header)(*handle));
    try {
      return std::forward<F>(work)(*handle);
    } catch (...) {
      LogCaughtException(name, log);
      return failure;
    }
  } catch (...) {
    LogCaughtException(name, log);
    return failure;
  }
}

template <typename H, typename Header, typename F>
void HandleEntry(const char* name, H* handle, NullHandle null, Header&& header, F&& work,
                 EntryLog log = EntryLog::kMain) noexcept {
  HandleEntry(
      name, handle, null, 0, std::forward<Header>(header),
      [&](H& h) {
        std::forward<F>(work)(h);
        return 0;
      },
      log);
}

}  // namespace castplug
