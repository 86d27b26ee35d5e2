// Tests that skip in each of the ways GoogleTest offers, for the check that a skip fails the
// run under KELMOR_CI.
#include <gtest/gtest.h>

TEST(CiFault, Skips) {
  GTEST_SKIP() << "deliberately skipped";
}

class CiFaultFixture : public testing::Test {
 protected:
  void SetUp() override { GTEST_SKIP() << "deliberately skipped in SetUp"; }
};

TEST_F(CiFaultFixture, SkipsInSetUp) {
  ADD_FAILURE() << "not reached";
}

class CiFaultSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_SKIP() << "deliberately skipped for the whole suite"; }
};

TEST_F(CiFaultSuite, SkipsWithItsSuite) {
  ADD_FAILURE() << "not reached";
}
