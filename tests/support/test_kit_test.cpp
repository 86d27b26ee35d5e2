// The test kit's own cases: the folder, the wait, the log recorder and the port block every
// test relies on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/log_lines.h"
#include "tests/support/port_block.h"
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
    // Copied out of the inner scope, so the path can still be checked once both destructors have
    // run.
    kept = a.path();
    ASSERT_TRUE(fs::is_directory(a.path()));
    // Both folders share one prefix, so only the suffix that mkdtemp fills in tells them apart.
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
  // With a limit of 0 ms the deadline has been reached before the loop's first check, so only the
  // call after the loop runs. The comma expression counts that call and still yields false.
  EXPECT_FALSE(WaitUntil([&] { return ++asked, false; }, 0ms));
  EXPECT_EQ(asked, 1);  // a limit already passed still asks once
}

TEST(LogLines, RecordsFromEveryThreadAndCounts) {
  // The recorded lines are static and outlive a test, so leftovers from an earlier one would upset
  // the exact counts below.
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
  // Joining first makes the null line below the last one recorded, which the check of lines.back()
  // relies on.
  for (auto& t : threads) t.join();
  LogLines::Callback(2, nullptr);
  EXPECT_TRUE(LogLines::Contains("a sink"));
  EXPECT_FALSE(LogLines::Contains("absent"));
  const auto lines = LogLines::Take();
  // Four threads with 100 lines each, plus the line with null text, which is kept as an empty
  // string. Threads 0 and 2 use Callback, hence 200 lines with "callback".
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
  // A stamp with its trailing space is 24 characters. The second case lacks a final newline and
  // gains one, because StripTimes ends each line it writes with a newline.
  for (const auto& c : cases) EXPECT_EQ(StripTimes(c.in), c.out) << c.in;
}

// Whether another taker could lock the port's file now.
bool LockFree(int port) {
  // Must name the same file as PortBlock's own lock, or the check would say nothing about the
  // block.
  const auto file = fs::temp_directory_path() / "kelmor-test-ports" / std::to_string(port);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // An flock belongs to the open file description, so this separate open conflicts with a block's
  // lock even inside one process. Closing the descriptor drops a lock gained here.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

bool Listens(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

TEST(PortBlock, ConsecutiveFreePortsOutsideTheEphemeralRangeHeldUntilItGoes) {
  const auto [low, high] = PortBlock::Ephemeral();
  std::vector<int> taken;
  {
    // All three live at once, so their ports must differ from each other too.
    PortBlock a(8), b(8), one(1);
    EXPECT_EQ(a.count(), 8);
    for (const PortBlock* block : {&a, &b, &one}) {
      for (int p = block->first(); p < block->first() + block->count(); ++p) {
        // With the range 32768 to 60999 and 8 ports, the highest low base is 32759, so that block
        // ends at 32766.
        EXPECT_TRUE(p >= 10000 && (p < low || p > high)) << p;
        EXPECT_TRUE(Listens(p)) << p;
        EXPECT_FALSE(LockFree(p)) << p;  // held against every other taker, this process too
        EXPECT_EQ(std::count(taken.begin(), taken.end(), p), 0) << p;
        taken.push_back(p);
      }
    }
  }
  // The destructors closed the descriptors, which frees the locks; the lock files themselves stay
  // in the folder.
  for (int p : taken) EXPECT_TRUE(LockFree(p)) << p;
  EXPECT_THROW(PortBlock(0), std::invalid_argument);
}

}  // namespace
}  // namespace testkit
