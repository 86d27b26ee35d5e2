// The asynchronous path: Logger<1>'s only appender, AsyncAppender, copies each record
// into a slot of asyncLogRing, a bounded lock-free multi-producer multi-consumer queue
// of 1024 entries; plog_async_drain, on an ordinary thread, replays the entries in
// order into Logger<0> as detail::ReplayRecord, whose appenders do the slow work.
//
// Producers (any thread, audio threads above all) never block and never wait for a
// consumer: a full ring drops the record and counts it (plog_async_dropped).
// Each slot holds preallocated text space: the message and the function name are
// copied into the slot itself when they fit (AsyncLogEntry::kMessageBuiltIn UTF-16
// units, kFunctionBuiltIn bytes), so a producer with a short message allocates
// nothing and makes no system call. A longer message is not cut: the producer copies
// it into a heap block before it claims a slot, the slot takes the block over, and the
// drain replays it whole and frees it.
//
// Drains may run on several threads at once. Each claims entries with its own
// compare-and-swap, but entries are handed to Logger<0> strictly in the order of
// their enqueue positions: a drain that claimed position p waits until the entry
// before p has been replayed, so one producer's records always come out in the order
// it wrote them. A drain called from inside a replay (an appender that drains) returns
// at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "tools/plog/plog_src/logger.h"
#include "tools/plog/plog_src/record.h"
#include "tools/plog/plog_src/util.h"

namespace plog {

struct AsyncLogEntry {
  static constexpr size_t kMessageBuiltIn = 255;
  static constexpr size_t kFunctionBuiltIn = 63;

  util::Time time;
  Severity severity = 0;
  uint32_t threadId = 0;
  uint64_t line = 0;
  const char* file = nullptr;  // not copied: must live for the whole process
  util::SmallText<char, kFunctionBuiltIn + 1> function;
  util::SmallText<char16_t, kMessageBuiltIn + 1> message;

  // Copies the values and takes the texts over; `other` is left with empty texts.
  void TakeFrom(AsyncLogEntry& other) {
    time = other.time;
    severity = other.severity;
    threadId = other.threadId;
    line = other.line;
    file = other.file;
    function.TakeFrom(other.function);
    message.TakeFrom(other.message);
  }
};

// A sequence number and one entry, on whole cache lines of its own.
struct alignas(64) AsyncLogSlot {
  std::atomic<uint64_t> sequence{0};
  AsyncLogEntry entry;
};
static_assert(alignof(AsyncLogSlot) == 64 && sizeof(AsyncLogSlot) % 64 == 0);

inline constexpr uint64_t kAsyncRingCapacity = 1024;

// Slot of position p: slots[p & mask]. Its sequence s tells its state: s == p free for
// the producer of p; s == p + 1 holds the entry of p; s == p + capacity freed again.
struct AsyncLogRing {
  AsyncLogSlot* slots = nullptr;  // 1024 slots, allocated by plog_async_enable
  uint64_t capacity = 0;
  uint64_t mask = 0;
  alignas(64) std::atomic<uint64_t> enqueuePos{0};
  alignas(64) std::atomic<uint64_t> dequeuePos{0};
  alignas(64) std::atomic<uint64_t> dropped{0};
  // The next position to be handed to Logger<0>, which keeps the replay in order.
  alignas(64) std::atomic<uint64_t> replayPos{0};

  AsyncLogRing() = default;
  AsyncLogRing(const AsyncLogRing&) = delete;
  AsyncLogRing& operator=(const AsyncLogRing&) = delete;
  ~AsyncLogRing() { delete[] slots; }
};

extern AsyncLogRing asyncLogRing;
extern std::atomic<bool> asyncLogEnabled;

class AsyncAppender : public IAppender {
 public:
  ~AsyncAppender() override = default;
  // The enqueue. Any thread; no lock; allocates only for over-long texts.
  void Write(const Record& record) override;
};

// The one AsyncAppender of the process, Logger<1>'s only appender once enabled.
AsyncAppender& StaticAsyncAppender();

namespace detail {

// A record that presents a queued entry: its time, severity, thread id, line, message,
// function name and file are the entry's; it has no object.
class ReplayRecord : public Record {
 public:
  explicit ReplayRecord(const AsyncLogEntry* entry)
      : Record(entry->severity, entry->function.c_str(), entry->line, entry->file, nullptr,
               NoClock{}),
        entry_(entry) {}

  util::Time Time() const override { return entry_->time; }
  plog::Severity Severity() const override { return entry_->severity; }
  uint32_t ThreadId() const override { return entry_->threadId; }
  uint64_t Line() const override { return entry_->line; }
  const char16_t* Message() const override { return entry_->message.c_str(); }
  const char* Function() const override { return entry_->function.c_str(); }
  const char* File() const override { return entry_->file ? entry_->file : ""; }

 private:
  const AsyncLogEntry* entry_;
};

}  // namespace detail
}  // namespace plog

extern "C" {
// Sets the ring and Logger<1> up on the first call (Logger<1> gets the maximum of
// Logger<0>, or 0 without it); later calls return at once. Call once at start-up,
// before any thread logs through Logger<1>; not safe against a concurrent call.
void plog_async_enable();
// Replays every ready entry into Logger<0> and returns when the ring is empty. Does
// nothing before plog_async_enable or while Logger<0> does not exist. Blocks for as
// long as Logger<0>'s appenders take (and, with several drains at once, for the
// replays of the entries before its own).
void plog_async_drain();
// Records dropped because the ring was full; never reset.
uint64_t plog_async_dropped();
}
