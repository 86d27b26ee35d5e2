#include "castplug/metadata/translit.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "castplug/metadata/translit_tables.h"

namespace castplug::metadata {

namespace {

using Byte = unsigned char;

constexpr char32_t kReplacement = 0xFFFD;

// The 128 ASCII characters, each viewed as a one-character text.
constexpr std::array<char, 128> kAsciiChars = [] {
  std::array<char, 128> chars{};
  for (int i = 0; i < 128; ++i) chars[i] = static_cast<char>(i);
  return chars;
}();

// The rows of the three sorted tables from U+0250 on, merged into one array in
// code-point order, with the start of each 256-code-point page: a lookup is one
// binary search over the rows of its page instead of up to three over whole
// tables. The tables never share a code point from U+0250 on, so the merge
// changes no result.
class RowIndex {
 public:
  RowIndex() {
    for (const auto table : {AsciiPunctuation, AsciiGeneral, AsciiSpacing}) {
      for (const auto& row : table) {
        if (row.code_point >= 0x250) rows_.push_back(row);
      }
    }
    std::sort(rows_.begin(), rows_.end(),
              [](const AsciiRow& a, const AsciiRow& b) { return a.code_point < b.code_point; });
    std::size_t at = 0;
    for (std::size_t page = 0; page <= 256; ++page) {
      while (at < rows_.size() && (rows_[at].code_point >> 8) < page) ++at;
      page_start_[page] = static_cast<std::uint32_t>(at);
    }
  }

  static const RowIndex& Instance() {
    static const RowIndex index;
    return index;
  }

  std::string_view Find(char16_t unit) const {
    const auto first = rows_.begin() + page_start_[unit >> 8];
    const auto last = rows_.begin() + page_start_[(unit >> 8) + 1];
    const auto it = std::lower_bound(first, last, unit, [](const AsciiRow& row, char16_t value) {
      return row.code_point < value;
    });
    return it != last && it->code_point == unit ? it->text : std::string_view{};
  }

 private:
  std::vector<AsciiRow> rows_;
  std::array<std::uint32_t, 257> page_start_{};
};

// Reads one code point at bytes[pos] and advances pos. A broken sequence gives
// U+FFFD: a stray byte or one whose continuation bytes are missing advances by one
// byte, so that the bytes after it are read again; a complete sequence with a
// value it must not carry (overlong, surrogate, above U+10FFFF) is consumed whole.
char32_t NextCodePoint(std::string_view bytes, std::size_t& pos) {
  const Byte* p = reinterpret_cast<const Byte*>(bytes.data());
  const std::size_t n = bytes.size();
  const Byte lead = p[pos];
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  char32_t value;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    ++pos;
    return kReplacement;
  }
  const std::size_t available = std::min(length, n - pos);
  for (std::size_t k = 1; k < available; ++k) {
    if ((p[pos + k] & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
  }
  if (available < length) {  // cut off by the end: only continuation bytes remain
    pos = n;
    return kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) value = value << 6 | (p[pos + k] & 0x3F);
  pos += length;
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length]) return kReplacement;
  if (length >= 3 && ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)) {
    return kReplacement;
  }
  return value;
}

}  // namespace

std::string_view TransliterateUnit(char16_t unit) {
  if (unit < 0x80) return {&kAsciiChars[unit], 1};
  if (unit < 0x250) return AsciiDirect[unit - 0x80];
  return RowIndex::Instance().Find(unit);
}

std::u16string DecodeUtf8Lenient(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const char32_t cp = NextCodePoint(bytes, pos);
    if (cp > 0xFFFF) {
      units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      units += static_cast<char16_t>(cp);
    }
  }
  return units;
}

std::string TransliterateUtf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      ++i;  // outside the Basic Multilingual Plane: vanishes
      continue;
    }
    out += TransliterateUnit(u);
  }
  return out;
}

std::string ToAsciiTransliterate(std::string_view utf8) {
  return ToAsciiTransliterate(utf8, nullptr, nullptr);
}

std::string ToAsciiTransliterate(std::string_view utf8, void (*poll)(void*), void* context) {
  // The same as TransliterateUtf16(DecodeUtf8Lenient(utf8)) without the UTF-16
  // buffer: code points above U+FFFF would become a pair, which vanishes, and the
  // lenient decoder never yields a lone surrogate.
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  std::size_t next_poll = kTransliteratePollBytes;
  while (pos < utf8.size()) {
    if (pos >= next_poll) {
      next_poll = pos + kTransliteratePollBytes;
      if (poll != nullptr) poll(context);
    }
    if (static_cast<Byte>(utf8[pos]) < 0x80) {
      std::size_t end = pos + 1;
      const std::size_t stop = std::min(utf8.size(), next_poll);
      while (end < stop && static_cast<Byte>(utf8[end]) < 0x80) ++end;
      out.append(utf8, pos, end - pos);
      pos = end;
      continue;
    }
    const char32_t cp = NextCodePoint(utf8, pos);
    if (cp <= 0xFFFF) out += TransliterateUnit(static_cast<char16_t>(cp));
  }
  return out;
}

}  // namespace castplug::metadata
