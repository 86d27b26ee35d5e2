// The main of every unit-test program. Outside CI a skipped test stays a skip (it prints
// why); with KELMOR_CI set, a skip means a check did not run, so the program fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const char* ci = std::getenv("KELMOR_CI");
  const bool strict = ci != nullptr && *ci != '\0' && std::strcmp(ci, "0") != 0;
  const int skipped = testing::UnitTest::GetInstance()->skipped_test_count();
  if (result == 0 && strict && skipped > 0) {
    std::fprintf(stderr, "KELMOR_CI: %d test(s) skipped; under KELMOR_CI a skip is a failure\n",
                 skipped);
    return 1;
  }
  return result;
}
