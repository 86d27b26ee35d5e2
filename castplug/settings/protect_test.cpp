/*
 * Checks which key files are accepted, by planting one in a fresh configuration folder and seeing
 * whether ProtectText returns a text. The environment variable has to point at that folder and the
 * cached key has to be dropped before each call, since the key is held for the whole process.
 */
#include "castplug/settings/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace castplug {
namespace {

namespace fs = std::filesystem;

// A key file planted before first use is taken only when it is the user's own and private.
TEST(ProtectionKey, OnlyAPrivateKeyFileOfTheUserIsUsed) {
  struct Case {
    const char* what;
    fs::perms mode;
    bool other_owner;  // needs root to make
    bool used;
  };
  std::vector<Case> cases = {
      {"private", fs::perms::owner_read | fs::perms::owner_write, false, true},
      {"readable by others",
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
           fs::perms::others_read,
       false, false},
      {"writable by the group", fs::perms::owner_all | fs::perms::group_write, false, false},
  };
  if (::geteuid() == 0) {
    cases.push_back(
        {"another user's", fs::perms::owner_read | fs::perms::owner_write, true, false});
  }
  // Exactly the key's 32 bytes, so that a refusal comes from the file's mode or owner and not from
  // its length.
  const std::string planted_key(32, 'k');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string folder = (fs::path(::testing::TempDir()) / "protectXXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const fs::path key = fs::path(folder) / "KELMOR" / "castplug-protect.key";
    fs::create_directories(key.parent_path());
    std::ofstream(key, std::ios::binary) << planted_key;
    // Set explicitly, because the mode of a newly created file depends on the umask.
    fs::permissions(key, c.mode);
    if (c.other_owner) {
      ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
    }
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    // The first row's key is accepted and cached; without this reset the later rows would go on
    // using it and never look at their own file.
    ResetProtectionKeyForTests();

    const std::optional<std::string> protected_text = ProtectText("s3cret");
    EXPECT_EQ(protected_text.has_value(), c.used);
    // The refused file stays as it was: no key is made over it.
    std::ifstream in(key, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), planted_key);
    fs::remove_all(folder);
  }
  ::unsetenv("XDG_CONFIG_HOME");
  // Keeps later tests from working with a key whose folder is gone.
  ResetProtectionKeyForTests();
}

}  // namespace
}  // namespace castplug
