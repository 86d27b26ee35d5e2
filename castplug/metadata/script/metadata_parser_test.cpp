/*
 * Runs small Lua scripts through a ParserHarness and checks what they leave behind: the parser's
 * status and error text, the log and print lines, and the documents sent. Start loads a script and
 * runs its main chunk, Feed hands input to the callbacks that chunk defined, and FinishRun ends
 * the run and may send the document. Limits are set before Start, because the main chunk already
 * runs under them. The limit and sandbox cases sit in tables that drive parameterized tests, and
 * these reuse the failed harness for a plain second script.
 */
#include "castplug/metadata/script/metadata_parser.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <pugixml.hpp>
#include <string>

#include "castplug/metadata/script/script_test_support.h"

namespace castplug::metadata {
namespace {

using testing::ParserHarness;

// With a title and no artist, the composed compact_song equals the title, so one short script
// exercises both adding a value and composing at the end of the run.
constexpr char kHealthyScript[] = "meta:Add('title', 'after')";

// The parser still works after whatever the previous script did.
void ExpectHealthy(ParserHarness& h) {
  // Documents pile up in the harness across runs, so the count of 1 below holds only if earlier
  // ones are dropped first. The ASSERT macros here leave this helper, not the calling test, which
  // is why callers use it as their last step.
  h.documents.clear();
  ASSERT_TRUE(h.Start(kHealthyScript));
  ASSERT_TRUE(h.parser.FinishRun());
  ASSERT_EQ(h.documents.size(), 1u);
  EXPECT_EQ(ParserHarness::Body(h.documents[0]),
            "<metadata><title>after</title><compact_song>after</compact_song></metadata>");
}

// The error is compared as a suffix because messages differ in how they begin: a runtime error
// carries its script line, as in "1: script run time limit exceeded (2000 ms)", while an uncaught
// memory limit error has no position at all.
struct EscapeCase {
  const char* name;
  const char* script;
  const char* error;  // expected at the end of error_text
};

// The wording shows how something is absent: "field 'execute'" means os exists without that
// function, "global 'io'" that the whole library is gone. For string.rep, 1 << 40 is refused for
// its length, while 1 << 30 passes that check and meets the 134217728 byte (128 MiB) limit. Lua
// marks an object for finalization if its metatable has a __gc field when it is set, whatever the
// value, so finalizer_placeholder must be refused for __gc = true; a function assigned later would
// otherwise run as a finalizer.
const EscapeCase kEscapes[] = {
    {"os_execute", "os.execute('true')", "attempt to call a nil value (field 'execute')"},
    {"os_remove", "os.remove('x')", "attempt to call a nil value (field 'remove')"},
    {"os_getenv", "os.getenv('HOME')", "attempt to call a nil value (field 'getenv')"},
    {"os_exit", "os.exit(1)", "attempt to call a nil value (field 'exit')"},
    {"os_setlocale", "os.setlocale('C')", "attempt to call a nil value (field 'setlocale')"},
    {"os_tmpname", "os.tmpname()", "attempt to call a nil value (field 'tmpname')"},
    {"io", "io.open('/etc/passwd')", "attempt to index a nil value (global 'io')"},
    {"require", "require('os')", "attempt to call a nil value (global 'require')"},
    {"load", "load('return 1')()", "attempt to call a nil value (global 'load')"},
    {"loadfile", "loadfile('/etc/passwd')", "attempt to call a nil value (global 'loadfile')"},
    {"dofile", "dofile('/etc/passwd')", "attempt to call a nil value (global 'dofile')"},
    {"debug", "debug.getregistry()", "attempt to index a nil value (global 'debug')"},
    {"warn", "warn('@on')", "attempt to call a nil value (global 'warn')"},
    {"string_dump", "string.dump(print)", "attempt to call a nil value (field 'dump')"},
    {"string_dump_method", "('x'):dump()", "attempt to call a nil value (method 'dump')"},
    {"package_loadlib", "package.loadlib('libc.so.6', 'system')",
     "attempt to call a nil value (field 'loadlib')"},
    {"package_loaded", "package.loaded.io.open('/etc/passwd')",
     "attempt to index a nil value (field 'loaded')"},
    {"coroutine", "coroutine.wrap(print)()", "attempt to call a nil value (field 'wrap')"},
    {"node_gc", "getmetatable(meta[0]).__gc(meta[0])", "attempt to index a boolean value"},
    {"node_setmetatable", "setmetatable(meta[0], {})",
     "bad argument #1 to 'setmetatable' (table expected, got XMLNode)"},
    {"finalizer", "setmetatable({}, {__gc = function() while true do end end})",
     "bad argument #2 to 'setmetatable' (__gc metamethods are not available to scripts)"},
    {"finalizer_placeholder",
     "local mt = {__gc = true} setmetatable({}, mt) mt.__gc = function() while true do end end",
     "bad argument #2 to 'setmetatable' (__gc metamethods are not available to scripts)"},
    {"string_metatable", "getmetatable('').__index = {}", "attempt to index a boolean value"},
    {"string_rep_1tb", "local s = string.rep('x', 1 << 40)", "resulting string too large"},
    {"string_rep_1gb", "local s = string.rep('x', 1 << 30)",
     "script memory limit exceeded (134217728 bytes)"},
    {"endless_loop", "while true do end", "script run time limit exceeded (300 ms)"},
    {"endless_loop_in_pcall", "while true do pcall(function() while true do end end) end",
     "script run time limit exceeded (300 ms)"},
    {"endless_loop_in_xpcall",
     "while true do xpcall(function() while true do end end, function() while true do end end) "
     "end",
     "script run time limit exceeded (300 ms)"},
    {"pcall_catches_then_loops",
     "for i = 1, 5 do pcall(function() while true do end end) end\nwhile true do end",
     "script run time limit exceeded (300 ms)"},
    {"error_handler_retries", "local function f() return pcall(f) end\nwhile true do f() end",
     "script run time limit exceeded (300 ms)"},
};

class ScriptSandboxEscape : public ::testing::TestWithParam<EscapeCase> {};

// The pcall and xpcall rows require the time limit to end the run even when the script catches the
// error and loops again, or loops inside its own message handler. A limit raised as an ordinary
// error just once would leave those scripts running.
TEST_P(ScriptSandboxEscape, EndsWithItsErrorAndTheNextScriptRuns) {
  const EscapeCase& c = GetParam();
  ParserHarness h;
  ScriptLimits limits;
  // The table's messages contain "(300 ms)", so this value and those texts have to change
  // together.
  limits.time_budget = std::chrono::milliseconds(300);
  h.parser.SetLimits(limits);
  EXPECT_FALSE(h.Start(c.script));
  // A failure in the main chunk puts the parser into ScriptError. A failure inside a callback
  // leaves it Ready, as the Feed and OnConnect tests below show.
  EXPECT_EQ(h.parser.status(), ScriptStatus::ScriptError);
  const std::string error = h.parser.error_text();
  EXPECT_TRUE(error.ends_with(c.error)) << error;
  const std::vector<std::string> errors = h.log->At(kLogError);
  ASSERT_FALSE(errors.empty());
  // The log line is the same text as error_text() behind "LUA: ", so the two must be built from
  // one message.
  EXPECT_EQ(errors.back(), "LUA: " + error);
  EXPECT_TRUE(h.documents.empty());
  ExpectHealthy(h);
}

// The row's name becomes part of the test name, and GoogleTest accepts just letters, digits and
// underscores there and needs the names to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Table, ScriptSandboxEscape, ::testing::ValuesIn(kEscapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptSandbox, RemainingLibrariesWork) {
  ParserHarness h;
  ASSERT_TRUE(h.Start(
      "meta:Add('a', tostring(type(os.time()) == 'number' and type(os.clock()) == 'number'))\n"
      "meta:Add('b', string.format('%d', math.max(2, 3)) .. table.concat({'x', 'y'}))\n"
      "meta:Add('c', tostring(utf8.len('\\u{e9}')) .. tostring(RDSMode))\n"
      "meta:Add('d', tostring(getmetatable('')))\n"));
  ASSERT_TRUE(h.parser.FinishRun());
  ASSERT_EQ(h.documents.size(), 1u);
  // b is math.max(2, 3) = 3 followed by the joined 'x' and 'y'. c is one UTF-8 character followed
  // by the value of RDSMode, false. d shows that getmetatable('') yields false instead of the real
  // string metatable, which is why indexing it fails in the table above. With neither title nor
  // artist, no compact_song is added.
  EXPECT_EQ(ParserHarness::Body(h.documents[0]),
            "<metadata><a>true</a><b>3xy</b><c>1false</c><d>false</d></metadata>");
}

// No SetLimits call here: the test pins the default budget, so a changed default shows up as a
// failure in both the elapsed time and the message.
TEST(ScriptRunTimeLimit, ProductBudgetIsTwoSeconds) {
  ParserHarness h;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.Start("while true do pcall(function() while true do end end) end"));
  // A lower bound on a steady clock cannot fail on a slow machine, yet it catches a limit that
  // fires too early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(h.parser.error_text(), "1: script run time limit exceeded (2000 ms)");
  EXPECT_EQ(h.log->At(kLogError).back(), "LUA: 1: script run time limit exceeded (2000 ms)");
}

TEST(ScriptRunTimeLimit, CallbackLoopEndsTheFeedOnlyAndBudgetIsPerEntry) {
  ParserHarness h;
  ScriptLimits limits;
  limits.time_budget = std::chrono::milliseconds(200);
  h.parser.SetLimits(limits);
  ASSERT_TRUE(h.Start(
      "UseLineParser()\n"
      "function OnLineReceived(l)\n"
      "  if l == 'spin' then while true do pcall(function() while true do end end) end end\n"
      "  meta:Add('line', l)\n"
      "end"));
  // The time limit hits inside OnLineReceived, so Feed returns false and the line is logged as a
  // warning, not an error. The loaded script and the document under construction survive.
  EXPECT_FALSE(h.parser.Feed("spin\n", false));
  EXPECT_EQ(h.parser.last_error(), "3: script run time limit exceeded (200 ms)");
  EXPECT_EQ(h.parser.error_text(), "3: script run time limit exceeded (200 ms)");
  EXPECT_EQ(h.log->At(kLogWarn).back(),
            "LUA: input not handled: 3: script run time limit exceeded (200 ms)");
  EXPECT_EQ(h.parser.status(), ScriptStatus::Ready);
  // The next entry has its own budget and runs normally.
  EXPECT_TRUE(h.parser.Feed("ok\n", false));
  // A successful Feed empties last_error(), so the text describes the latest entry and not an
  // older failure.
  EXPECT_EQ(h.parser.last_error(), "");
  ASSERT_TRUE(h.parser.FinishRun());
  ASSERT_EQ(h.documents.size(), 1u);
  // The spin line was stopped before reaching meta:Add, so it adds nothing to the document.
  EXPECT_EQ(ParserHarness::Body(h.documents[0]), "<metadata><line>ok</line></metadata>");
}

// Work inside C functions counts against the budget: each script is stopped with the
// run-time limit error soon after the budget, not after the C work it could still queue up.
struct CHeavyCase {
  // There is no expected error in the row, because each of the two suites using this struct
  // expects one message for its whole table.
  const char* name;
  const char* script;
};

// Sizes stay below the default 128 MiB so that time runs out before memory: '\xC3\xA9' is 2 bytes,
// so 24 << 20 copies make 48 MiB. The pathological patterns end in 'b' while the subject is 200
// times 'a'; no match exists, and the matcher backtracks through the ways to split the text among
// 20 to 40 repeats. The plain find looks for a 'y' that is not there, so each call scans the full
// 32 MiB.
const CHeavyCase kCHeavy[] = {
    {"to_ascii_loop", "local s = string.rep('\\xC3\\xA9', 4 << 20) while true do ToAscii(s) end"},
    {"to_ascii_one_call", "ToAscii(string.rep('\\xC3\\xA9', 24 << 20))"},
    {"find_pathological", "string.find(string.rep('a', 200), string.rep('a*', 30) .. 'b')"},
    {"match_pathological", "string.match(string.rep('a', 200), string.rep('a-', 30) .. 'b')"},
    {"gmatch_pathological",
     "for m in string.gmatch(string.rep('a', 200), string.rep('a?', 40) .. 'b') do end"},
    {"gsub_pathological", "string.gsub(string.rep('a', 200), string.rep('(a*)', 20) .. 'b', '')"},
    {"method_find_pathological", "(string.rep('a', 200)):find(string.rep('.-', 30) .. 'b')"},
    {"plain_find_loop",
     "local s = string.rep('x', 32 << 20) while true do string.find(s, 'y', 1, true) end"},
    {"concat_loop", "local s = string.rep('x', 32 << 20) while true do local t = s .. 'y' end"},
    {"utf8_len_loop", "local s = string.rep('x', 32 << 20) while true do utf8.len(s) end"},
    {"caught_and_retried",
     "local s = string.rep('\\xC3\\xA9', 4 << 20)\n"
     "while true do pcall(function() while true do ToAscii(s) end end) end"},
};

class ScriptCHeavy : public ::testing::TestWithParam<CHeavyCase> {};

TEST_P(ScriptCHeavy, StopsWithTheRunTimeLimitError) {
  ParserHarness h;
  ScriptLimits limits;
  limits.time_budget = std::chrono::milliseconds(300);
  h.parser.SetLimits(limits);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.Start(GetParam().script));
  // Generous for a loaded machine; without the checks these ran from many seconds to hours.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(h.parser.status(), ScriptStatus::ScriptError);
  const std::string error = h.parser.error_text();
  // The suffix match also proves that the run was not ended by the memory limit or by a pattern
  // error, which would make Start return false just the same.
  EXPECT_TRUE(error.ends_with("script run time limit exceeded (300 ms)")) << error;
  ExpectHealthy(h);
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptCHeavy, ::testing::ValuesIn(kCHeavy),
                         [](const auto& info) { return std::string(info.param.name); });

// Library calls that the Lua library runs as one loop inside one C call, and single
// instructions whose work grows with the length of their operands: each ends with its error
// soon after the budget (without the bounds they ran for minutes or hours).
struct LibraryLoopCase {
  // The name is more than a label: if it ends in "huge_len", the test puts kHugeLen in front of
  // the script, and that is where the script's t comes from. Renaming such a row would leave t
  // undefined and change the error.
  const char* name;
  const char* script;
  const char* error;
};

// Tied to the 300 ms budget that the library loop test sets.
constexpr char kTimeLimit300[] = "script run time limit exceeded (300 ms)";
// The table is empty but claims a length of math.maxinteger - 1, so inserting or removing at
// position 1 means shifting nearly 2^63 elements. The minus 1 keeps length + 1, the slot that an
// insert fills, within the integer range.
constexpr char kHugeLen[] =
    "local t = setmetatable({}, {__len = function() return math.maxinteger - 1 end})\n";

// The move rows cover both copy directions: target 1 onto itself copies upwards, while target 2
// overlaps its source and copies from the end down. The colliding keys are multiples of 2^18 - 1;
// Lua hashes an integer modulo the slot count minus one, so with 2^18 slots they would share one
// chain, and the key limit stops the table long before that. In set_scan none of 100000 'b' is in
// the set, so each compares against 4194304 characters, about 4.2e11 steps.
const LibraryLoopCase kLibraryLoops[] = {
    {"move_forward", "table.move({}, 1, math.maxinteger, 1)", kTimeLimit300},
    {"move_backward", "table.move({}, 1, math.maxinteger - 1, 2)", kTimeLimit300},
    {"move_to_other_table", "table.move({}, 1, math.maxinteger, 1, {})", kTimeLimit300},
    {"insert_huge_len", "table.insert(t, 1, 'x')", kTimeLimit300},
    {"remove_huge_len", "table.remove(t, 1)", kTimeLimit300},
    {"concat_huge_range",
     "local u = setmetatable({}, {__index = function() return '' end})\n"
     "table.concat(u, '', 1, math.maxinteger)",
     kTimeLimit300},
    {"colliding_integer_keys",
     "local t = {} for i = 1, (1 << 19) + 1 do t[i * ((1 << 18) - 1)] = true end",
     "script table size limit exceeded (32768 keys)"},
    {"set_scan", "string.find(string.rep('b', 100000), '[' .. string.rep('a', 4 << 20) .. ']')",
     kTimeLimit300},
    {"back_reference", "string.find(string.rep('a', 30 << 20), '(.*)%1')", kTimeLimit300},
    {"less_than_long_strings",
     "local a, b = string.rep('x', 32 << 20), string.rep('x', 32 << 20)\n"
     "while true do local c = a < b end",
     kTimeLimit300},
    {"equal_long_strings",
     "local a, b = string.rep('x', 8 << 20), string.rep('x', 8 << 20)\n"
     "while true do local c = a == b end",
     kTimeLimit300},
    {"default_sort",
     "local t = {} for i = 1, 1 << 21 do t[i] = ((i * 7919) % 1000003) + 0.5 end\n"
     "while true do table.sort(t) end",
     kTimeLimit300},
};

class ScriptLibraryLoop : public ::testing::TestWithParam<LibraryLoopCase> {};

TEST_P(ScriptLibraryLoop, EndsWithItsError) {
  const LibraryLoopCase& c = GetParam();
  ParserHarness h;
  ScriptLimits limits;
  limits.time_budget = std::chrono::milliseconds(300);
  h.parser.SetLimits(limits);
  const std::string script =
      std::string(std::string_view(c.name).ends_with("huge_len") ? kHugeLen : "") + c.script;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.Start(script));
  // Generous for a loaded machine; without the bounds these ran from minutes to hours.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(h.parser.status(), ScriptStatus::ScriptError);
  const std::string error = h.parser.error_text();
  EXPECT_TRUE(error.ends_with(c.error)) << error;
  ExpectHealthy(h);
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptLibraryLoop, ::testing::ValuesIn(kLibraryLoops),
                         [](const auto& info) { return std::string(info.param.name); });

// ParseJSON and ParseXML called inside the callbacks of an outer parse are charged together
// with the outer levels: each level here fits alone, three do not.
TEST(ScriptMemory, NestedParsesAreChargedTogether) {
  struct Case {
    const char* name;
    const char* script;
  };
  // depth counts callbacks, so at most three parses are open inside one another. If all three
  // fitted, the last callback would raise depth to 3 and stop, and no warning would appear. The
  // JSON text is 500003 bytes and the XML text 1000007, small beside the limit; what fills it is
  // the parsed content held at each level.
  const Case cases[] = {
      {"json",
       "local text = '[' .. string.rep('0,', 250000) .. '0]'\n"
       "local depth = 0\n"
       "function OnJSONParsed() depth = depth + 1 if depth < 3 then ParseJSON(text) end end\n"
       "ParseJSON(text)"},
      {"xml",
       "local text = '<a>' .. string.rep('<b/>', 250000) .. '</a>'\n"
       "local depth = 0\n"
       "function OnXMLParsed() depth = depth + 1 if depth < 3 then ParseXML(text) end end\n"
       "ParseXML(text)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParserHarness h;
    ScriptLimits limits;
    // The memory limit keeps its default of 128 MiB. The long budget keeps three large parses on a
    // slow machine from ending with the time limit instead.
    limits.time_budget = std::chrono::minutes(1);
    h.parser.SetLimits(limits);
    // The innermost callback ends with the error; the outer ones go on.
    EXPECT_TRUE(h.Start(c.script));
    const std::vector<std::string> warnings = h.log->At(kLogWarn);
    // Exactly one warning means that the error ends at the callback in which it arose: passed
    // outwards, it would produce further warnings or make Start fail.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].ends_with("script memory limit exceeded (134217728 bytes)"))
        << warnings[0];
    ExpectHealthy(h);
  }
}

// Only a table's hash part is limited (inside pcall the refusal is Lua's memory error): long
// lists and texts whose buffers have the size of a large hash part are built as before.
TEST(ScriptLibraryLoop, TableLimitLeavesListsAndTextsAlone) {
  ParserHarness h;
  ASSERT_TRUE(h.Start(
      "local t = {} for i = 1, 1 << 17 do t[i] = i end\n"
      "local s = string.upper(string.rep('a', 3 << 20)) .. string.rep('b', 3 << 16)\n"
      "local ok, e = pcall(function() local u = {} for i = 1, 1 << 16 do u['k' .. i] = i end "
      "end)\n"
      "meta:Add('a', #t .. ' ' .. #s .. ' ' .. tostring(ok) .. ' ' .. e)\n"));
  ASSERT_TRUE(h.parser.FinishRun());
  ASSERT_EQ(h.documents.size(), 1u);
  // The list has 1 << 17 = 131072 entries, and the text is 3145728 + 196608 = 3342336 bytes. Both
  // pass, while 65536 string keys exceed the 32768 allowed in a hash part. The script sees Lua's
  // own "not enough memory" inside pcall; uncaught, as in colliding_integer_keys, the same refusal
  // is reported as the table size limit.
  EXPECT_EQ(ParserHarness::Body(h.documents[0]),
            "<metadata><a>131072 3342336 false not enough memory</a></metadata>");
}

// The replaced library functions give the library's results and errors.
TEST(ScriptLibraryLoop, ReplacedFunctionsKeepTheirResults) {
  ParserHarness h;
  // select(2, pcall(f, ...)) picks the error message. Since pcall calls the library function
  // directly, there is no Lua line to report and the messages carry no "1: " prefix.
  ASSERT_TRUE(h.Start(
      "local t = {1, 2, 3}\n"
      "table.insert(t, 4) table.insert(t, 1, 0)\n"
      "local r = table.remove(t) .. table.remove(t, 1)\n"
      "local m = table.concat(table.move({1, 2, 3}, 1, 3, 2), ',')\n"
      "local s = {3, 1, 2} table.sort(s) local d = {3, 1, 2} table.sort(d, function(a, b) "
      "return a > b end)\n"
      "local e1 = select(2, pcall(table.insert, t, 9, 1))\n"
      "local e2 = select(2, pcall(table.sort, {1, 'x'}))\n"
      "local e3 = select(2, pcall(string.rep, 'x', 1 << 62))\n"
      "meta:Add('a', table.concat(t, ',') .. ';' .. r .. ';' .. m .. ';' .. table.concat(s) .. "
      "table.concat(d) .. ';' .. string.rep('ab', 3, '-') .. string.rep('', 5) .. "
      "string.rep('x', 0) .. ';' .. table.concat({1, 2, 3}, '+', 2, 3))\n"
      "meta:Add('b', e1 .. '|' .. e2 .. '|' .. e3)\n"));
  ASSERT_TRUE(h.parser.FinishRun());
  ASSERT_EQ(h.documents.size(), 1u);
  // t grows to 0,1,2,3,4; the removals return 4 and then 0, giving "40" and leaving 1,2,3. The
  // move shifts {1, 2, 3} up by one within the same table and must copy from the end to give
  // 1,1,2,3, since an upward copy would give 1,1,1,1. An empty string or a count of 0 adds nothing
  // after ab-ab-ab. Position 9 is out of bounds because t has three elements by then.
  EXPECT_EQ(
      ParserHarness::Body(h.documents[0]),
      "<metadata><a>1,2,3;40;1,1,2,3;123321;ab-ab-ab;2+3</a>"
      "<b>bad argument #2 to 'table.insert' (position out of bounds)|attempt to compare string "
      "with number|resulting string too large</b></metadata>");
}

// The memory limit alone: the run-time limit (its own tests check it) is out of reach, so
// that a sanitized build on a loaded machine cannot meet it before the memory limit.
ScriptLimits MemoryLimits(std::size_t bytes) {
  ScriptLimits limits;
  limits.memory_limit = bytes;
  limits.time_budget = std::chrono::minutes(1);
  return limits;
}

TEST(ScriptMemoryLimit, GrowingTableEndsWithTheLimitError) {
  ParserHarness h;
  // 4 << 20 is the 4194304 in the expected message.
  h.parser.SetLimits(MemoryLimits(std::size_t{4} << 20));
  EXPECT_FALSE(h.Start("local t = {} for i = 1, 1e9 do t[i] = tostring(i) end"));
  // Compared in full, not as a suffix: the memory limit error has no line number in front.
  EXPECT_EQ(h.parser.error_text(), "script memory limit exceeded (4194304 bytes)");
  ExpectHealthy(h);
}

TEST(ScriptMemoryLimit, CaughtMemoryErrorLeavesTheStateUsable) {
  ParserHarness h;
  // The 1 GiB request fails as a whole against the default limit, so nothing of it stays allocated
  // and the lines after pcall can still create strings and document nodes.
  ASSERT_TRUE(
      h.Start("local ok, err = pcall(string.rep, 'x', 1 << 30)\n"
              "meta:Add('ok', tostring(ok))\n"));
  ASSERT_TRUE(h.parser.FinishRun());
  ASSERT_EQ(h.documents.size(), 1u);
  EXPECT_EQ(ParserHarness::Body(h.documents[0]), "<metadata><ok>false</ok></metadata>");
}

// What a script makes outside the Lua state counts against its memory limit too: the
// content of the outgoing document and the lines it logs.
const CHeavyCase kOutsideTheState[] = {
    {"document_add", "local s = string.rep('x', 1 << 20) for i = 1, 64 do meta:Add('t', s) end"},
    {"document_set_children",
     "local s = string.rep('x', 1 << 20) for i = 1, 64 do meta:Set('t' .. i, s) end"},
    {"document_attributes",
     "local s = string.rep('x', 1 << 20) local t = meta:Add('t')\n"
     "for i = 1, 64 do t:AddAttribute('a' .. i, s) end"},
    {"document_nodes", "for i = 1, 1e6 do meta:Add('t') end"},
    {"log_join", "local s = string.rep('x', 1 << 20) LogInfo(s, s, s, s, s, s, s, s)"},
    {"log_escape", "LogInfo(string.rep('\\1', 1 << 20))"},
    {"print_escape", "print(string.rep('\\1', 1 << 20))"},
    {"parse_xml", "ParseXML(string.rep('<a/>', 1 << 18))"},
    {"parse_json", "ParseJSON('[' .. string.rep('0,', 1 << 19) .. '0]')"},
};

// The rows keep the Lua side small and let the outside part grow. document_add holds one 1 MiB
// string but copies it into up to 64 nodes; log_join joins eight of them into an 8 MiB line; the
// escape rows turn each '\1' into the four characters \x01, so 1 MiB becomes 4 MiB. document_nodes
// adds empty nodes, so the nodes themselves must be charged, not just their text.
class ScriptOutsideMemory : public ::testing::TestWithParam<CHeavyCase> {};

TEST_P(ScriptOutsideMemory, EndsWithTheLimitError) {
  ParserHarness h;
  h.parser.SetLimits(MemoryLimits(std::size_t{4} << 20));
  EXPECT_FALSE(h.Start(GetParam().script));
  EXPECT_EQ(h.parser.status(), ScriptStatus::ScriptError);
  const std::string error = h.parser.error_text();
  EXPECT_TRUE(error.ends_with("script memory limit exceeded (4194304 bytes)")) << error;
  const std::vector<std::string> errors = h.log->At(kLogError);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "LUA: " + error);
  // The over-long line must be refused before it is written: no shortened or partial line may
  // reach the log or the print output.
  EXPECT_TRUE(h.log->At(kLogInfo).empty());
  EXPECT_TRUE(h.printed.empty());
  ExpectHealthy(h);
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptOutsideMemory, ::testing::ValuesIn(kOutsideTheState),
                         [](const auto& info) { return std::string(info.param.name); });

// 16 replacements of 256 KiB would be 4 MiB if replaced or sent content were not given back.
TEST(ScriptMemoryLimit, ReplacedAndSentDocumentContentIsGivenBack) {
  ParserHarness h;
  h.parser.SetLimits(MemoryLimits(std::size_t{2} << 20));
  // The loops cover different ways of giving content back: replacing a value and an attribute of
  // the same name, sending a document, and replacing a node that has a child. In the last one,
  // Set('t', s) must release the old u below t as well, or 16 of them would hold 4 MiB. The final
  // LogInfo shows that there is still room for a 256 KiB line.
  ASSERT_TRUE(
      h.Start("local s = string.rep('x', 256 << 10)\n"
              "for i = 1, 16 do meta:Set('t', s) meta:AddAttribute('a', s) end\n"
              "SendMetaNow()\n"
              "for i = 1, 16 do meta:Add('t', s) SendMetaNow() end\n"
              "for i = 1, 16 do meta:Set('t', s):Add('u', s) end\n"
              "LogInfo(s) meta:Set('done', 'yes')\n"))
      << h.parser.error_text();
  ASSERT_TRUE(h.parser.FinishRun());
  // One send after the first loop and 16 in the second make 17. The third loop's content stays
  // unsent because a SendMetaNow call has switched off the automatic send for this run.
  EXPECT_EQ(h.documents.size(), 17u);  // the last SendMetaNow leaves nothing for FinishRun
  EXPECT_EQ(h.log->At(kLogInfo).size(), 1u);
}

// The peer name "init" marks a run that executes the main chunk without treating it as a
// connection, so neither callback fires at its start or end.
TEST(ScriptEngine, InitRunCallsNoConnectionCallbacks) {
  ParserHarness h;
  ASSERT_TRUE(
      h.Start("function OnConnect(n) LogInfo('connect ', n) end\n"
              "function OnDisconnect() LogInfo('disconnect') end",
              "init"));
  EXPECT_TRUE(h.parser.FinishRun());
  EXPECT_TRUE(h.log->At(kLogInfo).empty());
  // StartRun runs the script already loaded, under a new peer name, without loading the text
  // again.
  ASSERT_TRUE(h.parser.StartRun("10.0.0.1:5000"));
  EXPECT_TRUE(h.parser.FinishRun());
  EXPECT_EQ(h.log->At(kLogInfo), (std::vector<std::string>{"connect 10.0.0.1:5000", "disconnect"}));
}

TEST(ScriptEngine, ScriptWithoutCallbacksSendsAtFinish) {
  ParserHarness h;
  ASSERT_TRUE(h.Start("meta:Add('artist', 'Band')"));
  // Characters is the framing of a script that chooses no parser mode.
  EXPECT_EQ(h.parser.framing(), InputFraming::Characters);
  EXPECT_TRUE(h.parser.Feed("xyz", false));  // no OnCharacterReceived: dropped
  ASSERT_TRUE(h.parser.FinishRun());
  ASSERT_EQ(h.documents.size(), 1u);
  // Compared without Body, so the XML declaration at the front is checked here too.
  EXPECT_EQ(h.documents[0],
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><artist>Band</artist>"
            "<compact_song>Band</compact_song></metadata>");
}

TEST(ScriptEngine, ErrorTexts) {
  struct Case {
    const char* script;
    const char* error_text;
  };
  // Error texts lose everything up to the first colon, which turns Lua's "chunk:3: with position"
  // into "3: with position". The cut is blind to meaning: 'a: b' raised at level 0, where Lua adds
  // no position, loses its "a:" as well. A number such as 42 is accepted as text, while a table
  // gets the fixed placeholder.
  const Case cases[] = {
      {"error('plain', 0)", "plain"},
      {"error('a: b', 0)", " b"},
      {"error({})", "(non-string error object)"},
      {"error(42, 0)", "42"},
      {"\n\nerror('with position')", "3: with position"},
      {"local x = nil + 1", "1: attempt to perform arithmetic on a nil value"},
  };
  for (const Case& c : cases) {
    ParserHarness h;
    EXPECT_FALSE(h.Start(c.script));
    EXPECT_EQ(h.parser.error_text(), c.error_text) << c.script;
    EXPECT_EQ(h.log->At(kLogError),
              (std::vector<std::string>{std::string("LUA: ") + c.error_text}));
  }
}

TEST(ScriptEngine, CompileFailureLogsTwoLinesAndStatusStaysError) {
  ParserHarness h;
  EXPECT_FALSE(h.Start("this is not lua"));
  EXPECT_EQ(h.parser.status(), ScriptStatus::ScriptError);
  const std::vector<std::string> errors = h.log->At(kLogError);
  // A script that does not compile logs a second line naming the load step, whereas a runtime
  // error logs one. That is how the log tells them apart.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "LUA: " + h.parser.error_text());
  EXPECT_EQ(errors[1], "Metadata parser: Lua load script failed: " + h.parser.error_text());
  EXPECT_TRUE(h.parser.error_text().starts_with("1: syntax error near"));
  // A precompiled chunk is refused as well.
  EXPECT_FALSE(h.Start(std::string("\x1bLua\x54\x00", 6)));
  EXPECT_TRUE(h.parser.error_text().find("attempt to load a binary chunk") != std::string::npos);
}

TEST(ScriptEngine, ScriptErrorStatusSurvivesALaterGoodRun) {
  ParserHarness h;
  // Busy for 100 ms: over a 50 ms budget, within a 1 s one.
  ScriptLimits limits;
  // The 0.1 s loop is twice this budget and a tenth of the later one, so the same script first
  // fails and then succeeds.
  limits.time_budget = std::chrono::milliseconds(50);
  h.parser.SetLimits(limits);
  EXPECT_FALSE(h.Start("local t = os.clock() while os.clock() - t < 0.1 do end"));
  EXPECT_EQ(h.parser.status(), ScriptStatus::ScriptError);
  limits.time_budget = std::chrono::milliseconds(1000);
  h.parser.SetLimits(limits);
  EXPECT_TRUE(h.parser.StartRun("a"));
  // A successful StartRun does not bring the status back to Ready, so the outcome of a run has to
  // be read from the return value and not from status().
  EXPECT_EQ(h.parser.status(), ScriptStatus::ScriptError);
}

TEST(ScriptEngine, SetScriptTextMakesReadyAndClearScriptNoScript) {
  ParserHarness h;
  EXPECT_EQ(h.parser.status(), ScriptStatus::NoScript);
  EXPECT_FALSE(h.parser.Feed("x", false));
  EXPECT_FALSE(h.parser.FinishRun());
  EXPECT_TRUE(h.parser.SetScriptText("UseXmlParser()"));
  EXPECT_EQ(h.parser.status(), ScriptStatus::Ready);
  // The framing is unknown until the main chunk has run, because UseXmlParser() is an ordinary
  // call inside it; loading the text does not execute it.
  EXPECT_EQ(h.parser.framing(), InputFraming::None);
  ASSERT_TRUE(h.parser.StartRun("a"));
  EXPECT_EQ(h.parser.framing(), InputFraming::Documents);
  // Called while a run is still open: the framing and the status must both fall back at once.
  h.parser.ClearScript();
  EXPECT_EQ(h.parser.status(), ScriptStatus::NoScript);
  EXPECT_EQ(h.parser.framing(), InputFraming::None);
}

TEST(ScriptEngine, FramingFollowsTheModeOfTheMainChunk) {
  // The last mode call wins, so UseJsonParser() followed by UseCharParser() gives Characters.
  const std::pair<const char*, InputFraming> cases[] = {
      {"", InputFraming::Characters},
      {"UseLineParser()", InputFraming::Lines},
      {"UseXmlParser()", InputFraming::Documents},
      {"UseJsonParser()", InputFraming::Documents},
      {"UseJsonParser() UseCharParser()", InputFraming::Characters},
  };
  for (const auto& [script, framing] : cases) {
    ParserHarness h;
    ASSERT_TRUE(h.Start(script));
    EXPECT_EQ(h.parser.framing(), framing) << script;
  }
}

TEST(ScriptEngine, FailingOnConnectAndOnDisconnect) {
  ParserHarness h;
  // The main chunk itself succeeds; Start returns false because OnConnect fails. "peer" in the
  // message is the name the harness passes when none is given.
  EXPECT_FALSE(h.Start("function OnConnect(n) error('refused ' .. n) end"));
  EXPECT_EQ(h.parser.last_error(), "1: refused peer");
  EXPECT_EQ(h.log->At(kLogWarn),
            (std::vector<std::string>{"LUA: input not handled: 1: refused peer"}));
  // The script stays usable after a refused connection, and the next Start on the same harness
  // relies on this.
  EXPECT_EQ(h.parser.status(), ScriptStatus::Ready);

  ASSERT_TRUE(h.Start("meta:Add('title', 'x')\nfunction OnDisconnect() error('gone') end"));
  EXPECT_FALSE(h.parser.FinishRun());
  // A failing OnDisconnect suppresses the automatic send, although a title was waiting in the
  // document.
  EXPECT_TRUE(h.documents.empty());
}

TEST(ScriptEngine, SendNowAndDoNotSendStopTheAutomaticSend) {
  for (const char* script :
       {"meta:Add('title', 'Song') SendMetaNow()", "meta:Add('title', 'Song') DoNotSendMeta()"}) {
    ParserHarness h;
    ASSERT_TRUE(h.Start(script));
    // metadata_sent() is true after DoNotSendMeta() too, when nothing has gone out. It really
    // tells that FinishRun will not send by itself.
    EXPECT_TRUE(h.parser.metadata_sent());
    ASSERT_TRUE(h.parser.FinishRun());
    EXPECT_EQ(h.documents.size(), std::string(script).ends_with("SendMetaNow()") ? 1u : 0u);
  }
}

TEST(ScriptEngine, CompactSongComposition) {
  struct Case {
    const char* script;
    const char* body;
  };
  // The line is "artist - title" with both present, or the one that exists. A compact_song set by
  // the script is kept, and a document with just an album gets none. next_song is composed from
  // its own children, and its values do not produce a compact_song at the top level.
  const Case cases[] = {
      {"meta:Add('title', 'Song') meta:Add('artist', 'Band')",
       "<metadata><title>Song</title><artist>Band</artist><compact_song>Band - Song</compact_song>"
       "</metadata>"},
      {"meta:Add('title', 'Song')",
       "<metadata><title>Song</title><compact_song>Song</compact_song></metadata>"},
      {"meta:Add('title', 'Song') meta:Add('compact_song', 'Own')",
       "<metadata><title>Song</title><compact_song>Own</compact_song></metadata>"},
      {"meta:Add('album', 'A')", "<metadata><album>A</album></metadata>"},
      {"local n = meta:Add('next_song') n:Add('artist', 'B') n:Add('title', 'T')",
       "<metadata><next_song><artist>B</artist><title>T</title><compact_song>B - T</compact_song>"
       "</next_song></metadata>"},
  };
  for (const Case& c : cases) {
    ParserHarness h;
    ASSERT_TRUE(h.Start(c.script));
    ASSERT_TRUE(h.parser.FinishRun());
    ASSERT_EQ(h.documents.size(), 1u) << c.script;
    EXPECT_EQ(ParserHarness::Body(h.documents[0]), c.body);
    // Sending empties the document down to its bare root, so values of one send cannot leak into
    // the next.
    EXPECT_FALSE(h.parser.HasMetadata());
    EXPECT_TRUE(h.parser.metadata_sent());
    EXPECT_EQ(ParserHarness::Body(h.parser.DocumentText()), "<metadata/>");
  }
}

// Values taken from an input are cut to kMaxMetadataValueBytes on a character boundary,
// with one WARN line each; a value at the limit stays whole.
TEST(ScriptEngine, LongValuesAreCut) {
  struct Case {
    std::string line;
    std::size_t kept;  // bytes of the title before "..."; 0: the title is the whole line
  };
  const std::string e_acute = "\xC3\xA9";
  std::string odd = "x";  // 2-byte characters after one byte: the cut falls inside one
  while (odd.size() < kMaxMetadataValueBytes + 100) odd += e_acute;
  // In odd, characters start at odd offsets, so a cut at the limit would split one and has to move
  // back a byte: kMaxMetadataValueBytes - 1 bytes stay. The first row is plain ASCII and is cut
  // exactly at the limit.
  const Case cases[] = {
      {std::string(std::size_t{1} << 20, 'a'), kMaxMetadataValueBytes},
      {odd, kMaxMetadataValueBytes - 1},
      {std::string(kMaxMetadataValueBytes, 'b'), 0},
  };
  for (const Case& c : cases) {
    ParserHarness h;
    ASSERT_TRUE(h.Start(
        "UseLineParser() function OnLineReceived(l) meta:Add('title', l) meta:Add('artist', "
        "'Band') end"));
    EXPECT_TRUE(h.parser.Feed(c.line + "\n", false));
    ASSERT_TRUE(h.parser.FinishRun());
    ASSERT_EQ(h.documents.size(), 1u);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(h.documents[0].c_str()));
    const std::string title = doc.child("metadata").child("title").child_value();
    const std::string song = doc.child("metadata").child("compact_song").child_value();
    EXPECT_EQ(doc.child("metadata").child("artist").child_value(), std::string("Band"));
    if (c.kept == 0) {
      EXPECT_EQ(title, c.line);
      // The title fits exactly, but "Band - " puts 7 bytes in front of it in compact_song, which
      // pushes that value past the limit and causes the single warning.
      EXPECT_EQ(h.log->At(kLogWarn).size(), 1u);  // only compact_song, one past the limit
    } else {
      EXPECT_EQ(title, c.line.substr(0, c.kept) + "...");
      // The 3 is the "..." added after the cut. It is an upper bound because moving back to a
      // character boundary can make the value shorter.
      EXPECT_LE(song.size(), kMaxMetadataValueBytes + 3);
      EXPECT_TRUE(h.log->Contains(kLogWarn, "Metadata: title of " + std::to_string(c.line.size()) +
                                                " bytes cut to " +
                                                std::to_string(kMaxMetadataValueBytes) + " bytes"))
          << (h.log->lines.empty() ? "" : h.log->lines[0].text);
    }
  }
}

TEST(ScriptEngine, SendRepairsInvalidUtf8) {
  ParserHarness h;
  // "caf\xE9" is windows-1252; the attribute likewise.
  ASSERT_TRUE(h.Start("meta:Add('title', 'caf\\xE9'):AddAttribute('k', 'd\\xE9j\\xE0')"));
  ASSERT_TRUE(h.parser.FinishRun());
  ASSERT_EQ(h.documents.size(), 1u);
  // Byte E9 becomes C3 A9 and E0 becomes C3 A0, in text and attribute alike. compact_song, derived
  // from the title, comes out repaired as well.
  EXPECT_EQ(ParserHarness::Body(h.documents[0]),
            "<metadata><title k=\"d\xC3\xA9j\xC3\xA0\">caf\xC3\xA9</title>"
            "<compact_song>caf\xC3\xA9</compact_song></metadata>");
}

// What XML 1.0 cannot carry (control characters but tab, line feed and carriage return;
// U+FFFE, U+FFFF) is dropped from texts and attribute values: the document is well-formed.
TEST(ScriptEngine, SendDropsCharactersXmlCannotCarry) {
  ParserHarness h;
  // Lua's numeric escapes are decimal: \11 and \12 are vertical tab and form feed, not tab and
  // line feed, and \31 is U+001F. \t and U+FFFD are included because they are legal in XML and
  // must survive beside their dropped neighbours.
  ASSERT_TRUE(
      h.Start("meta:Add('title', 'a\\7b\\27c\\u{FFFE}d\\u{FFFF}e\\tf\\u{FFFD}')"
              ":AddAttribute('k', 'x\\1y\\31z')\n"
              "meta:Add('artist', '\\8\\11\\12')"));
  ASSERT_TRUE(h.parser.FinishRun());
  ASSERT_EQ(h.documents.size(), 1u);
  // The artist consists entirely of dropped characters and ends up as an empty element.
  // compact_song then follows the case of a missing artist, without a leading " - ".
  EXPECT_EQ(ParserHarness::Body(h.documents[0]),
            "<metadata><title k=\"xyz\">abcde\tf\xEF\xBF\xBD</title><artist></artist>"
            "<compact_song>abcde\tf\xEF\xBF\xBD</compact_song></metadata>");
  const std::string& document = h.documents[0];
  // A second, independent XML parser judges the document. Without the recover option,
  // xmlReadMemory returns null for text that is not well-formed.
  xmlDocPtr parsed =
      xmlReadMemory(document.data(), static_cast<int>(document.size()), "sent.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  EXPECT_NE(parsed, nullptr) << document;
  xmlFreeDoc(parsed);
}

TEST(ScriptEngine, LogLinesEscapeControlCharacters) {
  ParserHarness h;
  EXPECT_FALSE(
      h.Start("LogInfo('a\\27[2J', 1, true)\n"
              "print('p\\rq\\0hidden')\n"
              "error('bad\\ninput', 0)"));
  EXPECT_EQ(h.log->At(kLogInfo), (std::vector<std::string>{"a\\x1B[2J1??"}));
  // print's text ends at the zero byte, so "hidden" is missing from the output.
  EXPECT_EQ(h.printed, (std::vector<std::string>{"p\\rq"}));
  EXPECT_EQ(h.log->At(kLogError), (std::vector<std::string>{"LUA: bad\\ninput"}));
  EXPECT_EQ(h.parser.error_text(), "bad\ninput");  // the text itself is kept as raised
}

TEST(ScriptEngine, ForEachDescendantVisitsEveryNodeBelowTheTopInDocumentOrder) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<a><b><c>t</c></b><d/><e><f/></e></a><g/>"));
  // Text nodes are shown as '#' and their value, so the expected string tells them apart from
  // elements and fixes their place in the order.
  const auto names = [](pugi::xml_node top) {
    std::string seen;
    ForEachDescendant(top, [&seen](pugi::xml_node n) {
      seen += n.type() == pugi::node_pcdata ? std::string("#") + n.value() : n.name();
      seen += ' ';
    });
    return seen;
  };
  EXPECT_EQ(names(doc), "a b c #t d e f g ");
  EXPECT_EQ(names(doc.child("a")), "b c #t d e f ");  // the top itself is not visited
  EXPECT_EQ(names(doc.child("a").child("d")), "");
  // A lookup that fails yields pugixml's null node, which must be accepted as a top without
  // descendants.
  EXPECT_EQ(names(doc.child("absent")), "");
}

TEST(ScriptEngine, InvalidUtf8FromAnInputIsLoggedEscaped) {
  ParserHarness h;
  ASSERT_TRUE(
      h.Start("UseLineParser()\n"
              "function OnLineReceived(l) LogInfo('line ', l) print(l) error(l, 0) end"));
  EXPECT_FALSE(h.parser.Feed("caf\xE9 \xC3\xA9\xFF\n", false));
  // Valid characters such as C3 A9 pass unchanged and just the stray bytes are escaped. Logs
  // therefore show the bytes as received, unlike sent documents, where such bytes are converted to
  // UTF-8 text.
  EXPECT_EQ(h.log->At(kLogInfo), (std::vector<std::string>{"line caf\\xE9 \xC3\xA9\\xFF"}));
  EXPECT_EQ(h.printed, (std::vector<std::string>{"caf\\xE9 \xC3\xA9\\xFF"}));
  EXPECT_EQ(h.log->At(kLogWarn).back(), "LUA: input not handled: caf\\xE9 \xC3\xA9\\xFF");
}

TEST(ScriptEngine, NoLogLineWhenSeverityIsOff) {
  ParserHarness h;
  // Set before Start so that it covers the script's own calls. Comparing the whole list also shows
  // that SendMetaNow() adds no line at this severity.
  h.log->max_severity = kLogError;
  ASSERT_TRUE(h.Start("LogInfo('x') LogWarning('y') LogError('z') SendMetaNow()"));
  EXPECT_EQ(h.log->lines, (std::vector<testing::LogLine>{{kLogError, "z"}}));
}

TEST(ScriptEngine, DocumentBeforeAnyRunAndResets) {
  ParserHarness h;
  // Before a run or a reset there is no document at all, so the text is empty; ResetDocument
  // creates one with an empty root.
  EXPECT_EQ(h.parser.DocumentText(), "");
  EXPECT_FALSE(h.parser.HasMetadata());
  h.parser.ResetDocument();
  EXPECT_EQ(ParserHarness::Body(h.parser.DocumentText()), "<metadata/>");
}

// Gives each test a fresh directory for script files and removes it afterwards, so no test sees
// another's files.
class ScriptKnownScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "knownXXXXXX";
    // mkdtemp replaces the six trailing X in place, so it needs a writable buffer, and pattern
    // holds the real path afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ScriptKnownScripts, LoadsListedScriptsWithLfLineEnds) {
  {
    // Binary mode keeps the \r bytes as written. The stream is a temporary that closes at the end
    // of the statement, so the content is on disk before the parser reads it.
    std::ofstream(dir_ / "feed.lua", std::ios::binary) << "a = 1\r\nb = '\xC3\xA9'\r\n\rc\n";
    std::ofstream(dir_ / "other.lua", std::ios::binary) << "x";
  }
  MetadataParser parser;
  parser.SetKnownScripts(dir_, {"feed", "missing"});
  // A \r\n pair becomes \n, but the lone \r before "c" stays, so the conversion works on pairs and
  // does not strip each \r.
  EXPECT_EQ(parser.LoadKnownScript("feed"), "a = 1\nb = '\xC3\xA9'\n\rc\n");
  EXPECT_EQ(parser.LoadKnownScript("other"), "");    // a file, but not listed
  EXPECT_EQ(parser.LoadKnownScript("missing"), "");  // listed, but no file
  EXPECT_EQ(parser.LoadKnownScript("fee"), "");
  // The names come from the given list, not from the directory: "missing" is included without a
  // file, and "other" is absent despite having one.
  EXPECT_EQ(parser.KnownScriptNames(), (std::vector<std::string>{"feed", "missing"}));
}

}  // namespace
}  // namespace castplug::metadata
