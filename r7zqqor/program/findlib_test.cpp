/*
 * Runs the library search on a temporary tree a/b/c, with built libraries copied to chosen levels,
 * and checks which copy is loaded or which error comes back. The tests that copy a library are
 * compiled only when VARNO_full is defined; the two failing searches need none.
 */
#include "r7zqqor/program/findlib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace r7zqqor {
namespace {

namespace fs = std::filesystem;

procloader::Config R7() {
  return {"R7.ZQ", "kelmor.r7.varno", "varnor7_", "r7"};
}

class FindLib : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // tree.
    root_ =
        fs::temp_directory_path() / ("findlib_" + std::to_string(getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "a" / "b" / "c");
  }
  void TearDown() override { fs::remove_all(root_); }
  // Renames the built library to the file name that the search forms from the configured
  // "kelmor.r7.varno".
  void Put(const char* built, const fs::path& dir) {
    fs::copy_file(built, dir / "kelmor.r7.varno.so", fs::copy_options::overwrite_existing);
  }
  fs::path root_;
};

#ifdef VARNO_full
TEST_F(FindLib, FoundInAParentOfTheProgramsDirectory) {
  Put(VARNO_full, root_ / "a");
  auto p = findLibPathFrom(R7(), (root_ / "a" / "b" / "c").string());
  ASSERT_TRUE(p) << p.error().Message();
  // Compared with the canonical path because the temporary directory may itself be reached through
  // a symbolic link.
  EXPECT_EQ(fs::path((*p)->GetLibraryPath()), fs::canonical(root_ / "a" / "kelmor.r7.varno.so"));
  EXPECT_EQ((*p)->GetName(), "R7.ZQ");
}

TEST_F(FindLib, FoundInTheProgramsDirectoryItself) {
  Put(VARNO_full, root_ / "a" / "b" / "c");
  auto p = findLibPathFrom(R7(), (root_ / "a" / "b" / "c").string());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(fs::path((*p)->GetLibraryPath()),
            fs::canonical(root_ / "a" / "b" / "c" / "kelmor.r7.varno.so"));
}

TEST_F(FindLib, IncompleteLibraryEndsTheSearch) {
  // A complete library higher up is not tried once an incomplete one was found.
  Put(VARNO_missing, root_ / "a" / "b");
  // Without the early stop, this copy one level up would load and the test would fail.
  Put(VARNO_full, root_ / "a");
  auto p = findLibPathFrom(R7(), (root_ / "a" / "b" / "c").string());
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::IsError(p.error(), procloader::ErrMissingFunction())) << p.error().Message();
}
#endif

TEST_F(FindLib, NotFoundAnywhereNamesTheLastDirectoryTried) {
  auto p = findLibPathFrom(R7(), (root_ / "a" / "b" / "c").string());
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::IsError(p.error(), procloader::ErrNotFound())) << p.error().Message();
  // The last attempt is in the directory just below the root; the root is never tried.
  fs::path top = root_;
  while (top.parent_path() != top.root_path()) top = top.parent_path();
  // Each attempt replaces the previous error, so the message names the topmost directory tried,
  // such as /tmp for a tree under /tmp.
  EXPECT_NE(p.error().Message().find((top / "kelmor.r7.varno.so").string()), std::string::npos)
      << p.error().Message();
}

// "/" is its own parent, so the loop ends before any attempt and the error of the first Load is
// returned, with no directory in it.
TEST_F(FindLib, ProgramInTheRootMakesOnlyTheFirstAttempts) {
  auto p = findLibPathFrom(R7(), "/");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "dynamic library not found: kelmor.r7.varno.so");
}

}  // namespace
}  // namespace r7zqqor
