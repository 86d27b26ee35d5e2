/*
 * Replaces, reads and sets aside whole files through POSIX calls, reporting errno with the failed
 * step or alone. A write goes to a temporary file, then fsync, close and rename in that order, so
 * the target's name changes hands only once the new bytes are complete. No lock is taken, and two
 * writers using the same temporary name would share one file.
 */
#include "tools/base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace base {

std::expected<void, WriteFileError> WriteFileAtomic(const std::string& path, std::string_view bytes,
                                                    const WriteFileOptions& options) {
  using Step = WriteFileError::Step;
  const std::string temp = options.temp.empty() ? path + ".tmp" : options.temp;
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode);
  if (fd < 0) return std::unexpected(WriteFileError{Step::kCreate, temp, errno});
  // The errno value arrives as an argument because unlink may overwrite errno.
  auto fail = [&](Step step, const std::string& file, int err) {
    ::unlink(temp.c_str());
    return std::unexpected(WriteFileError{step, file, err});
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted call wrote nothing, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(Step::kWrite, temp, err);
    }
    // write may accept fewer bytes than asked; the next round continues from here.
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Step::kWrite, temp, err);
  }
  if (::close(fd) != 0) return fail(Step::kWrite, temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(Step::kRename, path, errno);
  return {};
}

std::expected<std::string, ReadFileError> ReadWholeFile(const std::string& path) {
  using Step = ReadFileError::Step;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadFileError{Step::kOpen, errno});
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(ReadFileError{Step::kRead, err});
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::expected<std::string, int> KeepAside(const std::string& path) {
  constexpr int kMaxCopies = 1000;
  for (int n = 0; n < kMaxCopies; ++n) {
    std::string aside = path + ".bad";
    if (n > 0) aside += "." + std::to_string(n);
    // A hard link fails when the name exists, so no earlier copy is ever replaced.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      // For a moment both names reach the file. If the old one cannot be removed, the new one is
      // dropped again and the path stays as it was.
      if (::unlink(path.c_str()) != 0) {
        const int err = errno;
        ::unlink(aside.c_str());
        return std::unexpected(err);
      }
      return aside;
    }
    if (errno == EEXIST) continue;
    // These three codes lead to the rename fallback; others, such as ENOENT, end the search at
    // once.
    if (errno != EPERM && errno != EXDEV && errno != EMLINK) return std::unexpected(errno);
    // A file system without hard links: the rename is checked for a free name first.
    if (::access(aside.c_str(), F_OK) == 0) continue;
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(errno);
    return aside;
  }
  return std::unexpected(EEXIST);
}

}  // namespace base
