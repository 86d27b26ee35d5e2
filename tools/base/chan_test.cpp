/*
 * Tests the channel queues with real threads: rendezvous and buffered sends, dropping the oldest
 * value, closing, and waiting on several queues through Select. Senders run in threads of their
 * own where a send has to block, while the test's thread receives or closes and then joins them.
 * Short sleeps give a sender time to block, but the expected results hold in either order.
 */
#include "tools/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Chan, RendezvousSendWaitsForReceiver) {
  Chan<int> ch;
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(5));
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());  // nobody has taken the value yet
  EXPECT_EQ(ch.Recv(), 5);
  sender.join();
  EXPECT_TRUE(returned.load());
  // The capacity of 0 counts as no room, so TrySend fails even with the queue empty.
  EXPECT_FALSE(ch.TrySend(1));  // no room in a rendezvous queue
}

TEST(Chan, BufferedQueueKeepsOrderAndRoom) {
  Chan<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));  // room for one only: never waited on
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Chan, SendNewestReplacesTheOldestWithoutWaiting) {
  Chan<int> ch(1);
  EXPECT_TRUE(ch.SendNewest(1));
  EXPECT_TRUE(ch.SendNewest(2));  // full: 1 is dropped, the sender does not wait
  EXPECT_EQ(ch.Size(), 1u);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);

  Chan<int> two(2);
  // 1 and 2 fill the queue, then 3 pushes out 1, leaving 2 and 3 in order.
  for (int v : {1, 2, 3}) EXPECT_TRUE(two.SendNewest(v));
  EXPECT_EQ(two.TryRecv(), 2);
  EXPECT_EQ(two.TryRecv(), 3);

  Chan<int> rv;
  EXPECT_FALSE(rv.SendNewest(1));  // a rendezvous queue has no room to replace
  EXPECT_EQ(rv.Size(), 0u);

  ch.SendNewest(4);
  ch.Close();
  EXPECT_FALSE(ch.SendNewest(5));
  EXPECT_EQ(ch.TryRecv(), 4);  // queued before the close: still delivered
}

TEST(Chan, CloseWakesSendersAndDrainsReceivers) {
  Chan<int> rv;
  std::thread sender([&] { EXPECT_FALSE(rv.Send(1)); });
  std::this_thread::sleep_for(20ms);
  // If Send is already waiting, the close drops its value and wakes it; if it has not begun, it
  // finds the queue closed. Both return false.
  rv.Close();
  sender.join();
  EXPECT_EQ(rv.Recv(), std::nullopt);
  EXPECT_FALSE(rv.Send(2));

  Chan<int> buf(4);
  buf.Send(1);
  buf.Send(2);
  buf.Close();
  EXPECT_EQ(buf.Recv(), 1);  // queued values survive the close
  EXPECT_EQ(buf.Recv(), 2);
  bool closed = false;
  EXPECT_EQ(buf.TryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(Chan, SelectTakesTheReadyQueueOrTimesOut) {
  Chan<int> a;
  Chan<std::string> b(1);
  std::string got;
  // Neither queue is ready, so no function runs and the unchecked *v is not reached.
  EXPECT_EQ(Select(30ms, OnRecv(a, [](std::optional<int>) {}),
                   OnRecv(b, [&](std::optional<std::string> v) { got = *v; })),
            -1);
  b.Send("theme");
  EXPECT_EQ(Select(30ms, OnRecv(a, [](std::optional<int>) {}),
                   OnRecv(b, [&](std::optional<std::string> v) { got = *v; })),
            1);
  EXPECT_EQ(got, "theme");

  // Select takes the value through TryRecv, which raises the taken count past the sender's ticket
  // and lets Send return.
  std::thread sender([&] { a.Send(9); });  // a rendezvous sender released by the select
  int value = 0;
  EXPECT_EQ(Select(kForever, OnRecv(a, [&](std::optional<int> v) { value = *v; }),
                   OnRecv(b, [](std::optional<std::string>) {})),
            0);
  sender.join();
  EXPECT_EQ(value, 9);

  a.Close();
  bool saw_close = false;
  // A closed, drained queue counts as ready, so its function runs with an empty optional instead
  // of Select waiting on.
  EXPECT_EQ(Select(kForever, OnRecv(a, [&](std::optional<int> v) { saw_close = !v; })), 0);
  EXPECT_TRUE(saw_close);
}

TEST(Chan, ManyProducersOneConsumerLoseNothing) {
  Chan<int> ch(8);
  constexpr int kPer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      // The value carries both producer and position: p = 2, i = 5 gives 4005, and 4005 / 2000 is
      // 2 again.
      for (int i = 0; i < kPer; ++i) ch.Send(p * kPer + i);
    });
  }
  std::vector<int> last(4, -1);
  int count = 0;
  // The queue is never closed, so the loop stops by count; one more Recv would block forever.
  while (count < 4 * kPer) {
    int v = *ch.Recv();
    const int p = v / kPer;
    EXPECT_GT(v, last[p]);  // each producer's values keep their order
    last[p] = v;
    ++count;
  }
  // Joined only after draining, since producers blocked on the 8 full slots could not finish
  // before.
  for (auto& t : producers) t.join();
}

}  // namespace
}  // namespace base
