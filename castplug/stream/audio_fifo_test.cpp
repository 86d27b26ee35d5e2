/*
 * Drives the audio ring, its markers and the publishing slot through pushes and reads and checks
 * what comes out. Most cases play both sides on one thread, so a read there asks only for values
 * already pushed; it would otherwise sleep with nobody left to write. The usual path is a push, a
 * read of a chosen size, then a collection of the due markers, whose positions count values per
 * plane since the FIFO was made. Slot cases wrap pushes in a pin and unpin pair and swap the
 * published FIFO around it. The stress cases run a real second thread and depend on joining it
 * before the final checks.
 */
#include "castplug/stream/audio_fifo.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace castplug {
namespace {

// Consecutive values show a lost, repeated or swapped sample by its value. The ramps here stay far
// below 2^24, up to which a float holds each integer exactly.
std::vector<float> Ramp(uint64_t count, float start) {
  std::vector<float> v(count);
  for (uint64_t i = 0; i < count; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

// Keeps markers across several TakeDueMarkers calls, so later checks count from the start of the
// test. The function it hands out captures this object's address, so the object must stay in place
// while that function is used.
struct Collected {
  std::vector<std::pair<FifoMarker, uint64_t>> markers;
  std::function<void(const FifoMarker&, uint64_t)> Deliver() {
    return [this](const FifoMarker& m, uint64_t offset) { markers.emplace_back(m, offset); };
  }
};

TEST(AudioFifo, FirstPushWritesOneMarkerAndContinuousPushesNoMore) {
  AudioFifo fifo(9, false);
  auto a = Ramp(8, 0);
  // Eight interleaved values are four stereo frames, so a duration of 4 makes 1004 and then 1008
  // the continuous timestamps.
  ASSERT_TRUE(fifo.Push(a.data(), nullptr, 8, 1000, 4, 0));
  ASSERT_TRUE(fifo.Push(a.data(), nullptr, 8, 1004, 4, 0));
  ASSERT_TRUE(fifo.Push(a.data(), nullptr, 8, 1008, 4, 1));  // tag change alone
  EXPECT_EQ(fifo.Fill(), 24u);

  FloatBuffer out;
  ASSERT_TRUE(out.Resize(24));
  ASSERT_TRUE(fifo.ReadInterleaved(out));
  Collected got;
  fifo.TakeDueMarkers(got.Deliver());
  ASSERT_EQ(got.markers.size(), 2u);
  EXPECT_EQ(got.markers[0].first.sample_total, 0u);
  EXPECT_EQ(got.markers[0].first.timestamp, 1000);
  EXPECT_EQ(got.markers[0].first.tag, 0);
  EXPECT_EQ(got.markers[0].second, 0u);
  EXPECT_EQ(got.markers[1].first.sample_total, 16u);
  EXPECT_EQ(got.markers[1].first.timestamp, 1008);
  EXPECT_EQ(got.markers[1].first.tag, 1);
  EXPECT_EQ(got.markers[1].second, 16u);
}

TEST(AudioFifo, MarkerAtReadEndWaitsForMoreAudio) {
  AudioFifo fifo(9, false);
  auto a = Ramp(4, 0);
  ASSERT_TRUE(fifo.Push(a.data(), nullptr, 4, 0, 4, 0));
  ASSERT_TRUE(fifo.Push(a.data(), nullptr, 4, 100, 4, 0));  // timeline break at total 4
  FloatBuffer out;
  ASSERT_TRUE(out.Resize(4));
  ASSERT_TRUE(fifo.ReadInterleaved(out));
  Collected got;
  fifo.TakeDueMarkers(got.Deliver());
  ASSERT_EQ(got.markers.size(), 1u);  // the one at 4 equals the read total: not yet
  // This read covers totals 4 to 6, so the marker at 4 now lies inside it, at offset 4 - 4 = 0.
  ASSERT_TRUE(out.Resize(2));
  ASSERT_TRUE(fifo.ReadInterleaved(out));
  fifo.TakeDueMarkers(got.Deliver());
  ASSERT_EQ(got.markers.size(), 2u);
  EXPECT_EQ(got.markers[1].first.sample_total, 4u);
  EXPECT_EQ(got.markers[1].second, 0u);
}

TEST(AudioFifo, FullRingAcceptsExactCapacityAndRefusesOneMore) {
  AudioFifo fifo(9, true);
  std::vector<float> left(kFifoCapacity, 0.25f), right(kFifoCapacity, -0.25f);
  ASSERT_TRUE(fifo.Push(left.data(), right.data(), kFifoCapacity, 0, 1, 0));
  EXPECT_EQ(fifo.Fill(), kFifoCapacity);
  // The first push ends at 0 + 1 = 1, and the refused push starts at exactly 1. If the refusal
  // moved this on, the next accepted chunk would look continuous and the lost audio would leave no
  // marker.
  const int64_t expected = fifo.expected_timestamp();
  EXPECT_FALSE(fifo.Push(left.data(), right.data(), 1, 1, 1, 0));
  EXPECT_EQ(fifo.expected_timestamp(), expected);
  EXPECT_EQ(fifo.written_total(), kFifoCapacity);
}

TEST(AudioFifo, RefusedPushLeavesGapVisibleAsMarker) {
  AudioFifoSlot slot;
  auto fifo = std::make_unique<AudioFifo>(9, false);
  slot.Publish(std::move(fifo));
  slot.Pin();
  auto a = Ramp(kFifoCapacity, 0);
  ASSERT_TRUE(slot.PushAudio(a.data(), nullptr, kFifoCapacity, 0, 10, 0));
  EXPECT_EQ(slot.overflow_time.load(), 0);
  // Timestamp 10 continues the first push (0 + 10), so this refusal adds no marker of its own.
  EXPECT_FALSE(slot.PushAudio(a.data(), nullptr, 4, 10, 10, 0));  // refused: full
  EXPECT_NE(slot.overflow_time.load(), 0);
  EXPECT_FALSE(slot.PushAudio(nullptr, nullptr, 0, 20, 10, 0));  // no source
  slot.Unpin();

  AudioFifo* f = slot.owned();
  FloatBuffer out;
  ASSERT_TRUE(out.Resize(16));
  // Frees 16 places, so that the push of four values below fits while most of the first push is
  // still unread.
  ASSERT_TRUE(f->ReadInterleaved(out));
  // The empty push at 20 with duration 10 would have made 30 continuous. This push gets its marker
  // only because a refused push leaves the expected timestamp alone.
  ASSERT_TRUE(f->Push(a.data(), nullptr, 4, 30, 10, 0));
  Collected got;
  ASSERT_TRUE(out.Resize(kFifoCapacity - 16));
  ASSERT_TRUE(f->ReadInterleaved(out));
  // Reads the last four values alone, so the latest read starts at total kFifoCapacity and the
  // third marker's offset is 0.
  ASSERT_TRUE(out.Resize(4));
  ASSERT_TRUE(f->ReadInterleaved(out));
  f->TakeDueMarkers(got.Deliver());
  // Markers: the first push, the empty refused push (timestamp 20 written before its
  // refusal) at the same total, and the accepted push after the gap.
  ASSERT_EQ(got.markers.size(), 3u);
  EXPECT_EQ(got.markers[2].first.sample_total, kFifoCapacity);
  EXPECT_EQ(got.markers[2].first.timestamp, 30);
  EXPECT_EQ(got.markers[2].second, 0u);
}

TEST(AudioFifo, LostMarkerMakesTimestampUnknownUntilRoom) {
  AudioFifo fifo(9, false);
  float v = 1.0f;
  // Each push lasts 1 but starts 100 after the one before, so each breaks the timeline and writes
  // a marker; 64 of them fill the marker ring.
  for (uint64_t i = 0; i < kFifoMarkerCapacity; ++i) {
    ASSERT_TRUE(fifo.Push(&v, nullptr, 1, static_cast<int64_t>(i * 100), 1, 0));
  }
  // The value itself is accepted although its marker finds no place. An unknown expected timestamp
  // then matches no later push, so the timeline is marked again as soon as there is room.
  ASSERT_TRUE(fifo.Push(&v, nullptr, 1, 99999, 1, 0));
  EXPECT_EQ(fifo.expected_timestamp(), kFifoTimestampUnknown);

  FloatBuffer out;
  ASSERT_TRUE(out.Resize(1));
  ASSERT_TRUE(fifo.ReadInterleaved(out));
  Collected got;
  fifo.TakeDueMarkers(got.Deliver());  // takes the first, the second waits pending
  ASSERT_EQ(got.markers.size(), 1u);
  // Collecting the markers has made room, so this push writes one at total 65 (64 values from the
  // loop and one without a marker), and the expected timestamp becomes 5 + 1 = 6.
  ASSERT_TRUE(fifo.Push(&v, nullptr, 1, 5, 1, 0));
  EXPECT_EQ(fifo.expected_timestamp(), 6);
  // 66 values were pushed and one was read. The 64 markers from the loop and the one just written
  // make 65; the lost one never appears.
  ASSERT_TRUE(out.Resize(65));
  ASSERT_TRUE(fifo.ReadInterleaved(out));
  fifo.TakeDueMarkers(got.Deliver());
  ASSERT_EQ(got.markers.size(), 65u);
  EXPECT_EQ(got.markers.back().first.sample_total, 65u);
  EXPECT_EQ(got.markers.back().first.timestamp, 5);
}

TEST(AudioFifo, WrapStoresValuesInOrder) {
  struct Case {
    uint64_t pre;    // values pushed and read before
    uint64_t count;  // the push under test
  };
  // The first case ends exactly at the ring's end, the second puts one value past it, and the
  // third stores one value at the end and two at the start.
  const Case cases[] = {{kFifoCapacity - 8, 8}, {kFifoCapacity - 8, 9}, {kFifoCapacity - 1, 3}};
  for (const Case& c : cases) {
    AudioFifo fifo(9, true);
    std::vector<float> pre(c.pre, 0.0f);
    // Pushing and reading this many values moves both counters to the wanted position and leaves
    // the ring empty.
    ASSERT_TRUE(fifo.Push(pre.data(), pre.data(), c.pre, 0, 1, 0));
    FloatBuffer l, r;
    ASSERT_TRUE(l.Resize(c.pre));
    ASSERT_TRUE(r.Resize(c.pre));
    ASSERT_TRUE(fifo.ReadPlanar(l, r));
    // The planes' ranges do not overlap and hold no zero, so swapped planes and leftovers of the
    // zero fill both show up.
    auto left = Ramp(c.count, 1), right = Ramp(c.count, 1000);
    ASSERT_TRUE(fifo.Push(left.data(), right.data(), c.count, 1, 1, 0));
    ASSERT_TRUE(l.Resize(c.count));
    ASSERT_TRUE(r.Resize(c.count));
    ASSERT_TRUE(fifo.ReadPlanar(l, r));
    for (uint64_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(l.data[i], left[i]) << c.count << " at " << i;
      EXPECT_EQ(r.data[i], right[i]) << c.count << " at " << i;
    }
  }
}

TEST(AudioFifo, ReadRefusesZeroAndMoreThanCapacity) {
  AudioFifo fifo(9, false);
  FloatBuffer out;
  EXPECT_FALSE(fifo.ReadInterleaved(out));
  out.size = kFifoCapacity + 1;  // no memory behind it yet: the read must refuse first
  EXPECT_FALSE(fifo.ReadInterleaved(out));
  out.size = 0;
  FloatBuffer l, r;
  ASSERT_TRUE(l.Resize(1));
  EXPECT_FALSE(fifo.ReadPlanar(l, r));  // not a planar FIFO
}

// A freed ring gives its memory back to the system, also after rings of its size came and
// went before it (each stream phase, and each driver reset, makes its rings again).
TEST(AudioRing, FreedRingsGoBackToTheSystem) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t bytes = kFifoCapacity * 2 * sizeof(float);
  for (int round = 0; round < 3; ++round) {
    uintptr_t at = 0;
    {
      AudioRing ring(kFifoCapacity, 2);
      const float one[1] = {1.0f};
      const float* planes[2] = {one, one};
      ring.Write(planes, 1);
      // Kept as a number because it is used after the ring is gone; it is only passed to the
      // system and never read through.
      at = reinterpret_cast<uintptr_t>(ring.plane(0));
    }
    // mincore takes only a page-aligned start address, so this rounds down to the page holding the
    // ring's first value.
    const uintptr_t start = at / page * page;
    std::vector<unsigned char> resident((bytes + page - 1) / page + 1);
    // Cleared so that an ENOMEM left by an earlier call cannot satisfy the check below.
    errno = 0;
    // mincore refuses a range where nothing is mapped any more.
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(start), bytes, resident.data()), -1)
        << "round " << round;
    EXPECT_EQ(errno, ENOMEM) << "round " << round;
  }
}

TEST(FloatBuffer, ViewBecomesOwnedWhenTooSmall) {
  float memory[4] = {1, 2, 3, 4};
  FloatBuffer view = FloatBuffer::View(memory, 4);
  // Grow reallocates, which is impossible for memory the buffer does not own; Resize instead moves
  // to memory of its own once four values are too few.
  EXPECT_FALSE(view.Grow(8));
  ASSERT_TRUE(view.Resize(2));
  EXPECT_EQ(view.data, memory);
  ASSERT_TRUE(view.Resize(8));
  EXPECT_NE(view.data, memory);
  EXPECT_TRUE(view.owned);
  EXPECT_EQ(view.size, 8u);
  FloatBuffer owned;
  // 2^62 floats of four bytes are 2^64 bytes, which wraps to 0 in a 64-bit size.
  EXPECT_FALSE(owned.Grow(uint64_t{1} << 62));
}

TEST(AudioFifoSlot, StartThresholdWakesOnceWhenReached) {
  AudioFifoSlot slot;
  std::condition_variable cv;
  std::mutex lock;
  slot.SetWake(&cv, &lock);
  slot.Publish(std::make_unique<AudioFifo>(9, false));
  slot.ArmStart(8);
  slot.SetWorkerWaiting(true);
  float v[4] = {};
  slot.Pin();
  ASSERT_TRUE(slot.PushAudio(v, nullptr, 4, 0, 4, 0));
  EXPECT_FALSE(slot.start_signalled());
  ASSERT_TRUE(slot.PushAudio(v, nullptr, 4, 4, 4, 0));
  EXPECT_TRUE(slot.start_signalled());
  ASSERT_TRUE(slot.PushAudio(v, nullptr, 4, 8, 4, 0));
  EXPECT_TRUE(slot.start_signalled());
  slot.Unpin();
  {
    std::lock_guard<std::mutex> guard(lock);
    // Nothing was read, so the fill is still 12. Rearming clears only the flag, and the next push
    // signals although it does not itself cross 8.
    slot.ArmStart(8);
  }
  EXPECT_FALSE(slot.start_signalled());
  slot.Pin();
  ASSERT_TRUE(slot.PushAudio(v, nullptr, 4, 12, 4, 0));
  EXPECT_TRUE(slot.start_signalled());  // the fill is already past the threshold
  slot.Unpin();
}

TEST(AudioFifoSlot, BusyWakeLockLeavesStartUnsignalledForTheNextPush) {
  AudioFifoSlot slot;
  std::condition_variable cv;
  std::mutex lock;
  slot.SetWake(&cv, &lock);
  slot.Publish(std::make_unique<AudioFifo>(9, false));
  slot.ArmStart(4);
  slot.SetWorkerWaiting(true);
  float v[4] = {};
  slot.Pin();
  {
    std::lock_guard<std::mutex> worker_busy(lock);
    // The push runs on another thread because trying a std::mutex that the same thread already
    // holds is undefined. Starting and joining the thread also orders its use of the plain pinned
    // pointer.
    std::thread audio([&] { EXPECT_TRUE(slot.PushAudio(v, nullptr, 4, 0, 4, 0)); });
    audio.join();  // never blocked on the held lock
    EXPECT_FALSE(slot.start_signalled());
  }
  // The fill is now 8, past the threshold of 4. The wake is retried only because the failed try
  // left the flag clear; setting it before getting the lock would lose the wake.
  ASSERT_TRUE(slot.PushAudio(v, nullptr, 4, 4, 4, 0));
  EXPECT_TRUE(slot.start_signalled());
  slot.Unpin();
}

TEST(AudioFifoSlot, RetiredFifoWaitsWhilePinnedChunkMayHoldIt) {
  AudioFifoSlot slot;
  slot.Publish(std::make_unique<AudioFifo>(9, false));
  slot.Pin();  // counter odd: the audio thread is inside a chunk
  AudioFifo* pinned = slot.pinned();
  ASSERT_NE(pinned, nullptr);
  // The rate indexes 9, 7 and 5 serve only to tell the FIFOs apart. The one replaced here is the
  // one the open chunk has pinned.
  slot.Publish(std::make_unique<AudioFifo>(7, false));
  EXPECT_EQ(slot.retired_count(), 1u);
  float v[2] = {0.5f, 0.5f};
  EXPECT_TRUE(slot.PushAudio(v, nullptr, 2, 0, 1, 0));  // still valid memory (ASan)
  slot.Unpin();
  // Moved on by one: the first is still kept; the second, retired between chunks, is freed.
  slot.Publish(std::make_unique<AudioFifo>(5, false));
  EXPECT_EQ(slot.retired_count(), 1u);
  // The counter goes from 2 to 4 here, and the pin picks up the latest FIFO; the one with index 7
  // was replaced without ever being pinned.
  slot.Pin();
  EXPECT_EQ(slot.pinned()->rate_index(), 5);
  slot.Unpin();
  slot.Publish(nullptr);  // moved on by two since the first retirement: all freed
  EXPECT_EQ(slot.retired_count(), 0u);
  slot.Pin();
  EXPECT_EQ(slot.pinned(), nullptr);
  slot.Unpin();
}

TEST(AudioFifoSlot, RetiredBetweenChunksIsFreedAtOnce) {
  AudioFifoSlot slot;
  slot.Publish(std::make_unique<AudioFifo>(9, false));
  slot.Pin();
  slot.Unpin();
  // One whole chunk has passed, so the counter is 2. An even value means no chunk is open, and the
  // replaced FIFO goes within this call.
  slot.Publish(std::make_unique<AudioFifo>(9, true));
  EXPECT_EQ(slot.retired_count(), 0u);
}

// A real writer against a real reader: every value arrives once, in order, and every
// marker arrives at its position; the worker also replaces the FIFO while the writer runs.
TEST(AudioFifoStress, WriterAndReaderThreadsKeepTheSequence) {
  AudioFifoSlot slot;
  slot.Publish(std::make_unique<AudioFifo>(9, true));
  constexpr uint64_t kChunk = 96;
  constexpr uint64_t kChunks = 6000;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> accepted{0};
  std::thread writer([&] {
    std::vector<float> left(kChunk), right(kChunk);
    uint64_t next = 0;
    for (uint64_t c = 0; c < kChunks; ++c) {
      slot.Pin();
      for (uint64_t i = 0; i < kChunk; ++i) {
        // The value repeats the low part of the timestamp, so a marker's timestamp predicts the
        // first sample after it. The modulo keeps values exact as floats.
        left[i] = static_cast<float>((next + i) % 1000000);
        right[i] = -left[i];
      }
      if (slot.pinned() != nullptr &&
          slot.PushAudio(left.data(), right.data(), kChunk, static_cast<int64_t>(next),
                         static_cast<int64_t>(kChunk), static_cast<int32_t>((c / 500) & 1))) {
        accepted.fetch_add(1);
      }
      // Advances after a refused chunk too, so the next accepted one starts later than expected
      // and brings a marker for the gap.
      next += kChunk;
      slot.Unpin();
      if ((c & 15) == 0) std::this_thread::yield();
    }
    done.store(true);
  });

  uint64_t read_chunks = 0;
  bool sequence_ok = true;
  FloatBuffer l, r;
  for (int generation = 0; generation < 3; ++generation) {
    // Fetched again for each generation, since Publish may already have freed the previous FIFO.
    AudioFifo* fifo = slot.owned();
    float expected = -1;
    // The done flag is read before the fill: once it is set nothing more arrives, so a short fill
    // is final.
    while (!(done.load() && fifo->Fill() < kChunk) && read_chunks < kChunks) {
      // The fill is checked before reading because nothing here calls Stop; a read that waited
      // after the writer's last chunk would never return.
      if (fifo->Fill() < kChunk) {
        std::this_thread::yield();
        if (generation < 2 && read_chunks > static_cast<uint64_t>(generation + 1) * 1500) break;
        continue;
      }
      l.size = r.size = 0;
      ASSERT_TRUE(l.Resize(kChunk));
      ASSERT_TRUE(r.Resize(kChunk));
      ASSERT_TRUE(fifo->ReadPlanar(l, r));
      ++read_chunks;
      bool new_timeline = false;
      fifo->TakeDueMarkers([&](const FifoMarker& m, uint64_t offset) {
        // Pushes and reads both move 96 values, so a marker can only fall on the first value of a
        // read.
        sequence_ok &= offset == 0;
        expected = static_cast<float>(m.timestamp % 1000000);
        new_timeline = true;
      });
      for (uint64_t i = 0; i < kChunk; ++i) {
        if (!new_timeline && expected >= 0 && l.data[i] != expected) sequence_ok = false;
        if (new_timeline && i == 0 && l.data[0] != expected) sequence_ok = false;
        if (r.data[i] != -l.data[i]) sequence_ok = false;
        // Continues from the value actually read, so one fault does not make each later comparison
        // fail.
        expected = l.data[i] + 1;
        if (expected >= 1000000) expected = 0;
        new_timeline = false;
      }
      if (generation < 2 && read_chunks > static_cast<uint64_t>(generation + 1) * 1500) break;
    }
    // Chunks still unread in the replaced FIFO are dropped, so fewer may be read than were
    // accepted.
    if (generation < 2) slot.Publish(std::make_unique<AudioFifo>(9, true));
  }
  writer.join();
  EXPECT_TRUE(sequence_ok);
  EXPECT_GT(read_chunks, 0u);
  // Compared only after the join: the writer counts a chunk after pushing it, so the reader could
  // briefly be ahead.
  EXPECT_LE(read_chunks, accepted.load());
}

TEST(AudioFifoStress, StopReleasesWaitingReader) {
  AudioFifo fifo(9, false);
  // Starts as true, so the final check passes only if the read really returned false.
  std::atomic<bool> result{true};
  std::thread reader([&] {
    FloatBuffer out;
    ASSERT_TRUE(out.Resize(64));
    result.store(fifo.ReadInterleaved(out));
  });
  float v[16] = {};
  ASSERT_TRUE(fifo.Push(v, nullptr, 16, 0, 16, 0));
  // Only 16 of the 64 wanted values ever arrive, so Stop alone can end the read, whether the
  // reader sleeps already or has yet to start.
  fifo.Stop();
  reader.join();
  EXPECT_FALSE(result.load());
}

TEST(AudioFifoStress, SleepingReaderIsWokenByWriter) {
  AudioFifo fifo(9, false);
  std::atomic<bool> result{false};
  std::thread reader([&] {
    FloatBuffer out;
    ASSERT_TRUE(out.Resize(256));
    result.store(fifo.ReadInterleaved(out) && out.data[255] == 7.0f);
  });
  std::vector<float> v(16, 7.0f);
  // Sixteen pushes of 16 values make exactly the 256 the reader wants, so it can finish only after
  // the last one; a missed wake would leave the join hanging.
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(fifo.Push(v.data(), nullptr, 16, i * 16, 16, 0));
    std::this_thread::yield();
  }
  reader.join();
  EXPECT_TRUE(result.load());
}

}  // namespace
}  // namespace castplug
