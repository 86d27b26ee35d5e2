// Outcome of one JSON binding step of castplug's settings and status records:
// success, the member path of a failure, its message, and the failures collected
// while binding went on after them. Results are plain values, built on the stack
// of the binder and moved up; each level adds its member name on the way.
// Single-threaded: a result belongs to the thread that builds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace castplug {

class CJsonResult {
 public:
  CJsonResult() = default;
  explicit CJsonResult(bool ok) : ok_(ok) {}
  CJsonResult(const CJsonResult&) = default;
  CJsonResult& operator=(const CJsonResult&) = default;
  // A moved-from result is ok and empty.
  CJsonResult(CJsonResult&& other) noexcept
      : ok_(other.ok_),
        path_(std::move(other.path_)),
        message_(std::move(other.message_)),
        collected_(std::move(other.collected_)) {
    other.ok_ = true;
    other.message_.clear();
  }
  CJsonResult& operator=(CJsonResult&& other) noexcept {
    if (this != &other) {
      ok_ = other.ok_;
      path_ = std::move(other.path_);
      message_ = std::move(other.message_);
      collected_ = std::move(other.collected_);
      other.ok_ = true;
      other.path_.clear();
      other.message_.clear();
      other.collected_.clear();
    }
    return *this;
  }

  static CJsonResult Ok() { return CJsonResult(true); }
  static CJsonResult Failed() { return CJsonResult(false); }

  bool ok() const { return ok_; }
  // Innermost element first; index elements read "[n]".
  const std::vector<std::string>& path() const { return path_; }
  const std::string& message() const { return message_; }
  const std::vector<CJsonResult>& collected() const { return collected_; }

  // Producing a failure: clears ok and appends to the message. Integers are
  // written in decimal, floating-point numbers like %g.
  CJsonResult& Fail() {
    ok_ = false;
    return *this;
  }
  template <typename... Parts>
  CJsonResult& Fail(const Parts&... parts) {
    ok_ = false;
    (Append(parts), ...);
    return *this;
  }

  // An ok result without collected entries has no path to extend: the common case returns
  // at once.
  CJsonResult& AddPath(std::string_view name) {
    if (ok_ && collected_.empty()) return *this;
    return ExtendPath(name);
  }
  CJsonResult& AddPathIndex(uint64_t index) {
    if (ok_ && collected_.empty()) return *this;
    return ExtendPath("[" + std::to_string(index) + "]");
  }
  CJsonResult& Merge(const CJsonResult& lower) {
    if (lower.ok_ && lower.collected_.empty()) return *this;
    return MergeFrom(lower);
  }
  void Collect();
  // The message, then " in " and the path from its outermost element.
  std::string ToString() const;

 private:
  CJsonResult& ExtendPath(std::string_view name);
  CJsonResult& MergeFrom(const CJsonResult& lower);
  void Append(std::string_view text) { message_ += text; }
  void Append(const char* text) { message_ += text; }
  void Append(const std::string& text) { message_ += text; }
  void Append(double v);
  template <typename T>
  requires(std::is_integral_v<T>) void Append(T v) { message_ += std::to_string(v); }

  bool ok_ = true;
  std::vector<std::string> path_;
  std::string message_;
  std::vector<CJsonResult> collected_;
};

}  // namespace castplug
