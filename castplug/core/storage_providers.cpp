#include "castplug/core/storage_providers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <streambuf>
#include <system_error>

#include "castplug/host/log_bridge.h"

namespace castplug {

namespace fs = std::filesystem;

namespace {

// An output buffer over a file descriptor; sync() writes out and fsyncs, so that a flush
// leaves the text on the disk before the caller renames the file into place. The first
// failure's error number is kept and handed to `report` when the buffer is destroyed.
class SyncedFileBuf : public std::streambuf {
 public:
  SyncedFileBuf(int fd, std::function<void(int)> report) : fd_(fd), report_(std::move(report)) {
    setp(buffer_, buffer_ + sizeof buffer_);
  }
  ~SyncedFileBuf() override {
    sync();
    if (::close(fd_) != 0) Keep(errno);
    if (error_ != 0 && report_) report_(error_);
  }

 protected:
  int_type overflow(int_type ch) override {
    if (!WriteOut()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override {
    if (!WriteOut()) return -1;
    if (::fsync(fd_) == 0) return 0;
    Keep(errno);
    return -1;
  }

 private:
  void Keep(int error) {
    if (error_ == 0) error_ = error != 0 ? error : EIO;
  }
  bool WriteOut() {
    const char* data = pbase();
    size_t left = static_cast<size_t>(pptr() - pbase());
    while (left > 0) {
      const ssize_t n = ::write(fd_, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        Keep(errno);
        return false;
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return true;
  }

  int fd_;
  std::function<void(int)> report_;
  int error_ = 0;
  char buffer_[8192];
};

class SyncedFileStream : public std::ostream {
 public:
  SyncedFileStream(int fd, std::function<void(int)> report)
      : std::ostream(nullptr), buf_(fd, std::move(report)) {
    rdbuf(&buf_);
  }

 private:
  SyncedFileBuf buf_;
};

void SyncDirectory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

CPreset_Provider_File::CPreset_Provider_File(fs::path root) : root_(std::move(root)) {
  std::error_code ec;
  if (!fs::exists(root_ / "state.json", ec) && fs::exists(root_ / "state" / "state.json", ec)) {
    root_ /= "state";
  }
  const fs::file_status status = fs::status(root_, ec);
  if (!fs::status_known(status) || status.type() == fs::file_type::not_found) {
    CP_LOG(2, "State directory %s does not exists, can not start", root_.string());
  }
  IsAvailable();
}

bool CPreset_Provider_File::IsAvailable() {
  if (available_) return true;
  std::error_code ec;
  available_ = fs::is_directory(root_, ec);
  directory_missing_ = !available_;
  return available_;
}

std::optional<fs::path> CPreset_Provider_File::Place(const fs::path& name) const {
  if (!IsSafeStorageName(name)) return std::nullopt;
  return root_ / name;
}

bool CPreset_Provider_File::Exists(const fs::path& name) {
  const auto place = Place(name);
  if (!place) return false;
  std::error_code ec;
  const fs::file_status status = fs::status(*place, ec);
  return fs::status_known(status) && status.type() != fs::file_type::not_found;
}

bool CPreset_Provider_File::IsDirectoryEntry(const fs::path& name) {
  const auto place = Place(name);
  std::error_code ec;
  return place && fs::is_directory(*place, ec);
}

bool CPreset_Provider_File::Remove(const fs::path& name) {
  const auto place = Place(name);
  if (!place) {
    SetLastError(EINVAL);
    return false;
  }
  std::error_code ec;
  fs::remove(*place, ec);
  if (ec) SetLastError(ec.value());
  return !ec;
}

bool CPreset_Provider_File::Rename(const fs::path& from, const fs::path& to) {
  const auto a = Place(from);
  const auto b = Place(to);
  if (!a || !b) {
    SetLastError(EINVAL);
    return false;
  }
  std::error_code ec;
  fs::rename(*a, *b, ec);
  if (ec == std::errc::cross_device_link) {
    fs::copy_file(*a, *b, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::remove(*a, ec);
  }
  if (ec) {
    CP_LOG(2, "Rename %s to %s failed: %d: %s", a->string(), b->string(), ec.value(), ec.message());
    SetLastError(ec.value());
    return false;
  }
  SyncDirectory(b->parent_path());
  return true;
}

std::unique_ptr<std::istream> CPreset_Provider_File::OpenRead(const fs::path& name, int) {
  const auto place = Place(name);
  if (!place) {
    SetLastError(EINVAL);
    return nullptr;
  }
  // The open never waits (a FIFO without a writer would hold the caller for good) and only
  // a regular file is read, no more than one byte past the stored-document limit.
  const int fd = ::open(place->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    SetLastError(errno != 0 ? errno : ENOENT);
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    CP_LOG(3, "Reading %s: not a regular file", place->string());
    SetLastError(EINVAL);
    return nullptr;
  }
  std::string text;
  char buffer[65536];
  while (text.size() <= kMaxStoredJsonBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      SetLastError(error);
      return nullptr;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::make_unique<std::istringstream>(std::move(text));
}

std::unique_ptr<std::ostream> CPreset_Provider_File::OpenWrite(const fs::path& name, int flags) {
  const auto place = Place(name);
  if (!place) {
    SetLastError(EINVAL);
    return nullptr;
  }
  const int create = (flags & kOpenNew) != 0 ? O_EXCL : O_TRUNC;
  const int fd = ::open(place->c_str(), O_WRONLY | O_CREAT | create | O_CLOEXEC, 0666);
  if (fd < 0) {
    SetLastError(errno);
    return nullptr;
  }
  // The stream is destroyed before the provider, as for every stream of a provider.
  return std::make_unique<SyncedFileStream>(fd, [this](int error) { SetLastError(error); });
}

std::vector<fs::path> CPreset_Provider_File::List() {
  std::vector<fs::path> names;
  std::error_code ec;
  fs::directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_error;
    if (!it->is_regular_file(type_error) || type_error) {
      if (type_error) break;
      continue;
    }
    names.push_back(it->path().lexically_relative(root_));
  }
  return names;
}

fs::path CPreset_Provider_File::TemporaryName(const fs::path& name) const {
  thread_local std::mt19937_64 random(std::random_device{}());
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".tmp.%d.%016llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(random()));
  fs::path temporary = name;
  temporary += suffix;
  return temporary;
}

std::shared_ptr<void> CPreset_Provider_File::LockForUpdate(const fs::path&) {
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      CP_LOG(3, "Locking %s failed: %s", root_.string(), std::strerror(errno));
      ::close(fd);
      return nullptr;
    }
  }
  return std::shared_ptr<void>(new int(fd), [](void* held) {
    const int* descriptor = static_cast<int*>(held);
    ::flock(*descriptor, LOCK_UN);
    ::close(*descriptor);
    delete descriptor;
  });
}

int CPreset_Provider_File::RemoveStaleTemporaries(const fs::path& name) {
  if (!IsBareStorageName(name) || IsReadOnly()) return 0;
  const std::string prefix = name.string() + ".tmp.";
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!entry.starts_with(prefix)) continue;
    // "<process>.<16 hex digits>", as TemporaryName makes them.
    const std::string_view rest = std::string_view(entry).substr(prefix.size());
    const size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || rest.size() - dot - 1 != 16) continue;
    long pid = 0;
    bool digits = dot <= 9;
    for (size_t i = 0; digits && i < dot; ++i) {
      digits = rest[i] >= '0' && rest[i] <= '9';
      pid = pid * 10 + (rest[i] - '0');
    }
    if (!digits || pid <= 0 ||
        rest.substr(dot + 1).find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      continue;
    }
    // A process that still runs may be writing it (another instance, even this process).
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code type_error;
    if (!it->is_regular_file(type_error)) continue;
    std::error_code remove_error;
    if (fs::remove(it->path(), remove_error)) {
      ++removed;
      CP_LOG(4, "Removed %s, left by a save that did not complete", entry);
    }
  }
  return removed;
}

fs::path CPreset_Provider_File::WatchDirectory() const {
  return available_ ? root_ : fs::path();
}

std::optional<std::string> CPreset_Provider_Memory::Key(const fs::path& name) {
  if (!IsSafeStorageName(name)) return std::nullopt;
  return name.lexically_normal().generic_string();
}

bool CPreset_Provider_Memory::Exists(const fs::path& name) {
  const auto key = Key(name);
  return key && entries_->contains(*key);
}

bool CPreset_Provider_Memory::Remove(const fs::path& name) {
  const auto key = Key(name);
  if (!key) {
    SetLastError(EINVAL);
    return false;
  }
  return entries_->erase(*key) != 0;
}

bool CPreset_Provider_Memory::Rename(const fs::path& from, const fs::path& to) {
  const auto a = Key(from);
  const auto b = Key(to);
  if (!a || !b) {
    SetLastError(EINVAL);
    return false;
  }
  auto it = entries_->find(*a);
  if (it == entries_->end()) return false;
  if (*a == *b) return true;
  (*entries_)[*b] = it->second;
  entries_->erase(*a);
  return true;
}

std::unique_ptr<std::istream> CPreset_Provider_Memory::OpenRead(const fs::path& name, int) {
  const auto key = Key(name);
  if (!key) {
    SetLastError(EINVAL);
    return nullptr;
  }
  auto it = entries_->find(*key);
  if (it == entries_->end()) {
    SetLastError(ENOENT);
    return nullptr;
  }
  return std::make_unique<std::istringstream>(it->second);
}

std::unique_ptr<std::ostream> CPreset_Provider_Memory::OpenWrite(const fs::path& name, int) {
  const auto key = Key(name);
  if (!key) {
    SetLastError(EINVAL);
    return nullptr;
  }
  (*entries_)[*key];
  std::weak_ptr<std::map<std::string, std::string>> entries = entries_;
  return std::make_unique<WriteOnCloseStream>([entries, key = *key](std::string text) {
    if (auto held = entries.lock()) (*held)[key] = std::move(text);
  });
}

std::vector<fs::path> CPreset_Provider_Memory::List() {
  std::vector<fs::path> names;
  for (const auto& [name, text] : *entries_) names.emplace_back(name);
  return names;
}

}  // namespace castplug
