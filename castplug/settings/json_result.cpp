/*
 * Does the slower work of a binding result: extending paths, merging a lower result, setting
 * failures aside and rendering the text.
 */
#include "castplug/settings/json_result.h"

#include <cstdio>

namespace castplug {

void CJsonResult::Append(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  message_ += buf;
}

CJsonResult& CJsonResult::ExtendPath(std::string_view name) {
  if (!ok_) path_.emplace_back(name);
  for (CJsonResult& entry : collected_) entry.path_.emplace_back(name);
  return *this;
}

// The lower path replaces this one, as it already leads from the failing member up to this level,
// while the messages are joined.
CJsonResult& CJsonResult::MergeFrom(const CJsonResult& lower) {
  if (!lower.ok_) {
    ok_ = false;
    path_ = lower.path_;
    message_ += lower.message_;
  }
  collected_.insert(collected_.end(), lower.collected_.begin(), lower.collected_.end());
  return *this;
}

void CJsonResult::Collect() {
  if (ok_) return;
  // Entries are read one level deep only, so the copy does not carry the list.
  CJsonResult copy;
  copy.ok_ = false;
  copy.path_ = std::move(path_);
  copy.message_ = std::move(message_);
  collected_.push_back(std::move(copy));
  ok_ = true;
  path_.clear();
  message_.clear();
}

std::string CJsonResult::ToString() const {
  std::string out = message_;
  if (path_.empty()) return out;
  out += " in ";
  // Elements are stored innermost first, so bitrate, [2], stream reads stream[2].bitrate; an index
  // gets no dot.
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    if (it != path_.rbegin() && !it->starts_with("[")) out += '.';
    out += *it;
  }
  return out;
}

}  // namespace castplug
