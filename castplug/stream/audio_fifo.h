// The audio ring between the host's audio thread (one writer) and a stream worker (one
// reader): float samples in one interleaved plane or two planes, with a small ring of
// markers where the writer's timeline broke or its tag changed. The slot publishes the
// worker's FIFO to the audio thread and frees a replaced FIFO only once the audio thread
// can no longer hold it.
//
// Audio thread: AudioFifoSlot::Pin, Unpin, PushAudio: no allocation, no wait, and no lock
// that the worker may hold outside a short wait (the start wake only tries the lock).
// Worker thread: everything else.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace castplug {

inline constexpr uint64_t kFifoCapacity = uint64_t{1} << 19;
inline constexpr uint64_t kFifoUnusedCapacity = 2;
inline constexpr uint64_t kFifoMarkerCapacity = 64;
inline constexpr int64_t kFifoTimestampUnknown = INT64_MIN;

// The worker's sample buffer: owned memory grown by reallocation, or a view of memory it
// does not own.
struct FloatBuffer {
  float* data = nullptr;
  uint64_t size = 0;
  uint64_t capacity = 0;
  bool owned = true;

  FloatBuffer() = default;
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;
  FloatBuffer(FloatBuffer&& other) noexcept
      : data(other.data), size(other.size), capacity(other.capacity), owned(other.owned) {
    other.data = nullptr;
    other.size = other.capacity = 0;
    other.owned = true;
  }
  ~FloatBuffer();

  // A view of `count` values at `memory`; the memory must outlive the view.
  static FloatBuffer View(float* memory, uint64_t count);

  // Reallocates an owned buffer to hold `count` values; false for a view, for 2^62 values
  // or more and on allocation failure (the old memory then stays).
  bool Grow(uint64_t count);
  // Makes the buffer hold `count` values (size := count), allocating when it must.
  bool Resize(uint64_t count);
};

// One ring of floats with one or two planes. Counters count values per plane.
class AudioRing {
 public:
  AudioRing(uint64_t capacity, int planes);

  uint64_t capacity() const { return capacity_; }
  uint64_t Fill() const {
    return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
  }
  uint64_t Room() const { return capacity_ - Fill(); }

  // Writer: stores `count` values per plane (the caller checked the room) and wakes a
  // reader that announced it sleeps.
  void Write(const float* const* planes, uint64_t count);
  // Reader: sleeps until `count` values per plane are there or `stop` is set; false when
  // stopped.
  bool WaitFill(uint64_t count, const std::atomic<bool>& stop);
  // Reader: copies `count` values per plane out and advances the read counter.
  void Read(float* const* planes, uint64_t count);
  // Wakes a sleeping reader (used to release it on stop).
  void WakeReader();
  // Where plane `p` lies.
  const float* plane(int p) const { return data_[p]; }

 private:
  // The ring's memory is a mapping of its own, not the allocator's: rings of a few MiB come
  // and go with every stream phase (a driver reset makes them all again on new worker
  // threads), and the allocator's per-thread arenas would keep each freed ring's pages.
  struct Unmap {
    size_t bytes = 0;
    void operator()(float* p) const;
  };
  std::unique_ptr<float, Unmap> storage_;
  float* data_[2] = {nullptr, nullptr};
  int planes_;
  uint64_t capacity_;
  uint64_t mask_;
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> read_{0};
  std::mutex lock_;
  std::condition_variable data_arrived_;
  std::atomic<bool> reader_waiting_{false};
};

struct FifoMarker {
  uint64_t sample_total = 0;
  int64_t timestamp = 0;
  int32_t tag = 0;
};

class AudioFifoSlot;

class AudioFifo {
 public:
  // `rate_index` is the output's `samplerate` enumeration index (1 for 8k ... 9 for 48k).
  AudioFifo(int32_t rate_index, bool planar);
  AudioFifo(const AudioFifo&) = delete;
  AudioFifo& operator=(const AudioFifo&) = delete;

  int32_t rate_index() const { return rate_index_; }
  bool planar() const { return planar_; }
  uint64_t Capacity() const { return Ring().capacity(); }
  uint64_t Fill() const { return Ring().Fill(); }

  // Audio thread. `count` values per plane: for an interleaved FIFO that is every value of
  // the chunk (frames times two). False when refused whole (no room, no source or no
  // values); the caller records the refusal.
  bool Push(const float* left, const float* right, uint64_t count, int64_t timestamp,
            int64_t duration, int32_t tag);

  // Worker: take exactly the destination's size of values per plane; they wait while the
  // fill is short until Stop. False for 0 or more than the capacity, on a failed
  // allocation and once stopped.
  bool ReadPlanar(FloatBuffer& left, FloatBuffer& right);
  bool ReadInterleaved(FloatBuffer& out);

  // Worker, after each read: hands every marker inside what has been read to `deliver`
  // with its offset in the latest read.
  void TakeDueMarkers(const std::function<void(const FifoMarker&, uint64_t offset)>& deliver);

  // Releases a reader that waits for values; later reads that would wait fail.
  void Stop();

  // For the tests and the status: the writer's total and the reader's positions.
  uint64_t written_total() const { return written_total_; }
  int64_t expected_timestamp() const { return expected_timestamp_; }

 private:
  const AudioRing& Ring() const { return planar_ ? planar_ring_ : interleaved_ring_; }
  AudioRing& Ring() { return planar_ ? planar_ring_ : interleaved_ring_; }
  bool FinishRead(float* const* planes, uint64_t n);
  bool WriteMarker(const FifoMarker& marker);

  int32_t rate_index_;
  bool planar_;
  AudioRing interleaved_ring_;
  AudioRing planar_ring_;

  FifoMarker markers_[kFifoMarkerCapacity] = {};
  std::atomic<uint64_t> marker_write_{0};
  std::atomic<uint64_t> marker_read_{0};

  uint64_t written_total_ = 0;
  int64_t expected_timestamp_ = kFifoTimestampUnknown;
  int32_t last_tag_ = 0;

  uint64_t read_total_before_ = 0;
  uint64_t read_total_after_ = 0;
  bool marker_pending_ = false;
  FifoMarker pending_marker_;
  std::atomic<bool> stop_{false};
};

// One stream output's publication of its FIFO to the audio thread.
class AudioFifoSlot {
 public:
  AudioFifoSlot() = default;
  AudioFifoSlot(const AudioFifoSlot&) = delete;
  AudioFifoSlot& operator=(const AudioFifoSlot&) = delete;
  // The audio thread must no longer pin: frees the owned and every retired FIFO.
  ~AudioFifoSlot();

  // Worker: makes `fifo` (or null) the published FIFO and retires the previous one; frees
  // retired FIFOs the audio thread can no longer hold.
  void Publish(std::unique_ptr<AudioFifo> fifo);
  AudioFifo* owned() const { return owned_.get(); }
  size_t retired_count() const { return retired_.size(); }

  // Worker: the condition and lock the audio thread notifies when the start threshold is
  // reached (owned by the stream output; both must outlive the slot's use).
  void SetWake(std::condition_variable* condition, std::mutex* lock) {
    wake_condition_ = condition;
    wake_lock_ = lock;
  }
  // Worker, under its wake lock: wait for `threshold` values per plane (0: every push
  // wakes); clears the start-signalled flag.
  void ArmStart(uint64_t threshold) {
    start_threshold_.store(threshold, std::memory_order_relaxed);
    start_signalled_.store(false, std::memory_order_seq_cst);
  }
  void SetWorkerWaiting(bool waiting) { worker_waiting_.store(waiting); }
  bool start_signalled() const { return start_signalled_.load(); }

  // Audio thread, around each chunk.
  void Pin() {
    chunk_counter_.fetch_add(1, std::memory_order_seq_cst);
    pinned_ = published_.load(std::memory_order_seq_cst);
  }
  void Unpin() {
    pinned_ = nullptr;
    chunk_counter_.fetch_add(1, std::memory_order_seq_cst);
  }
  AudioFifo* pinned() const { return pinned_; }

  // Audio thread, on the pinned FIFO (which must be non-null). See AudioFifo::Push; a
  // refusal records the time in overflow_time, and reaching the start threshold wakes a
  // waiting worker.
  bool PushAudio(const float* left, const float* right, uint64_t count, int64_t timestamp,
                 int64_t duration, int32_t tag);

  std::atomic<bool> no_audio_stop{false};
  std::atomic<bool> no_audio{true};
  std::atomic<int64_t> overflow_time{0};

 private:
  void WakeWorker();

  std::unique_ptr<AudioFifo> owned_;
  std::atomic<AudioFifo*> published_{nullptr};
  std::atomic<uint32_t> chunk_counter_{0};
  std::vector<std::pair<std::unique_ptr<AudioFifo>, uint32_t>> retired_;
  AudioFifo* pinned_ = nullptr;
  std::condition_variable* wake_condition_ = nullptr;
  std::mutex* wake_lock_ = nullptr;
  std::atomic<bool> worker_waiting_{false};
  std::atomic<uint64_t> start_threshold_{0};
  std::atomic<bool> start_signalled_{false};
};

}  // namespace castplug
