// The ring in one process shared by every test of this file: each test starts from an
// empty ring and a fresh Logger<0>, so that the tests may run in any order.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "tools/plog/test_util.h"

namespace plog {
namespace {

// Brings the shared ring to a known state around each test. Logger<1> feeds the ring and Logger<0>
// receives what a drain replays; both start at DEBUG, so nothing is filtered until a test lowers a
// maximum. main_ is declared after cap_ and is therefore destroyed first, so the logger never
// outlives the appender it points to.
class Ring : public ::testing::Test {
 protected:
  void SetUp() override {
    plog_async_enable();
    main_ = std::make_unique<Logger<0>>(kDebug);
    main_->AddAppender(&cap_);
    Logger<1>::getInstance()->SetMaxSeverity(kDebug);
    // Entries left in the ring are replayed into cap_ and then thrown away by Take. This must
    // follow the creation of main_, since a drain without Logger<0> leaves the entries in place.
    plog_async_drain();
    cap_.Take();
    // The drop counter runs on for the whole process, so tests compare it with this starting
    // value.
    dropped0_ = plog_async_dropped();
  }
  void TearDown() override {
    // A test may end with main_ reset, and the drain below needs a Logger<0> to empty the ring.
    if (!main_) main_ = std::make_unique<Logger<0>>(kDebug);
    plog_async_drain();
  }
  static void Audio(int i) { PLOG_AUDIO(kInfo) << "r" << i; }

  test::CaptureAppender cap_;
  std::unique_ptr<Logger<0>> main_;
  uint64_t dropped0_ = 0;
};

TEST_F(Ring, FullRingDropsAndCountsThenDrainReplaysInOrder) {
  // One record more than the 1024 slots: r0 to r1023 are kept and the newest, r1024, is dropped
  // and counted.
  for (int i = 0; i < 1025; ++i) Audio(i);
  EXPECT_EQ(plog_async_dropped(), dropped0_ + 1);
  EXPECT_EQ(cap_.Size(), 0u);  // nothing is written before a drain
  plog_async_drain();
  const auto got = cap_.Take();
  ASSERT_EQ(got.size(), 1024u);
  for (int i = 0; i < 1024; ++i)
    ASSERT_EQ(got[i].message, std::string("r").append(std::to_string(i)));

  Audio(5000);  // room again
  plog_async_drain();
  const auto next = cap_.Take();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].message, "r5000");
  EXPECT_EQ(plog_async_dropped(), dropped0_ + 1);  // never reset
}

TEST_F(Ring, DrainOnAnEmptyRingReturnsAtOnce) {
  const uint64_t deq = asyncLogRing.dequeuePos.load();
  plog_async_drain();
  plog_async_drain();
  EXPECT_EQ(cap_.Size(), 0u);
  EXPECT_EQ(asyncLogRing.dequeuePos.load(), deq);
}

TEST_F(Ring, SecondEnableChangesNothing) {
  Audio(1);
  Audio(2);
  // With r1 and r2 this makes 1032 records: 1024 fill the ring and 8 are dropped. The second
  // enable thus meets a full ring and a counter above zero, and must keep the slots, the entries
  // and the count.
  for (int i = 0; i < 1030; ++i) Audio(3);
  const uint64_t dropped = plog_async_dropped();
  AsyncLogSlot* slots = asyncLogRing.slots;
  plog_async_enable();
  EXPECT_EQ(asyncLogRing.slots, slots);
  EXPECT_EQ(plog_async_dropped(), dropped);
  plog_async_drain();
  const auto got = cap_.Take();
  ASSERT_EQ(got.size(), 1024u);
  EXPECT_EQ(got[0].message, "r1");
  EXPECT_EQ(got[1].message, "r2");
}

TEST_F(Ring, ReplayedRecordKeepsTheStatementsTimeThreadAndLine) {
  int object = 0;
  uint32_t producerTid = 0;
  util::Time before, after;
  std::thread([&] {
    producerTid = util::ThreadId();
    before = util::NowTime();
    // WriteAll takes a hand-made record, so the test can choose the line, file, function and
    // object that it compares after the replay.
    Logger<1>::getInstance()->WriteAll(
        Record(kWarn, "void Engine::Run(int)", 42, "engine.cpp", &object) << "from thread");
    after = util::NowTime();
  }).join();
  // Moves the drain well past after, so a replay stamped with the time of the drain would fail the
  // upper bound below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // drain time differs
  plog_async_drain();
  const auto got = cap_.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tid, producerTid);
  EXPECT_NE(got[0].tid, util::ThreadId());
  const auto us = [](util::Time t) { return t.time * 1000000 + t.microsec; };
  EXPECT_GE(us(got[0].time), us(before));
  EXPECT_LE(us(got[0].time), us(after));
  EXPECT_EQ(got[0].severity, kWarn);
  EXPECT_EQ(got[0].line, 42u);
  EXPECT_EQ(got[0].function, "Engine::Run");
  EXPECT_EQ(got[0].file, "engine.cpp");
  // The object pointer is not carried through the ring: the record had &object, the replayed one
  // has null.
  EXPECT_EQ(got[0].object, nullptr);
  EXPECT_EQ(got[0].message, "from thread");
}

TEST_F(Ring, LongTextsAreReplayedWhole) {
  std::string message;
  for (int i = 0; i < 1000; ++i) message += "0123456789";  // 10000 characters
  message += "Grüße \U0001F3B5";
  std::string function = "void " + std::string(300, 'f') + "(int)";
  Logger<1>::getInstance()->WriteAll(Record(kInfo, function.c_str(), 1, "", nullptr) << message);
  // A short record behind the long one shows that the long texts do not disturb the next entry.
  Audio(7);
  plog_async_drain();
  const auto got = cap_.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, message);
  EXPECT_EQ(got[0].function, std::string(300, 'f'));
  EXPECT_EQ(got[1].message, "r7");
}

TEST_F(Ring, ReplayAboveTheMainMaximumIsDiscarded) {
  main_->SetMaxSeverity(kWarn);
  // INFO (4) passes Logger<1> and takes a slot; only at replay does the main maximum of WARN (3)
  // reject it.
  Audio(1);
  PLOG_AUDIO(kError) << "kept";
  plog_async_drain();
  const auto got = cap_.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "kept");
  // A discarded entry still uses up its position, so the drain ends with both positions equal.
  EXPECT_EQ(asyncLogRing.dequeuePos.load(), asyncLogRing.enqueuePos.load());
}

TEST_F(Ring, DrainWithoutMainLoggerLeavesTheEntries) {
  main_.reset();
  Audio(1);
  plog_async_drain();
  // Unequal positions show that the entry is still waiting; the new Logger<0> below then receives
  // it.
  EXPECT_NE(asyncLogRing.dequeuePos.load(), asyncLogRing.enqueuePos.load());
  main_ = std::make_unique<Logger<0>>(kDebug);
  main_->AddAppender(&cap_);
  plog_async_drain();
  const auto got = cap_.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "r1");
}

TEST_F(Ring, AsyncLoggerFiltersBeforeTheRing) {
  Logger<1>::getInstance()->SetMaxSeverity(kWarn);
  const uint64_t enq = asyncLogRing.enqueuePos.load();
  Audio(1);  // INFO: filtered
  // A filtered record claims no position, so it cannot take room from others.
  EXPECT_EQ(asyncLogRing.enqueuePos.load(), enq);
  PLOG_AUDIO(kWarn) << "w";
  EXPECT_EQ(asyncLogRing.enqueuePos.load(), enq + 1);
}

TEST_F(Ring, SequenceNumbersWalkThroughTheSlotStates) {
  const uint64_t p = asyncLogRing.enqueuePos.load();
  // The mask turns an ever-growing position into a slot index: with 1024 slots, position 1030 uses
  // slot 6. That slot's sequence goes from 1030 (free) to 1031 (filled) and, once drained, to
  // 2054, the next position that maps to it.
  AsyncLogSlot& slot = asyncLogRing.slots[p & asyncLogRing.mask];
  EXPECT_EQ(slot.sequence.load(), p);  // free for position p
  Audio(1);
  EXPECT_EQ(slot.sequence.load(), p + 1);  // holds the entry of p
  EXPECT_EQ(std::u16string(slot.entry.message.c_str()), u"r1");
  plog_async_drain();
  EXPECT_EQ(slot.sequence.load(), p + 1024);  // free for p + 1024
  // The drain also empties the entry's text, so the slot's next record starts from nothing.
  EXPECT_TRUE(slot.entry.message.empty());
}

}  // namespace
}  // namespace plog
