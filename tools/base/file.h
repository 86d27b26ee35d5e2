// Whole-file writes that a reader (or a crash) never sees half done. Blocks for the write
// and the fsync; any thread, one writer per file at a time.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace base {

struct WriteFileOptions {
  // Permissions of a new file, before the umask.
  mode_t mode = 0666;
  // The temporary file, in the target's folder; empty: the target's path with ".tmp".
  std::string temp;
};

// Where a write through a temporary file stopped; the caller words the message.
struct WriteFileError {
  enum class Step { kCreate, kWrite, kRename };
  Step step;
  // The temporary file (kCreate, kWrite) or the target (kRename).
  std::string file;
  // errno of the failed call.
  int err;
};

// Writes `bytes` to a temporary file (a link there is not followed), flushes it to disk,
// and renames it over `path`. On failure the temporary file is gone and `path` is as it was.
std::expected<void, WriteFileError> WriteFileAtomic(const std::string& path, std::string_view bytes,
                                                    const WriteFileOptions& options = {});

}  // namespace base
