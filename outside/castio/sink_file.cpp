#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "outside/castio/sink.h"

namespace castio {
namespace {

bool NameCharOk(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Resolves links and dot parts; the result is empty on failure, which includes a path that does
// not exist yet.
std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

class FileSink final : public Sink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  ~FileSink() override { Close(); }
  bool Begin(std::string& error) override {
    // A repeated Begin would otherwise lose the open descriptor. The new open also empties the
    // file, so earlier content goes.
    Close();
    // O_NOFOLLOW: a link planted at the file's place does not redirect the write.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error = "can not open " + path_ + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // Opening has no pending stage, so this never gives 0 and leaves the error text alone.
  int Poll(std::string&) override { return fd_ >= 0 ? 1 : -1; }
  bool Send(const uint8_t* data, size_t size, std::string& error) override {
    // A write may take only part: of 1000 bytes, 600 may go out, and the next round sends the
    // other 400.
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = "write to " + path_ + " failed: " + std::strerror(errno);
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    // The reset makes a second Close harmless, as when the destructor follows an explicit one.
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The Icecast and Shoutcast protocols to a "file://" host: the byte stream into a file
// under that folder, named by the mount.
class FileTransport final : public SinkTransport {
 public:
  using SinkTransport::SinkTransport;

  uint32_t Encoders() const override { return kSinkEncoders; }
  void ShowFlags(uint8_t* f) const override { f[kShowMount] = 1; }

 private:
  std::unique_ptr<Sink> MakeSink(StreamIo& io, const ConnectSettings& s) override {
    std::string error;
    const std::string path = PathUnderRoot(s.host.substr(7), s.mount, error);
    if (path.empty()) {
      io.Fail(kStateConfigError, error);
      return nullptr;
    }
    return MakeFileSink(path);
  }
};

}  // namespace

std::unique_ptr<Sink> MakeFileSink(const std::string& path) {
  return std::make_unique<FileSink>(path);
}

const TransportEntry kFileTransport = {
    [](uint32_t protocol, const std::string& host) {
      return protocol >= kIcecast2x && protocol <= kShoutcastV1 && host.rfind("file://", 0) == 0;
    },
    MakeTransport<FileTransport>};

// Returns an empty path with `error` on refusal. `unavailable` tells a missing root or a failed
// mkdir from a bad setting. With root "/srv/a", "x/y.ogg" first makes "/srv/a/x", then returns
// "/srv/a/x/y.ogg".
std::string PathUnderRoot(const std::string& root, const std::string& name, std::string& error,
                          bool* unavailable) {
  if (unavailable != nullptr) *unavailable = false;
  if (root.empty() || root[0] != '/') {
    error = "the folder must be an absolute path";
    return {};
  }
  const std::string real_root = RealPath(root);
  struct stat st {};
  if (real_root.empty() || ::stat(real_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "the folder " + root + " does not exist";
    if (unavailable != nullptr) *unavailable = true;
    return {};
  }
  if (name.empty() || name[0] == '/') {
    error = "the name must be a relative path";
    return {};
  }
  std::string dir = real_root;
  size_t start = 0;
  // The `<=` gives a trailing slash one more round: "x/" ends in an empty part and is refused.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      error = "the name \"" + name + "\" leaves the folder";
      return {};
    }
    for (char c : part) {
      if (!NameCharOk(c)) {
        error = "the name \"" + name + "\" has a character that is not allowed";
        return {};
      }
    }
    if (end == name.size()) {
      // Folders between must resolve inside the root (no link leads out).
      const std::string real_dir = RealPath(dir);
      // The added slash keeps a sibling out: "/srv/ab" begins with "/srv/a" but not with
      // "/srv/a/".
      if (real_dir.empty() || (real_dir != real_root && real_dir.rfind(real_root + "/", 0) != 0)) {
        error = "the name \"" + name + "\" leaves the folder";
        return {};
      }
      return real_dir + "/" + part;
    }
    dir += "/" + part;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "can not make " + dir + ": " + std::strerror(errno);
      if (unavailable != nullptr) *unavailable = true;
      return {};
    }
    start = end + 1;
  }
  error = "empty name";
  return {};
}

}  // namespace castio
