// Small helpers of the logging library: non-copyable and singleton bases, the record
// time, the cached thread id, and SmallText, a text with built-in storage that reaches
// for the heap only when a text outgrows it. Everything here may be used from any
// thread; nothing here locks. The audio path relies on NowTime, ThreadId and SmallText
// within its built-in capacity: none of them allocates or makes a system call there.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tools/base/utf.h"

namespace plog {

using Severity = int32_t;

namespace util {

class NonCopyable {
 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;

 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;
};

// One process-wide instance pointer per T, null while no T exists. T's constructor
// sets it and T's destructor clears it. The library is compiled with hidden
// visibility, so the pointer is never exported; a shared library that links this
// library keeps loggers of its own inside a program that has them too (link it with
// -Wl,--exclude-libs,ALL so that nothing binds it to the program's copy).
template <typename T>
class Singleton : public NonCopyable {
 public:
  static T* getInstance() { return instance_.load(std::memory_order_acquire); }

 protected:
  Singleton() = default;
  ~Singleton() = default;
  static void setInstance(T* self) { instance_.store(self, std::memory_order_release); }
  static void clearInstance(T* self) {
    instance_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  }

 private:
  static inline std::atomic<T*> instance_{nullptr};
};

// Wall-clock time of a record: seconds since 1970-01-01 UTC and the microseconds
// within that second.
struct Time {
  int64_t time = 0;
  uint32_t microsec = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

// CLOCK_REALTIME through the vDSO: no system call on the usual clock sources.
Time NowTime();
Time TimeFromTimespec(const timespec& ts);
// A Windows FILETIME count (100 ns units since 1601-01-01 UTC), for records that
// carry that form of time.
Time TimeFromFileTime(uint64_t filetime);

uint32_t QueryThreadId();  // gettid(): one system call

// The Linux thread id of the calling thread, asked of the kernel once per thread.
inline uint32_t ThreadId() {
  static thread_local uint32_t cached = 0;
  if (cached == 0) cached = QueryThreadId();
  return cached;
}

// Local calendar time of `seconds` (localtime_r).
std::tm LocalTime(int64_t seconds);

// A zero-terminated text of T with room for N - 1 units built in. Longer texts move
// to a heap block (growing by doubling); the built-in part is reused when the text
// shrinks again only through Clear. Not copyable; TakeFrom moves a text between two
// objects without allocating.
template <typename T, size_t N>
class SmallText : public NonCopyable {
  static_assert(N >= 2);

 public:
  static constexpr size_t kBuiltIn = N - 1;

  SmallText() { inline_[0] = T(); }
  ~SmallText() { delete[] heap_; }

  const T* c_str() const { return heap_ ? heap_ : inline_; }
  const T* data() const { return c_str(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::basic_string_view<T> view() const { return {c_str(), size_}; }

  void Clear() {
    delete[] heap_;
    heap_ = nullptr;
    capacity_ = kBuiltIn;
    size_ = 0;
    inline_[0] = T();
  }

  void Assign(const T* s, size_t n) {
    size_ = 0;
    Append(s, n);
  }
  void Assign(std::basic_string_view<T> s) { Assign(s.data(), s.size()); }

  void Append(const T* s, size_t n) {
    if (n > capacity_ - size_) Grow(size_ + n);
    T* d = mutable_data();
    if (n) std::memcpy(d + size_, s, n * sizeof(T));
    size_ += n;
    d[size_] = T();
  }
  void Append(std::basic_string_view<T> s) { Append(s.data(), s.size()); }
  // Makes room for n more units at the end and returns where they go; the caller
  // writes all n.
  T* Extend(size_t n) {
    if (n > capacity_ - size_) Grow(size_ + n);
    T* d = mutable_data();
    T* at = d + size_;
    size_ += static_cast<uint32_t>(n);
    d[size_] = T();
    return at;
  }
  void push_back(T c) {
    if (size_ == capacity_) Grow(size_ + 1);
    T* d = mutable_data();
    d[size_++] = c;
    d[size_] = T();
  }

  // Takes over `block` (n units and a terminating zero, from new T[]) as the text.
  void Adopt(T* block, size_t n) {
    delete[] heap_;
    heap_ = block;
    size_ = static_cast<uint32_t>(n);
    capacity_ = static_cast<uint32_t>(n);
  }

  // Takes other's text: a heap block changes hands, a built-in text is copied.
  // `other` is left empty, with no heap block.
  template <size_t M>
  void TakeFrom(SmallText<T, M>& other) {
    if (other.heap_ && other.size_ > kBuiltIn) {
      delete[] heap_;
      heap_ = std::exchange(other.heap_, nullptr);
      capacity_ = std::exchange(other.capacity_, other.kBuiltIn);
      size_ = std::exchange(other.size_, 0);
      other.inline_[0] = T();
    } else {
      Assign(other.c_str(), other.size_);
      other.Clear();
    }
  }

 private:
  template <typename, size_t>
  friend class SmallText;

  T* mutable_data() { return heap_ ? heap_ : inline_; }
  void Grow(size_t needed) {
    const size_t cap = std::max<size_t>(needed, size_t{capacity_} * 2);
    T* block = new T[cap + 1];
    std::memcpy(block, c_str(), (size_ + 1) * sizeof(T));
    delete[] heap_;
    heap_ = block;
    capacity_ = static_cast<uint32_t>(cap);
  }

  T* heap_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = kBuiltIn;  // units, not counting the terminating zero
  T inline_[N];
};

// A heap copy of `text` with a terminating zero, for SmallText::Adopt.
template <typename T>
std::unique_ptr<T[]> HeapCopy(std::basic_string_view<T> text) {
  std::unique_ptr<T[]> block(new T[text.size() + 1]);
  std::memcpy(block.get(), text.data(), text.size() * sizeof(T));
  block[text.size()] = T();
  return block;
}

// UTF-8 appended as UTF-16, each invalid sequence as U+FFFD. Allocates only when
// `out` outgrows its built-in room.
template <size_t N>
void AppendUtf8(SmallText<char16_t, N>& out, std::string_view utf8) {
  size_t pos = 0;
  while (pos < utf8.size()) {
    size_t run = 0;
    while (pos + run < utf8.size() && static_cast<unsigned char>(utf8[pos + run]) < 0x80) ++run;
    if (run > 0) {
      char16_t* d = out.Extend(run);
      for (size_t i = 0; i < run; ++i) d[i] = static_cast<char16_t>(utf8[pos + i]);
      pos += run;
      continue;
    }
    const char32_t cp = base::DecodeUtf8(utf8, pos);
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
}
// UTF-16 to UTF-8, lone surrogates as U+FFFD.
std::string ToUtf8(std::u16string_view utf16);

}  // namespace util
}  // namespace plog
