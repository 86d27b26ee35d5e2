// ASCII transliteration of UTF-8 text for metadata scripts: letters lose their
// diacritics, ligatures are split, Greek and Cyrillic are romanised, typographic
// punctuation, symbols, units and full-width forms become their ASCII written
// forms, and every character without a mapping vanishes (characters outside the
// Basic Multilingual Plane always do). Pure functions over constant tables: any
// thread, never fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace castplug::metadata {

// DecodeUtf8Lenient, then TransliterateUtf16.
std::string ToAsciiTransliterate(std::string_view utf8);
// The same, calling poll(context) after every kTransliteratePollBytes bytes of input; poll
// may throw to end the work.
inline constexpr std::size_t kTransliteratePollBytes = std::size_t{64} << 10;
std::string ToAsciiTransliterate(std::string_view utf8, void (*poll)(void*), void* context);

// UTF-8 to UTF-16; each broken sequence becomes one U+FFFD, and the bytes after a
// broken lead byte are read again, so no valid character is lost to it.
std::u16string DecodeUtf8Lenient(std::string_view bytes);

// Surrogate pairs vanish; every other unit, a lone surrogate included, goes
// through TransliterateUnit.
std::string TransliterateUtf16(std::u16string_view units);

// The ASCII text of one UTF-16 unit (possibly empty). The view points into
// constant data.
std::string_view TransliterateUnit(char16_t unit);

}  // namespace castplug::metadata
