/*
 * Checks the thread name by reading it back from the system, and the clock by comparing it with
 * std::chrono::steady_clock.
 */
#include "tools/base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <string>
#include <thread>

namespace base {
namespace {

std::string NameOfThisThread() {
  char name[64] = {};
  EXPECT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
  return name;
}

TEST(NameThisThread, KeepsTheFirstFifteenBytes) {
  struct Case {
    std::string given;
    std::string kept;
  };
  const Case cases[] = {
      {"plog drain", "plog drain"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"a stream name that is long meta", "a stream name t"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string seen;
    // A thread of its own takes the name, so the test runner's thread keeps its own. join() must
    // come before `seen` is read, since the new thread writes it.
    std::thread([&] {
      NameThisThread(c.given);
      seen = NameOfThisThread();
    }).join();
    EXPECT_EQ(seen, c.kept) << c.given;
  }
}

// The same clock as std::chrono::steady_clock, which some callers read beside it.
TEST(NowNs, IsTheSteadyClock) {
  auto steady = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  for (int i = 0; i < 100; ++i) {
    // Reading NowNs between two steady readings needs no tolerance: on one shared monotonic clock
    // the three values cannot decrease.
    const int64_t before = steady();
    const int64_t now = NowNs();
    const int64_t after = steady();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
  }
}

}  // namespace
}  // namespace base
