// The program's escapers, one per job: JSON string literals, HTML/XML text, texts kept on one
// line of a record file, and input or script text in a log line. (The log's %q quoting is
// base::Quote in format.h.) Pure functions: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// How JsonQuote writes a text. Every form escapes '"' and '\' and every control character
// below 0x20; bytes of 0x80 and above (valid UTF-8 or not) stay as they are unless named.
struct JsonQuoteOptions {
  // Which control characters take JSON's short forms; the others are \u00xx.
  enum class ShortForms {
    kAll,               // \b \f \n \r \t
    kLineBreaksAndTab,  // \n \r \t
    kNone,
  };
  ShortForms short_forms = ShortForms::kAll;
  // \u00XX with upper-case hex digits.
  bool upper_hex = false;
  // <, >, &, U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028 and \u2029, so that the
  // literal can stand inside a page's script element.
  bool html_safe = false;
  // ' and DEL as \u0027 and \u007f as well, for a literal inside a quoted attribute.
  bool apostrophe_and_delete = false;
  // The text ends at its first NUL byte, as a C string does.
  bool stop_at_nul = false;
};

// As the JSON library writes strings: every short form, upper-case hex, up to a NUL. For
// answers that mix quoted texts with what the library writes.
inline constexpr JsonQuoteOptions kJsonLibraryQuote{JsonQuoteOptions::ShortForms::kAll, true, false,
                                                    false, true};
// Safe inside an HTML page: \n \r \t, the other controls and <>& U+2028 U+2029 as \u00xx.
inline constexpr JsonQuoteOptions kJsonHtmlSafeQuote{
    JsonQuoteOptions::ShortForms::kLineBreaksAndTab, false, true, false, false};
// kJsonHtmlSafeQuote with ' and DEL escaped too: safe in a page's script and attributes.
inline constexpr JsonQuoteOptions kJsonScriptQuote{JsonQuoteOptions::ShortForms::kLineBreaksAndTab,
                                                   false, true, true, false};
// Only what JSON requires: '"', '\' and every control below 0x20 as \u00xx.
inline constexpr JsonQuoteOptions kJsonBareQuote{JsonQuoteOptions::ShortForms::kNone, false, false,
                                                 false, false};

// `text` as a JSON string literal, quotes included, written as `options` says.
std::string JsonQuote(std::string_view text, const JsonQuoteOptions& options);
void AppendJsonQuoted(std::string& out, std::string_view text, const JsonQuoteOptions& options);

// How XmlEscape writes a text: &, < and > always become &amp; &lt; &gt;.
struct XmlEscapeOptions {
  // " as &quot;.
  bool quote = false;
  // ' as &apos;.
  bool apostrophe = false;
  // Tab, line feed and carriage return as &#9; &#10; &#13;, which an attribute value keeps.
  bool whitespace = false;
};

// Text for HTML or XML content or an attribute value, written as `options` says.
std::string XmlEscape(std::string_view text, const XmlEscapeOptions& options);
void AppendXmlEscaped(std::string& out, std::string_view text, const XmlEscapeOptions& options);

// A text that stays on one line of a record file: backslash, tab, line feed and carriage
// return as \\ \t \n \r; every other byte as it is.
std::string EscapeLineBreaks(std::string_view text);

// Input or script text for a log line: control characters (C0, DEL, C1) as \n, \r, \t or
// \xHH / \u00HH, and every byte that is not part of a valid UTF-8 sequence as \xHH; the rest
// unchanged.
std::string EscapeControlChars(std::string_view text);
// The size of EscapeControlChars(text), without building it.
std::size_t EscapedSize(std::string_view text);

// The deepest nesting of arrays and objects in a JSON text, counting brackets outside
// strings; the scan stops as soon as the depth passes `stop_after`, so the result is then
// stop_after + 1. Exact for a valid text; for an invalid one the parse fails anyway. A
// parse that builds values from outside input checks this first, so that nothing that
// walks the values later (writers, copies) recurses deeper than the bound.
std::size_t JsonNestingDepth(std::string_view text, std::size_t stop_after);

}  // namespace base
