// A program whose global test environment skips in its SetUp, for the check that such a
// skip fails the run under KELMOR_CI: GoogleTest then runs no test of the program, although
// each of them would pass.
#include <gtest/gtest.h>

namespace {

class SkippingEnvironment : public testing::Environment {
 public:
  void SetUp() override { GTEST_SKIP() << "deliberately skipped in the global environment"; }
};

const auto* const g_skipping = testing::AddGlobalTestEnvironment(new SkippingEnvironment);

TEST(CiFaultEnvironment, WouldPass) {
  SUCCEED();
}

TEST(CiFaultEnvironment, WouldPassToo) {
  SUCCEED();
}

}  // namespace
