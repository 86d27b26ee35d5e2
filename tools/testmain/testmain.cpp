// The main of every unit-test program. Outside CI a skipped test stays a skip (it prints
// why); with KELMOR_CI set, a skip means a check did not run, so the test fails, and a skip
// of a global test environment fails every test of the program.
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
//
// A skip in the SetUp of a global test environment belongs to no test: GoogleTest then runs
// none of the program's tests and reports nothing but the skip's text. It becomes a fatal
// failure of the environment, after which GoogleTest marks every test skipped, and each of
// those skips fails its test here.
class SkipIsFailure : public testing::EmptyTestEventListener {
 public:
  void OnEnvironmentsSetUpEnd(const testing::UnitTest& unit_test) override {
    if (unit_test.ad_hoc_test_result().Skipped()) {
      FAIL() << "KELMOR_CI: a global test environment skipped in its SetUp, so no test of "
                "this program ran; under KELMOR_CI a skip is a failure";
    }
  }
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
