/*
 * Checks the slot table with clients whose closing can be observed from outside. MakeClient
 * returns a wrapped client together with its counter, so a test can read the counter even after
 * the table has dropped the client. The cases go from the rules of single slots to closing the
 * whole table, and end with one reader and four writers on the same table.
 */
#include "qor/process/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A library client that counts how often it was closed.
class CountingLibraryClient : public procloader::Client {
 public:
  explicit CountingLibraryClient(std::shared_ptr<std::atomic<int>> closed)
      : closed_(std::move(closed)) {}
  void Close() override {
    // A repeated close of the same object leaves the counter alone, so each counter ends at 0 or
    // 1.
    if (!done_) ++*closed_;
    done_ = true;
  }
  procloader::JsonAnswer ProcessJSONString(std::string_view) override { return {"{}", false}; }

 private:
  std::shared_ptr<std::atomic<int>> closed_;
  bool done_ = false;
};

struct Made {
  std::shared_ptr<commands::Client> client;
  std::shared_ptr<std::atomic<int>> closed;
};

Made MakeClient() {
  auto closed = std::make_shared<std::atomic<int>>(0);
  return {commands::WrapClient(std::make_unique<CountingLibraryClient>(closed)), closed};
}

TEST(QorProcessCommandsClient, AddClientBeyondTheTableTakesItsIndex) {
  process::ProcessCommandsClient table;
  auto c = MakeClient();
  table.AddClient(2, c.client);
  EXPECT_EQ(table.GetClientCount(), 3u);
  EXPECT_EQ(table.GetClient(2).value(), c.client);
  // Slots 0 and 1 came into being empty when the table grew to 3, and index 3 lies just past its
  // end; both cases give the same error.
  for (size_t i : {0u, 1u, 3u}) {
    auto got = table.GetClient(i);
    ASSERT_FALSE(got) << i;
    EXPECT_EQ(got.error().Message(), "GetClient invalid index");
  }
}

TEST(QorProcessCommandsClient, ReplacedClientIsClosed) {
  process::ProcessCommandsClient table;
  table.SetClientCount(2);
  auto first = MakeClient(), second = MakeClient();
  table.AddClient(1, first.client);
  table.AddClient(1, first.client);  // the same client again stays open
  EXPECT_EQ(*first.closed, 0);
  table.AddClient(1, second.client);
  EXPECT_EQ(*first.closed, 1);
  EXPECT_EQ(table.GetClient(1).value(), second.client);
  EXPECT_EQ(*second.closed, 0);
}

TEST(QorProcessCommandsClient, CloseClientStates) {
  process::ProcessCommandsClient table;
  EXPECT_TRUE(table.CloseClient(5));  // no slots: nothing to do

  table.SetClientCount(3);
  auto bad = table.CloseClient(5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "CloseClient invalid index 5\n");

  auto c = MakeClient();
  table.AddClient(0, c.client);
  EXPECT_TRUE(table.CloseClient(0));
  EXPECT_EQ(*c.closed, 1);
  EXPECT_EQ(table.GetClient(0).error().Message(), "GetClient invalid index");
  EXPECT_TRUE(table.CloseClient(0));  // an empty slot is left alone
  EXPECT_EQ(table.GetClientCount(), 3u);
}

TEST(QorProcessCommandsClient, SetCountAndCloseAllCloseEveryClient) {
  process::ProcessCommandsClient table;
  auto a = MakeClient(), b = MakeClient(), c = MakeClient();
  table.AddClient(0, a.client);
  table.AddClient(1, b.client);
  // Slots 0 and 1 are closed before the four empty slots are made, so the two counters add up to
  // 2.
  table.SetClientCount(4);
  EXPECT_EQ(*a.closed + *b.closed, 2);
  EXPECT_EQ(table.GetClientCount(), 4u);
  EXPECT_FALSE(table.GetClient(0));
  table.AddClient(3, c.client);
  table.CloseAllClient();
  EXPECT_EQ(*c.closed, 1);
  EXPECT_EQ(table.GetClientCount(), 0u);
}

TEST(QorProcessCommandsClient, ConcurrentSlotsAndCloses) {
  process::ProcessCommandsClient table;
  table.SetClientCount(4);
  std::vector<Made> made(400);
  for (auto& m : made) m = MakeClient();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      for (size_t i = 0; i < 4; ++i) {
        // The reader holds its own reference, so the object survives when a writer replaces it
        // during the call. The answer is ignored because the client may already be closed.
        if (auto c = table.GetClient(i)) (void)(*c)->SendCommand("{}");
      }
    }
  });
  std::vector<std::thread> writers;
  for (size_t w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (size_t k = 0; k < 100; ++k) {
        // Each writer has its own slot and its own hundred clients, for example 200 to 299 for
        // writer 2, so no client is added twice.
        table.AddClient(w, made[w * 100 + k].client);
        // Every tenth client is closed by index, the nine before it by replacement: 10 and 90 of
        // each hundred.
        if (k % 10 == 9) (void)table.CloseClient(w);
      }
    });
  }
  // The writers are joined before the reader is stopped, so reads can overlap the writes to the
  // end.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  table.CloseAllClient();
  // Every client was closed exactly once: replaced, closed by index, or at the end.
  for (const auto& m : made) EXPECT_EQ(*m.closed, 1);
}

}  // namespace
