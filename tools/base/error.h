// Error values of the program side: an error carries a message and may wrap a
// base error. Callers recognise a base error through any wrapping with
// IsError(err, base), by identity, never by comparing messages.
// Errors are immutable and cheap to copy; any thread may use them.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  // A new base error with its own identity.
  static Error New(std::string message);
  // An error whose message is `message` (as given) and whose cause is `cause`.
  static Error Wrap(const Error& cause, std::string message);
  // Wraps `cause` with the message "<context>: <cause message>".
  static Error WrapContext(const Error& cause, std::string_view context);

  const std::string& Message() const;
  // The wrapped error, or an empty optional-like null error when there is none.
  bool HasCause() const;
  Error Cause() const;

  // True when this error is `base` or wraps it at any depth.
  bool Is(const Error& base) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

inline bool IsError(const Error& err, const Error& base) {
  return err.Is(base);
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function that returns Result/Status.
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace base
