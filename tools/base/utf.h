// UTF-8 <-> UTF-16 conversion. Text that crosses an interface as UTF-16 is
// std::u16string (wchar_t is 32-bit here); inside, text is UTF-8 std::string.
// Invalid UTF-8 (each maximal ill-formed subsequence) and lone surrogates become
// U+FFFD. Pure functions: any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Valid UTF-8 unchanged; every invalid sequence replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view text);
bool IsValidUtf8(std::string_view text);

// Decodes one code point at text[pos], advancing pos; invalid input yields U+FFFD
// and advances over the maximal ill-formed subsequence (at least one byte).
char32_t DecodeUtf8(std::string_view text, size_t& pos);
void AppendUtf8(std::string& out, char32_t cp);

// The length of the valid UTF-8 sequence that starts at text[i] (shortest form, no
// surrogate, at most U+10FFFF) and its code point; 0 when none starts there.
size_t Utf8SequenceAt(std::string_view text, size_t i, char32_t* code_point);

}  // namespace base
