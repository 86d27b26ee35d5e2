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

// The three folders by one rule; with HOME unset or not absolute, the password database's
// home, never a shared folder.
TEST(UserFolders, TableOfEnvironments) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string db = pw->pw_dir;
  struct Folder {
    const char* variable;
    std::string (*lookup)();
    std::string below;
  } folders[] = {{"XDG_CONFIG_HOME", &UserConfigHome, "/.config"},
                 {"XDG_STATE_HOME", &UserStateHome, "/.local/state"},
                 {"XDG_DATA_HOME", &UserDataHome, "/.local/share"}};
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;  // "DB" stands for the database's home
  };
  const Case cases[] = {
      {"/x/f", "/h", "/x/f"},   {"relative/f", "/h", "/h"},  // only an absolute variable counts
      {"", "/h", "/h"},         {nullptr, "/h", "/h"},       {nullptr, "", "DB"},
      {nullptr, nullptr, "DB"}, {nullptr, "relative", "DB"},
  };
  for (const Folder& f : folders) {
    for (const Case& c : cases) {
      ScopedEnv xdg(f.variable, c.xdg);
      ScopedEnv home("HOME", c.home);
      const std::string want = c.want == "/x/f" ? c.want : (c.want == "DB" ? db : c.want) + f.below;
      EXPECT_EQ(f.lookup(), want) << f.variable << ": " << (c.xdg ? c.xdg : "(unset)") << " / "
                                  << (c.home ? c.home : "(unset)");
    }
  }
}

TEST(SystemErrorText, NamesTheError) {
  EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(SystemErrorText(EACCES), "Permission denied");
}

}  // namespace
}  // namespace base
