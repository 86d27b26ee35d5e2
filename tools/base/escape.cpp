/*
 * Rewrites text in one forward pass per call, byte by byte except where a multi-byte UTF-8
 * sequence is handled whole. The append functions do the JSON and XML work, and the functions
 * returning a string reserve space and delegate to them. EscapeControlChars and EscapedSize share
 * one walk that hands out pieces, so the text and its computed size cannot disagree.
 * JsonNestingDepth is a separate scan that builds nothing.
 */
#include "tools/base/escape.h"

#include <cstdio>
#include <cstring>

#include "tools/base/utf.h"

namespace base {
namespace {

// U+2028 and U+2029 are E2 80 A8 and E2 80 A9: the escape for the one starting at text[i].
const char* LineSeparatorAt(std::string_view text, size_t i) {
  // The bound needs three bytes from i on: with size 3 and i 0 the last read is text[2], while a
  // separator cut off at the end is no match.
  if (i + 2 >= text.size() || text[i] != '\xE2' || text[i + 1] != '\x80') return nullptr;
  if (text[i + 2] == '\xA8') return "\\u2028";
  if (text[i + 2] == '\xA9') return "\\u2029";
  return nullptr;
}

void AppendUnicodeEscape(std::string& out, unsigned code, bool upper) {
  // Six characters and the terminator fit for codes up to 0xFFFF.
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, upper ? "\\u%04X" : "\\u%04x", code);
  out += buffer;
}

// Calls add(piece) for each piece of EscapeControlChars(text).
template <typename Add>
void EscapeControlCharsInto(std::string_view text, const Add& add) {
  char buffer[8];
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      add("\\n");
    } else if (c == '\r') {
      add("\\r");
    } else if (c == '\t') {
      add("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
      add(buffer);
    } else if (c < 0x80) {
      add(std::string_view(text.data() + i, 1));
    } else {
      char32_t code_point = 0;
      const size_t length = Utf8SequenceAt(text, i, &code_point);
      // Only the one bad byte is escaped and the loop retries at the next, so a cut-off E2 82
      // becomes \xE2\x82.
      if (length == 0) {
        std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
        add(buffer);
      } else if (code_point <= 0x9F) {  // C1 control
        std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(code_point));
        add(buffer);
        // The loop's own ++i accounts for the last byte of the sequence; for C2 9B the length is 2
        // and i moves by one here.
        i += length - 1;
      } else {
        add(std::string_view(text.data() + i, length));
        i += length - 1;
      }
    }
  }
}

}  // namespace

void AppendJsonQuoted(std::string& out, std::string_view text, const JsonQuoteOptions& options) {
  using Short = JsonQuoteOptions::ShortForms;
  // strnlen is bounded by the view's size, so the view needs no terminating NUL.
  if (options.stop_at_nul) text = text.substr(0, strnlen(text.data(), text.size()));
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char* short_form = nullptr;
    switch (c) {
      case '"':
        short_form = "\\\"";
        break;
      case '\\':
        short_form = "\\\\";
        break;
      case '\n':
        if (options.short_forms != Short::kNone) short_form = "\\n";
        break;
      case '\r':
        if (options.short_forms != Short::kNone) short_form = "\\r";
        break;
      case '\t':
        if (options.short_forms != Short::kNone) short_form = "\\t";
        break;
      case '\b':
        if (options.short_forms == Short::kAll) short_form = "\\b";
        break;
      case '\f':
        if (options.short_forms == Short::kAll) short_form = "\\f";
        break;
      default:
        break;
    }
    if (short_form != nullptr) {
      out += short_form;
    } else if (c < 0x20 || (options.html_safe && (c == '<' || c == '>' || c == '&')) ||
               (options.apostrophe_and_delete && (c == '\'' || c == 0x7F))) {
      AppendUnicodeEscape(out, c, options.upper_hex);
    } else if (const char* separator = options.html_safe ? LineSeparatorAt(text, i) : nullptr) {
      out += separator;
      // Skips the separator's other two bytes, which the escape already covers.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string JsonQuote(std::string_view text, const JsonQuoteOptions& options) {
  std::string out;
  // The two extra bytes are for the quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  AppendJsonQuoted(out, text, options);
  return out;
}

void AppendXmlEscaped(std::string& out, std::string_view text, const XmlEscapeOptions& options) {
  for (const char c : text) {
    // Each input character is looked at once and the output is never rescanned, so '<' gives &lt;
    // and not &amp;lt;.
    const char* entity = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : nullptr;
    if (entity == nullptr && options.quote && c == '"') entity = "&quot;";
    if (entity == nullptr && options.apostrophe && c == '\'') entity = "&apos;";
    if (entity == nullptr && options.whitespace) {
      entity = c == '\t' ? "&#9;" : c == '\n' ? "&#10;" : c == '\r' ? "&#13;" : nullptr;
    }
    if (entity != nullptr) {
      out += entity;
    } else {
      out += c;
    }
  }
}

std::string XmlEscape(std::string_view text, const XmlEscapeOptions& options) {
  std::string out;
  out.reserve(text.size());
  AppendXmlEscaped(out, text, options);
  return out;
}

std::string EscapeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Backslash is escaped too, which keeps the result unambiguous: a line feed becomes \n, while
    // a backslash followed by n becomes \\n.
    const char* escape = c == '\\'   ? "\\\\"
                         : c == '\t' ? "\\t"
                         : c == '\n' ? "\\n"
                         : c == '\r' ? "\\r"
                                     : nullptr;
    if (escape != nullptr) {
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A piece may point into the walk's local buffer, so it must be copied or measured before the
  // callback returns.
  EscapeControlCharsInto(text, [&out](std::string_view piece) { out += piece; });
  return out;
}

size_t EscapedSize(std::string_view text) {
  size_t size = 0;
  EscapeControlCharsInto(text, [&size](std::string_view piece) { size += piece.size(); });
  return size;
}

std::size_t JsonNestingDepth(std::string_view text, std::size_t stop_after) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          // Depth can pass the bound only when it sets a new maximum, so the test sits here. With
          // a bound of 256, a text of 200000 opening brackets is left after 257 bytes.
          if (deepest > stop_after) return deepest;
        }
        break;
      case ']':
      case '}':
        // An unmatched closing bracket leaves the unsigned counter at zero instead of wrapping it.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace base
