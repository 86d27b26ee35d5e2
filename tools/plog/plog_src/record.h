// Record: what one log statement builds on the stack of the logging thread, and what
// formatters and appenders read, always through its virtual operations (a record
// replayed from the ring presents a queued entry through the same operations).
// The message is UTF-16. Narrow texts are UTF-8; invalid bytes become U+FFFD and a
// null narrow pointer appends "(null)".
// Building a record allocates nothing while its message stays within
// kMessageBuiltIn units and the function name within kFunctionBuiltIn bytes; its
// time comes from the vDSO clock and its thread id from a per-thread cache.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "tools/plog/plog_src/severity.h"
#include "tools/plog/plog_src/util.h"

namespace plog {

class Record : public util::NonCopyable {
 public:
  static constexpr size_t kMessageBuiltIn = 255;
  static constexpr size_t kFunctionBuiltIn = 127;

  // `func` is a function signature or "" (never null); `file` may be null. Both must
  // outlive the record.
  Record(plog::Severity severity, const char* func, uint64_t line, const char* file,
         const void* object);

  // Slot order of the virtual operations is part of the contract.
  virtual util::Time Time() const { return time_; }
  virtual plog::Severity Severity() const { return severity_; }
  virtual uint32_t ThreadId() const { return tid_; }
  virtual const void* Object() const { return object_; }
  virtual uint64_t Line() const { return line_; }
  // The message so far, zero-terminated; valid until the next call or the record's end.
  virtual const char16_t* Message() const;
  // The function name cut out of the function text (see CutFunctionName).
  virtual const char* Function() const;
  virtual const char* File() const { return file_; }
  virtual ~Record() = default;

  Record& operator<<(const char* text);
  Record& operator<<(char* text) { return *this << static_cast<const char*>(text); }
  Record& operator<<(std::string_view text);
  Record& operator<<(const std::string& text) { return *this << std::string_view(text); }
  Record& operator<<(const char16_t* text);
  Record& operator<<(std::u16string_view text);
  Record& operator<<(const std::u16string& text) { return *this << std::u16string_view(text); }
  Record& operator<<(char c) { return *this << std::string_view(&c, 1); }
  Record& operator<<(char16_t c);
  Record& operator<<(bool b);  // 1 or 0, as a text stream prints it by default
  Record& operator<<(double v);
  Record& operator<<(float v) { return *this << static_cast<double>(v); }
  Record& operator<<(const void* p);

  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
           !std::is_same_v<T, char16_t> && !std::is_same_v<T, char8_t>) Record&
  operator<<(T v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    AppendAscii(buf, static_cast<size_t>(r.ptr - buf));
    return *this;
  }

 protected:
  struct NoClock {};
  // For records that present stored values: takes neither the time nor the thread id.
  Record(plog::Severity severity, const char* func, uint64_t line, const char* file,
         const void* object, NoClock);

 private:
  void AppendAscii(const char* s, size_t n);

  util::Time time_;
  plog::Severity severity_;
  uint32_t tid_;
  const void* object_;
  uint64_t line_;
  util::SmallText<char16_t, kMessageBuiltIn + 1> stream_;
  const char* func_;
  const char* file_;
  mutable util::SmallText<char, kFunctionBuiltIn + 1> funcName_;
  mutable util::SmallText<char16_t, kMessageBuiltIn + 1> message_;
};

// The name inside a function signature: the text between the last blank before the
// first '(' and that '('; the whole text when it has no '('.
// "void CDriver::Start(int)" -> "CDriver::Start", "main" -> "main", "(x)" -> "".
std::string_view CutFunctionName(std::string_view signature);

}  // namespace plog
