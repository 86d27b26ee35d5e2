/*
 * Wraps the system loader: opens shared libraries, looks up symbols and finds the file of the
 * module this code is linked into. Load must succeed before GetSymbol can find anything;
 * MustSymbol builds on GetSymbol and turns its error into an exception. Failures carry the
 * loader's own text, which is per-thread state that is cleared before a call and fetched right
 * after it.
 */
#include "process/dynlib/dynlib.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace dynlib {

namespace {

// The loader's last error text, or empty when it reports none. dlerror() also clears it.
std::string TakeLoaderError() {
  const char* text = dlerror();
  return text ? std::string(text) : std::string();
}

std::string RealPath(const char* path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter. A
  // path that cannot be resolved gives an empty string.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path, nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

const base::Error& ErrCanNotLoad() {
  static const base::Error err = base::Error::New("can not load dynamic library");
  return err;
}

const base::Error& ErrSymbolNotFound() {
  static const base::Error err = base::Error::New("symbol not found");
  return err;
}

base::Error WrapSysError(const base::Error& base_err, std::string_view name,
                         std::string_view sys_text) {
  std::string msg = base_err.Message();
  msg += ": ";
  if (sys_text.empty()) {
    msg += name;
  } else if (sys_text.find(name) == std::string_view::npos) {
    msg += name;
    msg += ": ";
    msg += sys_text;
  } else {
    msg += sys_text;
  }
  // Wrapping keeps the base error recognisable to base::IsError, whatever the message says.
  return base::Error::Wrap(base_err, std::move(msg));
}

base::Status Library::Load(std::string_view path) {
  path_ = std::string(path);
  // Discards an error left by earlier loader calls, so that the text taken below belongs to this
  // dlopen.
  dlerror();
  void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // A failed load also drops the handle of an earlier successful one, while path_ already names
    // the new file.
    lib_ = nullptr;
    return base::Fail(WrapSysError(ErrCanNotLoad(), path_, TakeLoaderError()));
  }
  lib_ = handle;
  return {};
}

base::Result<void*> Library::GetSymbol(std::string_view name) const {
  // dlsym needs a terminated string, which a string_view does not promise.
  const std::string symbol(name);
  if (!lib_) return base::Fail(WrapSysError(ErrSymbolNotFound(), symbol, "library not loaded"));
  dlerror();
  void* address = dlsym(lib_, symbol.c_str());
  const std::string sys_text = TakeLoaderError();
  // A symbol whose value is null serves no caller as an entry point either.
  if (!address) return base::Fail(WrapSysError(ErrSymbolNotFound(), symbol, sys_text));
  return address;
}

void* Library::MustSymbol(std::string_view name) const {
  auto symbol = GetSymbol(name);
  if (!symbol) throw SymbolError(symbol.error());
  return *symbol;
}

std::string GetThisLibraryPath() {
  Dl_info info{};
  link_map* map = nullptr;
  // The address of this very function identifies the module, so a copy linked into a shared
  // library reports that library and not the program.
  if (dladdr1(reinterpret_cast<void*>(&GetThisLibraryPath), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0) {
    return {};
  }
  // The main program's link map has an empty name; its file is /proc/self/exe.
  if (map && map->l_name && map->l_name[0] != '\0') return RealPath(map->l_name);
  if (map && map->l_name && map->l_name[0] == '\0') return RealPath("/proc/self/exe");
  // Reached when the link map gives no name; the file name from dladdr1 is the remaining source.
  return info.dli_fname ? RealPath(info.dli_fname) : std::string();
}

}  // namespace dynlib
