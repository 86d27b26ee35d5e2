#include "tools/base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ReplaceAll, TableOfCases) {
  struct Case {
    const char *text, *from, *to, *want;
  };
  const Case cases[] = {
      {"a\nb\nc", "\n", "<br>", "a<br>b<br>c"},
      {"KELMOR Tarvel.ZQ", "KELMOR ", "", "Tarvel.ZQ"},
      {"aaa", "a", "aa", "aaaaaa"},  // a replacement is not searched again
      {"aaaa", "aa", "a", "aa"},
      {"abc", "", "x", "abc"},  // empty pattern: unchanged, no endless loop
      {"", "a", "b", ""},
      {"one - two - three", " - ", "<br>", "one<br>two<br>three"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.want) << c.text << " / " << c.from;
  }
}

TEST(TrimBlanks, TableOfCases) {
  struct Case {
    std::string_view text, blanks;
    TrimEnds ends;
    std::string_view want;
  };
  const Case cases[] = {
      {"  a b \t", kBlanks, TrimEnds::kBoth, "a b"},
      {"\r\n\tx\n\r", kBlanks, TrimEnds::kBoth, "x"},
      {" \t\n\r", kBlanks, TrimEnds::kBoth, ""},  // only blanks
      {"", kBlanks, TrimEnds::kBoth, ""},
      {"a", kBlanks, TrimEnds::kBoth, "a"},
      {"\va\f", kBlanks, TrimEnds::kBoth, "\va\f"},      // not blanks unless told
      {"\v a\f ", " \t\n\r\v\f", TrimEnds::kBoth, "a"},  // told
      {std::string_view(" a\0 ", 4), kBlanks, TrimEnds::kBoth, std::string_view("a\0", 2)},
      {"\n message \r\n", "\n\r", TrimEnds::kBack, "\n message "},
      {"\r\n", "\n\r", TrimEnds::kBack, ""},
      {" a ", kBlanks, TrimEnds::kBack, " a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimBlanks(c.text, c.blanks, c.ends), c.want) << '"' << c.text << '"';
  }
  // The defaults: the four blanks at both ends.
  EXPECT_EQ(TrimBlanks("\t a \n"), "a");
  static_assert(TrimBlanks("  x  ") == "x");
}

TEST(EqualFoldAscii, TableOfCases) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"DisplayButtons", "displaybuttons", true},
      {"Cmd", "CMD", true},
      {"", "", true},
      {"Name", "Names", false},  // lengths differ
      {"Idx", "Idy", false},
      {"[", "{", false},                // 'Z'+1 and 'z'+1 stay apart
      {"@", "`", false},                // 'A'-1 and 'a'-1 stay apart
      {"\xc3\x84", "\xc3\xa4", false},  // only ASCII letters fold
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
  static_assert(EqualFoldAscii("Live", "LIVE"));
}

TEST(FoldAscii, LowersOnlyAsciiLetters) {
  EXPECT_EQ(FoldAscii(std::string_view("TrUe AZ az 09 @[`{ \xc3\x84")),
            "true az az 09 @[`{ \xc3\x84");
  EXPECT_EQ(FoldAscii('Q'), 'q');
  EXPECT_EQ(FoldAscii('\xc4'), '\xc4');
}

// Both folds over every byte: only the 26 letters of one case change, each to the other case.
TEST(FoldAscii, EveryByteBothWays) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const std::string one(1, c);
    const bool upper = b >= 'A' && b <= 'Z', lower = b >= 'a' && b <= 'z';
    EXPECT_EQ(FoldAscii(one), std::string(1, upper ? static_cast<char>(b + 32) : c)) << b;
    EXPECT_EQ(UpperAscii(one), std::string(1, lower ? static_cast<char>(b - 32) : c)) << b;
  }
  EXPECT_EQ(UpperAscii(std::string_view("varno r7 \xc3\xa4\0z", 14)),
            std::string_view("VARNO R7 \xc3\xa4\0Z", 14));
}

}  // namespace
}  // namespace base
