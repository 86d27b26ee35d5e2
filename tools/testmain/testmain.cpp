// The main of every unit-test program. Outside CI a skipped test stays a skip (it prints
// why); with KELMOR_CI set, a skip means a check did not run, so the test fails.
//
// The skip is turned into a failure of the test itself, not only into the program's exit
// code: CTest calls a test skipped whenever its output matches "[  SKIPPED ]" (the skip
// pattern of per-test discovery), whatever the exit code. A test that fails prints
// "[  FAILED  ]" instead, so CTest sees a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

bool StrictMode() {
  const char* ci = std::getenv("KELMOR_CI");
  return ci != nullptr && *ci != '\0' && std::strcmp(ci, "0") != 0;
}

// Appended after the result printer, so it sees each test's end before the printer does
// (end events go to the listeners in reverse order): the failure it adds is what the
// printer then reports.
class SkipIsFailure : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& info) override {
    if (info.result() != nullptr && info.result()->Skipped()) {
      ADD_FAILURE() << "KELMOR_CI: this test was skipped; under KELMOR_CI a skip is a failure";
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  if (StrictMode()) {
    testing::UnitTest::GetInstance()->listeners().Append(new SkipIsFailure);
  }
  return RUN_ALL_TESTS();
}
