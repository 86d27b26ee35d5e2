/*
 * Compares exact output strings of Format and Quote with expected ones. The table covers ordinary
 * verbs, padding, both ends of the 64-bit integer range, null and UTF-16 text, and the markers for
 * missing and surplus arguments. A second test calls Quote directly.
 */
#include "tools/base/format.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

TEST(Format, Verbs) {
  const Error err = Error::New("dynamic library not found");
  struct Case {
    std::string got, want;
  };
  // Each Format call runs while the table is built, before any comparison. In the "%05d" entry,
  // -42 gives "-0042" because the sign counts towards the width of 5.
  const Case cases[] = {
      {Format("Failed to load %s: %v", "kelmor.r7.varno.so", err),
       "Failed to load kelmor.r7.varno.so: dynamic library not found"},
      {Format("%d|%5d|%-5d|%05d|%+d", 42, 42, 42, -42, 7), "42|   42|42   |-0042|+7"},
      {Format("%x %X %#x %o", 255, 255u, 255, 8), "ff FF 0xff 10"},
      {Format("%x", std::string("AB")), "4142"},
      {Format("[%-7s][%7s]", "INFO", "WARN"), "[INFO   ][   WARN]"},
      {Format("%.3s", "abcdef"), "abc"},
      {Format("%q", "a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\""},
      {Format("%q", "\x01z"), "\"\\x01z\""},
      {Format("%v %v %v", true, 3, 1.5), "true 3 1.5"},
      {Format("%.2f %g %e", 3.14159, 0.0001, 1234.5), "3.14 0.0001 1.234500e+03"},
      {Format("%c%c", 'h', 0x20AC), "h\xE2\x82\xAC"},
      {Format("100%%"), "100%"},
      {Format("%s", static_cast<const char*>(nullptr)), "(null)"},
      {Format("%s", std::u16string(u"\u00e9t\u00e9")), "\xC3\xA9t\xC3\xA9"},
      {Format("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Format("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Format("%6s|", "\xC3\xA9t\xC3\xA9"), "   \xC3\xA9t\xC3\xA9|"},  // width counts characters
      {Format("%*d", 4, 1), "   1"},
      {Format("%d %d", 1), "1 %!d(MISSING)"},
      {Format("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {Format("%t", false), "false"},
      {Format("%lu", 5ul), "5"},
  };
  // EXPECT_EQ does not stop the test, so one run reports each entry that differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, QuoteKeepsPrintableUnicodeAndEscapesInvalidBytes) {
  EXPECT_EQ(Quote("\xC3\xA9"), "\"\xC3\xA9\"");
  // FF can never start a UTF-8 sequence, so it is escaped alone and the letter before it stays.
  EXPECT_EQ(Quote("a\xFF"), "\"a\\xff\"");
  EXPECT_EQ(Quote(""), "\"\"");
}

}  // namespace
}  // namespace base
