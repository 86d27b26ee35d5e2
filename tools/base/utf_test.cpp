/*
 * Table tests that compare both UTF conversions with hand-written expected strings, then check
 * that a mixed text survives the round trip and that validation and sanitizing agree on the same
 * stray byte.
 */
#include "tools/base/utf.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf, Utf8ToUtf16Table) {
  struct Case {
    std::string in;
    std::u16string want;
  };
  // A literal is split where a hex digit follows a hex escape, because "\xFFb" would be read as
  // one escape.
  const Case cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00e9"},
      {"\xE2\x82\xAC", u"\u20ac"},
      {"\xF0\x9F\x8E\xB5", u"\U0001F3B5"},  // surrogate pair
      {"a\xFF"
       "b",
       u"a\uFFFDb"},        // invalid byte
      {"\xC3", u"\uFFFD"},  // truncated at the end
      {"\xE2\x82"
       "A",
       u"\uFFFDA"},                                       // truncated, next byte kept
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.want) << c.in;
}

TEST(Utf, Utf16ToUtf8Table) {
  EXPECT_EQ(Utf16ToUtf8(u"\u00e9\U0001F3B5"), "\xC3\xA9\xF0\x9F\x8E\xB5");
  // An array with its own closing 0, since the argument becomes a string view by searching for
  // that terminator.
  const char16_t lone_high[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(Utf16ToUtf8(lone_high),
            "a\xEF\xBF\xBD"
            "b");
  const char16_t lone_low[] = {0xDC00, 0};
  EXPECT_EQ(Utf16ToUtf8(lone_low), "\xEF\xBF\xBD");
}

// The sample mixes one-, two-, three- and four-byte sequences, so the round trip crosses each
// encoded length, including a surrogate pair.
TEST(Utf, RoundTripAndValidation) {
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5";
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
  EXPECT_TRUE(IsValidUtf8(text));
  EXPECT_TRUE(IsValidUtf8("\xEF\xBF\xBD"));
  EXPECT_FALSE(IsValidUtf8("a\x80"));
  EXPECT_EQ(SanitizeUtf8("a\x80z"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace base
