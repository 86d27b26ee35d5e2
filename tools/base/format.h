// printf-style formatting of the program side, with the verbs its messages use:
//   %s text (an error's message), %d decimal, %x/%X hex (of numbers or of a text's
//   bytes), %o octal, %c a character, %q a double-quoted escaped text, %v a value's
//   default text form (an error's message, true/false, decimal, shortest float),
//   %f %e %g floats, %t bool, %p pointer, %% a percent sign.
// Flags '-', '0', '+', ' ', '#', a width and a precision work as in printf; widths
// count characters (code points), not bytes. A verb without an argument writes
// "%!v(MISSING)"; arguments left over are listed as "%!(EXTRA ...)".
// Pure functions: any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "tools/base/error.h"

namespace base {

// One argument of Format, held by reference to the caller's value or copied when small.
class FormatArg {
 public:
  enum class Kind { kInt, kUint, kDouble, kBool, kText, kError, kPointer };

  template <typename T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool>) FormatArg(T v)
      : kind_(Kind::kInt), i_(v) {}
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) FormatArg(T v)
      : kind_(Kind::kUint), u_(v) {}
  template <typename T>
  requires std::is_enum_v<T> FormatArg(T v)
      : FormatArg(static_cast<std::underlying_type_t<T>>(v)) {}
  FormatArg(bool v) : kind_(Kind::kBool), b_(v) {}
  FormatArg(double v) : kind_(Kind::kDouble), d_(v) {}
  FormatArg(float v) : kind_(Kind::kDouble), d_(v) {}
  FormatArg(const char* v);
  FormatArg(char* v) : FormatArg(static_cast<const char*>(v)) {}
  FormatArg(std::string_view v) : kind_(Kind::kText), text_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::kText), text_(v) {}
  FormatArg(const std::u16string& v);
  FormatArg(const Error& v) : kind_(Kind::kError), text_(v.Message()) {}
  FormatArg(const void* v) : kind_(Kind::kPointer), p_(v) {}

  // Arguments live only for one Format call; text_ may point into owned_.
  FormatArg(const FormatArg&) = delete;
  FormatArg& operator=(const FormatArg&) = delete;

  Kind kind() const { return kind_; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsDouble() const { return d_; }
  bool AsBool() const { return b_; }
  std::string_view AsText() const { return text_; }
  const void* AsPointer() const { return p_; }

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    bool b_;
    const void* p_;
  };
  std::string_view text_;
  std::string owned_;  // converted UTF-16 text
};

std::string FormatV(std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatV(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatV(format, list);
  }
}

// A text between double quotes with \" \\ \n \r \t and \xNN / \uNNNN escapes for
// control characters and invalid bytes; printable characters stay as they are.
std::string Quote(std::string_view text);

}  // namespace base
