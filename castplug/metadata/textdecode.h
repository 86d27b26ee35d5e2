// Text decoding of metadata bytes: turns what files, URLs, TCP clients and script
// files deliver, in whatever encoding, into UTF-8. A byte-order mark, the layout of
// zero bytes, an XML encoding declaration and a fixed list of candidate code pages
// decide, in that order. Used by the metadata source (received documents) and the
// script engine (script files, texts of the documents a script builds).
//
// Every function is pure: no error is reported or logged, a failure is a false
// result or, in DecodeText, the undecoded bytes. Safe on any thread at the same time (iconv
// converters are leased from a shared pool). Code pages are Windows code page numbers; the 8-bit
// and East Asian ones are decoded strictly through iconv (any byte sequence the code page does not
// define fails).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace castplug::metadata {

using CodePage = std::uint32_t;

inline constexpr CodePage kCodePageUtf8 = 65001;
inline constexpr CodePage kCodePageSystemDefault = 0;  // read as windows-1252
inline constexpr CodePage kCodePageUtf16Le = 1200;
inline constexpr CodePage kCodePageUtf16Be = 1201;
inline constexpr CodePage kCodePageUtf32Le = 12000;
inline constexpr CodePage kCodePageUtf32Be = 12001;

enum class TextEncodingGuess : int {
  EightBit = 0,          // no mark, no zero byte that counts, even length
  OddLength = 1,         // no UTF-8 mark and an odd length (also the empty buffer)
  Utf16LeOrUtf32Le = 2,  // length a multiple of 4, no zero pair, first zero at an odd offset
  Utf16BeOrUtf32Be = 3,  // as 2, first zero at an even offset
  Utf8Bom = 4,
  Utf16Le = 5,
  Utf16Be = 6,
  Utf32Le = 7,
  Utf32Be = 8,
};

struct TextEncodingDetection {
  TextEncodingGuess guess = TextEncodingGuess::OddLength;
  std::size_t mark_length = 0;  // 3 UTF-8 mark, 2 UTF-16 mark, 4 UTF-32 mark, 0 none

  friend bool operator==(const TextEncodingDetection&, const TextEncodingDetection&) = default;
};

// Tried in this order when nothing else decides.
inline constexpr std::array<CodePage, 11> CandidatePages{65001, 0,   1252, 28591, 28592, 28595,
                                                         1251,  932, 936,  51949, 950};
inline constexpr std::array<CodePage, 15> CandidatePagesWithUnicode{
    65001, 0, 1252, 28591, 28592, 28595, 1251, 932, 936, 51949, 950, 1200, 12000, 1201, 12001};

struct EncodingName {
  std::string_view name;  // lower case
  CodePage code_page;
};

// The encoding names an XML declaration may give, compared after lower-casing.
inline constexpr std::array<EncodingName, 30> EncodingNames{{
    {"utf-8", 65001},       {"utf8", 65001},       {"utf-16", 1200},       {"utf-16le", 1200},
    {"utf16", 1200},        {"utf-16be", 1201},    {"utf-32", 12000},      {"utf-32le", 12000},
    {"utf32", 12000},       {"utf-32be", 12001},   {"windows-1252", 1252}, {"cp1252", 1252},
    {"windows-1251", 1251}, {"cp1251", 1251},      {"iso-8859-1", 28591},  {"latin1", 28591},
    {"iso8859-1", 28591},   {"iso-8859-2", 28592}, {"iso8859-2", 28592},   {"iso-8859-5", 28595},
    {"iso8859-5", 28595},   {"shift_jis", 932},    {"shift-jis", 932},     {"sjis", 932},
    {"gb2312", 936},        {"gbk", 936},          {"euc-kr", 51949},      {"big5", 950},
    {"us-ascii", 20127},    {"ascii", 20127},
}};

// Bytes to UTF-8. Never fails: when no decoding applies the result is the bytes
// after the byte-order mark, unchanged.
std::string DecodeText(std::string_view bytes);

// Valid UTF-8 unchanged; otherwise DecodeText's result when that is valid UTF-8;
// otherwise the text with every byte from 0x80 up replaced by '?'.
std::string EnsureUtf8(std::string_view text);

// UTF-8 as RFC 3629 defines it (no overlong forms, surrogates or values above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

TextEncodingDetection DetectTextEncoding(std::string_view bytes);

// Decodes bytes[offset..] with the code page into out. On false out is empty.
bool DecodeCodePage(std::string_view bytes, std::size_t offset, CodePage code_page,
                    std::string& out);

// True when an XML declaration in the first 256 bytes names an encoding of
// EncodingNames (other than UTF-8), the bytes from offset are not already valid
// UTF-8, and decoding with that encoding succeeded; false when it declines.
bool DecodeByXmlDeclaration(std::string_view bytes, std::size_t offset, std::string& out);

// UTF-16 units to UTF-8; an unpaired surrogate fails and leaves out empty.
bool Utf16ToUtf8(const char16_t* units, std::size_t count, std::string& out);

// How DecodeText reached its result, for tools and diagnostics.
enum class DecodeRoute {
  Empty,           // no bytes
  ByteOrderMark,   // decoded as the mark says
  ZeroLayout,      // decoded as the layout of zero bytes says
  XmlDeclaration,  // decoded with the encoding an XML declaration names
  Candidate,       // the first candidate code page that decoded the whole buffer
  Fallback,        // nothing applied: the bytes after the mark, unchanged
};

struct DecodeReport {
  TextEncodingDetection detection;
  DecodeRoute route = DecodeRoute::Empty;
  CodePage code_page = kCodePageUtf8;  // meaningful unless route is Empty or Fallback
  std::string text;
};

// DecodeText with the account of how it decided; report.text == DecodeText(bytes).
DecodeReport DecodeTextReport(std::string_view bytes);

std::string_view TextEncodingGuessName(TextEncodingGuess guess);
std::string_view DecodeRouteName(DecodeRoute route);
// A readable name of a code page ("windows-1252", "UTF-16LE"), "" for an unknown one.
std::string_view CodePageName(CodePage code_page);

}  // namespace castplug::metadata
