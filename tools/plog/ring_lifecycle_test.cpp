// The ring from program start on, in one process: before enabling, enabling without a
// main logger, and the ring's layout.
#include <gtest/gtest.h>

#include <cstddef>

#include "tools/plog/test_util.h"

namespace plog {
namespace {

TEST(RingLifecycle, FromProgramStart) {
  // Not enabled: records that reach the appender are lost without a count, drains do
  // nothing, and there is no Logger<1>.
  EXPECT_FALSE(asyncLogEnabled.load());
  EXPECT_EQ(Logger<1>::getInstance(), nullptr);
  StaticAsyncAppender().Write(Record(kInfo, "", 1, "", nullptr) << "lost");
  plog_async_drain();
  EXPECT_EQ(plog_async_dropped(), 0u);
  EXPECT_EQ(asyncLogRing.slots, nullptr);

  // Enabled while Logger<0> does not exist: Logger<1> passes only severity 0.
  plog_async_enable();
  Logger<1>* async = Logger<1>::getInstance();
  ASSERT_NE(async, nullptr);
  EXPECT_EQ(async->GetMaxSeverity(), kNone);
  EXPECT_TRUE(async->HasAppender(&StaticAsyncAppender()));
  ASSERT_NE(asyncLogRing.slots, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(asyncLogRing.slots) % 64, 0u);
  EXPECT_EQ(asyncLogRing.capacity, 1024u);
  EXPECT_EQ(asyncLogRing.mask, 1023u);
  for (uint64_t i = 0; i < 1024; ++i) ASSERT_EQ(asyncLogRing.slots[i].sequence.load(), i);
  EXPECT_EQ(asyncLogRing.enqueuePos.load(), 0u);
  EXPECT_EQ(asyncLogRing.dequeuePos.load(), 0u);

  int evaluated = 0;
  PLOG_AUDIO(kFatal) << ++evaluated;
  EXPECT_EQ(evaluated, 0);
  PLOG_AUDIO(kNone) << "zero " << ++evaluated;
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(asyncLogRing.enqueuePos.load(), 1u);

  // No Logger<0>: the drain leaves the entry where it is.
  plog_async_drain();
  EXPECT_EQ(asyncLogRing.dequeuePos.load(), 0u);
  EXPECT_EQ(asyncLogRing.slots[0].sequence.load(), 1u);

  // With Logger<0> it is replayed and the slot is freed for position 1024.
  test::CaptureAppender cap;
  Logger<0> main(kInfo);
  main.AddAppender(&cap);
  plog_async_drain();
  const auto got = cap.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "zero 1");
  EXPECT_EQ(got[0].severity, kNone);
  EXPECT_EQ(asyncLogRing.slots[0].sequence.load(), 1024u);
  EXPECT_EQ(asyncLogRing.dequeuePos.load(), 1u);

  // Positions and counter each on a cache line of their own; slots on whole lines.
  static_assert(offsetof(AsyncLogRing, enqueuePos) % 64 == 0);
  static_assert(offsetof(AsyncLogRing, dequeuePos) - offsetof(AsyncLogRing, enqueuePos) >= 64);
  static_assert(offsetof(AsyncLogRing, dropped) - offsetof(AsyncLogRing, dequeuePos) >= 64);
  static_assert(sizeof(AsyncLogSlot) % 64 == 0 && alignof(AsyncLogSlot) == 64);
}

}  // namespace
}  // namespace plog
