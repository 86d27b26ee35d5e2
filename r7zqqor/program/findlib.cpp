#include "r7zqqor/program/findlib.h"

#include <filesystem>

#include "process/dynlib/dynlib.h"
#include "tools/plog/log.h"

namespace r7zqqor {

base::Result<std::unique_ptr<procloader::Process>> findLibPath(const procloader::Config& config) {
  const std::string self = dynlib::GetThisLibraryPath();
  return findLibPathFrom(config, std::filesystem::path(self).parent_path().string());
}

base::Result<std::unique_ptr<procloader::Process>> findLibPathFrom(const procloader::Config& config,
                                                                   const std::string& dir) {
  auto process = procloader::Load(config);
  if (process) {
    plog::Verbose3("DLL found");
    return process;
  }
  // Library is the file name without extension; Load appends it.
  const std::filesystem::path file = std::filesystem::path(config.Library).filename();
  std::filesystem::path d = dir;
  // A library that was found but lacks an entry ends the search: a parent's copy
  // would hide a broken installation.
  while (!process && !base::IsError(process.error(), procloader::ErrMissingFunction())) {
    if (d.empty() || d.parent_path() == d) break;
    plog::Verbose3("Search DLL in %s", d.string());
    procloader::Config in_dir = config;
    in_dir.Library = (d / file).string();
    process = procloader::Load(in_dir);
    d = d.parent_path();
  }
  return process;
}

}  // namespace r7zqqor
