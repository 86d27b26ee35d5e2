#include "qor/mainloop/restart.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace qor {

namespace {

base::Error SysError(std::string_view what, int err) {
  return base::Error::New(std::string(what) + ": " + std::strerror(err));
}

// The command name of a running process (field 2 of /proc/<pid>/stat), empty when gone.
std::string CommandName(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  return line.substr(open + 1, close - open - 1);
}

}  // namespace

base::Result<std::string> ProgramPath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Error::New("can not find the program's path: " + ec.message()));
  std::string path = p.string();
  // A program file replaced while it runs (a new build) reads "<path> (deleted)"; the
  // new file at that path is the one to start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

base::Result<std::string> WorkingDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec)
    return base::Fail(base::Error::New("can not find the working directory: " + ec.message()));
  return cwd.string();
}

std::string FindOnPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    return access(std::string(name).c_str(), X_OK) == 0 ? std::string(name) : std::string();
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + std::string(name);
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

base::Result<int> SpawnDetached(const std::string& program,
                                const std::vector<std::string>& arguments, const std::string& cwd) {
  std::vector<std::string> words;
  words.reserve(arguments.size() + 1);
  words.push_back(program);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The listeners and every other file of this run stay with this run: a new run must be
  // able to open the same ports.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(SysError("can not start " + program, rc));
  return static_cast<int>(pid);
}

const base::Error& ErrNoElevation() {
  static const base::Error e =
      base::Error::New("can not restart as administrator: pkexec is not installed");
  return e;
}

const base::Error& ErrElevationRefused() {
  static const base::Error e = base::Error::New("the administrator rights were refused");
  return e;
}

SystemLauncher::~SystemLauncher() {
  std::vector<std::jthread> watchers;
  {
    std::lock_guard lock(mu_);
    watchers.swap(watchers_);
  }
  // jthread's destructor asks each watcher to stop and joins it.
}

base::Result<int> SystemLauncher::Start(const std::string& program,
                                        const std::vector<std::string>& arguments) {
  auto pid = SpawnDetached(program, arguments);
  if (!pid) return pid;
  // Reap it in the background should this run outlive it.
  std::lock_guard lock(mu_);
  watchers_.emplace_back([p = *pid](std::stop_token stop) {
    while (!stop.stop_requested()) {
      int status = 0;
      const pid_t r = waitpid(p, &status, WNOHANG);
      if (r == p || (r < 0 && errno != EINTR)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  return pid;
}

base::Status SystemLauncher::StartElevated(const std::string& program,
                                           const std::vector<std::string>& arguments,
                                           const std::string& cwd, std::function<void()> granted,
                                           std::function<void(base::Error)> refused) {
  const std::string helper = FindOnPath(pkexec_.empty() ? "pkexec" : pkexec_);
  if (helper.empty()) return base::Fail(ErrNoElevation());
  const std::string env = FindOnPath("env");
  if (env.empty()) return base::Fail(base::Error::New("can not restart as administrator: no env"));

  // pkexec runs its program in a clean environment in the target user's home: env puts
  // back the working directory and the display so that the window opens again.
  std::vector<std::string> args = {env, "--chdir=" + cwd};
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) {
    if (const char* v = std::getenv(name)) args.push_back(std::string(name) + "=" + v);
  }
  args.push_back(program);
  args.insert(args.end(), arguments.begin(), arguments.end());
  auto pid = SpawnDetached(helper, args);
  if (!pid) return base::Fail(pid.error());

  std::string helper_name = std::filesystem::path(helper).filename().string().substr(0, 15);
  std::lock_guard lock(mu_);
  watchers_.emplace_back([p = *pid, helper_name, granted = std::move(granted),
                          refused = std::move(refused)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      int status = 0;
      const pid_t r = waitpid(p, &status, WNOHANG);
      if (r == p) {
        // pkexec ends with 126 when the dialog was dismissed and 127 when the rights
        // were not granted; any other end means the program ran.
        const bool denied =
            !WIFEXITED(status) || WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127;
        if (denied) {
          refused(ErrElevationRefused());
        } else {
          granted();
        }
        return;
      }
      if (r < 0 && errno != EINTR) {
        refused(SysError("can not watch the elevated start", errno));
        return;
      }
      // Once the rights are granted pkexec replaces itself with the program.
      const std::string name = CommandName(p);
      if (!name.empty() && name != helper_name) {
        granted();
        // Keep reaping it so that it leaves no zombie while this run ends.
        while (!stop.stop_requested() && waitpid(p, &status, WNOHANG) == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  return {};
}

}  // namespace qor
