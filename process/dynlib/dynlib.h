// Loading of shared libraries by path, lookup of their exports by name, and the
// path of the module that holds the running code. The processing-library binding
// and the plug-in loader load every library through this module.
// Any thread may call these; a `Library` value is not locked, its holder serialises
// `Load` and `Close` on it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "tools/base/error.h"

namespace dynlib {

// Base errors; callers test for them through any wrapping with base::IsError.
const base::Error& ErrCanNotLoad();      // "can not load dynamic library"
const base::Error& ErrSymbolNotFound();  // "symbol not found"

// The error of a failed load or lookup: wraps `base_err`, with the message
//   "<base>: <name>"                when the system text is empty,
//   "<base>: <system text>"         when the system text already names `name`,
//   "<base>: <name>: <system text>" otherwise.
base::Error WrapSysError(const base::Error& base_err, std::string_view name,
                         std::string_view sys_text);

// Raised by MustSymbol; carries the lookup error.
class SymbolError : public std::runtime_error {
 public:
  explicit SymbolError(base::Error err)
      : std::runtime_error(err.Message()), error_(std::move(err)) {}
  const base::Error& error() const { return error_; }

 private:
  base::Error error_;
};

// A loaded library, or nothing. Copies share the one module handle. A library, once
// loaded, stays mapped until the process ends: `Close` only forgets the handle, so
// addresses obtained earlier stay callable.
class Library {
 public:
  // Stores the path, then loads it (dlopen RTLD_NOW | RTLD_LOCAL).
  base::Status Load(std::string_view path);
  void Close() { lib_ = nullptr; }
  bool IsOk() const { return lib_ != nullptr; }
  // The path last given to Load, also when that load failed.
  const std::string& GetPath() const { return path_; }
  base::Result<void*> GetSymbol(std::string_view name) const;
  // As GetSymbol; a failure is raised as SymbolError.
  void* MustSymbol(std::string_view name) const;
  void* Native() const { return lib_; }

 private:
  void* lib_ = nullptr;
  std::string path_;
};

// The canonical path of the module file (program or library) that contains this code;
// empty when it cannot be found.
std::string GetThisLibraryPath();

}  // namespace dynlib
