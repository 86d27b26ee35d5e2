// The process-wide registry of sub-plug-in libraries: each library file is loaded and
// initialised once per process (under one mutex), whatever number of configurations and
// instances use it, and its StaticExit runs once when castplug is unloaded or the process
// ends, after which its logger is reset and it is closed.
// Libraries are keyed by their canonical path, so two spellings of one file share a record.
// Threads: any; loads are serialised, and the library's Init, logger set-up and StaticInit
// run under the registry mutex (a sub-plug-in must not load another one from there).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "abi/kelmor_plugin.h"

namespace castplug {

// One library that was loaded and initialised. Destroying a record does not unload it;
// UnloadPluginLibraries does.
struct PluginLibrary {
  virtual ~PluginLibrary() = default;
  void* module = nullptr;
  std::string path;  // the registry key
  const PluginDescriptor* descriptor = nullptr;
};

// The record of the library at `path`, empty when it can not be used. The first call for a
// key loads and initialises it; later calls return the remembered result, also an empty
// one, without touching the file again. Refusals of an existing file are logged once at WARN.
std::shared_ptr<PluginLibrary> AcquirePluginLibrary(const std::filesystem::path& path);

// The registry key of `path`: its canonical form (symbolic links, "." and ".." resolved) as
// far as it exists, the rest normalised.
std::string PluginLibraryKey(const std::filesystem::path& path);

// StaticExit of every library that initialised, in key order, then its logger reset and
// the library closed; then the registry is empty. No sub-plug-in instance may be left.
void UnloadPluginLibraries();
void UnloadPluginLibrariesAtExit();

// The logger callback every sub-plug-in library gets: severity 10 is dropped, the rest
// reaches castplug's main logger like castplug's own messages. Any thread.
void SubPluginLogSink(int32_t severity, const char* text);

// The folder of the module that holds castplug's code (found with dladdr), empty when it
// can not be determined. Sub-plug-ins are looked for only there.
std::filesystem::path CastplugDirectory();

}  // namespace castplug
