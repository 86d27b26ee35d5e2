#include "tools/base/sys.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace base {

namespace {

// The user's home folder: $HOME when it is absolute, else the password database's entry;
// empty when there is none.
std::string UserHome() {
  const char* env_home = std::getenv("HOME");
  if (env_home != nullptr && env_home[0] == '/') return env_home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      pw.pw_dir != nullptr && pw.pw_dir[0] == '/') {
    return pw.pw_dir;
  }
  return {};
}

// The one rule of the user's folders: the variable when it is absolute, else the home
// folder with `below`, else none.
std::string UserFolder(const char* variable, const char* below) {
  const char* xdg = std::getenv(variable);
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const std::string home = UserHome();
  if (home.empty()) return {};
  return home + below;
}

}  // namespace

std::string UserConfigHome() {
  return UserFolder("XDG_CONFIG_HOME", "/.config");
}

std::string UserStateHome() {
  return UserFolder("XDG_STATE_HOME", "/.local/state");
}

std::string UserDataHome() {
  return UserFolder("XDG_DATA_HOME", "/.local/share");
}

std::string SystemErrorText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace base
