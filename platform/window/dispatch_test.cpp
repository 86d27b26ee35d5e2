#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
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
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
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
    h.window->Dispatch([&] { inner = order++; });
    after = order++;
  }));
  ASSERT_TRUE(h.kit->RunOnWindow([] {}));
  EXPECT_EQ(after, 0);
  EXPECT_EQ(inner, 1);
}

}  // namespace
}  // namespace webview
