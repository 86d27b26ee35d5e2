// The search for the processing library at start: the attempts of procloader::Load
// (beside the program, in the working directory, under the bare name), then the same
// library file in the program's directory and in each parent directory above it, the
// root itself not included. The search stops at the first library that loads, or at
// one that was found but lacks a required entry. Main thread, at start; each attempt
// blocks while the library loads.
#pragma once

#include <memory>
#include <string>

#include "process/procloader/procloader.h"
#include "tools/base/error.h"

namespace r7zqqor {

// The search from the running program's directory.
base::Result<std::unique_ptr<procloader::Process>> findLibPath(const procloader::Config& config);
// The same search with `dir` in place of the program's directory.
base::Result<std::unique_ptr<procloader::Process>> findLibPathFrom(const procloader::Config& config,
                                                                   const std::string& dir);

}  // namespace r7zqqor
