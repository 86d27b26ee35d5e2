/*
 * Runs tables of inputs through each escaper and through the nesting scan, comparing whole
 * results. Expected escapes are mostly raw strings, while ordinary literals hold the real bytes
 * that must pass unchanged. The expected text is usually streamed into the assertion, so that a
 * failure identifies its row.
 */
#include "tools/base/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// One input and what each JSON form makes of it.
struct JsonCase {
  // A std::string can hold a NUL in the middle, which a plain C string could not pass on to the
  // escaper.
  std::string text;
  std::string library;    // kJsonLibraryQuote
  std::string html_safe;  // kJsonHtmlSafeQuote
  std::string script;     // kJsonScriptQuote
  std::string bare;       // kJsonBareQuote
};

TEST(JsonQuote, EachFormOverTheCharactersThatNeedCare) {
  const JsonCase cases[] = {
      {"plain", R"("plain")", R"("plain")", R"("plain")", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")", R"("\u0008\t\n\u000c\r")", R"("\u0008\t\n\u000c\r")",
       R"("\u0008\u0009\u000a\u000c\u000d")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001F\x7f\"", "\"\\u0001\\u001f\x7f\"",
       R"("\u0001\u001f\u007f")", "\"\\u0001\\u001f\x7f\""},
      {std::string("cut\0here", 8), R"("cut")", R"("cut\u0000here")", R"("cut\u0000here")",
       R"("cut\u0000here")"},
      {"<a href='x'>&</a>", R"("<a href='x'>&</a>")",
       R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")",
       R"("\u003ca href=\u0027x\u0027\u003e\u0026\u003c/a\u003e")", R"("<a href='x'>&</a>")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA\"",
       "\"\\u2028|\\u2029|\xE2\x80\xAA\"", "\"\\u2028|\\u2029|\xE2\x80\xAA\"",
       "\"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA\""},
      // Separators that end the text, one right after the other.
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")",
       R"("\u2028\u2029")", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      // Invalid UTF-8 and a cut-off separator pass as they are; so does a solidus.
      {"\xFF\xC3/\xE2\x80", "\"\xFF\xC3/\xE2\x80\"", "\"\xFF\xC3/\xE2\x80\"",
       "\"\xFF\xC3/\xE2\x80\"", "\"\xFF\xC3/\xE2\x80\""},
      {"\xE2\x91\xA3 \xC3\xA9", "\"\xE2\x91\xA3 \xC3\xA9\"", "\"\xE2\x91\xA3 \xC3\xA9\"",
       "\"\xE2\x91\xA3 \xC3\xA9\"", "\"\xE2\x91\xA3 \xC3\xA9\""},
      {"", R"("")", R"("")", R"("")", R"("")"},
  };
  for (const JsonCase& c : cases) {
    EXPECT_EQ(JsonQuote(c.text, kJsonLibraryQuote), c.library) << c.library;
    EXPECT_EQ(JsonQuote(c.text, kJsonHtmlSafeQuote), c.html_safe) << c.html_safe;
    EXPECT_EQ(JsonQuote(c.text, kJsonScriptQuote), c.script) << c.script;
    EXPECT_EQ(JsonQuote(c.text, kJsonBareQuote), c.bare) << c.bare;
  }
}

TEST(JsonQuote, AppendsAfterWhatIsThere) {
  std::string out = "[";
  // The bracket already in the string must survive, with both quotes added after it.
  AppendJsonQuoted(out, "a\nb", kJsonBareQuote);
  EXPECT_EQ(out, R"(["a\u000ab")");
}

TEST(XmlEscape, EachOptionOverMarkupQuotesAndWhitespace) {
  // Built by count, because a NUL inside a literal would end its conversion to std::string.
  const std::string nul(1, '\0');
  const std::string text = "<a b=\"c\" d='e'>&\t\n\r" + nul + "</a>";
  struct Case {
    XmlEscapeOptions options;
    std::string escaped;
  };
  // The options add to each other: &, < and > change in every row, quotes and whitespace only
  // where their flag is set. The NUL passes through in all rows.
  const Case cases[] = {
      {{}, "&lt;a b=\"c\" d='e'&gt;&amp;\t\n\r" + nul + "&lt;/a&gt;"},
      {{.quote = true}, "&lt;a b=&quot;c&quot; d='e'&gt;&amp;\t\n\r" + nul + "&lt;/a&gt;"},
      {{.quote = true, .apostrophe = true},
       "&lt;a b=&quot;c&quot; d=&apos;e&apos;&gt;&amp;\t\n\r" + nul + "&lt;/a&gt;"},
      {{.quote = true, .whitespace = true},
       "&lt;a b=&quot;c&quot; d='e'&gt;&amp;&#9;&#10;&#13;" + nul + "&lt;/a&gt;"},
  };
  for (const Case& c : cases) EXPECT_EQ(XmlEscape(text, c.options), c.escaped) << c.escaped;
  // XmlEscape does not check UTF-8, so the lone FF byte stays beside the valid C3 A9.
  EXPECT_EQ(XmlEscape("caf\xC3\xA9 \xFF", {.quote = true}), "caf\xC3\xA9 \xFF");
}

TEST(EscapeLineBreaks, KeepsATextOnOneLine) {
  // The row with an explicit length of 4 shows that NUL, another control, a double quote and an
  // invalid byte are left alone; only backslash, tab, line feed and carriage return are rewritten.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\\b\tc\nd\re", "a\\\\b\\tc\\nd\\re"},
      {std::string("\0\x01\"\xFF", 4), std::string("\0\x01\"\xFF", 4)},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(EscapeLineBreaks(text), escaped);
}

TEST(EscapeControlChars, ControlsAndInvalidUtf8) {
  // Some literals are split in two because a hex escape takes every hex digit that follows:
  // "\x9B31m" written in one piece would read 9B31 as a single value. The same holds for the b
  // after \xFF.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {std::string("\x00\x01\x1F\x7F", 4), "\\x00\\x01\\x1F\\x7F"},
      {"\xC2\x9B"
       "31m",
       "\\u009B31m"},
      {"\xC2\x80\xC2\x9F\xC2\xA0", "\\u0080\\u009F\xC2\xA0"},  // the C1 range's ends
      {"\xC3\xA9\xC2\xA0", "\xC3\xA9\xC2\xA0"},                // é and no-break space stay
      {"\xF0\x9F\x8E\xB5 \xE2\x82\xAC", "\xF0\x9F\x8E\xB5 \xE2\x82\xAC"},  // valid UTF-8 stays
      {"\"quoted\" \\ <&>", "\"quoted\" \\ <&>"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a replacement character is valid text
      // Bytes outside a valid UTF-8 sequence: stray, cut off, overlong, surrogate, too large.
      {"a\xFF"
       "b",
       "a\\xFF"
       "b"},
      {"caf\xE9!", "caf\\xE9!"},
      {"\xC3", "\\xC3"},
      {"\xE2\x82", "\\xE2\\x82"},
      {"\xC0\xAF\xE0\x80\xAF", "\\xC0\\xAF\\xE0\\x80\\xAF"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"\x80\xBF", "\\x80\\xBF"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(EscapeControlChars(in), out) << out;
    // Checks the counting callback against the building one on the same input.
    EXPECT_EQ(EscapedSize(in), out.size()) << out;
  }
}

}  // namespace
}  // namespace base

TEST(JsonNestingDepth, CountsBracketsOutsideStringsAndStopsPastTheBound) {
  struct Case {
    std::string text;
    size_t stop_after;
    size_t want;
  };
  // The third row opens object, array, object, array and so reaches 4. The next two have brackets
  // inside strings, also after an escaped quote or backslash, which do not count. The last row
  // falls back to zero halfway and then climbs to 3, which shows that the result is the maximum
  // and not the final depth.
  const std::vector<Case> cases = {
      {"null", 8, 0},
      {"[]", 8, 1},
      {R"({"a":[1,{"b":[]}]})", 8, 4},
      {R"(["[[[[", "\"[[[", {}])", 8, 2},
      {R"("\\[[[")", 8, 0},
      {std::string(200000, '[') + std::string(200000, ']'), 256, 257},
      {std::string(200000, '{'), 64, 65},
      {"[[]][[[]]]", 8, 3},
  };
  for (const Case& c : cases) {
    // The cut keeps a failure message short when the text has hundreds of thousands of brackets.
    EXPECT_EQ(base::JsonNestingDepth(c.text, c.stop_after), c.want) << c.text.substr(0, 40);
  }
}
