// Whole-file reads, and whole-file writes that a reader (or a crash) never sees half done.
// Blocks for the read, the write and the fsync; any thread, one writer per file at a time.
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

// Where a whole-file read stopped; the caller words the message.
struct ReadFileError {
  enum class Step { kOpen, kRead };
  Step step;
  // errno of the failed call.
  int err;
};

// Every byte of the file at `path` (a link is followed), read to its end.
std::expected<std::string, ReadFileError> ReadWholeFile(const std::string& path);

// Moves a damaged file out of the way without losing an earlier copy: `path` is renamed to
// the first free name of "<path>.bad", "<path>.bad.1", "<path>.bad.2", ... (an existing
// copy is never replaced). Returns the new name, or the errno of the failure (ENOENT when
// `path` does not exist, EEXIST when every name up to "<path>.bad.999" is taken).
std::expected<std::string, int> KeepAside(const std::string& path);

}  // namespace base
