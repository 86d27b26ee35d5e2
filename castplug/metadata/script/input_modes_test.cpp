#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "castplug/metadata/script/metadata_parser.h"
#include "castplug/metadata/script/script_test_support.h"

namespace castplug::metadata {
namespace {

using testing::ParserHarness;

// Each callback appends one event text to the global list `ev`; the test reads it back
// through a document: Events() sends a document holding one <e> per event.
constexpr char kRecorder[] = R"lua(
ev = {}
local function add(s) ev[#ev + 1] = s end
function OnCharacterReceived(c) add(math.type(c) .. ':' .. tostring(c)) end
function OnLineReceived(l) add('line:' .. l) end
function OnElementStart(n, a)
  local keys = {}
  for k, v in pairs(a) do keys[#keys + 1] = k .. '=' .. v end
  table.sort(keys)
  add('start:' .. n .. '[' .. table.concat(keys, ',') .. ']')
end
function OnText(t) add('text:' .. t) end
function OnElementEnd(n) add('end:' .. n) end
function OnXMLParsed() add('parsed') end
local function show(v)
  if type(v) == 'table' then
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys, function(x, y) return tostring(x) < tostring(y) end)
    local parts = {}
    for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. '=' .. show(v[k]) end
    return '{' .. table.concat(parts, ',') .. '}'
  end
  return (math.type(v) or type(v)) .. ':' .. tostring(v)
end
function OnJSONParsed(v) add('json:' .. show(v)) end
)lua";

class ScriptInputModes : public ::testing::Test {
 protected:
  // Starts a run of the recorder with the mode selection appended.
  void StartRecorder(const std::string& extra) {
    ASSERT_TRUE(h_.Start(std::string(kRecorder) + extra));
  }
  // The events recorded so far, read out through a second state-free path: the
  // parser's print sink.
  std::vector<std::string> Events() {
    h_.printed.clear();
    // A final line through the same state: print every event.
    EXPECT_TRUE(h_.parser.FinishRun());
    return h_.printed;
  }
  ParserHarness h_;
};

// OnDisconnect prints the events, so FinishRun reads them out.
constexpr char kDump[] = "\nfunction OnDisconnect() for _, e in ipairs(ev) do print(e) end end\n";

TEST_F(ScriptInputModes, CharactersArriveAsFloats) {
  StartRecorder(kDump);
  EXPECT_TRUE(h_.parser.Feed("AB", false));
  EXPECT_TRUE(h_.parser.Feed(std::string("\0\xFF", 2), false));
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"float:65.0", "float:66.0", "float:0.0", "float:255.0"}));
}

TEST_F(ScriptInputModes, CharacterCallbackErrorDropsTheRest) {
  ASSERT_TRUE(h_.Start(
      "n = 0 function OnCharacterReceived(c) n = n + 1 if c == 66 then error('no B') end end\n"
      "function OnDisconnect() print(tostring(n)) end"));
  EXPECT_FALSE(h_.parser.Feed("ABCD", false));
  EXPECT_EQ(h_.parser.last_error(), "1: no B");
  EXPECT_TRUE(h_.parser.Feed("", false));
  EXPECT_EQ(Events(), (std::vector<std::string>{"2"}));
}

TEST_F(ScriptInputModes, NoCallbackMeansNothingIsCalled) {
  for (const char* mode : {"", "UseLineParser()"}) {
    ParserHarness h;
    ASSERT_TRUE(h.Start(mode));
    EXPECT_TRUE(h.parser.Feed("abc\ndef\n", false));
    EXPECT_TRUE(h.log->lines.empty());
  }
}

// The sample split into two pieces at every byte, and fed byte by byte: every way gives
// the same lines. A CR LF split across pieces ends one line, and the text after the last
// separator arrives when the run finishes.
TEST_F(ScriptInputModes, LinesAreFramedTheSameWhereverThePiecesSplit) {
  const std::string sample = std::string("a\r\nb\nc\r\rd\n\nz\0y\r\nlast", 21);
  const std::vector<std::string> expected = {
      "line:a",   "line:b", "line:c", "line:", "line:d", "line:", std::string("line:z\0y", 8),
      "line:last"};
  for (std::size_t split = 0; split <= sample.size(); ++split) {
    ParserHarness h;
    ASSERT_TRUE(h.Start(std::string(kRecorder) + "UseLineParser()" + kDump));
    EXPECT_TRUE(h.parser.Feed(sample.substr(0, split), false));
    EXPECT_TRUE(h.parser.Feed(sample.substr(split), false));
    h.printed.clear();
    ASSERT_TRUE(h.parser.FinishRun());
    EXPECT_EQ(h.printed.size(), expected.size()) << "split at " << split;
    // print stops at a zero byte; compare up to it.
    for (std::size_t i = 0; i < expected.size() && i < h.printed.size(); ++i) {
      EXPECT_EQ(h.printed[i], expected[i].substr(0, expected[i].find('\0')))
          << "split at " << split << ", line " << i;
    }
  }
  ParserHarness h;
  ASSERT_TRUE(h.Start(std::string(kRecorder) + "UseLineParser()" + kDump));
  for (char c : sample) EXPECT_TRUE(h.parser.Feed(std::string(1, c), false));
  h.printed.clear();
  ASSERT_TRUE(h.parser.FinishRun());
  EXPECT_EQ(h.printed.size(), expected.size());
}

TEST_F(ScriptInputModes, LineTable) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\r\nb\n", {"a", "b"}},
      {"a\rb", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"", {}},
      {"\n", {""}},
      {"\r\n\r\n", {"", ""}},
  };
  for (const Case& c : cases) {
    ParserHarness h;
    ASSERT_TRUE(h.Start("UseLineParser() function OnLineReceived(l) print('[' .. l .. ']') end"));
    EXPECT_TRUE(h.parser.Feed(c.text, false));
    ASSERT_TRUE(h.parser.FinishRun());
    std::vector<std::string> expected;
    for (const std::string& l : c.lines) expected.push_back("[" + l + "]");
    EXPECT_EQ(h.printed, expected) << c.text;
  }
}

// A line of up to kMaxLineBytes arrives whole at its separator; a longer one arrives in
// pieces of kMaxLineBytes, the rest with the separator.
TEST_F(ScriptInputModes, LinesAtAndPastTheirBound) {
  struct Case {
    std::size_t length;
    std::vector<std::string> lengths;
  };
  const std::string bound = std::to_string(kMaxLineBytes);
  const Case cases[] = {
      {kMaxLineBytes - 1, {std::to_string(kMaxLineBytes - 1)}},
      {kMaxLineBytes, {bound}},
      {kMaxLineBytes + 1, {bound, "1"}},
  };
  for (const Case& c : cases) {
    ParserHarness h;
    // The framing of the largest lines, not the run-time limit (its own tests check it): a
    // 16 MiB piece is framed within the run's budget, which a sanitized build on a loaded
    // machine can spend on the copying alone.
    ScriptLimits limits;
    limits.time_budget = std::chrono::minutes(1);
    h.parser.SetLimits(limits);
    ASSERT_TRUE(h.Start("UseLineParser() function OnLineReceived(l) print(#l) end"));
    EXPECT_TRUE(h.parser.Feed(std::string(c.length, 'x') + "\n", false));
    ASSERT_TRUE(h.parser.FinishRun());
    EXPECT_EQ(h.printed, c.lengths) << c.length;
  }
}

TEST_F(ScriptInputModes, LineCallbackErrorDropsTheRestOfThePiece) {
  ASSERT_TRUE(
      h_.Start("UseLineParser()\n"
               "function OnLineReceived(l) if l == 'bad' then error('bad line') end print(l) end"));
  EXPECT_FALSE(h_.parser.Feed("one\nbad\ntwo\nthr", false));
  EXPECT_EQ(h_.log->At(kLogWarn),
            (std::vector<std::string>{"LUA: input not handled: 2: bad line"}));
  EXPECT_TRUE(h_.parser.Feed("ee\n", false));
  EXPECT_EQ(h_.printed, (std::vector<std::string>{"one", "ee"}));
}

TEST_F(ScriptInputModes, XmlEvents) {
  StartRecorder(std::string("UseXmlParser()") + kDump);
  EXPECT_TRUE(
      h_.parser.Feed("<?xml version=\"1.0\"?><!-- note --><?pi x?>"
                     "<now id=\"7\" kind=\"song\"><title>  Hello \n   World </title><empty/>"
                     "<c><![CDATA[ raw  <x> ]]></c></now>",
                     false));
  EXPECT_EQ(Events(), (std::vector<std::string>{"start:now[id=7,kind=song]", "start:title[]",
                                                "text:Hello World", "end:title", "start:empty[]",
                                                "end:empty", "start:c[]", "text: raw  <x> ",
                                                "end:c", "end:now", "parsed"}));
}

TEST_F(ScriptInputModes, TwoRootsEmptyTheDocumentBetweenThem) {
  ASSERT_TRUE(h_.Start(
      "UseXmlParser()\n"
      "function OnElementStart(n) if n ~= 'x' then meta:Add(n) end end\n"
      "function OnXMLParsed() print(tostring(XPath('count(/*)')) .. ':' .. XPath('name(/*)')) "
      "LogInfo(tostring(#ev)) end\n"
      "ev = {}"));
  EXPECT_TRUE(h_.parser.Feed("<a><x/></a><b/>", false));
  // Each root sees a document of its own; the outgoing document holds only the second.
  EXPECT_EQ(h_.printed, (std::vector<std::string>{"1:a", "1:b"}));
  EXPECT_EQ(ParserHarness::Body(h_.parser.DocumentText()), "<metadata><b/></metadata>");
}

std::string Nested(int levels, const std::string& inner) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += "<n>";
    close = "</n>" + close;
  }
  return "<root>" + open + inner + close + "</root>";
}

TEST_F(ScriptInputModes, XmlNestingLimit) {
  struct Case {
    std::string xml;
    bool accepted;
  };
  const Case cases[] = {
      {Nested(63, ""), true},    // an empty element 63 levels below the root
      {Nested(62, "t"), true},   // text 63 levels below the root
      {Nested(63, "t"), false},  // text 64 levels below the root
      {Nested(64, ""), false},   // an element 64 levels below the root
  };
  for (const Case& c : cases) {
    ParserHarness h;
    ASSERT_TRUE(
        h.Start("UseXmlParser() n = 0 function OnElementStart() n = n + 1 end\n"
                "function OnXMLParsed() meta:Add('parsed', tostring(n)) end"));
    // A refused root is handled all the same: the feed succeeds, nothing is delivered after
    // the depth was found.
    EXPECT_TRUE(h.parser.Feed(c.xml, false));
    EXPECT_EQ(
        h.log->Contains(kLogError, "Metadata parser: XML nesting deeper than 64, input rejected"),
        !c.accepted);
    EXPECT_EQ(h.parser.HasMetadata(), c.accepted);
  }
}

// A source feeds a document once more, not quietly, only when the first feed neither
// succeeded nor failed in a callback: a root refused for its depth is walked once.
TEST_F(ScriptInputModes, TooDeepRootIsWalkedOnce) {
  ASSERT_TRUE(
      h_.Start("UseXmlParser() n = 0 function OnElementStart() n = n + 1 end\n"
               "function OnElementEnd(name) if name == 'root' then LogInfo(n) end end"));
  const std::string xml = Nested(64, "");
  if (!h_.parser.Feed(xml, true) && h_.parser.last_error().empty()) h_.parser.Feed(xml, false);
  ASSERT_TRUE(h_.parser.Feed("<root/>", false));
  // The deep root's walk started 64 elements (root and 63 levels), once; then the next one.
  EXPECT_EQ(h_.log->At(kLogInfo), (std::vector<std::string>{"65"}));
  EXPECT_EQ(
      h_.log->At(kLogError),
      (std::vector<std::string>{"Metadata parser: XML nesting deeper than 64, input rejected"}));
}

TEST_F(ScriptInputModes, XmlParseFailures) {
  ASSERT_TRUE(h_.Start("UseXmlParser() function OnElementStart() error('never') end"));
  EXPECT_FALSE(h_.parser.Feed("<a><b></a>", false));
  EXPECT_EQ(h_.log->At(kLogError),
            (std::vector<std::string>{
                "Metadata parser: XML parsing failed: Start-end tags mismatch [offset 8]"}));
  h_.log->lines.clear();
  EXPECT_FALSE(h_.parser.Feed("<a><b></a>", true));
  EXPECT_FALSE(h_.parser.Feed("<!-- only a comment -->", true));
  EXPECT_TRUE(h_.log->lines.empty());
  EXPECT_FALSE(h_.parser.Feed("<!-- only a comment -->", false));
  ASSERT_EQ(h_.log->At(kLogError).size(), 1u);
  EXPECT_TRUE(h_.log->At(kLogError)[0].starts_with("Metadata parser: XML parsing failed: "));
  // The text ends at its first zero byte.
  h_.log->lines.clear();
  ASSERT_TRUE(h_.Start("UseXmlParser() function OnXMLParsed() meta:Add('ok') end"));
  EXPECT_TRUE(h_.parser.Feed(std::string("<a/>\0<b", 7), false));
  EXPECT_TRUE(h_.log->lines.empty());
}

// A callback that fails half-way leaves no half-built document to send.
TEST_F(ScriptInputModes, XmlCallbackErrorDiscardsTheDocumentAndFails) {
  ASSERT_TRUE(h_.Start(
      "UseXmlParser()\n"
      "function OnElementStart(n) meta:Add(n) if n == 'bad' then error('broken') end end"));
  EXPECT_FALSE(h_.parser.Feed("<a><b/><bad/><c/></a>", false));
  EXPECT_EQ(h_.parser.last_error(), "2: broken");
  EXPECT_FALSE(h_.parser.HasMetadata());
  ASSERT_TRUE(h_.parser.FinishRun());
  EXPECT_TRUE(h_.documents.empty());
}

// Prefixes of a document fed quietly fail without a log line and call nothing; the whole
// document then parses once.
TEST_F(ScriptInputModes, DocumentPrefixesFailQuietly) {
  const std::pair<const char*, std::string> samples[] = {
      {"UseXmlParser()", "<now><artist>Band</artist><title a=\"1\">Song</title></now>"},
      {"UseJsonParser()", R"({"artist":"Band","title":["So","ng"],"n":1.5})"},
  };
  for (const auto& [mode, sample] : samples) {
    for (std::size_t split = 0; split < sample.size(); ++split) {
      ParserHarness h;
      ASSERT_TRUE(h.Start(std::string(kRecorder) + mode));
      EXPECT_FALSE(h.parser.Feed(sample.substr(0, split), true)) << sample.substr(0, split);
      EXPECT_TRUE(h.log->lines.empty()) << sample.substr(0, split);
      EXPECT_TRUE(h.parser.Feed(sample, true));
    }
  }
}

TEST_F(ScriptInputModes, JsonValues) {
  StartRecorder(std::string("UseJsonParser()") + kDump);
  EXPECT_TRUE(h_.parser.Feed("[1, 2.5, 3000000000, -2147483648, 1e2]", false));
  EXPECT_TRUE(h_.parser.Feed(
      std::string(R"({"s":"a\u0000b","t":true,"f":false,"z":null,"o":{"k":[]},"d":1,"d":2})"),
      false));
  EXPECT_EQ(
      Events(),
      (std::vector<std::string>{
          "json:{1=integer:1,2=float:2.5,3=float:3000000000.0,4=integer:-2147483648,"
          "5=float:100.0}",
          std::string("json:{d=integer:2,f=boolean:false,o={k={}},s=string:a"),  // print cuts at \0
      }));
}

TEST_F(ScriptInputModes, JsonTextsOneAfterAnother) {
  ASSERT_TRUE(
      h_.Start("UseJsonParser()\n"
               "function OnJSONParsed(v) print(tostring(meta:GetName()) .. tostring(#meta)) "
               "meta:Add('v', v.n) end"));
  EXPECT_TRUE(h_.parser.Feed("{\"n\":\"1\"}{\"n\":\"2\"}\n [ ] ", false));
  EXPECT_EQ(h_.printed, (std::vector<std::string>(3, "metadata0")));
  // The document is emptied between texts: only the last text's work is left ([ ] has no
  // member n, so its element has no text).
  EXPECT_EQ(ParserHarness::Body(h_.parser.DocumentText()), "<metadata><v/></metadata>");
}

// A failing callback leaves nothing half-built; the next text still arrives.
TEST_F(ScriptInputModes, JsonCallbackErrorDiscardsItsDocumentOnly) {
  ASSERT_TRUE(h_.Start(
      "UseJsonParser()\n"
      "function OnJSONParsed(v) meta:Add('t', v.t) if v.bad then error('broken') end end"));
  EXPECT_TRUE(h_.parser.Feed(R"({"t":"a","bad":true})", false));
  EXPECT_EQ(h_.parser.last_error(), "2: broken");
  EXPECT_FALSE(h_.parser.HasMetadata());
  EXPECT_TRUE(h_.parser.Feed(R"({"t":"b","bad":true}{"t":"c"})", false));
  EXPECT_EQ(ParserHarness::Body(h_.parser.DocumentText()), "<metadata><t>c</t></metadata>");
  ASSERT_TRUE(h_.parser.FinishRun());
  ASSERT_EQ(h_.documents.size(), 1u);
  EXPECT_EQ(ParserHarness::Body(h_.documents[0]), "<metadata><t>c</t></metadata>");
}

TEST_F(ScriptInputModes, JsonFailures) {
  struct Case {
    std::string text;
    bool quiet;
    std::string log;  // empty: no log line
  };
  const Case cases[] = {
      {R"({"a":1} {"b":)", false, "Metadata parser: JSON parsing failed: Invalid value. (13)"},
      {R"({"a":1} {"b":)", true, ""},
      {R"({"a":1} "text")", false,
       "Metadata parser: JSON parsing failed: the root is not an object or an array (8)"},
      {"  42", false,
       "Metadata parser: JSON parsing failed: the root is not an object or an array (2)"},
      {" \r\n\t", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    ParserHarness h;
    ASSERT_TRUE(h.Start("UseJsonParser() function OnJSONParsed() print('called') end"));
    EXPECT_FALSE(h.parser.Feed(c.text, c.quiet)) << c.text;
    EXPECT_TRUE(h.printed.empty()) << c.text;  // nothing delivered, not even the first text
    if (c.log.empty()) {
      EXPECT_TRUE(h.log->lines.empty()) << c.text;
    } else {
      EXPECT_EQ(h.log->At(kLogError), (std::vector<std::string>{c.log})) << c.text;
    }
  }
}

TEST_F(ScriptInputModes, JsonNestingLimit) {
  auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + "1" +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  for (const auto& [levels, delivered] : {std::pair{64, true}, std::pair{65, false}}) {
    ParserHarness h;
    ASSERT_TRUE(h.Start("UseJsonParser() function OnJSONParsed() print('called') end"));
    // levels brackets: the innermost value lies levels below the root value
    EXPECT_TRUE(h.parser.Feed(nested(levels), false));
    EXPECT_EQ(h.printed.size(), delivered ? 1u : 0u) << levels;
    EXPECT_EQ(h.log->Contains(kLogError, "Metadata parser: JSON nesting too deep (>64)"),
              !delivered);
  }
}

TEST_F(ScriptInputModes, ModeChangedInACallbackAppliesFromTheNextFeed) {
  ASSERT_TRUE(
      h_.Start("UseLineParser()\n"
               "function OnLineReceived(l) print('line ' .. l) UseJsonParser() end\n"
               "function OnJSONParsed(v) print('json ' .. v[1]) end"));
  EXPECT_TRUE(h_.parser.Feed("a\nb\n", false));
  EXPECT_TRUE(h_.parser.Feed("[\"c\"]", false));
  EXPECT_EQ(h_.printed, (std::vector<std::string>{"line a", "line b", "json c"}));
}

// A feed of many XML roots or JSON texts delivers nothing after the entry's deadline, and
// one line tells it, whether a callback ran into the limit or the texts were only many.
struct FeedDeadlineCase {
  const char* name;
  const char* script;
  const char* text;
  int copies;
  // The one WARN line's text after "LUA: input not handled: ", as a pattern: where the texts
  // are only many, the deadline may come inside a callback (the error then names its line)
  // or between two texts.
  const char* line;
};

const FeedDeadlineCase kFeedDeadlines[] = {
    {"json_stuck_callback", "UseJsonParser() function OnJSONParsed() while true do end end", "{}",
     1000, R"(1: script run time limit exceeded \(200 ms\))"},
    {"json_many_texts",
     "UseJsonParser() function OnJSONParsed() for i = 1, 2000 do local x = {} end end", "{}",
     200000, R"((1: )?script run time limit exceeded \(200 ms\))"},
    {"xml_stuck_callback", "UseXmlParser() function OnXMLParsed() while true do end end", "<a/>",
     1000, R"(1: script run time limit exceeded \(200 ms\))"},
    {"xml_many_roots",
     "UseXmlParser() function OnElementStart() for i = 1, 2000 do local x = {} end end", "<a/>",
     200000, R"((1: )?script run time limit exceeded \(200 ms\))"},
};

TEST(ScriptFeedDeadline, StopsWithOneLine) {
  for (const FeedDeadlineCase& c : kFeedDeadlines) {
    SCOPED_TRACE(c.name);
    ParserHarness h;
    ScriptLimits limits;
    limits.time_budget = std::chrono::milliseconds(200);
    h.parser.SetLimits(limits);
    ASSERT_TRUE(h.Start(c.script));
    std::string text;
    for (int i = 0; i < c.copies; ++i) text += c.text;
    h.parser.Feed(text, false);
    const std::vector<std::string> warnings = h.log->At(kLogWarn);
    ASSERT_EQ(warnings.size(), 1u);
    const std::regex line(c.line);
    EXPECT_TRUE(
        std::regex_match(warnings[0], std::regex(std::string("LUA: input not handled: ") + c.line)))
        << warnings[0];
    EXPECT_TRUE(std::regex_match(h.parser.last_error(), line)) << h.parser.last_error();
  }
}

}  // namespace
}  // namespace castplug::metadata
