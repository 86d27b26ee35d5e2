/*
 * Builds errors as chains of shared immutable nodes, one per wrapping, and recognises a base error
 * by walking from the outermost node inward and comparing addresses.
 */
#include "tools/base/error.h"

namespace base {

namespace {
// Message() returns a reference, so the text for a null error must outlive the call.
const std::string kEmpty;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::Wrap(const Error& cause, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_}));
}

Error Error::WrapContext(const Error& cause, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  msg += cause.Message();
  return Wrap(cause, std::move(msg));
}

const std::string& Error::Message() const {
  return node_ ? node_->message : kEmpty;
}

bool Error::HasCause() const {
  return node_ && node_->cause;
}

Error Error::Cause() const {
  return Error(node_ ? node_->cause : nullptr);
}

bool Error::Is(const Error& base) const {
  // A null base matches nothing, not even another null error, although operator== finds two nulls
  // equal.
  if (!base.node_) return false;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == base.node_.get()) return true;
  }
  return false;
}

}  // namespace base
