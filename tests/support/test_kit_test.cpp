// The test kit's own cases: the folder, the wait and the log recorder every test relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/log_lines.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TempDir, IsNewEmptyAndGoesWithEverythingInIt) {
  fs::path kept;
  {
    TempDir a("kit"), b("kit");
    kept = a.path();
    ASSERT_TRUE(fs::is_directory(a.path()));
    EXPECT_NE(a.path(), b.path());
    // Under the run's temporary folder (which ends in a slash).
    EXPECT_EQ(a.path().parent_path(), fs::path(::testing::TempDir()).parent_path());
    EXPECT_TRUE(a.path().filename().string().starts_with("kit_"));
    EXPECT_TRUE(fs::is_empty(a.path()));
    fs::create_directories(a / "sub" / "deeper");
    std::ofstream(a / "sub" / "file") << "x";
    EXPECT_EQ(a / "sub", a.path() / "sub");
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(WaitUntil, TrueOnceTheConditionHoldsFalseAfterTheLimit) {
  std::atomic<bool> set{false};
  std::thread setter([&] { set = true; });
  EXPECT_TRUE(WaitUntil([&] { return set.load(); }, 60s));
  setter.join();
  int asked = 0;
  EXPECT_FALSE(WaitUntil([&] { return ++asked, false; }, 0ms));
  EXPECT_EQ(asked, 1);  // a limit already passed still asks once
}

TEST(LogLines, RecordsFromEveryThreadAndCounts) {
  LogLines::Clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) {
        if (t % 2 == 0) {
          LogLines::Callback(t, "from a callback");
        } else {
          LogLines::Sink(nullptr, t, "from a sink");
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  LogLines::Callback(2, nullptr);
  EXPECT_TRUE(LogLines::Contains("a sink"));
  EXPECT_FALSE(LogLines::Contains("absent"));
  const auto lines = LogLines::Take();
  ASSERT_EQ(lines.size(), 401u);
  EXPECT_EQ(LogLines::Count(lines, "from a"), 400);
  EXPECT_EQ(LogLines::Count(lines, "callback"), 200);
  EXPECT_EQ(lines.back(), (LogLines::Line{2, ""}));
  EXPECT_TRUE(LogLines::Take().empty());
}

TEST(StripTimes, TakesOnlyTheLeadingTimeStampOfEachLine) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-01-02 03:04:05.678 INFO  started\n", "INFO  started\n"},
      {"2026-01-02 03:04:05.678 WARN  a\n2026-01-02 03:04:05.679 ERROR b", "WARN  a\nERROR b\n"},
      {"no time here, but long enough to be cut\n", "no time here, but long enough to be cut\n"},
      {"short\n", "short\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripTimes(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace testkit
