// The host side of the plug-in interface: a PluginHostRecord whose service entries work, for
// every program that hosts plug-ins (the processing library stand-in, the tests, plughost).
// All services run on one service thread: timers on the steady clock, manual events, HTTP
// through libcurl's multi interface, path watches through inotify, whole-file reads, TCP
// servers and connections. Callbacks are delivered on the service thread only, never inline
// in the entry that caused them. Destroying an object waits for a callback of it that is
// running on another thread; no callback of it starts after its destroy entry returned.
// Pending reads and requests are completed with a cancelled result during their destroy, so
// that the plug-in can release their contexts.
//
// What the host makes of the entries whose meaning is its own:
//   timer operation (a=0): stop; timer query: running.
//   manual-event query: a trigger waits for delivery.
//   HTTP method 0 GET, 1 POST; setting: the number of redirects to follow (0 none);
//   HTTP operation (a=1): set the request body to (b: data, c: length);
//   second send form results: 0 done, 1 failed, 2 cancelled; first form: 1 done, 0 not.
//   path-watch codes: 0 other change, 1 created, 2 modified, 3 deleted, 4 the watch failed,
//   with the path relative to the watched folder (for a watched file: its name).
//   server operation (a=1): the local port of the first listening socket; server query:
//   listening. Server error codes: 5 an accept failed (value: errno), 6 a client was refused
//   (text: its address).
//   socket events: 0 connected, 2 data, 1 closed; socket query: open; socket operation
//   (a=0): close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "abi/kelmor_plugin.h"

namespace pluginhost {

// The most a file read or an HTTP response body delivers (the metadata framing's cap): a
// larger file, or a body that goes on, completes as failed.
inline constexpr std::size_t kMaxFileReadBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxHttpBodyBytes = std::size_t{16} << 20;

namespace detail {
struct Context;
}

class PluginHost {
 public:
  struct Options {
    uint8_t host_version = 7;
    uint8_t host_family = 1;
    uint32_t vars_compatibility = 2;
    // Destroying an object waits for every running callback of the host, not only for one
    // of that object (as some hosts do); a destroy from inside a callback does not wait.
    bool destroy_waits_for_any_callback = false;
  };

  PluginHost();
  explicit PluginHost(const Options& options);
  // Every service object must have been destroyed before.
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  const PluginHostRecord* record() const { return &record_; }
  // What the host hands to an instance's StartUpdate.
  HostServicesContext context() const;
  // True on the thread that delivers the callbacks.
  bool OnServiceThread() const;

 private:
  PluginHostRecord record_{};
  std::unique_ptr<detail::Context> context_;
};

// The host's logger callback: hands each message to the sink (by default standard error,
// "[severity] text").
void HostLog(int32_t severity, const char* text);
void SetLogSink(std::function<void(int32_t severity, std::string_view text)> sink);

// The eight preset-manager callbacks over one folder; names are relative UTF-16 paths and
// may not leave the folder. Writes go through a temporary file and a rename.
class PresetFolder {
 public:
  explicit PresetFolder(std::string root);
  const std::string& root() const { return root_; }
  void* user() { return this; }

  static const char* Read(const char16_t* name, void* user);
  static void Free(const char* text, void* user);
  static int32_t Write(const char16_t* name, const char* text, void* user);
  static int32_t Exists(const char16_t* name, void* user);  // 0 exists, -1 absent
  static const char16_t** GetAll(void* user);               // null-terminated, sorted
  static void FreeAll(const char16_t** names, void* user);
  static int32_t Remove(const char16_t* name, void* user);
  static int32_t Rename(const char16_t* from, const char16_t* to, void* user);

  // Hands the callbacks to a plug-in's parameters object.
  void Install(const PluginDescriptor& plugin, PluginParameters* parameters, bool read_only);

 private:
  std::string root_;
};

}  // namespace pluginhost
