/*
 * Carries float audio and its timestamps from an audio thread to a worker. Push copies samples
 * into a ring and adds a marker to a second, smaller ring where the timestamps jump or the tag
 * changes; the worker reads a block and then calls TakeDueMarkers to place the markers inside it.
 * Each ring has one writer and one reader, which advance their own ever-growing counters, and the
 * audio ring's lock serves only to park and wake the reader. AudioFifoSlot swaps fifos under a
 * running audio thread and wakes the worker after a push.
 */
#include "castplug/stream/audio_fifo.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tools/base/thread.h"

namespace castplug {

namespace {

// Counts must stay below this bound: 2^62 floats of 4 bytes are 2^64 bytes, which would wrap to 0
// in the size passed to realloc.
constexpr uint64_t kMaxBufferValues = uint64_t{1} << 62;

}  // namespace

// ---- FloatBuffer ----

FloatBuffer::~FloatBuffer() {
  if (owned) std::free(data);
}

// The view borrows `memory`, which must outlive it; the destructor leaves it alone because `owned`
// is false.
FloatBuffer FloatBuffer::View(float* memory, uint64_t count) {
  FloatBuffer view;
  view.data = memory;
  view.size = count;
  view.capacity = count;
  view.owned = false;
  return view;
}

// Sets the capacity to exactly `count`, so it can also shrink, cutting `size` to fit. Borrowed
// memory is refused because realloc may only get a heap block.
bool FloatBuffer::Grow(uint64_t count) {
  if (!owned || count >= kMaxBufferValues) return false;
  if (count == 0) {
    std::free(data);
    data = nullptr;
    capacity = 0;
    size = 0;
    return true;
  }
  void* grown = std::realloc(data, count * sizeof(float));
  // After a failed realloc the old block is still valid, and the fields still describe it.
  if (grown == nullptr) return false;
  data = static_cast<float*>(grown);
  capacity = count;
  size = std::min(size, count);
  return true;
}

// Within the capacity only `size` changes, for a view too. Values gained by growing are not
// initialised.
bool FloatBuffer::Resize(uint64_t count) {
  if (capacity >= count) {
    size = count;
    return true;
  }
  if (count >= kMaxBufferValues) return false;
  // A view that is too small lets go of its memory without copying the contents. Clearing `data`
  // makes the realloc in Grow a fresh allocation: a view of 512 values resized to 1024 becomes an
  // owned block.
  if (!owned) {
    data = nullptr;
    size = 0;
    capacity = 0;
    owned = true;
  }
  if (!Grow(count)) return false;
  size = count;
  return true;
}

// ---- AudioRing ----

void AudioRing::Unmap::operator()(float* p) const {
  ::munmap(p, bytes);
}

// The capacity must be a power of two for the mask to work: with 8 the mask is 7, and position 10
// falls on slot 2.
AudioRing::AudioRing(uint64_t capacity, int planes)
    : storage_(nullptr, Unmap{}), planes_(planes), capacity_(capacity), mask_(capacity - 1) {
  const size_t bytes =
      static_cast<size_t>(capacity * static_cast<uint64_t>(planes)) * sizeof(float);
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto* memory = static_cast<float*>(mapped);
  // Touched here, so that the audio thread never takes a page fault on a first write.
  std::memset(memory, 0, bytes);
  storage_ = std::unique_ptr<float, Unmap>(memory, Unmap{bytes});
  data_[0] = memory;
  // Both planes share one mapping; the second starts `capacity` floats after the first.
  if (planes == 2) data_[1] = memory + capacity;
}

// Does not check for space, so the caller must have seen enough Room first, or unread samples are
// overwritten.
void AudioRing::Write(const float* const* planes, uint64_t count) {
  const uint64_t w = write_.load(std::memory_order_relaxed);
  const uint64_t at = w & mask_;
  // Splits the copy at the end of the ring: with capacity 8, position 6 and 5 samples, 2 go to the
  // end and 3 to the start.
  const uint64_t first = std::min(count, capacity_ - at);
  for (int p = 0; p < planes_; ++p) {
    std::memcpy(data_[p] + at, planes[p], first * sizeof(float));
    if (first < count) std::memcpy(data_[p], planes[p] + first, (count - first) * sizeof(float));
  }
  // Stored after the copies, so the reader never counts samples that are not there yet. Sequential
  // consistency on this store and on the waiting flag means that either the writer sees the reader
  // waiting or the reader sees the new count.
  write_.store(w + count, std::memory_order_seq_cst);
  if (reader_waiting_.load(std::memory_order_seq_cst)) {
    // The lock keeps the notification from falling between the reader's check and its sleep.
    std::lock_guard<std::mutex> guard(lock_);
    data_arrived_.notify_one();
  }
}

// Returns false only if the stop flag ended the wait with too few samples; with enough samples it
// succeeds even after a stop.
bool AudioRing::WaitFill(uint64_t count, const std::atomic<bool>& stop) {
  if (Fill() >= count) return true;
  std::unique_lock<std::mutex> lock(lock_);
  // Must be set before the predicate first reads the write counter, or a write in between would go
  // unnoticed.
  reader_waiting_.exchange(true, std::memory_order_seq_cst);
  data_arrived_.wait(lock, [&] {
    return write_.load(std::memory_order_seq_cst) - read_.load(std::memory_order_relaxed) >=
               count ||
           stop.load(std::memory_order_seq_cst);
  });
  reader_waiting_.store(false, std::memory_order_release);
  return Fill() >= count;
}

void AudioRing::Read(float* const* planes, uint64_t count) {
  const uint64_t r = read_.load(std::memory_order_relaxed);
  const uint64_t at = r & mask_;
  const uint64_t first = std::min(count, capacity_ - at);
  for (int p = 0; p < planes_; ++p) {
    std::memcpy(planes[p], data_[p] + at, first * sizeof(float));
    if (first < count) std::memcpy(planes[p] + first, data_[p], (count - first) * sizeof(float));
  }
  // Released after the copies, so the writer cannot reuse the slots while they are still being
  // read.
  read_.store(r + count, std::memory_order_release);
}

void AudioRing::WakeReader() {
  std::lock_guard<std::mutex> guard(lock_);
  data_arrived_.notify_all();
}

// ---- AudioFifo ----

AudioFifo::AudioFifo(int32_t rate_index, bool planar)
    : rate_index_(rate_index),
      planar_(planar),
      interleaved_ring_(planar ? kFifoUnusedCapacity : kFifoCapacity, 1),
      planar_ring_(planar ? kFifoCapacity : kFifoUnusedCapacity, 2) {}

bool AudioFifo::WriteMarker(const FifoMarker& marker) {
  const uint64_t w = marker_write_.load(std::memory_order_relaxed);
  // The counters are not wrapped, so their difference tells a full ring from an empty one and
  // every slot can be used.
  if (w - marker_read_.load(std::memory_order_acquire) == kFifoMarkerCapacity) return false;
  markers_[w & (kFifoMarkerCapacity - 1)] = marker;
  marker_write_.store(w + 1, std::memory_order_seq_cst);
  return true;
}

bool AudioFifo::Push(const float* left, const float* right, uint64_t count, int64_t timestamp,
                     int64_t duration, int32_t tag) {
  AudioRing& ring = Ring();
  // A block goes in whole or not at all.
  if (ring.Room() < count) return false;

  bool marker_lost = false;
  // Contiguous audio needs no marker: after timestamp 1000 with duration 20, a push at 1020 with
  // the same tag adds none. The marker is written before the samples, so a reader that gets them
  // can also find it.
  if (timestamp != expected_timestamp_ || tag != last_tag_) {
    if (WriteMarker(FifoMarker{written_total_, timestamp, tag})) {
      last_tag_ = tag;
    } else {
      marker_lost = true;
    }
  }
  if (left == nullptr || count == 0 || (planar_ && right == nullptr)) return false;

  const float* planes[2] = {left, right};
  ring.Write(planes, count);
  written_total_ += count;
  // If the marker ring was full the audio still goes in, and the unknown timestamp makes the next
  // push try a marker again.
  expected_timestamp_ = marker_lost ? kFifoTimestampUnknown : timestamp + duration;
  return true;
}

bool AudioFifo::FinishRead(float* const* planes, uint64_t n) {
  Ring().Read(planes, n);
  // Keeps the bounds of the last block, which TakeDueMarkers uses to compute offsets.
  read_total_before_ = read_total_after_;
  read_total_after_ += n;
  return true;
}

// The size of `left` on entry is the request, and `right` is resized to match. A request larger
// than the ring is refused because waiting could never satisfy it.
bool AudioFifo::ReadPlanar(FloatBuffer& left, FloatBuffer& right) {
  const uint64_t n = left.size;
  if (!planar_ || n == 0 || n > planar_ring_.capacity()) return false;
  if (!planar_ring_.WaitFill(n, stop_)) return false;
  if (!left.Resize(n) || !right.Resize(n)) return false;
  float* planes[2] = {left.data, right.data};
  return FinishRead(planes, n);
}

bool AudioFifo::ReadInterleaved(FloatBuffer& out) {
  const uint64_t n = out.size;
  if (planar_ || n == 0 || n > interleaved_ring_.capacity()) return false;
  if (!interleaved_ring_.WaitFill(n, stop_)) return false;
  if (!out.Resize(n)) return false;
  float* planes[1] = {out.data};
  return FinishRead(planes, n);
}

// Call it after each read. For a block covering 512 to 1024, a marker at 600 is delivered with
// offset 88, one at 300 with offset 0, and one at 1024 waits for the next block.
void AudioFifo::TakeDueMarkers(
    const std::function<void(const FifoMarker&, uint64_t offset)>& deliver) {
  for (;;) {
    // A marker taken from the ring too early is held here across calls until its block has been
    // read.
    if (!marker_pending_) {
      const uint64_t r = marker_read_.load(std::memory_order_relaxed);
      if (marker_write_.load(std::memory_order_seq_cst) == r) return;
      pending_marker_ = markers_[r & (kFifoMarkerCapacity - 1)];
      marker_read_.store(r + 1, std::memory_order_release);
      marker_pending_ = true;
    }
    if (pending_marker_.sample_total >= read_total_after_) return;
    const uint64_t offset = pending_marker_.sample_total > read_total_before_
                                ? pending_marker_.sample_total - read_total_before_
                                : 0;
    marker_pending_ = false;
    deliver(pending_marker_, offset);
  }
}

void AudioFifo::Stop() {
  // Set before the wake, because the woken reader checks this flag to decide whether to go on
  // waiting.
  stop_.store(true, std::memory_order_seq_cst);
  Ring().WakeReader();
}

// ---- AudioFifoSlot ----

AudioFifoSlot::~AudioFifoSlot() = default;

void AudioFifoSlot::Publish(std::unique_ptr<AudioFifo> fifo) {
  // Swapped before the counter is read below, so a pin taken afterwards finds the new fifo.
  published_.exchange(fifo.get(), std::memory_order_seq_cst);
  if (owned_) retired_.emplace_back(std::move(owned_), chunk_counter_.load());
  owned_ = std::move(fifo);
  const uint32_t now = chunk_counter_.load();
  std::erase_if(retired_, [now](const auto& entry) {
    const uint32_t at = entry.second;
    // An odd count marks a fifo the audio thread may still hold. One retired at 7 is kept while
    // the counter reads 7 or 8 and freed by a Publish at 9; one retired at 8 goes at once.
    // Unsigned subtraction keeps this right across a counter wrap.
    const bool maybe_pinned = (at & 1U) != 0 && static_cast<uint32_t>(now - at) <= 1;
    return !maybe_pinned;
  });
}

bool AudioFifoSlot::PushAudio(const float* left, const float* right, uint64_t count,
                              int64_t timestamp, int64_t duration, int32_t tag) {
  if (pinned_ == nullptr || !pinned_->Push(left, right, count, timestamp, duration, tag)) {
    // Stamped for every failed push, including when no fifo is pinned.
    overflow_time.store(base::NowNs(), std::memory_order_relaxed);
    return false;
  }
  WakeWorker();
  return true;
}

// The worker holds its wake lock also outside its wait, so the audio thread only tries it.
// A notification made without the lock can miss a worker that is between its check and
// its wait; such a start wake is left unsignalled so that the next push tries again.
void AudioFifoSlot::WakeWorker() {
  if (!worker_waiting_.load(std::memory_order_seq_cst) || wake_condition_ == nullptr ||
      wake_lock_ == nullptr) {
    return;
  }
  const uint64_t threshold = start_threshold_.load(std::memory_order_relaxed);
  // With a threshold of 0 each push wakes a waiting worker. Otherwise the wake comes once the fill
  // reaches the threshold, and the exchange limits it to one until the flag is cleared.
  if (threshold != 0) {
    if (pinned_ == nullptr || pinned_->Fill() < threshold) return;
    if (start_signalled_.exchange(true, std::memory_order_seq_cst)) return;
  }
  if (wake_lock_->try_lock()) {
    wake_condition_->notify_all();
    wake_lock_->unlock();
    return;
  }
  wake_condition_->notify_all();
  if (threshold != 0) start_signalled_.store(false, std::memory_order_seq_cst);
}

}  // namespace castplug
