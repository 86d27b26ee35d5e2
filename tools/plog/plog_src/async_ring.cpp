/*
 * Carries records from threads that must not wait for slow appenders to the main logger, through a
 * fixed ring of slots. AsyncAppender::Write, the appender of Logger<1>, copies a record into a
 * slot; plog_async_drain takes records out and writes them to Logger<0> in ring order. The
 * sequence of a slot tells whose turn it is: p means free for position p, p + 1 means filled, and
 * p + capacity means free for the next lap. plog_async_enable must run first, as writing and
 * draining do nothing before it.
 */
#include "tools/plog/plog_src/async_ring.h"

#include <memory>
#include <string_view>

namespace plog {

AsyncLogRing asyncLogRing;
std::atomic<bool> asyncLogEnabled{false};

namespace {

AsyncAppender g_asyncAppender;

// Set while this thread replays records. If an appender called the drain again, the inner call
// could claim the next position and wait for a turn that the outer call hands on only after the
// appender returns.
thread_local bool t_inDrain = false;

// Hands the next replay position on, also when an appender throws.
struct ReplayTurn {
  uint64_t next;
  ~ReplayTurn() {
    asyncLogRing.replayPos.store(next, std::memory_order_release);
    // Waiting threads may hold different positions, so all are woken and each checks for its own.
    asyncLogRing.replayPos.notify_all();
  }
};

// A change of replayPos need not be this thread's turn: a thread with position 7 that sees 5
// sleeps, wakes at 6 and sleeps again until 7.
void WaitForTurn(uint64_t p) {
  uint64_t turn = asyncLogRing.replayPos.load(std::memory_order_acquire);
  while (turn != p) {
    asyncLogRing.replayPos.wait(turn, std::memory_order_acquire);
    turn = asyncLogRing.replayPos.load(std::memory_order_acquire);
  }
}

}  // namespace

AsyncAppender& StaticAsyncAppender() {
  return g_asyncAppender;
}

void AsyncAppender::Write(const Record& record) {
  if (!asyncLogEnabled.load(std::memory_order_acquire)) return;
  AsyncLogRing& q = asyncLogRing;

  // The local entry: the record's values and views of its texts. Over-long texts are
  // copied into heap blocks here, before a slot is claimed, so that the claimed slot
  // is published after two short copies into its own text space.
  const util::Time time = record.Time();
  const Severity severity = record.Severity();
  const uint32_t threadId = record.ThreadId();
  const uint64_t line = record.Line();
  const char* file = record.File();
  const std::string_view function = record.Function();
  const std::u16string_view message = record.Message();
  std::unique_ptr<char[]> functionBlock;
  std::unique_ptr<char16_t[]> messageBlock;
  if (function.size() > AsyncLogEntry::kFunctionBuiltIn) {
    functionBlock = util::HeapCopy(function);
  }
  if (message.size() > AsyncLogEntry::kMessageBuiltIn) messageBlock = util::HeapCopy(message);

  uint64_t p = q.enqueuePos.load(std::memory_order_relaxed);
  for (;;) {
    AsyncLogSlot& slot = q.slots[p & q.mask];
    const uint64_t s = slot.sequence.load(std::memory_order_acquire);
    // With a capacity of 8, position 9 uses slot 1. Sequence 9 gives 0: free. Sequence 2 gives -7:
    // the record of position 1 is not yet taken out, so the ring is full and the new record is
    // dropped. Sequence 10 gives 1: another producer was faster, so the position is read again.
    const int64_t d = static_cast<int64_t>(s - p);
    if (d == 0) {
      if (q.enqueuePos.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) {
        AsyncLogEntry& e = slot.entry;
        e.time = time;
        e.severity = severity;
        e.threadId = threadId;
        e.line = line;
        e.file = file;
        if (functionBlock) {
          // The slot takes over the block only here; if the record is dropped, the unique_ptr
          // frees it.
          e.function.Adopt(functionBlock.release(), function.size());
        } else {
          e.function.Assign(function);
        }
        if (messageBlock) {
          e.message.Adopt(messageBlock.release(), message.size());
        } else {
          e.message.Assign(message);
        }
        // Publishes the entry: the release pairs with the drain's acquire load, so the fields must
        // all be written before it.
        slot.sequence.store(p + 1, std::memory_order_release);
        return;
      }
    } else if (d < 0) {
      q.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    } else {
      p = q.enqueuePos.load(std::memory_order_relaxed);
    }
  }
}

}  // namespace plog

using plog::asyncLogRing;

extern "C" void plog_async_enable() {
  if (plog::asyncLogEnabled.load(std::memory_order_acquire)) return;
  plog::Logger<1>* async = plog::Logger<1>::getInstance();
  if (!async) {
    const plog::Logger<0>* main = plog::Logger<0>::getInstance();
    static plog::Logger<1> logger(main ? main->GetMaxSeverity() : plog::kNone);
    async = &logger;
  }
  async->ClearAppenders();
  async->AddAppender(&plog::StaticAsyncAppender());

  asyncLogRing.slots = new plog::AsyncLogSlot[plog::kAsyncRingCapacity];
  asyncLogRing.capacity = plog::kAsyncRingCapacity;
  // The capacity must be a power of two, or p & mask would not be p modulo the capacity.
  asyncLogRing.mask = plog::kAsyncRingCapacity - 1;
  for (uint64_t i = 0; i < plog::kAsyncRingCapacity; ++i) {
    asyncLogRing.slots[i].sequence.store(i, std::memory_order_relaxed);
  }
  asyncLogRing.enqueuePos.store(0, std::memory_order_relaxed);
  asyncLogRing.dequeuePos.store(0, std::memory_order_relaxed);
  asyncLogRing.dropped.store(0, std::memory_order_relaxed);
  asyncLogRing.replayPos.store(0, std::memory_order_relaxed);
  // Stored last, so that a thread that sees true also sees the slots and positions set up above.
  plog::asyncLogEnabled.store(true, std::memory_order_release);
}

extern "C" void plog_async_drain() {
  if (!plog::asyncLogEnabled.load(std::memory_order_acquire)) return;
  // Tested before anything is taken out, so records stay in the ring until a main logger exists.
  if (!plog::Logger<0>::getInstance()) return;
  if (plog::t_inDrain) return;
  plog::t_inDrain = true;
  struct Reset {
    ~Reset() { plog::t_inDrain = false; }
  } reset;

  plog::AsyncLogRing& q = asyncLogRing;
  plog::AsyncLogEntry local;
  for (;;) {
    uint64_t p = q.dequeuePos.load(std::memory_order_relaxed);
    for (;;) {
      plog::AsyncLogSlot& slot = q.slots[p & q.mask];
      const uint64_t s = slot.sequence.load(std::memory_order_acquire);
      const int64_t d = static_cast<int64_t>(s - (p + 1));
      if (d == 0) {
        if (q.dequeuePos.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) {
          // The entry is moved out and the slot freed before the replay, so a slow appender does
          // not hold up the slot.
          local.TakeFrom(slot.entry);
          slot.sequence.store(p + q.capacity, std::memory_order_release);
          break;
        }
      } else if (d < 0) {
        // Also reached when a producer has claimed this position but not yet published it; later
        // records then wait for another drain.
        return;  // empty
      } else {
        p = q.dequeuePos.load(std::memory_order_relaxed);
      }
    }

    // Several threads may drain at once and claim positions in any timing; waiting here keeps the
    // output in ring order.
    plog::WaitForTurn(p);
    plog::ReplayTurn turn{p + 1};
    {
      const plog::detail::ReplayRecord record(&local);
      if (plog::Logger<0>* main = plog::Logger<0>::getInstance()) main->Write(record);
    }
    local.function.Clear();
    local.message.Clear();
  }
}

// Counts only records refused by a full ring, not those written before it was enabled.
extern "C" uint64_t plog_async_dropped() {
  return asyncLogRing.dropped.load(std::memory_order_relaxed);
}
