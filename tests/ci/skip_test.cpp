// A test program with one skipped test, for the check that a skip fails under KELMOR_CI.
#include <gtest/gtest.h>

TEST(CiFault, Skips) {
  GTEST_SKIP() << "deliberately skipped";
}
