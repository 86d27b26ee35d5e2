// Constant tables of the ASCII transliteration (generated into translit_tables.cpp
// by gen_translit_tables.py). Every text is printable ASCII of at most 7 characters;
// an empty text means the character vanishes.
#pragma once

#include <span>
#include <string_view>

namespace castplug::metadata {

struct AsciiRow {
  char16_t code_point;
  std::string_view text;
};

// U+0080 to U+024F, indexed by the code point minus 0x80.
extern const std::span<const std::string_view, 464> AsciiDirect;

// Rows sorted by code point. Their rows below U+0250 repeat AsciiDirect and are
// never consulted; from U+0250 on no code point is in more than one of them.
extern const std::span<const AsciiRow> AsciiPunctuation;  // spaces, dashes, quotes, signs
extern const std::span<const AsciiRow> AsciiGeneral;      // letters, forms, units, symbols
extern const std::span<const AsciiRow> AsciiSpacing;      // spacing accents

}  // namespace castplug::metadata
