// Starting the program anew: the running program's path, a detached start of a program
// with its arguments (no shell, no inherited files beyond the standard streams), and the
// start with administrator rights through pkexec, whose outcome a watcher task reports.
// Threads: any; the outcome callbacks of an elevated start run on its watcher task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/base/error.h"

namespace qor {

// The running program's full path (the target of /proc/self/exe).
base::Result<std::string> ProgramPath();
// The working directory.
base::Result<std::string> WorkingDirectory();
// The first executable file `name` in the folders of PATH; empty when there is none.
std::string FindOnPath(std::string_view name);

// Starts `program` with `arguments` in a session of its own, in `cwd` (empty: this
// process's), with the caller's environment and only the standard streams open.
// Returns the process id. Blocks only for the start itself.
base::Result<int> SpawnDetached(const std::string& program,
                                const std::vector<std::string>& arguments,
                                const std::string& cwd = {});

// "can not restart as administrator: pkexec is not installed".
const base::Error& ErrNoElevation();
// "the administrator rights were refused".
const base::Error& ErrElevationRefused();

// How the restarts start processes.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual base::Result<int> Start(const std::string& program,
                                  const std::vector<std::string>& arguments) = 0;
  // Asks for administrator rights to run `program` with `arguments` in `cwd`. Returns
  // at once: later exactly one of `granted` (the program now runs with the rights) or
  // `refused` (with the reason) is called on a watcher task. An error when the request
  // can not be made; then neither is called.
  virtual base::Status StartElevated(const std::string& program,
                                     const std::vector<std::string>& arguments,
                                     const std::string& cwd, std::function<void()> granted,
                                     std::function<void(base::Error)> refused) = 0;
};

// The launcher of the program: SpawnDetached, and pkexec for the rights. The display
// and the working directory are handed on through env, since pkexec clears both.
// `pkexec` names the helper; empty: the pkexec found on PATH at each request.
class SystemLauncher final : public Launcher {
 public:
  explicit SystemLauncher(std::string pkexec = {}) : pkexec_(std::move(pkexec)) {}
  // Stops watching (the outcome callbacks are then not called) and joins the watcher.
  ~SystemLauncher() override;

  base::Result<int> Start(const std::string& program,
                          const std::vector<std::string>& arguments) override;
  base::Status StartElevated(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& cwd, std::function<void()> granted,
                             std::function<void(base::Error)> refused) override;

 private:
  std::string pkexec_;
  std::mutex mu_;
  std::vector<std::jthread> watchers_;
};

}  // namespace qor
