// Queues between threads in the manner of channels:
//   Chan<T>(0)  a rendezvous queue: Send waits until a receiver has taken the value;
//   Chan<T>(n)  a buffered queue with room for n values: Send waits only while it is full,
//               SendNewest never waits (it drops the oldest value instead).
// Close() wakes every waiter: later sends fail, receives drain what is queued and then
// report the close. Select() waits on several queues at once, with an optional timeout.
// All operations are safe from any thread; Send/Recv block as documented.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace base {

// Wakes a waiting Select when any of the queues it watches changes.
struct SelectWaiter {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t events = 0;
  void Notify() {
    {
      std::lock_guard lock(mu);
      ++events;
    }
    cv.notify_all();
  }
};

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is queued (buffered) or taken (rendezvous).
  // Returns false, and drops the value, when the queue is or becomes closed.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      space_cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(value));
      ++sent_;
      NotifyLocked();
      return true;
    }
    if (closed_) return false;
    const uint64_t ticket = sent_++;
    items_.push_back(std::move(value));
    NotifyLocked();
    space_cv_.wait(lock, [&] { return closed_ || taken_ > ticket; });
    return taken_ > ticket;
  }

  // Queues without waiting; false when there is no room (or no waiting receiver is
  // required: a rendezvous queue accepts a TrySend only into a free slot of one).
  bool TrySend(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    const size_t room = capacity_ > 0 ? capacity_ : 0;
    if (items_.size() >= room) return false;
    items_.push_back(std::move(value));
    ++sent_;
    NotifyLocked();
    return true;
  }

  // Queues without ever waiting: when a buffered queue is full its oldest value is dropped,
  // so the newest value wins. False when the queue is closed or is a rendezvous queue.
  bool SendNewest(T value) {
    std::unique_lock lock(mu_);
    if (closed_ || capacity_ == 0) return false;
    if (items_.size() >= capacity_) items_.pop_front();
    items_.push_back(std::move(value));
    ++sent_;
    NotifyLocked();
    return true;
  }

  // Waits for a value; empty when the queue is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    recv_cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  // Waits at most `timeout`; `timed_out` tells a timeout from a close.
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout, bool* timed_out = nullptr) {
    std::unique_lock lock(mu_);
    const bool ready = recv_cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    if (timed_out) *timed_out = !ready;
    return TakeLocked();
  }

  // A value if one is ready now. `closed` reports whether the queue is closed and empty.
  std::optional<T> TryRecv(bool* closed = nullptr) {
    std::unique_lock lock(mu_);
    if (closed) *closed = closed_ && items_.empty();
    return TakeLocked();
  }

  void Close() {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Values of rendezvous senders that nobody took are dropped with the close.
    if (capacity_ == 0) items_.clear();
    space_cv_.notify_all();
    NotifyLocked();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  void AddWaiter(SelectWaiter* w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(SelectWaiter* w) {
    std::lock_guard lock(mu_);
    std::erase(waiters_, w);
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    ++taken_;
    space_cv_.notify_all();
    return v;
  }
  void NotifyLocked() {
    recv_cv_.notify_all();
    for (SelectWaiter* w : waiters_) w->Notify();
  }

  mutable std::mutex mu_;
  std::condition_variable recv_cv_;
  std::condition_variable space_cv_;
  std::deque<T> items_;
  size_t capacity_;
  uint64_t sent_ = 0;   // values queued so far (rendezvous tickets)
  uint64_t taken_ = 0;  // values received so far
  bool closed_ = false;
  std::vector<SelectWaiter*> waiters_;
};

// One receive case of Select: fn(std::optional<T>) runs with the value, or with an empty
// optional when the queue is closed and drained.
template <typename T, typename Fn>
struct RecvCase {
  Chan<T>& chan;
  Fn fn;
};
template <typename T, typename Fn>
RecvCase<T, Fn> OnRecv(Chan<T>& chan, Fn fn) {
  return RecvCase<T, Fn>{chan, std::move(fn)};
}

inline constexpr std::chrono::milliseconds kForever{-1};

// Waits until one of the cases is ready and runs its function; cases are tried in the
// order given. Returns the index of the case that ran, or -1 after `timeout`
// (a negative timeout waits without limit).
template <typename... Cases>
int Select(std::chrono::milliseconds timeout, Cases&&... cases) {
  SelectWaiter waiter;
  (cases.chan.AddWaiter(&waiter), ...);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fired = -1;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(waiter.mu);
      seen = waiter.events;
    }
    int index = 0;
    auto try_case = [&](auto& c) {
      if (fired >= 0) return;
      bool closed = false;
      auto v = c.chan.TryRecv(&closed);
      if (v || closed) {
        fired = index;
        c.fn(std::move(v));
      }
      ++index;
    };
    (try_case(cases), ...);
    if (fired >= 0) break;
    std::unique_lock lock(waiter.mu);
    if (timeout.count() < 0) {
      waiter.cv.wait(lock, [&] { return waiter.events != seen; });
    } else if (!waiter.cv.wait_until(lock, deadline, [&] { return waiter.events != seen; })) {
      break;
    }
  }
  (cases.chan.RemoveWaiter(&waiter), ...);
  return fired;
}

}  // namespace base
