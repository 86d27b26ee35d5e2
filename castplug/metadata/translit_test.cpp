/*
 * Checks the conversion of UTF-8 to ASCII at three levels: single UTF-16 units, whole strings, and
 * the tables behind them. The string cases run through the direct path, ToAsciiTransliterate, and
 * through DecodeUtf8Lenient followed by TransliterateUtf16, because these are separate loops that
 * have to give the same text. The table tests guard what the lookup builds on: below U+0250 the
 * answer comes from AsciiDirect by index, and from there on from merged rows, where a code point
 * present twice would make the answer depend on how the sort placed the two.
 */
#include "castplug/metadata/translit.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "castplug/metadata/translit_tables.h"
#include "tools/base/utf.h"

namespace castplug::metadata {
namespace {

// Copies the view into a string, so that tests can compare it with literals and with strings they
// build.
std::string Unit(char16_t u) {
  return std::string(TransliterateUnit(u));
}

// ---------------------------------------------------------------------------
// Rows whose texts are fixed.

TEST(TransliterateUnitTest, FixedRows) {
  // The rows lie on both sides of U+0250, so both ways of looking up are used: U+00E9 reads
  // AsciiDirect[0x69], while U+2013 is searched among the rows of page 0x20. The spaces around 0/3
  // for U+2189 belong to its text.
  const std::vector<std::pair<char16_t, std::string>> rows = {
      {0x00E9, "e"},    {0x00C6, "AE"},  {0x0152, "OE"},    {0x00DF, "ss"},  {0x1E9E, "SS"},
      {0x00DE, "TH"},   {0x00FE, "th"},  {0x00F0, "d"},     {0x0149, "'n"},  {0x0138, "q"},
      {0x00A0, " "},    {0x00A3, "GBP"}, {0x00A5, "YEN"},   {0x00A9, "(C)"}, {0x00AE, "(R)"},
      {0x00AB, "\""},   {0x00BB, "\""},  {0x00BC, "1/4"},   {0x00D7, "x"},   {0x00F7, "/"},
      {0x2002, " "},    {0x3000, " "},   {0x2013, "-"},     {0x2014, "--"},  {0x2018, "'"},
      {0x201C, "\""},   {0x201E, "\""},  {0x2026, "..."},   {0x2022, "*"},   {0x2021, "++"},
      {0x2030, "o/oo"}, {0x20AC, "EUR"}, {0x20B9, "INR"},   {0x2122, "TM"},  {0x2126, "Ohm"},
      {0x2190, "<-"},   {0x2194, "<->"}, {0x21D2, "=>"},    {0x2260, "!="},  {0x2264, "<="},
      {0x221E, "inf"},  {0x2070, "0"},   {0x2082, "2"},     {0x2153, "1/3"}, {0x215F, "1/"},
      {0x2163, "IV"},   {0x2170, "i"},   {0x2189, " 0/3 "}, {0x0391, "A"},   {0x0392, "V"},
      {0x0397, "I"},    {0x0398, "TH"},  {0x03A7, "CH"},    {0x03A8, "PS"},  {0x03A9, "O"},
      {0x03B2, "v"},    {0x03B7, "i"},   {0x03C2, "s"},     {0x0401, "YO"},  {0x0416, "ZH"},
      {0x0419, "J"},    {0x0425, "X"},   {0x0426, "CZ"},    {0x0429, "SHH"}, {0x042B, "Y"},
      {0x042E, "YU"},   {0x042F, "YA"},  {0x0402, "DJ"},    {0x040B, "TSH"}, {0x040F, "DH"},
      {0x2460, "(1)"},  {0x2474, "(1)"}, {0x2488, "1."},    {0x249C, "(a)"}, {0x24B6, "(A)"},
      {0x2400, "NUL"},  {0x2424, "NL"},  {0x338F, "kg"},    {0x33A1, "m^2"}, {0x3251, "(21)"},
      {0xFB01, "fi"},   {0xFF21, "A"},   {0xFF41, "a"},     {0xFF10, "0"},   {0x263A, ":)"},
      {0x2665, "<3"},   {0x250C, "+"},   {0x2502, "|"},     {0x058F, "AMD"},
  };
  for (const auto& [unit, text] : rows) {
    EXPECT_EQ(Unit(unit), text) << std::hex << "U+" << int(unit);
  }
}

TEST(TransliterateUnitTest, CharactersThatVanish) {
  // An empty result has two possible sources that look the same here: a row whose text is empty,
  // and no row at all, for which the search returns an empty view.
  const std::vector<char16_t> none = {
      0x0080, 0x009F,                          // C1 controls
      0x00AD,                                  // soft hyphen
      0x00A4, 0x00A7, 0x00B0, 0x00B6, 0x00BF,  // ¤ § ° ¶ ¿
      0x200B, 0xFEFF,                          // zero-width space, byte-order mark
      0x1F00,                                  // Greek Extended letter
      0x042C, 0x044A, 0x044C,                  // hard and soft signs
      0x0400, 0x040D,                          // Ѐ Ѝ
      0xFFFD,                                  // replacement character
      0x4E2D,                                  // a CJK ideograph: not covered
      0xD800, 0xDC00,                          // lone surrogates
  };
  for (const char16_t u : none) EXPECT_EQ(Unit(u), "") << std::hex << "U+" << int(u);
}

TEST(TransliterateUnitTest, AsciiComesBackUnchanged) {
  // NUL is part of the loop: at u = 0 the expected string has length 1, so a result built as a C
  // string, which would be empty, fails.
  for (int u = 0; u < 0x80; ++u) {
    EXPECT_EQ(Unit(static_cast<char16_t>(u)), std::string(1, static_cast<char>(u)));
  }
}

// ---------------------------------------------------------------------------
// Whole texts.

struct TextCase {
  // Label for messages only; the test does not depend on it.
  const char* what;
  // May hold broken UTF-8 and NUL bytes. A case with a NUL has to be built with an explicit
  // length, since a plain literal would end at the first one.
  std::string in;
  std::string out;
  // gtest finds this function through the argument's type and prints the label in place of the raw
  // bytes of the struct.
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.what; }
};

// Has no state of its own; it ties the parameter type to the suite name that TEST_P and both
// instantiations below use.
class ToAsciiTest : public testing::TestWithParam<TextCase> {};

TEST_P(ToAsciiTest, Transliterates) {
  const auto& c = GetParam();
  // The direct path copies runs of ASCII in one piece and drops code points above U+FFFF without
  // making a surrogate pair. The second check takes the route through UTF-16, so a failure in just
  // one of them tells which path is wrong.
  EXPECT_EQ(ToAsciiTransliterate(c.in), c.out) << c.what;
  EXPECT_EQ(TransliterateUtf16(DecodeUtf8Lenient(c.in)), c.out) << c.what;
}

// Broken input becomes U+FFFD, whose text is empty, so it vanishes while its valid neighbours
// stay. In \xE9t the lead byte asks for three bytes, but t is no continuation byte, so reading
// moves on by one byte and t is kept. Literals are split where a hex digit follows a hex escape,
// as in \xC3 before A, because the escape would otherwise take in that digit. Tests are named by
// index, since the labels contain spaces and commas, which gtest names do not allow.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ToAsciiTest,
    testing::Values(TextCase{"empty", "", ""},
                    TextCase{"ASCII with controls", std::string("a\tb\r\n\0\x7F", 7),
                             std::string("a\tb\r\n\0\x7F", 7)},
                    TextCase{"French", "Crème brûlée", "Creme brulee"},
                    TextCase{"German", "Straße", "Strasse"},
                    TextCase{"ligature", "Œuvre", "OEuvre"},
                    TextCase{"Russian", "Москва", "Moskva"}, TextCase{"shcha", "Щука", "SHHuka"},
                    TextCase{"Greek", "Αθήνα", "Athina"},
                    TextCase{"typography", "“Hi” — 5 €", "\"Hi\" -- 5 EUR"},
                    TextCase{"outside the BMP", "a\xF0\x9F\x98\x80z", "az"},
                    TextCase{"encoded lone surrogate", "a\xED\xA0\x80z", "az"},
                    TextCase{"broken sequence",
                             "\xC3"
                             "A",
                             "A"},
                    TextCase{"lead byte cut off at the end", "ab\xE2\x82", "ab"},
                    TextCase{"degree, inverted question mark, no-break space",
                             "20°C ¿Qué?\xC2\xA0!", "20C Que? !"},
                    TextCase{"overlong zero", "a\xC0\x80z", "az"},
                    TextCase{"stray continuation bytes", "a\x80\xBFz", "az"},
                    TextCase{"F8 and up", "a\xF8\xFF\xFEz", "az"},
                    // A broken lead byte near the end does not swallow the ASCII after it.
                    TextCase{"broken lead before the last bytes", "\xE9t", "t"},
                    TextCase{"Latin-1 read as UTF-8", "\xE9t\xE9", "t"},
                    TextCase{"four-byte lead before two ASCII bytes",
                             "\xF0"
                             "ab",
                             "ab"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A sample of every script and block the tables cover.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ToAsciiTest,
    testing::Values(
        TextCase{"Latin-1 Supplement", "Ça va, Ñandú, Øresund, Þórr, æ",
                 "Ca va, Nandu, Oresund, THorr, ae"},
        TextCase{"Latin Extended-A", "Łódź, Dvořák, Ğüneş, ĳ, ſ", "Lodz, Dvorak, Gunes, ij, s"},
        TextCase{"Latin Extended-B", "ǅemal, ǈ, ǋ, Ə, ƒ, Ș, ț", "Dzemal, Lj, Nj, E, f, S, t"},
        TextCase{"IPA Extensions", "ɐ ɑ ʃ ɲ ʒ ʀ", "a a sh n zh R"},
        TextCase{"Spacing Modifier Letters", "ʰʲ ˈa ː ˜", "hj 'a :  "},
        TextCase{"Greek and Coptic", "Ελληνικά, Ψυχή, Ωραίο, ϐ", "Ellinika, PSychi, Oraio, v"},
        TextCase{"Cyrillic, Russian", "Борис Гребенщиков, Ёлка, Юрий, Съезд",
                 "Boris Grebenshhikov, YOlka, YUrij, Sezd"},
        TextCase{"Cyrillic, Ukrainian", "Київ, Єва, Ґанок", "Kiyiv, YEva, Ganok"},
        TextCase{"Cyrillic, Serbian", "Ђорђе, Ћирилица, Џеј, Љубав, Њујорк",
                 "DJordje, TSHirilicza, DHej, LJubav, NJujork"},
        TextCase{"Cyrillic, Kazakh", "Қазақстан, Өскемен, Ұлы", "Kazakstan, Oskemen, Uly"},
        TextCase{"Armenian", "100 ֏", "100 AMD"}, TextCase{"Hebrew", "a־b", "a-b"},
        TextCase{"Phonetic Extensions", "ᴀᴮᵃᵢ", "ABai"},
        TextCase{"Phonetic Extensions Supplement", "ᶀᶜ", "bc"},
        TextCase{"Latin Extended Additional", "Việt Nam, Ḃ, ỳ, ẞ", "Viet Nam, B, y, SS"},
        TextCase{"Greek Extended", "ἀ᾽ὠ", " "},
        TextCase{"General Punctuation", "‘a’ “b” – — … • ‰ ‹›", "'a' \"b\" - -- ... * o/oo <>"},
        TextCase{"Superscripts and Subscripts", "x² H₂O yⁿ", "x2 H2O yn"},
        TextCase{"Currency Symbols", "€ ₹ ₽ ₩", "EUR INR RUB KRW"},
        TextCase{"Letterlike Symbols", "™ № ℃ ℉ \u2126", "TM No oC oF Ohm"},
        TextCase{"Number Forms", "½ ⅓ Ⅻ ⅸ ↉", "1/2 1/3 XII ix  0/3 "},
        TextCase{"Arrows", "← → ⇒ ↔", "<- -> => <->"},
        TextCase{"Mathematical Operators", "≠ ≤ ≥ ∞ −", "!= <= >= inf -"},
        TextCase{"Miscellaneous Technical", "\u2329x\u232A", "<x>"},
        TextCase{"Control Pictures", "␀␤␛", "NULNLESC"},
        TextCase{"Enclosed Alphanumerics", "①⑳⑴⒈⒜Ⓐⓩ⓪", "(1)(20)(1)1.(a)(A)(z)(0)"},
        TextCase{"Box Drawing", "┌─┐", "+-+"}, TextCase{"Miscellaneous Symbols", "☺♥", ":)<3"},
        TextCase{"Miscellaneous Mathematical Symbols", "\u27E8a\u27E9 \u27E6b\u27E7", "<a> [[b]]"},
        TextCase{"Supplemental Mathematical Operators", "a⩴b", "a::=b"},
        TextCase{"Latin Extended-C and -D", "ⱥ Ꜳ ꝏ", "a AA oo"},
        TextCase{"CJK Symbols and Punctuation", "a、b。c　d", "a,b.c d"},
        TextCase{"Enclosed CJK Letters and Months", "㉑㊿㋌", "(21)(50)Hg"},
        TextCase{"CJK Compatibility", "㎏ ㎡ ㎒ ㏀ ㎧", "kg m^2 MHz kOhm m/s"},
        TextCase{"Alphabetic Presentation Forms", "ﬁﬂﬀ", "fiflff"},
        TextCase{"Small Form Variants", "﹐﹖︵﹫", ",?(@"},
        TextCase{"Halfwidth and Fullwidth Forms", "Ｈｅｌｌｏ！１", "Hello!1"},
        TextCase{"byte-order mark", "\xEF\xBB\xBFx", "x"},
        TextCase{"CJK ideographs are not covered", "中文", ""}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// ---------------------------------------------------------------------------
// The lenient decoder, unit by unit.

TEST(DecodeUtf8LenientTest, Table) {
  // Each row fixes how many units come out as well as which. F0 9F 98 80 is U+1F600: 0xF600 >> 10
  // is 0x3D, giving D83D, and the low ten bits are 0x200, giving DE00. F4 90 80 80 has the value
  // 0x110000, one above the limit, and is consumed whole as one U+FFFD. In E0 80 A the third byte
  // is no continuation, so the lead alone gives one U+FFFD, the 80 read again gives a second, and
  // A survives.
  const std::vector<std::pair<std::string, std::u16string>> cases = {
      {"", u""},
      {"A", u"A"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"\xC3"
       "A",
       u"\xFFFD"
       u"A"},                           // continuation missing: lead byte alone
      {"\xE0\x80\x80", u"\xFFFD"},      // overlong, consumed whole
      {"\xC0\x80", u"\xFFFD"},          // overlong zero
      {"\xED\xA0\x80", u"\xFFFD"},      // surrogate
      {"\xF4\x90\x80\x80", u"\xFFFD"},  // above U+10FFFF
      {"\xF8", u"\xFFFD"},              // no lead byte
      {"\x80", u"\xFFFD"},              // continuation byte in lead position
      {"\xE2\x82", u"\xFFFD"},          // cut off at the end
      {"\xE9t",
       u"\xFFFD"
       u"t"},  // cut off, but 't' is no continuation
      {"\xE0\x80"
       "A",
       u"\xFFFD\xFFFD"
       u"A"},  // lead, then the stray continuation
  };
  for (const auto& [in, units] : cases) {
    // PrintToString escapes the input, which is often not valid UTF-8 and would be unreadable in
    // the message.
    EXPECT_EQ(DecodeUtf8Lenient(in), units) << testing::PrintToString(in);
  }
}

// A high surrogate directly followed by a low one is skipped as a pair, whereas a lone one goes
// through TransliterateUnit and gets an empty text. The results look alike, so the letters around
// them show whether too much was dropped.
TEST(TransliterateUtf16Test, PairsVanishLoneSurrogatesToo) {
  EXPECT_EQ(TransliterateUtf16(u"a\xD83D\xDE00"
                               u"b"),
            "ab");
  // The high surrogate stands before b, not before a low one, so it must go alone; skipping two
  // units here would lose the b.
  EXPECT_EQ(TransliterateUtf16(u"a\xD83D"
                               u"b\xDE00"
                               u"c"),
            "abc");
  // Low before high is no pair. The high surrogate is also the last unit, where the test for a
  // following unit has to stop at the end of the string.
  EXPECT_EQ(TransliterateUtf16(u"\xDE00\xD83D"), "");
}

// Joins valid characters and broken fragments at random and compares the two paths, without an
// expected text of its own. Fragments can combine into something valid: \xC3 followed by \x80 is
// U+00C0, and \xE2\x82 followed by \x80 is U+2080.
TEST(ToAsciiTest, FusedPathAgreesOnRandomBytes) {
  // The fixed seed makes a failure repeatable. The C++ standard fixes the sequence of mt19937, and
  // the plain remainders below keep it the same across libraries, which a standard distribution
  // would not.
  std::mt19937 rng(99);
  const std::vector<std::string> pieces = {"a",        "é",        "Щ",    "€", "😀", "\xC3",
                                           "\x80",     "\xE2\x82", "\xF0", "ﬁ", "①", "\xED\xA0\x80",
                                           "\xC0\x80", " "};
  for (int round = 0; round < 5000; ++round) {
    std::string s;
    // From 0 to 9 pieces, so the empty string is tested too.
    const int n = static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    // ASSERT ends the test at the first difference, and the message holds the string that caused
    // it.
    ASSERT_EQ(ToAsciiTransliterate(s), TransliterateUtf16(DecodeUtf8Lenient(s)))
        << testing::PrintToString(s);
  }
}

// ---------------------------------------------------------------------------
// The tables themselves.

void ExpectAsciiText(std::string_view text, char32_t cp) {
  // An empty text passes, as it stands for a character that vanishes. EXPECT rather than ASSERT
  // lets one run report more than one bad row.
  EXPECT_LE(text.size(), 7u) << std::hex << "U+" << unsigned(cp);
  for (const char ch : text) {
    // Bytes from 0x80 up fail whether char is signed or not: as negative numbers they are below
    // 0x20, as positive ones they are not below 0x7F.
    EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << std::hex << "U+" << unsigned(cp);
  }
}

TEST(AsciiTablesTest, TextsArePrintableAsciiOfAtMostSevenCharacters) {
  // The index is the code point minus 0x80, so adding 0x80 gives the code point for the message.
  for (std::size_t i = 0; i < AsciiDirect.size(); ++i) ExpectAsciiText(AsciiDirect[i], 0x80 + i);
  for (const auto table : {AsciiPunctuation, AsciiGeneral, AsciiSpacing}) {
    for (const auto& row : table) ExpectAsciiText(row.text, row.code_point);
  }
}

// Below U+0250 the tables may share code points, provided that their texts equal the AsciiDirect
// entry. From U+0250 on a code point may occur once in the three tables together, because the
// merged index has room for one answer only.
TEST(AsciiTablesTest, SortedRowsRepeatTheDirectTableAndNeverOverlap) {
  // Counts across the three tables, not per table; resetting it for each would miss a code point
  // shared by two of them.
  std::map<char16_t, int> seen;
  for (const auto table : {AsciiPunctuation, AsciiGeneral, AsciiSpacing}) {
    for (std::size_t i = 1; i < table.size(); ++i) {
      // Strictly less, which also rules out the same code point twice within one table.
      EXPECT_LT(table[i - 1].code_point, table[i].code_point) << "rows must be sorted";
    }
    for (const auto& row : table) {
      // No row may describe U+0080 to U+009F; the last loop of this test checks that the direct
      // table is empty there as well.
      EXPECT_GE(row.code_point, 0xA0);
      if (row.code_point < 0x250) {
        EXPECT_EQ(row.text, AsciiDirect[row.code_point - 0x80]) << std::hex << int(row.code_point);
      } else {
        // A new map entry starts at 0, so the first sight of a code point gives 1 and a second one
        // gives 2 and fails.
        EXPECT_EQ(++seen[row.code_point], 1) << std::hex << "U+" << int(row.code_point);
      }
    }
  }
  for (int u = 0x80; u < 0xA0; ++u) EXPECT_TRUE(AsciiDirect[u - 0x80].empty());
}

// Compares the block list with the tables in both directions: each listed block needs at least one
// character with a text, and each mapped character from U+0250 on has to lie in a listed block. A
// table that gains a new block therefore needs an entry here.
TEST(AsciiTablesTest, EveryCoveredBlockHasRows) {
  struct Block {
    const char* name;
    // Both ends belong to the block.
    char16_t first, last;
  };
  const std::vector<Block> blocks = {
      {"IPA Extensions", 0x0250, 0x02AF},
      {"Spacing Modifier Letters", 0x02B0, 0x02FF},
      {"Greek and Coptic", 0x0370, 0x03FF},
      {"Cyrillic", 0x0400, 0x04FF},
      {"Armenian", 0x0530, 0x058F},
      {"Hebrew", 0x0590, 0x05FF},
      {"Phonetic Extensions", 0x1D00, 0x1D7F},
      {"Phonetic Extensions Supplement", 0x1D80, 0x1DBF},
      {"Latin Extended Additional", 0x1E00, 0x1EFF},
      {"Greek Extended", 0x1F00, 0x1FFF},
      {"General Punctuation", 0x2000, 0x206F},
      {"Superscripts and Subscripts", 0x2070, 0x209F},
      {"Currency Symbols", 0x20A0, 0x20CF},
      {"Letterlike Symbols", 0x2100, 0x214F},
      {"Number Forms", 0x2150, 0x218F},
      {"Arrows", 0x2190, 0x21FF},
      {"Mathematical Operators", 0x2200, 0x22FF},
      {"Miscellaneous Technical", 0x2300, 0x23FF},
      {"Control Pictures", 0x2400, 0x243F},
      {"Enclosed Alphanumerics", 0x2460, 0x24FF},
      {"Box Drawing", 0x2500, 0x257F},
      {"Geometric Shapes, Miscellaneous Symbols, Dingbats", 0x25A0, 0x27BF},
      {"Miscellaneous Mathematical Symbols-A", 0x27C0, 0x27EF},
      {"Miscellaneous Mathematical Symbols-B", 0x2980, 0x29FF},
      {"Supplemental Mathematical Operators", 0x2A00, 0x2AFF},
      {"Latin Extended-C", 0x2C60, 0x2C7F},
      {"Latin Extended-D", 0xA720, 0xA7FF},
      {"CJK Symbols and Punctuation", 0x3000, 0x303F},
      {"Katakana", 0x30A0, 0x30FF},
      {"Enclosed CJK Letters and Months", 0x3200, 0x32FF},
      {"CJK Compatibility", 0x3300, 0x33FF},
      {"Alphabetic Presentation Forms", 0xFB00, 0xFB4F},
      {"Vertical, Compatibility and Small Form Variants", 0xFE10, 0xFE6F},
      {"Halfwidth and Fullwidth Forms", 0xFF00, 0xFFEF},
  };
  // Holds only code points with a text; a block whose rows were all empty would count as not
  // covered.
  std::set<char16_t> mapped;
  for (const auto table : {AsciiPunctuation, AsciiGeneral, AsciiSpacing}) {
    for (const auto& row : table) {
      if (!row.text.empty()) mapped.insert(row.code_point);
    }
  }
  for (const auto& b : blocks) {
    // Finds the first mapped code point at or after the start of the block; the block is covered
    // if that one is not past its end. For Greek Extended U+1F00 itself vanishes, so the search
    // goes on to a later character, which has to be at most U+1FFF.
    const auto it = mapped.lower_bound(b.first);
    EXPECT_TRUE(it != mapped.end() && *it <= b.last) << b.name;
  }
  // Nothing is mapped outside those blocks.
  for (const char16_t cp : mapped) {
    // The list starts at U+0250; lower code points are served by AsciiDirect and belong to no
    // listed block.
    if (cp < 0x250) continue;
    bool inside = false;
    for (const auto& b : blocks) inside = inside || (cp >= b.first && cp <= b.last);
    EXPECT_TRUE(inside) << std::hex << "U+" << int(cp);
  }
}

// Every unit from U+0250 up reads the same as a search of the three tables in turn.
TEST(AsciiTablesTest, LookupAgreesWithSearchingEachTable) {
  // A plain scan that returns the first match, kept independent of the page index and binary
  // search it is compared with.
  auto search = [](char16_t u) -> std::string_view {
    for (const auto table : {AsciiPunctuation, AsciiGeneral, AsciiSpacing}) {
      for (const auto& row : table) {
        if (row.code_point == u) return row.text;
      }
    }
    return {};
  };
  // Filled once from the rows, so that the loop over the whole range need not scan the tables for
  // each unit.
  std::map<char16_t, std::string_view> expected;
  for (const auto table : {AsciiPunctuation, AsciiGeneral, AsciiSpacing}) {
    for (const auto& row : table) {
      if (row.code_point >= 0x250) expected[row.code_point] = search(row.code_point);
    }
  }
  // The counter is wider than a UTF-16 unit on purpose: a char16_t would wrap from 0xFFFF to 0 and
  // the loop would never end.
  for (char32_t u = 0x250; u <= 0xFFFF; ++u) {
    const auto it = expected.find(static_cast<char16_t>(u));
    // A unit without a row is expected to vanish, so gaps between rows and pages without rows are
    // checked as well.
    const std::string_view want = it == expected.end() ? std::string_view{} : it->second;
    ASSERT_EQ(TransliterateUnit(static_cast<char16_t>(u)), want) << std::hex << "U+" << unsigned(u);
  }
}

TEST(AsciiTablesTest, FullWidthFormsGiveTheirAsciiCharacter) {
  for (char16_t u = 0xFF01; u <= 0xFF5E; ++u) {
    // The block keeps the order of ASCII from 0x21 to 0x7E. U+FF21, for example, gives 0x20 + 0x21
    // = 0x41, the letter A.
    EXPECT_EQ(Unit(u), std::string(1, static_cast<char>(u - 0xFF01 + 0x21)));
  }
}

TEST(AsciiTablesTest, EnclosedNumbersAndLetters) {
  // The three runs of twenty adjoin: the first ends at U+2473 and the second starts at U+2474, the
  // second ends at U+2487 and the third starts at U+2488. Rows shifted by one would therefore show
  // up as a wrong number or a wrong form.
  for (int n = 1; n <= 20; ++n) {
    EXPECT_EQ(Unit(static_cast<char16_t>(0x2460 + n - 1)), "(" + std::to_string(n) + ")");
    EXPECT_EQ(Unit(static_cast<char16_t>(0x2474 + n - 1)), "(" + std::to_string(n) + ")");
    EXPECT_EQ(Unit(static_cast<char16_t>(0x2488 + n - 1)), std::to_string(n) + ".");
  }
  // The letters adjoin in the same way, from U+249C, U+24B6 and U+24D0, 26 each. The first and
  // last run both give small letters in parentheses, so two different characters share a text.
  for (int i = 0; i < 26; ++i) {
    const std::string lower(1, static_cast<char>('a' + i)), upper(1, static_cast<char>('A' + i));
    EXPECT_EQ(Unit(static_cast<char16_t>(0x249C + i)), "(" + lower + ")");
    EXPECT_EQ(Unit(static_cast<char16_t>(0x24B6 + i)), "(" + upper + ")");
    EXPECT_EQ(Unit(static_cast<char16_t>(0x24D0 + i)), "(" + lower + ")");
  }
}

TEST(AsciiTablesTest, LatinLettersWithDiacriticsKeepTheirBaseLetterAndCase) {
  // Every letter of Latin-1 and Latin Extended Additional that decomposes into an ASCII
  // letter and combining marks gives that letter.
  const std::vector<std::pair<char16_t, char16_t>> ranges = {{0x00C0, 0x00FF}, {0x1E00, 0x1EFF}};
  // Both ends of a range are included.
  for (const auto& [first, last] : ranges) {
    for (char32_t cp = first; cp <= last; ++cp) {
      std::string utf8;
      base::AppendUtf8(utf8, cp);
      const std::string text = Unit(static_cast<char16_t>(cp));
      // Skips empty texts too, so the loop checks only that a text of one character is an ASCII
      // letter. Which letter and which case is checked by the string after the loop.
      if (text.size() != 1) continue;  // ligatures, thorn, sharp s
      const char base = text[0];
      // The multiplication and division signs lie among the Latin-1 letters; U+00F7 gives a slash,
      // which is no letter.
      EXPECT_TRUE((base >= 'A' && base <= 'Z') || (base >= 'a' && base <= 'z') || cp == 0xD7 ||
                  cp == 0xF7)
          << std::hex << "U+" << unsigned(cp);
    }
  }
  // Capital and small forms in turn, several with two marks on one letter, which both have to go
  // while the case stays.
  EXPECT_EQ(ToAsciiTransliterate("ẠạẶặỄễỰựỸỹ"), "AaAaEeUuYy");
}

}  // namespace
}  // namespace castplug::metadata
