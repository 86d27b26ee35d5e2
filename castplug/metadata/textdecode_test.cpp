/*
 * Checks the decoding of bytes into UTF-8 mostly through tables, where a row pairs input bytes
 * with the guess, route, code page or text expected from them. A parameterized suite runs one body
 * over its rows, while smaller tables are looped over inside a single test. Inputs are written as
 * hexadecimal pairs or literals, and a last group reads sample files from the directory that the
 * build passes in as TEXTDECODE_TESTDATA. Results are compared byte for byte and many expected
 * literals contain raw non-ASCII characters, so this source must stay saved and compiled as UTF-8.
 * Apart from two constant strings the tests share no data, so they can run in any order.
 */
#include "castplug/metadata/textdecode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tools/base/utf.h"

namespace castplug::metadata {
namespace {

using G = TextEncodingGuess;

// Bytes from hexadecimal pairs ("41 00 FF").
std::string Hex(std::string_view hex) {
  std::string out;
  // The index moves by one over a space and by two over a pair, so spacing between pairs is free
  // but a pair itself must not be split.
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // Appending one char at a time keeps 00 bytes as data. std::stoi throws on a pair that does
    // not begin with a hexadecimal digit, so a mistyped table entry stops with an exception
    // instead of yielding a wrong byte.
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Copies by length, so NUL bytes in the view survive. Callers append '\0' to a std::string for the
// same reason: a plain literal converted from const char* would end at its first NUL.
std::string Bytes(std::string_view text) {
  return std::string(text);
}

std::string ReadTestFile(const std::string& name) {
  // Binary mode matters because the samples contain CR LF and NUL bytes, and a text-mode stream
  // may translate line ends on Windows, which would change both the length and the detection
  // result.
  std::ifstream in(std::string(TEXTDECODE_TESTDATA) + "/" + name, std::ios::binary);
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns a string. When the file cannot be opened the caller goes on with an
  // empty string and reports further mismatches after this one.
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------------------
// DetectTextEncoding, one row per rule.

struct DetectCase {
  // Free text for failure messages only. It cannot serve as the test name, since GoogleTest allows
  // only letters, digits and underscores there; the suites build names from the row index instead,
  // so inserting a row renumbers those after it.
  const char* what;
  std::string bytes;
  G guess;
  std::size_t mark;
  // GoogleTest finds this friend by argument-dependent lookup when it prints the parameter.
  // Without it the failure output would show a raw dump of the object's memory.
  friend void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.what; }
};

// Two instantiations feed this fixture, Rules and TrailingNul. The second pins how many zero bytes
// count as UTF-16: in 41 04 42 04 20 00 43 04 one unit of four has a zero byte and the guess is
// UTF-16, while the same text with a fifth unit, 44 04, drops to one in five and becomes EightBit.
class DetectTest : public testing::TestWithParam<DetectCase> {};

// The guesses are compared by name so that a failure prints words, not bare enum numbers.
TEST_P(DetectTest, GuessAndMark) {
  const auto& c = GetParam();
  const auto d = DetectTextEncoding(c.bytes);
  EXPECT_EQ(TextEncodingGuessName(d.guess), TextEncodingGuessName(c.guess)) << c.what;
  EXPECT_EQ(d.mark_length, c.mark) << c.what;
}

// Rows are grouped by length, because the same bytes mean different things at different lengths:
// FF FE is a mark in six bytes but not in the three bytes FF FE 41. For multiples of 4 the longer
// mark has to win, as FF FE 00 00 also begins with the UTF-16LE mark. A zero triple outranks a
// pair: 41 00 00 42 00 00 00 43 has a pair at offset 1, yet the triple at offset 4, the front of a
// second 32-bit unit, makes it UTF-32BE.
INSTANTIATE_TEST_SUITE_P(
    Rules, DetectTest,
    testing::Values(
        // odd lengths
        DetectCase{"empty", "", G::OddLength, 0}, DetectCase{"one byte", "A", G::OddLength, 0},
        DetectCase{"odd with UTF-8 mark", Hex("EF BB BF"), G::Utf8Bom, 3},
        DetectCase{"odd with UTF-8 mark and text", Hex("EF BB BF 61 62"), G::Utf8Bom, 3},
        DetectCase{"odd with UTF-16 mark is not UTF-16", Hex("FF FE 41"), G::OddLength, 0},
        DetectCase{"odd with zero bytes", Hex("41 00 42"), G::OddLength, 0},
        // lengths two more than a multiple of 4
        DetectCase{"UTF-16LE mark", Hex("FF FE 41 00 42 00"), G::Utf16Le, 2},
        DetectCase{"UTF-16BE mark", Hex("FE FF 00 41 00 42"), G::Utf16Be, 2},
        DetectCase{"UTF-16BE mark alone", Hex("FE FF"), G::Utf16Be, 2},
        DetectCase{"UTF-8 mark needs more than two bytes", Hex("EF BB"), G::EightBit, 0},
        DetectCase{"UTF-8 mark, length 6", Hex("EF BB BF 61 62 63"), G::Utf8Bom, 3},
        DetectCase{"no zero byte", "ABCDEF", G::EightBit, 0},
        DetectCase{"first zero odd", Hex("41 00 42 00 43 00"), G::Utf16Le, 0},
        DetectCase{"first zero even", Hex("00 41 00 42 00 43"), G::Utf16Be, 0},
        // multiples of 4: marks in order
        DetectCase{"UTF-32BE mark", Hex("00 00 FE FF"), G::Utf32Be, 4},
        DetectCase{"UTF-32LE mark", Hex("FF FE 00 00"), G::Utf32Le, 4},
        DetectCase{"UTF-16LE mark, not UTF-32", Hex("FF FE 41 00"), G::Utf16Le, 2},
        DetectCase{"UTF-16BE mark, length 4", Hex("FE FF 00 41"), G::Utf16Be, 2},
        DetectCase{"UTF-8 mark, length 4", Hex("EF BB BF 61"), G::Utf8Bom, 3},
        // multiples of 4 without mark
        DetectCase{"zero triple at odd offset", Hex("41 00 00 00"), G::Utf32Le, 0},
        DetectCase{"zero triple at offset 0", Hex("00 00 00 41"), G::Utf32Be, 0},
        DetectCase{"two UTF-32LE values", Hex("41 00 00 00 42 00 00 00"), G::Utf32Le, 0},
        DetectCase{"pair without triple at offset 2", Hex("41 42 00 00"), G::Utf32Le, 0},
        DetectCase{"pair without triple at offset 0", Hex("00 00 41 42"), G::Utf32Be, 0},
        DetectCase{"triple decides over an earlier pair", Hex("41 00 00 42 00 00 00 43"),
                   G::Utf32Be, 0},
        DetectCase{"no zero, length 4", "ABCD", G::EightBit, 0},
        DetectCase{"first zero odd, length 4", Hex("41 00 42 00"), G::Utf16LeOrUtf32Le, 0},
        DetectCase{"first zero even, length 4", Hex("00 41 00 42"), G::Utf16BeOrUtf32Be, 0}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A sender that ends its text with one NUL, or CR LF and a NUL, does not make it UTF-16;
// neither does a NUL between messages. Genuine UTF-16 with a line end still is.
INSTANTIATE_TEST_SUITE_P(
    TrailingNul, DetectTest,
    testing::Values(
        DetectCase{"NUL after 15 bytes (length 16)", Bytes(std::string("Artist - Title!") + '\0'),
                   G::EightBit, 0},
        DetectCase{"NUL after 9 bytes (length 10)", Bytes(std::string("Song AB") + "\r\n" + '\0'),
                   G::EightBit, 0},
        DetectCase{"CR LF NUL (length 12)", Bytes(std::string("Now: Song") + "\r\n" + '\0'),
                   G::EightBit, 0},
        DetectCase{"NUL between two messages (length 14)",
                   Bytes(std::string("Song A") + '\0' + "Song B" + '\0'), G::EightBit, 0},
        DetectCase{"lone NUL inside 8-bit text (length 12)",
                   Bytes(std::string("Title") + '\0' + "Artist"), G::EightBit, 0},
        DetectCase{"UTF-16LE with CR LF", Hex("41 00 42 00 0D 00 0A 00"), G::Utf16LeOrUtf32Le, 0},
        DetectCase{"UTF-16BE with LF", Hex("00 41 00 42 00 0A"), G::Utf16Be, 0},
        DetectCase{"one unit in four with a zero byte is enough", Hex("41 04 42 04 20 00 43 04"),
                   G::Utf16LeOrUtf32Le, 0},
        DetectCase{"one unit in five is not", Hex("41 04 42 04 20 00 43 04 44 04"), G::EightBit,
                   0}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// ---------------------------------------------------------------------------
// DecodeText and the route it took.

struct DecodeCase {
  const char* what;
  std::string bytes;
  // The exact bytes expected, without the byte-order mark. On a Fallback row these are the
  // undecoded input bytes after the mark, so they need not be valid UTF-8.
  std::string text;
  DecodeRoute route;
  CodePage code_page;  // checked unless the route is Fallback or Empty
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }
};

class DecodeTextTest : public testing::TestWithParam<DecodeCase> {};

// Shared by the Guesses and XmlDeclaration suites. Checking the route as well as the text catches
// a right answer reached the wrong way, for example a declared page that was ignored while a
// candidate happened to give the same characters.
TEST_P(DecodeTextTest, TextAndRoute) {
  const auto& c = GetParam();
  const DecodeReport report = DecodeTextReport(c.bytes);
  EXPECT_EQ(report.text, c.text) << c.what;
  EXPECT_EQ(DecodeRouteName(report.route), DecodeRouteName(c.route)) << c.what;
  // The report's code page has no meaning on these two routes, so the 0 written in such rows is a
  // filler and is not compared.
  if (c.route != DecodeRoute::Fallback && c.route != DecodeRoute::Empty) {
    EXPECT_EQ(report.code_page, c.code_page) << c.what;
  }
  // Holds both entry points to the same result for the same bytes, so a change to one that the
  // other does not follow fails here.
  EXPECT_EQ(DecodeText(c.bytes), report.text) << c.what;
}

// The declaration is pure ASCII and reads the same in UTF-8 and the 8-bit pages, so only the bytes
// appended after it show which page was used.
const std::string kDecl1251 = "<?xml version='1.0' encoding='windows-1251'?><t>";
// Not valid UTF-8, since CF opens a two-byte sequence that F0 cannot continue; a declaration is
// therefore allowed to decide. windows-1252 defines all six bytes too and reads them as "Ïðèâåò",
// which is how the rows tell the two pages apart.
const std::string kPrivet1251 = Hex("CF F0 E8 E2 E5 F2");  // "Привет"

// In 41 DC 01 00 42 DC 01 00 the first zero is at offset 3, so UTF-16LE is tried first; its first
// unit, DC41, is a lone low surrogate, and UTF-32LE then reads U+1DC41. The bytes 81 41 fail as
// UTF-8, as page 0 and as 1252, and reach 28591, which maps 81 to U+0081. That expected literal is
// split in two because \x81 followed directly by A would be read as one longer escape. Where page
// 0 succeeds it is reported as 0, not 1252, because it comes earlier in the candidate list.
INSTANTIATE_TEST_SUITE_P(
    Guesses, DecodeTextTest,
    testing::Values(
        DecodeCase{"empty", "", "", DecodeRoute::Empty, 0},
        DecodeCase{"UTF-16LE mark", Hex("FF FE 41 00 42 00"), "AB", DecodeRoute::ByteOrderMark,
                   1200},
        DecodeCase{"UTF-16BE mark", Hex("FE FF 00 41 00 42"), "AB", DecodeRoute::ByteOrderMark,
                   1201},
        DecodeCase{"UTF-16 mark alone", Hex("FE FF"), "", DecodeRoute::ByteOrderMark, 1201},
        DecodeCase{"UTF-8 mark", Hex("EF BB BF 61"), "a", DecodeRoute::ByteOrderMark, 65001},
        DecodeCase{"UTF-8 mark, invalid rest kept", Hex("EF BB BF C3"), Hex("C3"),
                   DecodeRoute::ByteOrderMark, 65001},
        DecodeCase{"UTF-32LE mark", Hex("FF FE 00 00 41 00 00 00"), "A", DecodeRoute::ByteOrderMark,
                   12000},
        DecodeCase{"UTF-32BE mark", Hex("00 00 FE FF 00 01 F6 00"), "\xF0\x9F\x98\x80",
                   DecodeRoute::ByteOrderMark, 12001},
        DecodeCase{"UTF-16LE by layout", Hex("41 00 42 00"), "AB", DecodeRoute::ZeroLayout, 1200},
        DecodeCase{"UTF-16BE by layout", Hex("00 41 00 42 00 43"), "ABC", DecodeRoute::ZeroLayout,
                   1201},
        DecodeCase{"UTF-32LE by triple", Hex("41 00 00 00"), "A", DecodeRoute::ZeroLayout, 12000},
        DecodeCase{"UTF-32BE by triple", Hex("00 00 00 41"), "A", DecodeRoute::ZeroLayout, 12001},
        DecodeCase{"UTF-16 fails, UTF-32 follows", Hex("41 DC 01 00 42 DC 01 00"),
                   "\xF0\x9D\xB1\x81\xF0\x9D\xB1\x82", DecodeRoute::ZeroLayout, 12000},
        DecodeCase{"odd length, UTF-8 unchanged", Hex("41 00 42"), Hex("41 00 42"),
                   DecodeRoute::Candidate, 65001},
        DecodeCase{"odd length, system default page", Hex("E9 74 E9"), "été",
                   DecodeRoute::Candidate, 0},
        DecodeCase{"even 8-bit, system default page", Hex("E9 74 E9 74"), "étét",
                   DecodeRoute::Candidate, 0},
        DecodeCase{"UTF-8 text with a trailing NUL stays UTF-8",
                   Bytes(std::string("Artist - Title!") + '\0'),
                   Bytes(std::string("Artist - Title!") + '\0'), DecodeRoute::Candidate, 65001},
        DecodeCase{"UTF-16 mark with an unpaired surrogate", Hex("FF FE 00 D8 41 00"),
                   Hex("00 D8 41 00"), DecodeRoute::Fallback, 0},
        DecodeCase{"UTF-32 value above U+10FFFF", Hex("FF FE 00 00 00 00 11 00"),
                   Hex("00 00 11 00"), DecodeRoute::Fallback, 0},
        DecodeCase{"UTF-32 surrogate value", Hex("00 00 FE FF 00 00 D8 00"), Hex("00 00 D8 00"),
                   DecodeRoute::Fallback, 0},
        DecodeCase{"bytes 1252 leaves undefined go to ISO-8859-1", Hex("81 41"),
                   "\xC2\x81"
                   "A",
                   DecodeRoute::Candidate, 28591}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The non-ASCII bytes in these rows are also defined in windows-1252, so if the declaration were
// ignored page 0 would accept them and produce wrong characters instead of failing. The 260 spaces
// push the declaration past the 256 bytes that are searched. Where the named encoding is unknown,
// is UTF-8 or does not fit the bytes, the decision passes on to the candidates and the text still
// comes out decoded.
INSTANTIATE_TEST_SUITE_P(
    XmlDeclaration, DecodeTextTest,
    testing::Values(
        DecodeCase{"declared windows-1251 wins over the system page",
                   kDecl1251 + kPrivet1251 + "</t>",
                   "<?xml version='1.0' encoding='windows-1251'?><t>Привет</t>",
                   DecodeRoute::XmlDeclaration, 1251},
        DecodeCase{"name compared in lower case",
                   "<?xml version=\"1.0\" encoding=\"WINDOWS-1251\"?>" + kPrivet1251,
                   "<?xml version=\"1.0\" encoding=\"WINDOWS-1251\"?>Привет",
                   DecodeRoute::XmlDeclaration, 1251},
        DecodeCase{"declaration after byte 256: candidates decide",
                   std::string(260, ' ') + kDecl1251 + kPrivet1251,
                   std::string(260, ' ') + kDecl1251 + "Ïðèâåò", DecodeRoute::Candidate, 0},
        DecodeCase{"unknown name: candidates decide",
                   "<?xml version='1.0' encoding='koi8-r'?>" + kPrivet1251,
                   "<?xml version='1.0' encoding='koi8-r'?>Ïðèâåò", DecodeRoute::Candidate, 0},
        DecodeCase{"UTF-8 declared on non-UTF-8: candidates decide",
                   "<?xml version='1.0' encoding='UTF-8'?>" + kPrivet1251,
                   "<?xml version='1.0' encoding='UTF-8'?>Ïðèâåò", DecodeRoute::Candidate, 0},
        DecodeCase{"encoding after the end of the declaration is not read",
                   "<?xml version='1.0'?><t encoding='windows-1251'>" + kPrivet1251,
                   "<?xml version='1.0'?><t encoding='windows-1251'>Ïðèâåò", DecodeRoute::Candidate,
                   0},
        DecodeCase{"valid UTF-8 is not redecoded", kDecl1251 + "Привет", kDecl1251 + "Привет",
                   DecodeRoute::Candidate, 65001},
        DecodeCase{"declared us-ascii that does not fit: candidates decide",
                   "<?xml version='1.0' encoding='us-ascii'?>" + Hex("E9"),
                   "<?xml version='1.0' encoding='us-ascii'?>é", DecodeRoute::Candidate, 0},
        DecodeCase{"declared iso-8859-2",
                   "<?xml version='1.0' encoding='iso-8859-2'?>" + Hex("A3 F3 64 BC"),
                   "<?xml version='1.0' encoding='iso-8859-2'?>Łódź", DecodeRoute::XmlDeclaration,
                   28592},
        DecodeCase{"declared iso8859-5",
                   "<?xml version='1.0' encoding='iso8859-5'?>" + Hex("BC DE E1 DA D2 D0"),
                   "<?xml version='1.0' encoding='iso8859-5'?>Москва", DecodeRoute::XmlDeclaration,
                   28595},
        DecodeCase{"declared sjis", "<?xml encoding='sjis'?>" + Hex("93 FA 96 7B 8C EA"),
                   "<?xml encoding='sjis'?>日本語", DecodeRoute::XmlDeclaration, 932},
        DecodeCase{"declared gbk", "<?xml encoding='gbk'?>" + Hex("C4 E3 BA C3"),
                   "<?xml encoding='gbk'?>你好", DecodeRoute::XmlDeclaration, 936},
        DecodeCase{"declared euc-kr", "<?xml encoding='euc-kr'?>" + Hex("C7 D1 B1 B9"),
                   "<?xml encoding='euc-kr'?>한국", DecodeRoute::XmlDeclaration, 51949},
        DecodeCase{"declared big5", "<?xml encoding='big5'?>" + Hex("A4 A4 A4 E5"),
                   "<?xml encoding='big5'?>中文", DecodeRoute::XmlDeclaration, 950}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(DecodeByXmlDeclarationTest, Declines) {
  // Filled beforehand so that the check after the first call proves a refusal empties the output
  // and does not just leave it alone.
  std::string out = "stale";
  EXPECT_FALSE(DecodeByXmlDeclaration("<?xm", 0, out));
  EXPECT_TRUE(out.empty());
  // The Cyrillic bytes make this and the following inputs invalid as UTF-8. Without them the
  // function would decline simply because the text needs no decoding, and the faulty declarations
  // would go untested.
  EXPECT_FALSE(DecodeByXmlDeclaration("<?xml version='1.0'?>" + kPrivet1251, 0, out));
  EXPECT_FALSE(DecodeByXmlDeclaration("<?xml encoding=''?>" + kPrivet1251, 0, out));
  EXPECT_FALSE(DecodeByXmlDeclaration("<?xml encoding='windows-1251?>" + kPrivet1251, 0, out))
      << "no closing quotation mark";
  EXPECT_FALSE(DecodeByXmlDeclaration("<?xml encoding=\"windows-1251'?>" + kPrivet1251, 0, out))
      << "the closing mark must be the same as the opening one";
}

TEST(DecodeByXmlDeclarationTest, NoEqualsSignNeededAndOffsetHonoured) {
  std::string out;
  const std::string doc = "<?xml encoding 'cp1251'?>" + kPrivet1251;
  ASSERT_TRUE(DecodeByXmlDeclaration(doc, 0, out));
  EXPECT_EQ(out, "<?xml encoding 'cp1251'?>Привет");
  // The offset now points at the first of the six encoded bytes, behind the declaration. The
  // declaration is still found, because it is searched from the start of the buffer; the offset
  // limits only the UTF-8 check and the decoding.
  ASSERT_TRUE(DecodeByXmlDeclaration(doc, doc.size() - kPrivet1251.size(), out));
  EXPECT_EQ(out, "Привет");
}

// ---------------------------------------------------------------------------
// DecodeCodePage, per encoding.

struct PageCase {
  CodePage page;
  std::string bytes;
  // When false, the body expects an empty output and ignores the text field, so such rows leave it
  // as "".
  bool ok;
  std::string text;
  // Rows have no label, so the page and the escaped bytes identify them in the output.
  friend void PrintTo(const PageCase& c, std::ostream* os) {
    *os << c.page << ": " << testing::PrintToString(c.bytes);
  }
};

class DecodeCodePageTest : public testing::TestWithParam<PageCase> {};

// The output starts out non-empty, so a failing page that left old content or a partly decoded
// prefix behind would be noticed.
TEST_P(DecodeCodePageTest, Decodes) {
  const auto& c = GetParam();
  std::string out = "stale";
  EXPECT_EQ(DecodeCodePage(c.bytes, 0, c.page, out), c.ok) << c.page << " " << c.bytes;
  EXPECT_EQ(out, c.ok ? c.text : "") << c.page;
}

// A failure discards everything: 93 FA 96 in page 932 starts with a complete character, but the
// lead byte 96 has no second byte, so nothing is returned. The units D83D DE00 combine to 10000 +
// (3D << 10) + 200 = 1F600 in hexadecimal, the same character as the UTF-32 row 00 F6 01 00. In
// the 12001 row 00 00 04 1C is the Cyrillic letter U+041C, which looks like a Latin M, so that
// expected text must not be retyped on a Latin keyboard. Empty input succeeds, and an unknown page
// number fails.
INSTANTIATE_TEST_SUITE_P(
    Encodings, DecodeCodePageTest,
    testing::Values(
        PageCase{65001, "caf\xC3\xA9", true, "café"}, PageCase{65001, Hex("C3"), false, ""},
        PageCase{65001, Hex("ED A0 80"), false, ""}, PageCase{65001, "", true, ""},
        PageCase{0, Hex("E9"), true, "é"}, PageCase{0, Hex("81"), false, ""},
        PageCase{1252, Hex("80 9F E9"), true, "€Ÿé"}, PageCase{1252, Hex("8D"), false, ""},
        PageCase{28591, Hex("80 FF"), true, "\xC2\x80ÿ"},
        PageCase{28592, Hex("A3 F3 64 BC"), true, "Łódź"},
        PageCase{28595, Hex("BC DE E1 DA D2 D0"), true, "Москва"},
        PageCase{1251, Hex("CF F0 E8 E2 E5 F2"), true, "Привет"},
        PageCase{1251, Hex("98"), false, ""},
        PageCase{932, Hex("93 FA 96 7B 8C EA B1"), true, "日本語ｱ"},
        PageCase{932, Hex("93 FA 96"), false, ""},  // cut off
        PageCase{932, Hex("A0"), false, ""}, PageCase{936, Hex("C4 E3 BA C3"), true, "你好"},
        PageCase{936, Hex("80"), true, "€"}, PageCase{936, Hex("FF"), false, ""},
        PageCase{51949, Hex("C7 D1 B1 B9"), true, "한국"}, PageCase{51949, Hex("A1 41"), false, ""},
        PageCase{950, Hex("A4 A4 A4 E5"), true, "中文"}, PageCase{950, Hex("A4"), false, ""},
        PageCase{20127, "plain", true, "plain"}, PageCase{20127, Hex("41 80"), false, ""},
        PageCase{1200, Hex("41 00"), true, "A"}, PageCase{1200, Hex("41"), false, ""},
        PageCase{1200, Hex("3D D8 00 DE"), true, "\xF0\x9F\x98\x80"},
        PageCase{1200, Hex("3D D8 41 00"), false, ""},  // high surrogate, no low one
        PageCase{1200, Hex("00 DE"), false, ""},        // lone low surrogate
        PageCase{1200, "", true, ""}, PageCase{1201, Hex("00 41 00 E9"), true, "Aé"},
        PageCase{12000, Hex("41 00 00 00"), true, "A"},
        PageCase{12000, Hex("00 F6 01 00"), true, "\xF0\x9F\x98\x80"},
        PageCase{12000, Hex("00 00 11 00"), false, ""},
        PageCase{12000, Hex("00 D8 00 00"), false, ""}, PageCase{12000, Hex("41 00 00"), false, ""},
        PageCase{12000, "", true, ""}, PageCase{12001, Hex("00 00 00 41 00 00 04 1C"), true, "AМ"},
        PageCase{12345, "x", false, ""}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(DecodeCodePageTest, StartsAtOffset) {
  std::string out;
  ASSERT_TRUE(DecodeCodePage("xxAB", 2, 65001, out));
  EXPECT_EQ(out, "AB");
  // Offset 2 steps over the UTF-16 mark, which would otherwise be decoded as a character of its
  // own.
  ASSERT_TRUE(DecodeCodePage(Hex("FF FE 41 00"), 2, 1200, out));
  EXPECT_EQ(out, "A");
  // The output still holds "A" from the call before, so the empty result also shows that a
  // successful decode replaces old content and does not append to it.
  ASSERT_TRUE(DecodeCodePage(Hex("E9 E9"), 2, 1252, out)) << "an offset at the end is empty";
  EXPECT_EQ(out, "");
  EXPECT_TRUE(DecodeCodePage("abc", 7, 1251, out)) << "an offset past the end reads nothing";
  EXPECT_EQ(out, "");
}

TEST(DecodeCodePageTest, LongInputGrowsTheOutput) {
  // 0x80 is three UTF-8 bytes in windows-1252; a long run must come out whole.
  const std::string euros(5000, '\x80');
  std::string out;
  ASSERT_TRUE(DecodeCodePage(euros, 0, 1252, out));
  // 5000 input bytes at three output bytes each give 15000, three times the input, so a buffer
  // sized after the input has to grow. ASSERT is needed here because substr below throws when the
  // output is shorter than 14997 bytes.
  ASSERT_EQ(out.size(), 15000u);
  EXPECT_EQ(out.substr(14997), "€");
}

// ---------------------------------------------------------------------------
// IsValidUtf8, Utf16ToUtf8, EnsureUtf8.

TEST(IsValidUtf8Test, Table) {
  // Most rows sit on a border of the allowed ranges. E0 9F BF would spell U+07FF, which fits in
  // two bytes and is therefore overlong; ED 9F BF is the last value before the surrogates and ED
  // A0 80 the first inside them; F4 8F BF BF is the highest code point and F4 90 80 80 the next
  // one up. The 16 ASCII characters in the last rows fill two whole 8-byte blocks, so the
  // non-ASCII byte comes directly after a block.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ASCII with \t and \0 inside", true},
      {"é€😀", true},
      {Hex("C3"), false},              // cut off
      {Hex("80"), false},              // continuation in lead position
      {Hex("C0 80"), false},           // overlong 2-byte
      {Hex("C1 BF"), false},           // overlong 2-byte
      {Hex("E0 80 80"), false},        // overlong 3-byte
      {Hex("E0 9F BF"), false},        // overlong 3-byte
      {Hex("F0 80 80 80"), false},     // overlong 4-byte
      {Hex("F0 8F BF BF"), false},     // overlong 4-byte
      {Hex("ED A0 80"), false},        // surrogate
      {Hex("ED 9F BF"), true},         // U+D7FF
      {Hex("F4 8F BF BF"), true},      // U+10FFFF
      {Hex("F4 90 80 80"), false},     // above U+10FFFF
      {Hex("F8 88 80 80 80"), false},  // 5-byte form
      {Hex("FF"), false},
      {Hex("E2 82"), false},                    // cut off
      {Hex("E2 41 AC"), false},                 // lead without continuation
      {"0123456789abcdef" + Hex("C3"), false},  // after the 8-byte fast path
      {"0123456789abcdef\xC3\xA9xyz", true},
  };
  for (const auto& [bytes, valid] : cases) {
    // PrintToString escapes unprintable bytes, which keeps invalid sequences readable in the log.
    EXPECT_EQ(IsValidUtf8(bytes), valid) << testing::PrintToString(bytes);
  }
}

TEST(IsValidUtf8Test, AgreesWithTheBaseCheckOnRandomBytes) {
  // The fixed seed makes a failure repeatable. The C++ standard fixes the output of mt19937, and
  // the plain remainder is used below instead of a distribution class, whose results may differ
  // between standard libraries, so the same strings are tested everywhere.
  std::mt19937 rng(1234);
  // Bytes drawn mostly from the interesting ranges, so that valid sequences occur.
  const std::vector<unsigned char> pool = {0x41, 0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                           0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED,
                                           0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 11, so the empty string is covered, and sequences often get cut off at
    // the end.
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = static_cast<char>(pool[rng() % pool.size()]);
    // ASSERT ends the test at the first disagreement, which spares the log thousands of similar
    // failures.
    ASSERT_EQ(IsValidUtf8(s), base::IsValidUtf8(s)) << testing::PrintToString(s);
  }
}

TEST(Utf16ToUtf8Test, Table) {
  struct Case {
    std::u16string units;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {u"", true, ""},
      {u"AB", true, "AB"},
      {u"\u00E9\u20AC", true, "é€"},
      {u"\xD83D\xDE00", true, "\xF0\x9F\x98\x80"},
      {u"a\xD83D", false, ""},
      {u"\xDE00z", false, ""},
      {u"\xD83D\xD83D\xDE00", false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(Utf16ToUtf8(c.units.data(), c.units.size(), out), c.ok);
    EXPECT_EQ(out, c.text);
  }
}

TEST(EnsureUtf8Test, Table) {
  // The question marks replace bytes of the original input, not of DecodeText's result. EF BB BF
  // C3 therefore gives four of them, although DecodeText strips the mark and returns only C3. In
  // FF FE 00 D8 41 00 the bytes FF, FE and D8 are replaced while both zeros and the 41 stay; the
  // length 6 is passed explicitly because the expected text contains NULs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"already UTF-8: é", "already UTF-8: é"},
      {Hex("E9 74 E9"), "été"},  // decoded with the system's default page
      {kDecl1251 + kPrivet1251, kDecl1251 + "Привет"},
      // the UTF-8 mark hands back the invalid rest: nothing decodes it
      {Hex("EF BB BF C3"), "????"},
      // UTF-16 mark with an unpaired surrogate: the fallback is not UTF-8 either
      {Hex("FF FE 00 D8 41 00"), std::string("??\0?A\0", 6)},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(EnsureUtf8(in), expected) << testing::PrintToString(in);
  }
}

// ---------------------------------------------------------------------------
// Files as the metadata inputs and script folder deliver them.

struct FileCase {
  const char* file;
  G guess;
  DecodeRoute route;
  CodePage code_page;
  std::string text;
};

// The guess depends on the length of a file as well as its encoding. "Hello World" with its line
// end is 12 characters, or 24 bytes in UTF-16BE, a multiple of 4, so the guess stays open between
// UTF-16BE and UTF-32BE until decoding settles on 1201. Adding one character would change the
// expected guess to plain Utf16Be. An edit to a sample file therefore has to be matched in its row
// here.
TEST(DecodeTextFilesTest, SampleInputs) {
  const std::vector<FileCase> cases = {
      {"tcp_nul_message.txt", G::EightBit, DecodeRoute::Candidate, 65001,
       std::string("Artist - Title!\0", 16)},
      {"nowplaying_1251.xml", G::EightBit, DecodeRoute::XmlDeclaration, 1251,
       "<?xml version='1.0' encoding='windows-1251'?>\r\n<nowplaying><artist>Кино</artist>"
       "<title>Группа крови</title></nowplaying>\r\n"},
      {"nowplaying_utf16le_bom.txt", G::Utf16Le, DecodeRoute::ByteOrderMark, 1200,
       "Café del Mar – Ibiza\r\n"},
      {"nowplaying_utf16be.txt", G::Utf16BeOrUtf32Be, DecodeRoute::ZeroLayout, 1201,
       "Hello World\n"},
      {"title_shift_jis.xml", G::OddLength, DecodeRoute::XmlDeclaration, 932,
       "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><title>日本語のタイトル</title>"},
      {"title_cp1252.txt", G::EightBit, DecodeRoute::Candidate, 0, "Beyoncé – Halo\r\n"},
      {"script_utf8_bom.lua", G::Utf8Bom, DecodeRoute::ByteOrderMark, 65001,
       "-- Grüße\nprint('Ωμέγα')\n"},
  };
  for (const auto& c : cases) {
    const DecodeReport report = DecodeTextReport(ReadTestFile(c.file));
    EXPECT_EQ(TextEncodingGuessName(report.detection.guess), TextEncodingGuessName(c.guess))
        << c.file;
    EXPECT_EQ(DecodeRouteName(report.route), DecodeRouteName(c.route)) << c.file;
    // Compared without a condition because no row takes the Empty or Fallback route. A sample that
    // did would need the same exception as in TextAndRoute.
    EXPECT_EQ(report.code_page, c.code_page) << c.file;
    EXPECT_EQ(report.text, c.text) << c.file;
  }
}

TEST(EncodingNamesTest, EveryNameIsLowerCaseAndDecodable) {
  for (const auto& entry : EncodingNames) {
    // A declared name is lower-cased before the lookup but the table entries are not, so an entry
    // with a capital letter could never match.
    for (const char ch : entry.name) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << entry.name;
    std::string out;
    // Four zero bytes are two whole UTF-16 units or one UTF-32 unit, whereas the two bytes of "ok"
    // would be too short for UTF-32. The range also takes in 1251 and 1252, which does no harm
    // because NUL is a defined character there; the other pages get plain ASCII.
    EXPECT_TRUE(DecodeCodePage(entry.code_page >= 1200 && entry.code_page <= 12001
                                   ? std::string(4, '\0')
                                   : std::string("ok"),
                               0, entry.code_page, out))
        << entry.name;
    // An empty name means the page is unknown to CodePageName, so a page newly added to the table
    // needs a name there too.
    EXPECT_FALSE(CodePageName(entry.code_page).empty()) << entry.name;
  }
}

}  // namespace
}  // namespace castplug::metadata
