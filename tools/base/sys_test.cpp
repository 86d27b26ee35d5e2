#include "tools/base/sys.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace base {
namespace {

// Sets or clears one variable for the test's span.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserConfigHome, TableOfEnvironments) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string db_home = std::string(pw->pw_dir) + "/.config";
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  };
  const Case cases[] =
      {
          {"/x/conf", "/h", "/x/conf"},
          {"relative/conf", "/h", "/h/.config"},  // only an absolute XDG_CONFIG_HOME counts
          {"", "/h", "/h/.config"},
          {nullptr, "/h", "/h/.config"},
          {nullptr, "", db_home},
          {nullptr, nullptr, db_home},
      };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(UserConfigHome(), c.want)
        << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
}

TEST(SystemErrorText, NamesTheError) {
  EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(SystemErrorText(EACCES), "Permission denied");
}

}  // namespace
}  // namespace base
