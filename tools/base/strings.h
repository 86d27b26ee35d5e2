// Small text helpers shared by the program's modules. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `text` with every occurrence of `from` replaced by `to`, left to right; a replacement is
// never searched again. An empty `from` changes nothing.
inline std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace base
