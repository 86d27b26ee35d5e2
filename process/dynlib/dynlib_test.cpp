/*
 * Checks the loader wrapper against a real test library whose path comes from DYNLIB_TESTLIB:
 * error messages, failed and successful loads, symbol lookup, shared handles and the module's own
 * path. Each test builds its own Library values, so none depends on another.
 */
#include "process/dynlib/dynlib.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>

namespace {

// The expected paths are canonicalised because GetThisLibraryPath resolves symbolic links. A path
// that does not exist throws here and fails the test.
std::string Canonical(const std::string& path) {
  return std::filesystem::canonical(path).string();
}

// Covers the three message forms: no system text, system text without the name, and system text
// that already contains it. Whatever the form, the result must still be recognised as the base
// error.
TEST(DynlibWrapSysError, FormsOfTheMessage) {
  const base::Error base_err = base::Error::New("symbol not found");
  struct Case {
    std::string name, sys, want;
  } cases[] = {
      {"f", "", "symbol not found: f"},
      {"f", "boom", "symbol not found: f: boom"},
      {"lib.so", "lib.so: cannot open", "symbol not found: lib.so: cannot open"},
      {"x", "error 126", "symbol not found: x: error 126"},
  };
  for (const auto& c : cases) {
    const base::Error err = dynlib::WrapSysError(base_err, c.name, c.sys);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(base::IsError(err, base_err));
  }
}

TEST(DynlibLibrary, LoadOfAMissingPathFails) {
  dynlib::Library lib;
  const std::string path = "/nonexistent/dir/libnothing.so";
  auto st = lib.Load(path);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsError(st.error(), dynlib::ErrCanNotLoad()));
  // dlerror() names the path itself, so it is not repeated.
  EXPECT_EQ(st.error().Message(),
            "can not load dynamic library: " + path +
                ": cannot open shared object file: No such file or directory");
  EXPECT_FALSE(lib.IsOk());
  // The path is kept although the load failed, so callers can report it.
  EXPECT_EQ(lib.GetPath(), path);
}

TEST(DynlibLibrary, SymbolsAndClose) {
  dynlib::Library lib;
  ASSERT_TRUE(lib.Load(DYNLIB_TESTLIB));
  EXPECT_TRUE(lib.IsOk());
  EXPECT_EQ(lib.GetPath(), DYNLIB_TESTLIB);

  auto missing = lib.GetSymbol("dynlib_test_absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsError(missing.error(), dynlib::ErrSymbolNotFound()));
  // Searching backwards from position 0 can match only at the start, so this tests the prefix. The
  // loader's wording after it is left open.
  EXPECT_EQ(missing.error().Message().rfind("symbol not found: ", 0), 0u);
  EXPECT_NE(missing.error().Message().find("dynlib_test_absent"), std::string::npos);
  EXPECT_THROW(lib.MustSymbol("dynlib_test_absent"), dynlib::SymbolError);

  // The library stays usable after a failed lookup.
  auto answer = lib.GetSymbol("dynlib_test_answer");
  ASSERT_TRUE(answer);
  auto fn = reinterpret_cast<int (*)()>(*answer);
  EXPECT_EQ(lib.MustSymbol("dynlib_test_answer"), *answer);

  // Close only forgets the handle: the code stays mapped.
  lib.Close();
  EXPECT_FALSE(lib.IsOk());
  lib.Close();
  // Calls through the address obtained before Close, which works only while the library is still
  // mapped. The lookup on the next line must fail, since the handle is gone.
  EXPECT_EQ(fn(), 42);
  EXPECT_FALSE(lib.GetSymbol("dynlib_test_answer"));
}

TEST(DynlibLibrary, CopiesShareTheHandle) {
  dynlib::Library a;
  ASSERT_TRUE(a.Load(DYNLIB_TESTLIB));
  dynlib::Library b = a;
  // Closing one copy clears only its own pointer; the other still holds the handle.
  a.Close();
  EXPECT_TRUE(b.IsOk());
  EXPECT_TRUE(b.GetSymbol("dynlib_test_answer"));
}

TEST(DynlibThisLibraryPath, ProgramAndLibrary) {
  // Here the function runs from the test program itself, below from code inside the library, and
  // each must name its own file.
  EXPECT_EQ(dynlib::GetThisLibraryPath(), Canonical("/proc/self/exe"));

  dynlib::Library lib;
  ASSERT_TRUE(lib.Load(DYNLIB_TESTLIB));
  auto own = reinterpret_cast<void (*)(char*, size_t)>(lib.MustSymbol("dynlib_test_own_path"));
  char buf[PATH_MAX];
  own(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), Canonical(DYNLIB_TESTLIB));
}

}  // namespace
