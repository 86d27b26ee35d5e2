// Small text helpers shared by the program's modules. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// ASCII letters folded to lower case; every other byte (UTF-8 included) unchanged. Names of
// members, keys and fields compare this way, independent of the C locale.
constexpr char FoldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` differ at most in the case of ASCII letters.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// `text` with its ASCII letters in lower case.
inline std::string FoldAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = FoldAscii(c);
  return out;
}

// `text` with its ASCII letters in upper case; every other byte unchanged.
inline std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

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

// What TrimBlanks takes away unless told otherwise: space, tab, line feed, carriage return.
inline constexpr std::string_view kBlanks = " \t\n\r";

// Which ends of a text TrimBlanks trims.
enum class TrimEnds { kBoth, kBack };

// `text` without the bytes of `blanks` at its ends (only at its back with TrimEnds::kBack);
// empty when it holds nothing else. A view into `text`.
constexpr std::string_view TrimBlanks(std::string_view text, std::string_view blanks = kBlanks,
                                      TrimEnds ends = TrimEnds::kBoth) {
  if (ends == TrimEnds::kBoth) {
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    text.remove_prefix(first);
  }
  const size_t last = text.find_last_not_of(blanks);
  if (last == std::string_view::npos) return {};
  return text.substr(0, last + 1);
}

}  // namespace base
