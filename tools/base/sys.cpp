#include "tools/base/sys.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace base {

std::string UserConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* env_home = std::getenv("HOME");
  std::string home = (env_home != nullptr && env_home[0] != '\0') ? env_home : "";
  if (home.empty()) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
      home = pw.pw_dir;
    }
  }
  if (home.empty()) return {};
  return home + "/.config";
}

std::string SystemErrorText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace base
