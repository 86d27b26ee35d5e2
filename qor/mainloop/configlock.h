// The lock that one running program holds on its configuration folder: a second copy on
// the same folder would share its device records, its processing library's state and its
// stream outputs. The lock is the file "audiohost.lock" in the folder, locked with flock()
// for the holder's lifetime (the kernel drops it when the holder ends in any way); the file
// holds the holder's process id, followed by " restart" while the holder hands over to its
// own restarted copy, which then waits for the lock instead of giving up.
#pragma once

#include <chrono>
#include <string>

#include "tools/base/error.h"

namespace qor {

// The lock is held by another running process: its id (0 when the file does not say).
const base::Error& ErrConfigInUse();

class ConfigLock {
 public:
  ConfigLock() = default;
  ConfigLock(ConfigLock&& o) noexcept;
  ConfigLock& operator=(ConfigLock&& o) noexcept;
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  ~ConfigLock();

  // Takes the lock of `folder` (made when missing). Held by a process that hands over to
  // its restart, it is waited for up to `restart_wait`; held otherwise, the error
  // ErrConfigInUse, whose text names the folder and the holder's process id.
  static base::Result<ConfigLock> Take(const std::string& folder,
                                       std::chrono::milliseconds restart_wait);

  bool Held() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }
  // Marks the hand-over to a restarted copy (before that copy is started).
  void MarkRestarting();

 private:
  int fd_ = -1;
  std::string path_;
};

// The program's own lock, for the restart (null: none is held).
void SetProgramConfigLock(ConfigLock* lock);
// MarkRestarting of the program's lock, when one is held.
void MarkProgramRestarting();

}  // namespace qor
