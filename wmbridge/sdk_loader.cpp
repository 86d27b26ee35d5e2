#include "wmbridge/sdk_loader.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wmbridge {
namespace {

// The online file creator is a C++ function; its exported (mangled) name.
constexpr const char* kCreateOnlineFileSymbol =
    "_ZN11KantarMedia33CreateOnlineSnapFileAudioEmbedderEPNS_17IEmbedderListenerEPPNS_"
    "22ISnapFileAudioEmbedderEPKcS6_iS6_";

// The file mapped at `address`, from the kernel's list of this process's
// mappings; the kernel always names it by absolute path.
std::string MappedFile(uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode;
    fields >> range >> perms >> offset >> device >> inode;
    size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (address < start || address >= end) continue;
    std::string path;
    std::getline(fields >> std::ws, path);
    return path;
  }
  return {};
}

}  // namespace

std::string ModuleDirectory() {
  try {
    Dl_info info{};
    void* self = reinterpret_cast<void*>(&ModuleDirectory);
    if (dladdr(self, &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    // A module loaded by a relative name keeps that name; the folder it names
    // depends on the current directory, so ask the kernel for the real file.
    if (path.empty() || path[0] != '/') path = MappedFile(reinterpret_cast<uintptr_t>(self));
    if (path.empty() || path[0] != '/') return {};
    return std::filesystem::path(path).parent_path().string();
  } catch (const std::exception&) {
    return {};
  }
}

bool CDynLoader::Load(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  return module_ != nullptr;
}

void* CDynLoader::Function(const char* name) const {
  void* fn = module_ != nullptr ? dlsym(module_, name) : nullptr;
  if (fn == nullptr) throw std::runtime_error("Missing function in library");
  return fn;
}

const FileSdk* LoadedFileSdk() {
  static const FileSdk* const sdk = []() -> const FileSdk* {
    try {
      std::string dir = ModuleDirectory();
      if (dir.empty()) return nullptr;
      CDynLoader loader;
      if (!loader.Load(dir + "/" + kFileSdkFile)) return nullptr;
      static FileSdk bound;
      bound.create = reinterpret_cast<decltype(bound.create)>(
          loader.Function("KantarMedia_CreateSnapFileAudioEmbedder"));
      bound.create_online =
          reinterpret_cast<decltype(bound.create_online)>(loader.Function(kCreateOnlineFileSymbol));
      bound.destroy = reinterpret_cast<decltype(bound.destroy)>(
          loader.Function("KantarMedia_DestroySnapFileAudioEmbedder"));
      try {
        bound.get_version = reinterpret_cast<decltype(bound.get_version)>(
            loader.Function("KantarMedia_GetVersion"));
      } catch (const std::runtime_error&) {
        bound.get_version = nullptr;
      }
      return &bound;
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return sdk;
}

}  // namespace wmbridge
