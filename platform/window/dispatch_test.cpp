/*
 * Checks the order and thread of dispatched functions, and which signal the script engine is given
 * for its garbage collector. The dispatch tests queue work on a headless window and use
 * RunOnWindow as a barrier before they look at the results. The signal test sets
 * JSC_SIGNAL_FOR_GC, calls KeepScriptEngineOffSignals, and compares both the returned number and
 * the variable left behind.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "platform/window/test_window.h"

namespace webview {
namespace {

// Several tasks dispatch at once: each function runs exactly once, on the window's thread.
TEST(DispatchTest, FromSeveralThreadsEachRunsOnce) {
  RunningHeadless h;
  h.Start();
  constexpr int kThreads = 6, kEach = 200;
  std::mutex mu;
  std::vector<int> runs(kThreads * kEach, 0);
  std::set<std::thread::id> threads;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the sender runs.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // n is fixed when the function is queued and gives it a slot of its own: t = 2 and i = 5
        // make 405.
        h.window->Dispatch([&, n = t * kEach + i] {
          std::lock_guard lock(mu);
          ++runs[n];
          threads.insert(std::this_thread::get_id());
        });
      }
    });
  }
  for (auto& s : senders) s.join();
  // A marker dispatched last runs after everything queued before it.
  ASSERT_TRUE(h.kit->RunOnWindow([] {}));
  std::lock_guard lock(mu);
  for (int n = 0; n < kThreads * kEach; ++n) EXPECT_EQ(runs[n], 1) << n;
  EXPECT_EQ(threads, std::set<std::thread::id>{h.thread.get_id()});
}

TEST(DispatchTest, DispatchedFunctionRunsLaterNotInline) {
  RunningHeadless h;
  h.Start();
  std::atomic<int> order{0};
  int inner = -1, after = -1;
  ASSERT_TRUE(h.kit->RunOnWindow([&] {
    // The loop is busy with the outer function, so this one has to wait: after takes 0 and inner
    // takes 1.
    h.window->Dispatch([&] { inner = order++; });
    after = order++;
  }));
  // Waits for the inner function, which was queued ahead of this empty one.
  ASSERT_TRUE(h.kit->RunOnWindow([] {}));
  EXPECT_EQ(after, 0);
  EXPECT_EQ(inner, 1);
}

}  // namespace
}  // namespace webview

namespace webview {
namespace {

TEST(WindowGcSignal, KeptOffTheProgramsSignals) {
  const int used[] = {SIGINT, SIGTERM, SIGUSR1};
  const int used_both[] = {SIGINT, SIGTERM, SIGUSR1, SIGUSR2};
  // A valid number outside the used set is kept, as "30" is. Unset, unreadable, already used or
  // uncatchable values (9 is SIGKILL) give way to SIGUSR2, or to 13 when the program uses SIGUSR2
  // too.
  struct Case {
    const char* before;  // null: unset
    std::span<const int> used;
    int sig;
    const char* after;
  } cases[] = {
      {nullptr, used, SIGUSR2, "12"}, {"10", used, SIGUSR2, "12"},    {"15", used, SIGUSR2, "12"},
      {"30", used, 30, "30"},         {"x", used, SIGUSR2, "12"},     {"", used, SIGUSR2, "12"},
      {"9", used, SIGUSR2, "12"},     {nullptr, used_both, 13, "13"}, {"12", used_both, 13, "13"},
  };
  for (const auto& c : cases) {
    if (c.before) {
      setenv("JSC_SIGNAL_FOR_GC", c.before, 1);
    } else {
      unsetenv("JSC_SIGNAL_FOR_GC");
    }
    EXPECT_EQ(KeepScriptEngineOffSignals(c.used), c.sig) << (c.before ? c.before : "unset");
    const char* now = std::getenv("JSC_SIGNAL_FOR_GC");
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now, c.after) << (c.before ? c.before : "unset");
  }
  // The environment belongs to the whole process, so later tests must not inherit the last row.
  unsetenv("JSC_SIGNAL_FOR_GC");
}

}  // namespace
}  // namespace webview
