/*
 * Runs short Lua scripts through a parser harness and compares what comes out: printed text, log
 * lines, sent documents and error texts. Start runs a script's main chunk, Feed hands input to its
 * callbacks, and FinishRun sends what is left in `meta` unless the script has already sent it or
 * declined to. Scripts that must fail go through ExpectErrors; those judged by the document they
 * leave go through SentBody, which also finishes the run. The table cases get a fresh harness
 * apiece, so no document, log line or error carries over from one to the next.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <pugixml.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "castplug/metadata/script/metadata_parser.h"
#include "castplug/metadata/script/script_test_support.h"

namespace castplug::metadata {
namespace {

using testing::ParserHarness;

// A main chunk expected to end with the error text (line number included).
struct ErrorCase {
  const char* script;
  const char* error_text;
};

// The error text is compared whole, so a case also fixes the script line at the front of the
// message. The script is added to each failure because the loop gives no other hint of which case
// broke.
void ExpectErrors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    ParserHarness h;
    EXPECT_FALSE(h.Start(c.script)) << c.script;
    EXPECT_EQ(h.parser.error_text(), c.error_text) << c.script;
  }
}

// Runs the main chunk and returns the body of the one document FinishRun sends.
std::string SentBody(ParserHarness& h, const std::string& script) {
  // The script must leave its sending to FinishRun or send exactly once itself, since one document
  // is expected in all. These checks do not stop the test, so the list may still be empty when the
  // body is taken below; hence the test before back().
  EXPECT_TRUE(h.Start(script)) << h.parser.error_text();
  EXPECT_TRUE(h.parser.FinishRun());
  EXPECT_EQ(h.documents.size(), 1u);
  return h.documents.empty() ? "" : ParserHarness::Body(h.documents.back());
}

TEST(ScriptFunctions, Logging) {
  ParserHarness h;
  ASSERT_TRUE(h.Start("LogInfo('a', 1, true) LogWarning(2.5, nil) LogError() LogInfo({}, 'x')"));
  EXPECT_EQ(h.log->lines,
            (std::vector<testing::LogLine>{
                {kLogInfo, "a1??"}, {kLogWarn, "2.5??"}, {kLogError, ""}, {kLogInfo, "??x"}}));
}

TEST(ScriptFunctions, PrintGoesToThePrintSink) {
  ParserHarness h;
  // Unlike Lua's own print, this one takes its first argument and ignores the rest; a number is
  // accepted as text.
  ASSERT_TRUE(h.Start("print('one', 'ignored') print(2)"));
  EXPECT_EQ(h.printed, (std::vector<std::string>{"one", "2"}));
  // Printing, sending and album art each end in a sink, so a parser without sinks must get through
  // all three calls and still start its run.
  MetadataParser bare;  // no sinks at all
  bare.SetScriptText("print('x') SendMetaNow() SetAlbumArtURL('u')");
  EXPECT_TRUE(bare.StartRun("a"));
}

TEST(ScriptFunctions, ArgumentErrors) {
  // In a call with a colon Lua leaves the object out of the argument count, so `meta:Add()`
  // reports #1 although the name is the second value the C function sees. The last two cases use a
  // dot, where the object itself is argument 1: an empty table has no holder at index 0, and 5 is
  // not a table, so both give "XMLNode expected".
  ExpectErrors({
      {"print()", "1: bad argument #1 to 'print' (string expected, got no value)"},
      {"print({})", "1: bad argument #1 to 'print' (string expected, got table)"},
      {"ParseXML()", "1: bad argument #1 to 'ParseXML' (string expected, got no value)"},
      {"ParseJSON(true)", "1: bad argument #1 to 'ParseJSON' (string expected, got boolean)"},
      {"XPath()", "1: bad argument #1 to 'XPath' (string expected, got no value)"},
      {"ToAscii(nil)", "1: bad argument #1 to 'ToAscii' (string expected, got nil)"},
      {"SetAlbumArtURL()",
       "1: bad argument #1 to 'SetAlbumArtURL' (string expected, got no value)"},
      {"SendMetaDataSong('a')",
       "1: bad argument #2 to 'SendMetaDataSong' (string expected, got no value)"},
      {"meta:Add()", "1: bad argument #1 to 'Add' (string expected, got no value)"},
      {"meta:Add('x', {})", "1: bad argument #2 to 'Add' (string expected, got table)"},
      {"meta:AddAttribute('k')",
       "1: bad argument #2 to 'AddAttribute' (string expected, got no value)"},
      {"meta:Set(false)", "1: bad argument #1 to 'Set' (string expected, got boolean)"},
      {"meta.Add({}, 'x')", "1: bad argument #1 to 'Add' (XMLNode expected)"},
      {"meta.GetName(5)", "1: bad argument #1 to 'GetName' (XMLNode expected)"},
  });
}

TEST(ScriptFunctions, UnboundNodes) {
  // XMLNode() gives an object with an empty node handle and ignores its arguments. AddAttribute
  // has a different message because it tests for an empty handle and a non-element node together.
  // Its script starts with a line break to show that the reported line follows the script.
  ExpectErrors({
      {"XMLNode():Add('x')", "1: XMLNode:Add on an unbound node"},
      {"XMLNode('ignored'):Set('x')", "1: XMLNode:Set on an unbound node"},
      {"XMLNode():GetName()", "1: XMLNode:GetName on an unbound node"},
      {"\nXMLNode():AddAttribute('k', 'v')", "2: XMLNode:AddAttribute on a non-element node"},
  });
}

// Element and attribute names must be XML names: anything else would make the sent
// document malformed.
TEST(ScriptFunctions, InvalidXmlNamesAreRefused) {
  // The names are pasted into Lua source, so the doubled backslashes reach Lua as escapes and the
  // parser sees the decoded bytes. The last four are a stray byte, a cut UTF-8 sequence, U+00B7 in
  // first place, where it is not allowed, and U+2000, which lies in none of the accepted ranges.
  const char* const invalid[] = {
      "my tag", "",        "1st",   "-x",       ".x",          "a<b",
      "a>b",    "a&b",     "a=b",   "a/b",      "a\\\"b",      "a\\'b",
      "tab\\t", "nul\\0x", "\\xFF", "caf\\xC3", "\\xC2\\xB7x", "x\\xE2\\x80\\x80"};
  for (const char* name : invalid) {
    for (const auto& [call, method, kind] :
         {std::tuple{"meta:Add('%s', 'v')", "Add", "element"},
          std::tuple{"meta:Set('%s', 'v')", "Set", "element"},
          std::tuple{"meta:AddAttribute('%s', 'v')", "AddAttribute", "attribute"}}) {
      ParserHarness h;
      char script[128];
      std::snprintf(script, sizeof script, call, name);
      EXPECT_FALSE(h.Start(script)) << script;
      // Just the start of the message is compared, because the name follows it as a C string: for
      // the name with a NUL the quoted part stops early.
      EXPECT_TRUE(h.parser.error_text().starts_with(std::string("1: XMLNode:") + method +
                                                    ": invalid " + kind + " name '"))
          << script << " -> " << h.parser.error_text();
      EXPECT_TRUE(h.documents.empty());
    }
  }
  // These sit at the edges of the rule: U+00B7 is accepted once it is no longer the first
  // character, and digits, '-' and '.' likewise. The last name is U+66F2, inside the range from
  // U+3001 to U+D7FF.
  const char* const valid[] = {"title",
                               "_x",
                               "a-b.c_d9",
                               "ns:tag",
                               "xml_thing",
                               "caf\\xC3\\xA9",
                               "\\xC3\\x89t\\xC3\\xA9",
                               "x\\xC2\\xB7y",
                               "\\xE6\\x9B\\xB2"};
  for (const char* name : valid) {
    ParserHarness h;
    char script[160];
    // Set gets the name with an "s" in front so that it makes a second element; with the same name
    // it would find the child Add made and empty it. The name goes in three times, and snprintf
    // would silently cut a script longer than the buffer.
    std::snprintf(script, sizeof script,
                  "meta:Add('%s', 'v') meta:Set('s%s') meta:AddAttribute('%s', 'v')", name, name,
                  name);
    EXPECT_TRUE(h.Start(script)) << script << " -> " << h.parser.error_text();
    ASSERT_TRUE(h.parser.FinishRun());
    ASSERT_EQ(h.documents.size(), 1u);
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(h.documents[0].c_str())) << h.documents[0];
  }
}

TEST(ScriptFunctions, AddSetAndAttributes) {
  struct Case {
    const char* script;
    const char* body;
  };
  // Add appends even when the name exists, while Set reuses the first element of that name and
  // clears it, so `Set('artist')` without a text also drops the added `x`. AddAttribute returns
  // its own object, which makes the chain and `m == meta` work; setting 'a' again changes the
  // value in place and keeps its position. compact_song is filled from the title or artist, here
  // from the first title of two.
  const Case cases[] = {
      {"meta:Add('title', 'Song') meta:Add('title', 'Again')",
       "<metadata><title>Song</title><title>Again</title><compact_song>Song</compact_song>"
       "</metadata>"},
      {"meta:Set('artist', 'Band') meta:Set('artist', 'Band')",
       "<metadata><artist>Band</artist><compact_song>Band</compact_song></metadata>"},
      {"local a = meta:Set('artist', 'Band') a:Add('x') meta:Set('artist')",
       "<metadata><artist/></metadata>"},
      {"local m = meta:AddAttribute('a', '1'):AddAttribute('b', '2'):AddAttribute('a', '3')\n"
       "assert(m == meta) meta:Add('n', 12)",
       "<metadata a=\"3\" b=\"2\"><n>12</n></metadata>"},
      {"meta:Add('s', 'a < b & \"c\"')", "<metadata><s>a &lt; b &amp; \"c\"</s></metadata>"},
      {"local n = meta:Add('outer'):Add('inner', 'v') meta:Add('name', n:GetName() .. "
       "meta:GetName())",
       "<metadata><outer><inner>v</inner></outer><name>innermetadata</name></metadata>"},
      {"meta:Add('flag', tostring(RDSMode))", "<metadata><flag>false</flag></metadata>"},
  };
  for (const Case& c : cases) {
    ParserHarness h;
    EXPECT_EQ(SentBody(h, c.script), c.body) << c.script;
  }
}

TEST(ScriptFunctions, NodesRemovedBySetOrSendWarnOnceAndAreIgnored) {
  ParserHarness h;
  ASSERT_TRUE(
      h.Start("local p = meta:Add('p')\n"
              "local c = p:Add('c')\n"
              "meta:Set('p')\n"
              "c:Add('x')\n"
              "c:Set('y', 'z'):Add('w')\n"
              "assert(c:AddAttribute('k', 'v') == c)\n"
              "kept = c\n"
              "name = c:GetName()\n"
              "t = meta:Add('title', 'Song')\n"
              "SendMetaNow()\n"
              "t:Add('again')\n"
              "meta:Add('after', name)\n"));
  // The second warning is for `t`, which went with the document at SendMetaNow; the wording is the
  // same whether Set or a send removed the node.
  EXPECT_EQ(h.log->At(kLogWarn),
            (std::vector<std::string>{
                "Metadata script line 4: XMLNode used after being replaced by Set(), ignored",
                "Metadata script line 11: XMLNode used after being replaced by Set(), ignored"}));
  ASSERT_EQ(h.documents.size(), 1u);
  // `p` was emptied without a text and is written as `<p/>`. The later `after` was given the empty
  // string from GetName, which leaves an empty text node and is written with separate start and
  // end tags.
  EXPECT_EQ(ParserHarness::Body(h.documents[0]),
            "<metadata><p/><title>Song</title><compact_song>Song</compact_song></metadata>");
  // After the send, meta is empty and only the later child is there.
  EXPECT_EQ(ParserHarness::Body(h.parser.DocumentText()), "<metadata><after></after></metadata>");
}

TEST(ScriptFunctions, SendMetaNowAndDoNotSend) {
  ParserHarness h;
  ASSERT_TRUE(h.Start("meta:Add('title', 'Song') SendMetaNow()"));
  EXPECT_TRUE(h.log->Contains(kLogVerb5, "LUA: Send metadata now"));
  ASSERT_EQ(h.documents.size(), 1u);
  EXPECT_EQ(ParserHarness::Body(h.documents[0]),
            "<metadata><title>Song</title><compact_song>Song</compact_song></metadata>");
  // Sending empties the document and marks it as sent, so FinishRun still succeeds but adds
  // nothing to the one document.
  EXPECT_FALSE(h.parser.HasMetadata());
  ASSERT_TRUE(h.parser.FinishRun());
  EXPECT_EQ(h.documents.size(), 1u);

  ParserHarness d;
  ASSERT_TRUE(d.Start("meta:Add('title', 'Song') DoNotSendMeta()"));
  EXPECT_TRUE(d.log->Contains(kLogVerb5, "LUA: Do Not Send Metadata"));
  // DoNotSendMeta sets the same sent mark but leaves the document in place; the mark alone keeps
  // FinishRun from sending.
  EXPECT_TRUE(d.parser.metadata_sent());
  EXPECT_TRUE(d.parser.HasMetadata());
  ASSERT_TRUE(d.parser.FinishRun());
  EXPECT_TRUE(d.documents.empty());
}

TEST(ScriptFunctions, SendMetaDataSong) {
  struct Case {
    const char* script;
    const char* body;
  };
  // Empty strings remove the old compact_song and url, and compact_song is then built from artist
  // and title as "A - T". In the last case the text ends at the NUL, so 'new\0cut' gives "new",
  // and replacing the text leaves the child `x` where it was.
  const Case cases[] = {
      {"SendMetaDataSong('Band - Song', 'http://x/')",
       "<metadata><compact_song>Band - Song</compact_song><url>http://x/</url></metadata>"},
      {"meta:Add('compact_song', 'old') meta:Add('url', 'u') meta:Add('artist', 'A')\n"
       "meta:Add('title', 'T') SendMetaDataSong('', '')",
       "<metadata><artist>A</artist><title>T</title><compact_song>A - T</compact_song>"
       "</metadata>"},
      {"meta:Set('compact_song', 'old'):Add('x') SendMetaDataSong('new\\0cut', 'u')",
       "<metadata><compact_song>new<x/></compact_song><url>u</url></metadata>"},
  };
  for (const Case& c : cases) {
    ParserHarness h;
    ASSERT_TRUE(h.Start(c.script)) << h.parser.error_text();
    // The document is already there after Start, without FinishRun, because the call sends at
    // once.
    ASSERT_EQ(h.documents.size(), 1u) << c.script;
    EXPECT_EQ(ParserHarness::Body(h.documents[0]), c.body) << c.script;
    EXPECT_TRUE(h.parser.metadata_sent());
  }
}

TEST(ScriptFunctions, SetAlbumArtUrl) {
  ParserHarness h;
  ASSERT_TRUE(h.Start("SetAlbumArtURL('/art/cover.jpg')"));
  EXPECT_TRUE(h.log->Contains(kLogVerb5, "LUA: Script set album art URL to /art/cover.jpg"));
  EXPECT_EQ(h.album_art, (std::vector<std::string>{"/art/cover.jpg"}));
}

TEST(ScriptFunctions, ToAscii) {
  ParserHarness h;
  EXPECT_EQ(SentBody(h,
                     "meta:Add('t', ToAscii('Caf\\u{e9} M\\u{fc}ller \\u{2013} \\u{1F600}x'))"
                     " meta:Add('n', ToAscii(12))"),
            "<metadata><t>Cafe Muller - x</t><n>12</n></metadata>");
}

// The expressions cover the ways a result becomes text: an attribute gives its value, an element
// its name, a text node its content, an empty set "", and a number such as count() its string
// form. '!!' does not compile, which must give "" and not nil, or joining it to 'bad=' would raise
// an error.
constexpr char kXPathScript[] = R"lua(
UseXmlParser()
function OnElementStart(name)
  if name == 'song' then
    print('id=' .. XPath('@id'))
    print('child=' .. XPath('title'))
    print('text=' .. XPath('title/text()'))
    print('none=' .. XPath('nothing'))
    print('count=' .. XPath('count(../song)'))
    print('abs=' .. XPath('/now/@station'))
  end
end
function OnXMLParsed()
  print('root=' .. XPath('name(.)'))
  print('bad=' .. XPath('!!'))
end
)lua";

TEST(ScriptFunctions, XPathInXmlCallbacks) {
  ParserHarness h;
  ASSERT_TRUE(h.Start(kXPathScript));
  EXPECT_TRUE(h.parser.Feed(
      "<now station=\"S1\"><song id=\"7\"><title>Song</title></song><song id=\"8\"/></now>",
      false));
  // The first song already counts two songs and finds its title, so the callbacks run over a
  // document that has been parsed whole.
  EXPECT_EQ(h.printed, (std::vector<std::string>{
                           "id=7", "child=title", "text=Song", "none=", "count=2", "abs=S1", "id=8",
                           "child=", "text=", "none=", "count=2", "abs=S1", "root=now", "bad="}));
  const std::vector<std::string> errors = h.log->At(kLogError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("LUA XPath: ")) << errors[0];
  // The wording after the prefix comes from pugixml, so the test asks just that there is some.
  EXPECT_GT(errors[0].size(), std::string("LUA XPath: ").size());
}

// An expression whose work grows with a power of the document's size is refused on a
// document where that work would run for minutes; the same on a small document, and cheap
// expressions on the large one, are answered.
TEST(ScriptFunctions, XPathRefusesExpressionsTooCostlyForTheDocument) {
  ParserHarness h;
  // The first expression has power 3: one to begin with, one for the predicate level holding "::",
  // and one for the word "following". Its predicate is true for every `a`, so the small document
  // gives 3. `[@k]` holds no path or axis, so that expression stays at power 1 and is answered
  // without counting nodes.
  ASSERT_TRUE(
      h.Start("UseXmlParser()\n"
              "function OnXMLParsed()\n"
              "  print(XPath('count(//a[count(following-sibling::a) > -1])'))\n"
              "  print(XPath('count(//a[@k])') .. ' ' .. XPath('count(//a)'))\n"
              "end"));
  std::string large = "<r>";
  for (int i = 0; i < 60000; ++i) large += "<a/>";
  large += "</r>";
  EXPECT_TRUE(h.parser.Feed("<r><a/><a/><a k=\"1\"/></r>", false));
  EXPECT_TRUE(h.parser.Feed(large, false));
  EXPECT_EQ(h.printed, (std::vector<std::string>{"3", "1 3", "", "0 60000"}));
  EXPECT_EQ(
      h.log->At(kLogError),
      (std::vector<std::string>{"LUA XPath: expression too costly for the size of the document"}));
}

TEST(ScriptFunctions, XPathOutsideXmlCallbacks) {
  constexpr char kOutside[] = "LUA XPath needs to be called in an XML callback !";
  ParserHarness h;
  // Three places have no current XML node: the main chunk, a JSON callback and a line callback.
  // OnJSONParsed switches to the line parser, so the second Feed arrives as a line. XPath returns
  // nil plus the message here, which is why the scripts use tostring before joining or printing.
  ASSERT_TRUE(h.Start(
      "local v, m = XPath('/a') print(tostring(v) .. '|' .. m)\n"
      "function OnLineReceived() local v = XPath('/a') print(tostring(v)) end\n"
      "function OnJSONParsed() local v = XPath('/a') print(tostring(v)) UseLineParser() end\n"
      "UseJsonParser()"));
  EXPECT_TRUE(h.parser.Feed("{}", false));
  EXPECT_TRUE(h.parser.Feed("x\n", false));
  EXPECT_EQ(h.printed, (std::vector<std::string>{std::string("nil|") + kOutside, "nil", "nil"}));
  EXPECT_EQ(h.log->At(kLogError),
            (std::vector<std::string>(3, std::string("LUA XPath: ") + kOutside)));
}

TEST(ScriptFunctions, ParseXmlInsideACallback) {
  ParserHarness h;
  ASSERT_TRUE(
      h.Start("UseXmlParser()\n"
              "function OnElementStart(n)\n"
              "  print('start ' .. n)\n"
              "  if n == 'outer' then ParseXML('<inner/>') print('after ' .. "
              "tostring(XPath('name(.)'))) end\n"
              "end\n"
              "function OnXMLParsed() print('parsed ' .. XPath('name(.)')) end"));
  EXPECT_TRUE(h.parser.Feed("<outer><next/></outer>", false));
  // The inner parse runs all its callbacks before ParseXML returns. The rest of the outer callback
  // then has no current node, hence "after nil"; the next outer callback gets its own node again,
  // and the run ends on the outer document.
  EXPECT_EQ(h.printed, (std::vector<std::string>{"start outer", "start inner", "parsed inner",
                                                 "after nil", "start next", "parsed outer"}));
}

TEST(ScriptFunctions, ParseJsonFromTheMainChunk) {
  ParserHarness h;
  // OnJSONParsed must be defined first, as it is called before ParseJSON returns. The text is read
  // up to the NUL, so the malformed rest does no harm.
  EXPECT_EQ(SentBody(h,
                     "function OnJSONParsed(v) meta:Add('title', v.title) end\n"
                     "ParseJSON('{\"title\":\"Song\"}\\0 broken')"),
            "<metadata><title>Song</title><compact_song>Song</compact_song></metadata>");
}

TEST(ScriptFunctions, ReentrantParsingIsBounded) {
  ParserHarness h;
  // The counter goes up before the nested call, so the callback whose ParseXML is refused has
  // already counted itself and depth ends at 8. The error becomes a warning at that callback, the
  // outer parses return normally, and the main chunk goes on to add the depth.
  ASSERT_TRUE(
      h.Start("depth = 0\n"
              "function OnElementStart() depth = depth + 1 ParseXML('<again/>') end\n"
              "ParseXML('<start/>')\n"
              "meta:Add('depth', tostring(depth))\n"));
  // Depth 1 is the main chunk's own ParseXML; eight levels are allowed in all, and the
  // ninth fails the innermost callback only.
  EXPECT_EQ(h.log->At(kLogWarn),
            (std::vector<std::string>{
                "LUA: input not handled: 2: ParseXML nested too deeply (more than 8 levels)"}));
  ASSERT_TRUE(h.parser.FinishRun());
  ASSERT_EQ(h.documents.size(), 1u);
  EXPECT_EQ(ParserHarness::Body(h.documents[0]), "<metadata><depth>8</depth></metadata>");
}

}  // namespace
}  // namespace castplug::metadata
