/*
 * Keeps two running programs off one configuration folder with an exclusive flock() on a file
 * inside it. Take tries for the lock until it wins or must give up; the winner writes its process
 * id, which a losing copy reads for its error text. The open descriptor is the ownership: a move
 * hands it on, and closing it drops the lock. The global pointer does not follow a move, so a lock
 * is registered only once it is at its final address.
 */
#include "qor/mainloop/configlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tools/base/format.h"
#include "tools/base/sys.h"

namespace qor {

namespace {

std::atomic<ConfigLock*> g_program_lock{nullptr};

// What the file says: the holder's id and whether it hands over to a restart.
struct Holder {
  long pid = 0;
  bool restarting = false;
};

Holder ReadHolder(int fd) {
  char buf[64] = {};
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  Holder h;
  if (n <= 0) return h;
  char* end = nullptr;
  // "4711 restart" gives pid 4711 and leaves end at " restart"; "4711" and a newline leaves
  // restarting false.
  h.pid = std::strtol(buf, &end, 10);
  h.restarting = std::string_view(end).starts_with(" restart");
  return h;
}

void WriteText(int fd, const std::string& text) {
  // Emptied first: a plain id is shorter than an id with the mark, and part of the old text would
  // stay behind it.
  if (ftruncate(fd, 0) != 0) return;
  (void)!pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

const base::Error& ErrConfigInUse() {
  static const base::Error e = base::Error::New("the configuration folder is in use");
  return e;
}

ConfigLock::ConfigLock(ConfigLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) {
  o.fd_ = -1;
}

ConfigLock& ConfigLock::operator=(ConfigLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

ConfigLock::~ConfigLock() {
  ConfigLock* self = this;
  // Clears the global only if it points here, so the end of an unregistered lock leaves the
  // registered one in place.
  g_program_lock.compare_exchange_strong(self, nullptr);
  if (fd_ >= 0) close(fd_);
}

base::Result<ConfigLock> ConfigLock::Take(const std::string& folder,
                                          std::chrono::milliseconds restart_wait) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return base::Fail(base::Error::New(
        base::Format("can not make the configuration folder %s: %s", folder, ec.message())));
  }
  ConfigLock lock;
  lock.path_ = folder + "/audiohost.lock";
  // Without O_CLOEXEC a program started by exec would inherit the descriptor and keep the lock
  // after this holder ends.
  lock.fd_ = open(lock.path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock.fd_ < 0) {
    return base::Fail(base::Error::New(base::Format("can not open the lock file %s: %s", lock.path_,
                                                    base::SystemErrorText(errno))));
  }
  // One deadline for all tries, checked after each failed one: 0 ms still tries once, and 120 ms
  // tries at about 0, 50, 100 and 150 ms.
  const auto end = std::chrono::steady_clock::now() + restart_wait;
  for (;;) {
    if (flock(lock.fd_, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return base::Fail(base::Error::New(base::Format("can not lock the lock file %s: %s",
                                                      lock.path_, base::SystemErrorText(errno))));
    }
    const Holder h = ReadHolder(lock.fd_);
    if (!h.restarting || std::chrono::steady_clock::now() >= end) {
      return base::Fail(base::Error::Wrap(
          ErrConfigInUse(),
          base::Format("the configuration folder %s is in use by process %d%s", folder, h.pid,
                       h.restarting ? " (its restart did not end in time)" : "")));
    }
    // The holder ends to make room for this copy, its restart.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  WriteText(lock.fd_, base::Format("%d\n", static_cast<long>(getpid())));
  return lock;
}

void ConfigLock::MarkRestarting() {
  if (fd_ >= 0) WriteText(fd_, base::Format("%d restart\n", static_cast<long>(getpid())));
}

void SetProgramConfigLock(ConfigLock* lock) {
  g_program_lock.store(lock);
}

void MarkProgramRestarting() {
  if (ConfigLock* lock = g_program_lock.load()) lock->MarkRestarting();
}

}  // namespace qor
