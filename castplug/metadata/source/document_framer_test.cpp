// The document framer: a verdict that does not depend on where the text was cut, markup
// that hides brackets, several roots, and texts in UTF-16 and UTF-32.
#include "castplug/metadata/source/document_framer.h"

#include <gtest/gtest.h>

#include <string>

namespace castplug::metadata {
namespace {

struct FramerCase {
  std::string text;
  bool complete;
  bool single;  // one root: no prefix that ends before it is complete
};

std::string Utf16(std::u16string_view text, bool big_endian, bool bom) {
  std::string out;
  auto put = [&](char16_t c) {
    const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  };
  if (bom) put(0xFEFF);
  for (char16_t c : text) put(c);
  return out;
}

std::string Utf32Le(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((c >> (8 * i)) & 0xFF);
  }
  return out;
}

const FramerCase kCases[] = {
    {"<a/>", true, true},
    {std::string("<song><title>x</title></song>\r\n\0", 33), true, true},
    {"<?xml version=\"1.0\"?>\n<a>1</a>", true, true},
    {"<a x=\"1>2\" y='</a>'>t</a>", true, true},
    {"<a x=\"/\"></a>", true, true},
    {"<a><![CDATA[</a>]]>]]></a>", true, true},
    {"<a><!-- </a> -> --></a>", true, true},
    {"<a><!-- -> </a> --></a>", true, true},  // "->" ends no comment
    {"<a><?pi </a> ?></a>", true, true},
    {"<!DOCTYPE a [<!ENTITY e \"]>\">]><a>&e;</a>", true, true},
    {"<a><b/><c>t</c></a>", true, true},
    {"<a/><b>x</b>", true, false},
    {"<a/><b>", false, false},
    {"<!-- <a/> -->", false, false},
    {"<?pi > ?>", false, false},
    {"<a>", false, false},
    {"plain text >", false, false},
    {R"({"t":"a}b"})", true, true},
    {R"([1,{"x":"\"}"}])", true, true},
    {R"({"a":[1,2]}{"b":{}})", true, false},
    {R"({"a":1} {)", false, false},
    {Utf16(u"<a>\u00e9</a>", false, false), true, true},
    {Utf16(u"<a>\u00e9</a>", false, true), true, true},
    {Utf16(u"<a>\u00e9</a>", true, true), true, true},
    {Utf16(u"<a>\u3e3c</a>", false, false), true, true},  // the bytes 3C 3E inside a unit
    {Utf16(u"{\"t\":\"\u7d7d\"}", true, false), true, true},
    {Utf32Le(U"<a>\U0001F600</a>"), true, true},
    {"\xEF\xBB\xBF<a>\xC3\xA9</a>", true, true},  // UTF-8 with its byte-order mark
};

TEST(DocumentFramerTest, VerdictDoesNotDependOnWhereTheTextWasCut) {
  int index = 0;
  for (const FramerCase& c : kCases) {
    SCOPED_TRACE(index++);
    DocumentFramer whole;
    EXPECT_EQ(whole.Scan(c.text), c.complete);
    // Fewer than four bytes wait for the width to be known.
    EXPECT_EQ(whole.scanned(), c.text.size() >= 4 ? c.text.size() : 0u);
    const std::size_t root_end = c.text.find_last_not_of(std::string_view(" \r\n\0", 4)) + 1;
    for (std::size_t cut = 0; cut < c.text.size(); ++cut) {
      SCOPED_TRACE(cut);
      DocumentFramer split;
      const bool prefix = split.Scan(std::string_view(c.text).substr(0, cut));
      DocumentFramer fresh;
      EXPECT_EQ(prefix, fresh.Scan(std::string_view(c.text).substr(0, cut)));
      if (c.single && cut < root_end) {
        EXPECT_FALSE(prefix);
      }
      EXPECT_EQ(split.Scan(c.text), c.complete);
    }
  }
}

TEST(DocumentFramerTest, EveryByteAtATimeAndReset) {
  const std::string text = "<a x='>'><![CDATA[>]]><!-->--></a>";
  DocumentFramer framer;
  for (std::size_t n = 1; n <= text.size(); ++n) {
    EXPECT_EQ(framer.Scan(std::string_view(text).substr(0, n)), n == text.size()) << n;
  }
  framer.Reset();
  EXPECT_EQ(framer.scanned(), 0u);
  EXPECT_FALSE(framer.Scan("<b>"));
  EXPECT_TRUE(framer.Scan("<b></b>"));
}

}  // namespace
}  // namespace castplug::metadata
