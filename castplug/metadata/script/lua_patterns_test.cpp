/*
 * Runs Lua chunks in fresh states that hold both the library's pattern functions and the engine's,
 * and checks the one text that a chunk returns. The first test compares the two in Lua and passes
 * no poll function; mismatches come back as text for gtest to print. The others pass a C++ poll
 * function and count its calls, to end a long match or to measure its work. The counters live
 * outside the Lua state, so they are set to zero before each count.
 */
#include "castplug/metadata/script/lua_patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace castplug::metadata {
namespace {

// Runs a chunk in a plain state whose global `mine` holds the engine's four functions next
// to the library's own in `string`; returns the chunk's result text or its error.
std::string RunComparison(const char* chunk, PatternPoll poll = nullptr) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_newtable(L);
  // Index -1 is the new table. The call must leave the stack as it found it, since lua_setglobal
  // pops the top value and names it mine.
  InstallPatternFunctions(L, -1, poll);
  lua_setglobal(L, "mine");
  std::string out;
  // On failure luaL_dostring leaves the error message on top, otherwise the chunk's last result,
  // so index -1 serves both.
  if (luaL_dostring(L, chunk) != LUA_OK) {
    out = std::string("error: ") + lua_tostring(L, -1);
  } else {
    // lua_tostring gives null for a nil, boolean or table result, and a std::string must not be
    // made from null.
    out = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(no text)";
  }
  // The text read above lives in the state's memory, so it has to be copied into out before this.
  lua_close(L);
  return out;
}

// Every case is run through the library and through the engine: results and error texts
// must be the same.
constexpr char kComparison[] = R"lua(
local function pack(...) return {n = select('#', ...), ...} end
local function show(t)
  local o = {}
  for i = 1, t.n do o[#o + 1] = type(t[i]) .. ':' .. tostring(t[i]) end
  return table.concat(o, ',')
end
local function collect(g, s, p, init)
  local out = {}
  for a, b, c in g(s, p, init) do out[#out + 1] = tostring(a) .. '|' .. tostring(b) .. '|' .. tostring(c) end
  return table.concat(out, ';')
end
local failures = {}
local count = 0
local function check(name, lib, own, ...)
  count = count + 1
  local a, b = show(pack(pcall(lib, ...))), show(pack(pcall(own, ...)))
  if a ~= b then failures[#failures + 1] = name .. ' [' .. a .. '] vs [' .. b .. ']' end
end

local subjects = {'', 'hello world', 'THE (quick) fox', 'key = value', 'f(a(b)c)d [[x]]',
  'aaab', 'abcabc', 'x=1, y=2', '  trim me  ', 'a.b]c-d^e', '09afXZ', 'a\0b\0c', 'A1 b2 C3',
  'a,b,,c', '\195\164b\195\169', 'one  two\tthree\n'}
local patterns = {'', 'o', 'l+', '(h)(e)', '()ll()', 'x*', '^b', '^a', '^', 'c$', 'b$', '$',
  '$c', 'a$b', '%((%a+)%)', '%f[%a]%a+', '%f[%A]', '%f[%z]', '(%w+)%s*=%s*(%w+)', '%b[]',
  '%b()', 'a-b', 'a*?', '(abc)%1', '(a)(b)%2', '^%s*(.-)%s*$', '%.', '[]]', '[a-]', '[%^]',
  '[^a]', '[0-9a-f]+', '[^%a]', '%z', '\0', '%c', '%u%d', '%l%d', '%x+', 'l?l', '(l)(l)?',
  'h.-o', '.-', 'o*$', '()', '[\128-\255]+', '([^,]*)', '%S+', '%W', '[%a_][%w_]*', '.',
  '%', '[a', '[^', '(()', '%1', ')', '%f', '%fx', '%b', '%bx', '[%', '(h)%2', '((a)', '[]',
  '[^]]', '%g+', '%p', 'a+b*c?', '(a*(.)%w(%s*))', string.rep('()', 33), string.rep('a?', 250),
  -- Plain needles of several bytes whose first byte comes again before the match: the
  -- candidates overlap.
  'aab', 'lo w'}
for _, s in ipairs(subjects) do
  for _, p in ipairs(patterns) do
    local tag = string.format('%q %q', s, p)
    check('find ' .. tag, string.find, mine.find, s, p)
    check('match ' .. tag, string.match, mine.match, s, p)
    check('gmatch ' .. tag, function(...) return collect(string.gmatch, ...) end,
          function(...) return collect(mine.gmatch, ...) end, s, p)
    check('gsub ' .. tag, string.gsub, mine.gsub, s, p, '<%0>')
    for _, init in ipairs({-100, -3, 0, 2, 5, 100}) do
      check('find init ' .. init .. ' ' .. tag, string.find, mine.find, s, p, init)
      check('match init ' .. init .. ' ' .. tag, string.match, mine.match, s, p, init)
      check('gmatch init ' .. init .. ' ' .. tag, function(...) return collect(string.gmatch, ...) end,
            function(...) return collect(mine.gmatch, ...) end, s, p, init)
      check('plain ' .. init .. ' ' .. tag, string.find, mine.find, s, p, init, true)
    end
  end
end
local s = 'alpha=1, beta=22, gamma=333'
for _, repl in ipairs({'%1', '%2-%1', '%%', '%0%0', '%9', 'x%', '%x', '', '%3'}) do
  check('gsub repl ' .. repl, string.gsub, mine.gsub, s, '(%w+)=(%w+)', repl)
end
for _, n in ipairs({0, 1, 2, -1}) do
  check('gsub max ' .. n, string.gsub, mine.gsub, s, '%w+', '_', n)
end
check('gsub position repl', string.gsub, mine.gsub, s, '()=', '%1')
check('gsub table', string.gsub, mine.gsub, s, '%a+', {alpha = 'A', beta = false, gamma = 3})
check('gsub table bad', string.gsub, mine.gsub, s, '%a+', {alpha = {}})
check('gsub function', string.gsub, mine.gsub, s, '(%a+)=(%d+)',
      function(k, v) if k == 'beta' then return nil end return v .. k end)
check('gsub function bad', string.gsub, mine.gsub, s, '%a+', function() return true end)
check('gsub anchor', string.gsub, mine.gsub, s, '^%a+', 'X')
check('gsub empty matches', string.gsub, mine.gsub, 'abc', '%w*', '-')
check('gsub number subject', string.gsub, mine.gsub, 12345, '3', 9)
-- One line: the message carries the calling line.
check('gsub bad repl type', function() return string.gsub('x', 'x', true) end, function() return mine.gsub('x', 'x', true) end)
check('find number', string.find, mine.find, 3.5, '%.')
check('pattern too complex', string.match, mine.match, string.rep('a', 300), string.rep('a?', 250))
if #failures > 0 then return table.concat(failures, '\n') end
return 'same in ' .. count .. ' cases'
)lua";

TEST(ScriptPatterns, SameResultsAndErrorsAsTheLibrary) {
  const std::string result = RunComparison(kComparison);
  // The prefix comes only with an empty failure list; the count after it is left open, so subjects
  // and patterns can be added.
  EXPECT_TRUE(result.starts_with("same in ")) << result;
}

TEST(ScriptPatterns, PollRunsDuringALongMatchAndCanEndIt) {
  // Static, because a lambda with captures cannot become the plain function pointer that
  // PatternPoll is.
  static int polls = 0;
  polls = 0;
  // The subject has no b, so the thirty a* try every way to share out its letters, far too many to
  // finish.
  const std::string result = RunComparison(
      "return select(2, pcall(mine.find, string.rep('a', 200), string.rep('a*', 30) .. 'b'))",
      [](lua_State* L) {
        // luaL_error puts the caller's position first, but the caller is pcall, a C function
        // without one, so the text stays bare.
        if (++polls == 50) luaL_error(L, "stopped");
      });
  EXPECT_EQ(polls, 50);
  EXPECT_EQ(result, "stopped");
}

// The matcher polls after about the same work however it is done: a set is read once for
// every subject character it is tried on, a back-reference compares its capture's length.
int g_polls = 0;
void CountPoll(lua_State*) {
  ++g_polls;
}

TEST(PatternPollTest, SetScansAndBackReferencesCountByTheirLength) {
  g_polls = 0;
  // The set's 65,536 letters are 16 times kPatternPollSteps and none is b, so each of the 64 start
  // positions reads it through and fails.
  EXPECT_EQ(RunComparison("local set = '[' .. string.rep('a', 1 << 16) .. ']'\n"
                          "return tostring(mine.find(string.rep('b', 64), set))",
                          &CountPoll),
            "nil");
  EXPECT_GE(g_polls, 64);  // one at least after each read of the set; counted once: one in all
  g_polls = 0;
  // With n letters a left, the group tries each length k from n down to 0, and %1 compares k bytes
  // only where as many follow: k up to about n / 2, so n^2 / 8 bytes. Summed over all starts this
  // gives the figure below, some 44.7 million bytes or 10,900 polls at 4096 bytes each; the bound
  // asks for about half.
  EXPECT_EQ(RunComparison("return tostring(mine.find(string.rep('a', 1024) .. 'c', '(a*)%1b'))",
                          &CountPoll),
            "nil");
  // About 1024^3 / 24 bytes compared; each step counted once would give some 130 polls.
  EXPECT_GE(g_polls, 5000);
}

}  // namespace
}  // namespace castplug::metadata
