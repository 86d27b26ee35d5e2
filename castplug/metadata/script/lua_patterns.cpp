/*
 * Implements Lua's pattern matching and the four string functions built on it, as a backtracking
 * matcher that calls a poll function as it works. Each function reads its arguments, makes a
 * matcher over the subject and pattern, and tries one start position after another, resetting the
 * matcher before each try. A successful try returns the end of the match and leaves the captures
 * in the matcher, from which they are pushed or copied into a replacement. Captures are pointers
 * into the subject, so that string must stay on the stack or in an upvalue while the matcher is
 * used.
 */
#include "castplug/metadata/script/lua_patterns.h"

#include <cctype>
#include <cstddef>
#include <cstring>

namespace castplug::metadata {

namespace {

constexpr char kEscape = '%';
constexpr char kSpecials[] = "^$*+?.([%-";
constexpr int kMaxCaptures = 32;
constexpr int kMaxDepth = 200;  // nested items of one match, as the library allows
// Both markers are negative, so they cannot be confused with the length of a finished capture,
// which is zero or more.
constexpr std::ptrdiff_t kCapUnfinished = -1;
constexpr std::ptrdiff_t kCapPosition = -2;

using Byte = unsigned char;

struct Capture {
  const char* init;
  std::ptrdiff_t len;
};

// One match attempt over a subject [src, src_end) with a pattern [pat, pat_end).
class Matcher {
 public:
  Matcher(lua_State* L, PatternPoll poll, const char* src, std::size_t src_len, const char* pat,
          std::size_t pat_len)
      : L_(L), poll_(poll), src_(src), src_end_(src + src_len), pat_end_(pat + pat_len) {}

  // The step count is deliberately left alone: many short attempts at successive start positions
  // add up to a poll just as one long attempt does.
  void Reset() {
    level_ = 0;
    depth_ = kMaxDepth;
  }

  // The end of a match of the pattern at p against the subject at s, or null.
  const char* Match(const char* s, const char* p);

  // Pushes capture i (the whole match [s, e) when there are no captures and i is 0).
  void PushCapture(int i, const char* s, const char* e);
  // Pushes all captures (the whole match when there are none and s is not null).
  int PushCaptures(const char* s, const char* e);
  // Capture i as text (whole match as above); kCapPosition for a position capture, whose
  // value is then pushed.
  std::ptrdiff_t CaptureText(int i, const char* s, const char* e, const char** text);

  const char* src_end() const { return src_end_; }

 private:
  // One step of the matcher; `work` counts the bytes it compared (a set's length, a
  // back-reference's), so that the poll comes after about the same work however it is done.
  void Step(std::size_t work = 1) {
    steps_ += work;
    if (steps_ >= next_poll_) {
      // Counted from the current total, so one step worth several intervals leads to a single
      // poll.
      next_poll_ = steps_ + kPatternPollSteps;
      if (poll_ != nullptr) poll_(L_);
    }
  }
  // Reads past the end of the pattern as a zero byte, which lets callers look ahead without a
  // bounds check of their own.
  char At(const char* p) const { return p < pat_end_ ? *p : '\0'; }
  const char* ClassEnd(const char* p);
  bool SingleMatch(const char* s, const char* p, const char* ep) const;
  bool MatchBracket(int c, const char* p, const char* ec) const;
  const char* MatchBalance(const char* s, const char* p);
  const char* MaxExpand(const char* s, const char* p, const char* ep);
  const char* MinExpand(const char* s, const char* p, const char* ep);
  const char* StartCapture(const char* s, const char* p, std::ptrdiff_t what);
  const char* EndCapture(const char* s, const char* p);
  const char* MatchCapture(const char* s, int l);
  int CheckCapture(int l);
  int CaptureToClose();

  lua_State* L_;
  PatternPoll poll_;
  const char* src_;
  const char* src_end_;
  const char* pat_end_;
  // Counts the captures opened so far, closed ones included; entries at or above it are stale.
  int level_ = 0;
  int depth_ = kMaxDepth;
  std::size_t steps_ = 0;
  std::size_t next_poll_ = kPatternPollSteps;
  Capture capture_[kMaxCaptures];
};

// Both arguments must be unsigned byte values, as the ctype functions require. An upper-case
// letter inverts its class, so 'D' accepts whatever is not a digit. Other characters stand for
// themselves and return before the inversion.
bool MatchClass(int c, int cl) {
  bool res;
  switch (std::tolower(cl)) {
    case 'a':
      res = std::isalpha(c);
      break;
    case 'c':
      res = std::iscntrl(c);
      break;
    case 'd':
      res = std::isdigit(c);
      break;
    case 'g':
      res = std::isgraph(c);
      break;
    case 'l':
      res = std::islower(c);
      break;
    case 'p':
      res = std::ispunct(c);
      break;
    case 's':
      res = std::isspace(c);
      break;
    case 'u':
      res = std::isupper(c);
      break;
    case 'w':
      res = std::isalnum(c);
      break;
    case 'x':
      res = std::isxdigit(c);
      break;
    case 'z':  // the zero byte, kept for old scripts
      res = c == 0;
      break;
    default:
      return cl == c;
  }
  return std::isupper(cl) ? !res : res;
}

// p is at the start of a single-character class; returns the position after it.
const char* Matcher::ClassEnd(const char* p) {
  const char c = *p++;
  if (c == kEscape) {
    if (p >= pat_end_) luaL_error(L_, "malformed pattern (ends with '%%')");
    return p + 1;
  }
  if (c == '[') {
    if (At(p) == '^') ++p;
    // At yields a zero byte at the end of the pattern, so an unclosed set goes round once more and
    // reaches the error. In "[^]a]" the caret is skipped, the first ']' is taken as a member, and
    // the set ends at the second.
    do {  // the first character of a set is always a member, so "[]]" holds a ']'
      if (p >= pat_end_) luaL_error(L_, "malformed pattern (missing ']')");
      if (*p++ == kEscape && p < pat_end_) ++p;
    } while (At(p) != ']');
    return p + 1;
  }
  return p;
}

// A set [p, ec] with p at '[' and ec at its ']'.
bool Matcher::MatchBracket(int c, const char* p, const char* ec) const {
  bool member = true;
  if (p[1] == '^') {
    member = false;
    ++p;
  }
  // Relies on ClassEnd having accepted the set, so an escape here has a character after it. A '-'
  // makes a range only with a character on both sides before ec: "[a-c]" is a range, while "[a-]"
  // holds 'a' and '-'.
  while (++p < ec) {
    if (*p == kEscape) {
      ++p;
      if (MatchClass(c, static_cast<Byte>(*p))) return member;
    } else if (p[1] == '-' && p + 2 < ec) {
      p += 2;
      if (static_cast<Byte>(p[-2]) <= c && c <= static_cast<Byte>(*p)) return member;
    } else if (static_cast<Byte>(*p) == c) {
      return member;
    }
  }
  return !member;
}

bool Matcher::SingleMatch(const char* s, const char* p, const char* ep) const {
  // At the end of the subject no item matches, not even '.', and this is what stops the expansion
  // loops.
  if (s >= src_end_) return false;
  const int c = static_cast<Byte>(*s);
  switch (*p) {
    case '.':
      return true;
    case kEscape:
      return MatchClass(c, static_cast<Byte>(p[1]));
    case '[':
      return MatchBracket(c, p, ep - 1);
    default:
      return static_cast<Byte>(*p) == c;
  }
}

const char* Matcher::MatchBalance(const char* s, const char* p) {
  if (p + 1 >= pat_end_) luaL_error(L_, "malformed pattern (missing arguments to '%%b')");
  if (s >= src_end_ || *s != *p) return nullptr;
  const char open = p[0];
  const char close = p[1];
  int depth = 1;
  while (++s < src_end_) {
    Step();
    // The closing character is tested first, so when both delimiters are the same the next
    // occurrence closes. In "(a(b)c)" the depth goes 1, 2, 1, 0 and the match ends after the last
    // parenthesis.
    if (*s == close) {
      if (--depth == 0) return s + 1;
    } else if (*s == open) {
      ++depth;
    }
  }
  return nullptr;
}

// Here ep is at the repetition character, so the rest of the pattern starts at ep + 1. For "a*ab"
// on "aaab" the loop takes three 'a's, the rest "ab" fails there, and giving one back makes it
// match.
const char* Matcher::MaxExpand(const char* s, const char* p, const char* ep) {
  std::ptrdiff_t i = 0;
  const auto item = static_cast<std::size_t>(ep - p);
  while (SingleMatch(s + i, p, ep)) {
    ++i;
    Step(item);
  }
  for (; i >= 0; --i) {  // try the rest with the longest expansion first
    if (const char* res = Match(s + i, ep + 1)) return res;
  }
  return nullptr;
}

const char* Matcher::MinExpand(const char* s, const char* p, const char* ep) {
  const auto item = static_cast<std::size_t>(ep - p);
  for (;;) {
    // Tries the rest before taking another item, which gives the shortest expansion: "<.->" on
    // "<a><b>" stops after "<a>".
    if (const char* res = Match(s, ep + 1)) return res;
    Step(item);
    if (!SingleMatch(s, p, ep)) return nullptr;
    ++s;
  }
}

const char* Matcher::StartCapture(const char* s, const char* p, std::ptrdiff_t what) {
  if (level_ >= kMaxCaptures) luaL_error(L_, "too many captures");
  capture_[level_].init = s;
  capture_[level_].len = what;
  ++level_;
  // Matches everything that follows the parenthesis, not just the group, so the result is final
  // for the caller. On failure the capture is dropped again, leaving the level as the caller had
  // it for its next alternative.
  const char* res = Match(s, p);
  if (res == nullptr) --level_;
  return res;
}

int Matcher::CaptureToClose() {
  // Searches from the innermost capture outwards and skips closed and position captures. In
  // "((a)b)" the first ')' closes the second capture and the next one closes the first.
  for (int level = level_ - 1; level >= 0; --level) {
    if (capture_[level].len == kCapUnfinished) return level;
  }
  return luaL_error(L_, "invalid pattern capture");
}

const char* Matcher::EndCapture(const char* s, const char* p) {
  const int l = CaptureToClose();
  // The length is set before the rest is matched because a back-reference there may read it. If
  // the rest fails, the capture is reopened so that backtracking can close it at another place.
  capture_[l].len = s - capture_[l].init;
  const char* res = Match(s, p);
  if (res == nullptr) capture_[l].len = kCapUnfinished;
  return res;
}

int Matcher::CheckCapture(int l) {
  l -= '1';
  // A digit '1' becomes index 0, so '0' gives -1 and is refused, as is a reference to a capture
  // that is still open, such as "(a%1)".
  if (l < 0 || l >= level_ || capture_[l].len == kCapUnfinished) {
    return luaL_error(L_, "invalid capture index %%%d", l + 1);
  }
  return l;
}

const char* Matcher::MatchCapture(const char* s, int l) {
  l = CheckCapture(l);
  const std::ptrdiff_t len = capture_[l].len;
  if (len < 0) return nullptr;  // a position capture matches no text
  // The comparison is charged by its length before it is made, and only when enough of the subject
  // is left for it to happen.
  if (src_end_ - s >= len) Step(static_cast<std::size_t>(len));
  if (src_end_ - s >= len && std::memcmp(capture_[l].init, s, static_cast<std::size_t>(len)) == 0) {
    return s + len;
  }
  return nullptr;
}

// Plain items and the tail of the pattern are handled by looping; only captures, repetitions and
// '?' recurse. In the switch, `continue` goes on with the next item, `break` ends with s as the
// result, and `fallback` sends the character on to be read as a single item.
const char* Matcher::Match(const char* s, const char* p) {
  // Each nested call takes one from the depth and gives it back on return, so 200 nested calls are
  // allowed and the next one raises the error.
  if (depth_-- == 0) luaL_error(L_, "pattern too complex");
  for (;;) {
    Step();
    if (p >= pat_end_) break;
    bool fallback = false;
    switch (*p) {
      case '(':
        if (At(p + 1) == ')') {
          s = StartCapture(s, p + 2, kCapPosition);
        } else {
          s = StartCapture(s, p + 1, kCapUnfinished);
        }
        break;
      case ')':
        s = EndCapture(s, p + 1);
        break;
      case '$':
        // Only a '$' at the very end of the pattern is an anchor; elsewhere it is an ordinary
        // character.
        if (p + 1 == pat_end_) {
          if (s != src_end_) s = nullptr;
          break;
        }
        fallback = true;
        break;
      case kEscape:
        switch (At(p + 1)) {
          case 'b':
            s = MatchBalance(s, p + 2);
            if (s != nullptr) {
              // Skips the whole item: '%', 'b' and the two delimiters.
              p += 4;
              continue;
            }
            break;
          case 'f': {
            p += 2;
            if (At(p) != '[') luaL_error(L_, "missing '[' after '%%f' in pattern");
            const char* ep = ClassEnd(p);
            Step(2 * static_cast<std::size_t>(ep - p));
            // Both ends of the subject count as a zero byte. The byte before s is read even when
            // the search began at s, since src_ is the start of the whole subject. The test
            // consumes nothing: "%f[%w]" on "the cat" matches before 't' and before 'c'.
            const int previous = s == src_ ? '\0' : static_cast<Byte>(s[-1]);
            const int current = s < src_end_ ? static_cast<Byte>(*s) : '\0';
            if (!MatchBracket(previous, p, ep - 1) && MatchBracket(current, p, ep - 1)) {
              p = ep;
              continue;
            }
            s = nullptr;
            break;
          }
          case '0':
          case '1':
          case '2':
          case '3':
          case '4':
          case '5':
          case '6':
          case '7':
          case '8':
          case '9':
            s = MatchCapture(s, static_cast<Byte>(p[1]));
            if (s != nullptr) {
              p += 2;
              continue;
            }
            break;
          default:
            fallback = true;
        }
        break;
      default:
        fallback = true;
    }
    if (!fallback) break;
    const char* ep = ClassEnd(p);
    Step(static_cast<std::size_t>(ep - p));  // the class was read, and is read once more
    const char next = At(ep);
    if (!SingleMatch(s, p, ep)) {
      // Moves past the item and its repetition character without consuming any of the subject. A
      // '+' is not in this list, as it needs at least one match.
      if (next == '*' || next == '?' || next == '-') {  // the item may match nothing
        p = ep + 1;
        continue;
      }
      s = nullptr;
      break;
    }
    if (next == '?') {
      // Taking the item is tried first, and the loop goes on without it if that fails. For "a?ab"
      // on "ab", taking the 'a' leaves "ab" to match against "b", so the item is left out and the
      // match succeeds.
      if (const char* res = Match(s + 1, ep + 1)) {
        s = res;
        break;
      }
      p = ep + 1;
      continue;
    }
    if (next == '+') {
      // One item has already matched, so the expansion starts after it and may then add none.
      s = MaxExpand(s + 1, p, ep);
      break;
    }
    if (next == '*') {
      s = MaxExpand(s, p, ep);
      break;
    }
    if (next == '-') {
      s = MinExpand(s, p, ep);
      break;
    }
    ++s;
    p = ep;
  }
  ++depth_;
  return s;
}

std::ptrdiff_t Matcher::CaptureText(int i, const char* s, const char* e, const char** text) {
  if (i >= level_) {
    // With no captures, index 0 means the whole match, which is why "%1" works in a replacement
    // for a pattern without parentheses. Any other index without a capture is an error.
    if (i != 0) luaL_error(L_, "invalid capture index %%%d", i + 1);
    *text = s;
    return e - s;
  }
  const std::ptrdiff_t len = capture_[i].len;
  *text = capture_[i].init;
  // Reached when a pattern such as "(a" matched without closing its group.
  if (len == kCapUnfinished) luaL_error(L_, "unfinished capture");
  if (len == kCapPosition) lua_pushinteger(L_, (capture_[i].init - src_) + 1);
  return len;
}

void Matcher::PushCapture(int i, const char* s, const char* e) {
  const char* text = nullptr;
  const std::ptrdiff_t len = CaptureText(i, s, e, &text);
  if (len != kCapPosition) lua_pushlstring(L_, text, static_cast<std::size_t>(len));
}

int Matcher::PushCaptures(const char* s, const char* e) {
  // find passes null because it has already pushed the positions, and so gets only explicit
  // captures.
  const int n = (level_ == 0 && s != nullptr) ? 1 : level_;
  // Up to 32 values may be pushed, more than the 20 free slots Lua guarantees a C function.
  luaL_checkstack(L_, n, "too many captures");
  for (int i = 0; i < n; ++i) PushCapture(i, s, e);
  return n;
}

// A start position as Lua's string functions read it: negative counts from the end, and
// anything before the start is 1.
std::size_t StartPosition(lua_Integer pos, std::size_t len) {
  // A position past the end is returned as it is, and the callers test for it. With length 5, -2
  // gives 4 and -7 gives 1.
  if (pos > 0) return static_cast<std::size_t>(pos);
  if (pos == 0) return 1;
  if (pos < -static_cast<lua_Integer>(len)) return 1;
  return len + static_cast<std::size_t>(pos) + 1;
}

PatternPoll Poll(lua_State* L) {
  return reinterpret_cast<PatternPoll>(lua_touserdata(L, lua_upvalueindex(1)));
}

bool HasSpecials(const char* p, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    // The terminating zero is left out of the search, so a zero byte in a pattern does not count
    // as special.
    if (std::memchr(kSpecials, p[i], sizeof kSpecials - 1) != nullptr) return true;
  }
  return false;
}

// Plain search of [needle, needle + nl) in [hay, hay + hl), polling every few blocks.
const char* PlainFind(lua_State* L, PatternPoll poll, const char* hay, std::size_t hl,
                      const char* needle, std::size_t nl) {
  if (nl == 0) return hay;
  if (nl > hl) return nullptr;
  const char* const last = hay + (hl - nl);  // the last possible start
  const char* at = hay;
  std::size_t polled = 0;
  while (at <= last) {
    // Counts possible start positions, not bytes: with 10 bytes and a needle of 3 there are 8.
    // Each memchr call is cut to 65,536 of them, so a long stretch without the first byte polls
    // after 16 blocks, 1,048,576 bytes.
    const std::size_t span = static_cast<std::size_t>(last - at) + 1;
    const void* hit = std::memchr(at, needle[0], span < 65536 ? span : 65536);
    if (hit == nullptr) {
      at += span < 65536 ? span : 65536;
      if (++polled % 16 == 0 && poll != nullptr) poll(L);
      continue;
    }
    const char* candidate = static_cast<const char*>(hit);
    if (std::memcmp(candidate + 1, needle + 1, nl - 1) == 0) return candidate;
    at = candidate + 1;
    if (++polled % 4096 == 0 && poll != nullptr) poll(L);
  }
  return nullptr;
}

int FindAux(lua_State* L, bool find) {
  PatternPoll poll = Poll(L);
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const std::size_t init = StartPosition(luaL_optinteger(L, 3, 1), ls);
  if (poll != nullptr) poll(L);
  // A start just after the last byte is still valid, because an empty pattern matches there: with
  // length 5 and start 6, find returns 6 and 5.
  if (init > ls + 1) {
    luaL_pushfail(L);
    return 1;
  }
  if (find && (lua_toboolean(L, 4) || !HasSpecials(p, lp))) {
    const char* hit = PlainFind(L, poll, s + init - 1, ls - init + 1, p, lp);
    if (hit != nullptr) {
      lua_pushinteger(L, (hit - s) + 1);
      // The end is inclusive and counted from 1, which equals the offset just after the match:
      // "ll" in "hello" is at offset 2 and gives 3 and 4.
      lua_pushinteger(L, static_cast<lua_Integer>((hit - s) + lp));
      return 2;
    }
    luaL_pushfail(L);
    return 1;
  }
  const bool anchor = lp > 0 && *p == '^';
  if (anchor) {
    ++p;
    --lp;
  }
  Matcher m(L, poll, s, ls, p, lp);
  const char* s1 = s + init - 1;
  do {
    m.Reset();
    if (const char* e = m.Match(s1, p)) {
      if (find) {
        lua_pushinteger(L, (s1 - s) + 1);
        lua_pushinteger(L, e - s);
        return m.PushCaptures(nullptr, nullptr) + 2;
      }
      return m.PushCaptures(s1, e);
    }
  } while (s1++ < m.src_end() && !anchor);
  luaL_pushfail(L);
  return 1;
}

int Find(lua_State* L) {
  return FindAux(L, true);
}

int MatchFunction(lua_State* L) {
  return FindAux(L, false);
}

// The iterator's state: the subject and pattern stay alive as the closure's upvalues.
struct GmatchState {
  std::size_t next;     // where the next attempt starts
  std::ptrdiff_t last;  // end of the last match, -1 before the first
};

int GmatchStep(lua_State* L) {
  PatternPoll poll = Poll(L);
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(2), &ls);
  const char* p = lua_tolstring(L, lua_upvalueindex(3), &lp);
  auto* state = static_cast<GmatchState*>(lua_touserdata(L, lua_upvalueindex(4)));
  if (poll != nullptr) poll(L);
  // A leading '^' is not removed here, so it is matched as an ordinary character rather than as an
  // anchor.
  Matcher m(L, poll, s, ls, p, lp);
  for (const char* src = s + state->next; src <= m.src_end(); ++src) {
    m.Reset();
    const char* e = m.Match(src, p);
    // Refuses a match that ends where the last one did, which would be an empty match right after
    // it. With "%a*" on "ab c" this gives "ab" and "c" and no empty strings.
    if (e != nullptr && (state->last < 0 || e != s + state->last)) {
      state->next = static_cast<std::size_t>(e - s);
      state->last = e - s;
      return m.PushCaptures(src, e);
    }
  }
  // Puts the next start beyond the end, so that further calls of a finished iterator return
  // nothing.
  state->next = ls + 1;
  return 0;
}

int Gmatch(lua_State* L) {
  std::size_t ls = 0;
  // Both checks also turn a number argument into a string in its stack slot, so the iterator can
  // later read the upvalues as strings.
  luaL_checklstring(L, 1, &ls);
  luaL_checkstring(L, 2);
  std::size_t init = StartPosition(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init > ls) init = ls + 1;  // starts after the end: no attempt at all
  // Drops the start position, so that the stack holds just the two strings and the closure's
  // upvalues come out in the order GmatchStep reads them.
  lua_settop(L, 2);
  auto* state = static_cast<GmatchState*>(lua_newuserdatauv(L, sizeof(GmatchState), 0));
  state->next = init;
  state->last = -1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);  // poll, s, p, state
  lua_pushcclosure(L, &GmatchStep, 4);
  return 1;
}

void AddReplacementText(Matcher& m, lua_State* L, luaL_Buffer* b, const char* s, const char* e) {
  std::size_t l = 0;
  const char* news = lua_tolstring(L, 3, &l);
  const char* const end = news + l;
  while (news < end) {
    const char* p = static_cast<const char*>(std::memchr(news, kEscape, end - news));
    if (p == nullptr) break;
    luaL_addlstring(b, news, p - news);
    ++p;
    // A '%' at the end of the replacement reads as a zero byte and so ends in the error below.
    const char c = p < end ? *p : '\0';
    if (c == kEscape) {
      luaL_addchar(b, c);
    } else if (c == '0') {
      luaL_addlstring(b, s, e - s);
    } else if (std::isdigit(static_cast<Byte>(c))) {
      const char* text = nullptr;
      const std::ptrdiff_t len = m.CaptureText(c - '1', s, e, &text);
      if (len == kCapPosition) {
        // CaptureText has left the position on top of the stack, where luaL_addvalue takes it
        // from. For the other kinds nothing was pushed and the text is copied directly.
        luaL_addvalue(b);
      } else {
        luaL_addlstring(b, text, static_cast<std::size_t>(len));
      }
    } else {
      luaL_error(L, "invalid use of '%c' in replacement string", kEscape);
    }
    news = p + 1;
  }
  if (news < end) luaL_addlstring(b, news, end - news);
}

// Adds the replacement of the match [s, e); false when the match was kept as it was.
bool AddValue(Matcher& m, lua_State* L, luaL_Buffer* b, const char* s, const char* e, int tr) {
  if (tr == LUA_TFUNCTION) {
    lua_pushvalue(L, 3);
    const int n = m.PushCaptures(s, e);
    lua_call(L, n, 1);
  } else if (tr == LUA_TTABLE) {
    // A table is looked up by the first capture only, or by the whole match if there is none,
    // while a function receives all captures.
    m.PushCapture(0, s, e);
    lua_gettable(L, 3);
  } else {
    AddReplacementText(m, L, b, s, e);
    return true;
  }
  // A nil or false result keeps the matched text. It has to be popped first, because the buffer
  // may have a value of its own on the stack and expects to find it on top.
  if (!lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    luaL_addlstring(b, s, e - s);
    return false;
  }
  if (!lua_isstring(L, -1)) {
    return luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1)) != 0;
  }
  luaL_addvalue(b);
  return true;
}

int Gsub(lua_State* L) {
  PatternPoll poll = Poll(L);
  std::size_t srcl = 0;
  std::size_t lp = 0;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checklstring(L, 2, &lp);
  const char* last_match = nullptr;
  const int tr = lua_type(L, 3);
  // The default limit is the most matches possible, one before each byte and one at the end: an
  // empty pattern replaced by "-" turns "abc" into "-a-b-c-", four matches for three bytes.
  const lua_Integer max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
  luaL_argexpected(
      L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
      "string/function/table");
  if (poll != nullptr) poll(L);
  const bool anchor = lp > 0 && *p == '^';
  if (anchor) {
    ++p;
    --lp;
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  Matcher m(L, poll, src, srcl, p, lp);
  lua_Integer n = 0;
  bool changed = false;
  while (n < max_s) {
    m.Reset();
    const char* e = m.Match(src, p);
    // An empty match where the last match ended is not counted; the next byte is copied instead,
    // so the loop always advances. "%w*" on "abc" matches once, then finds only an empty match at
    // the end and stops.
    if (e != nullptr && e != last_match) {
      ++n;
      changed = AddValue(m, L, &b, src, e, tr) || changed;
      src = last_match = e;
    } else if (src < m.src_end()) {
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  // If every match was kept, the original string is returned and the buffer is abandoned. The
  // count still includes those matches.
  if (!changed) {
    lua_pushvalue(L, 1);
  } else {
    luaL_addlstring(&b, src, m.src_end() - src);
    luaL_pushresult(&b);
  }
  lua_pushinteger(L, n);
  return 2;
}

}  // namespace

void InstallPatternFunctions(lua_State* L, int table, PatternPoll poll) {
  // A relative index would point elsewhere once the poll and the closure are pushed, so it is made
  // absolute first.
  table = lua_absindex(L, table);
  static constexpr luaL_Reg kFunctions[] = {
      {"find", &Find}, {"match", &MatchFunction}, {"gmatch", &Gmatch}, {"gsub", &Gsub}};
  for (const luaL_Reg& f : kFunctions) {
    lua_pushlightuserdata(L, reinterpret_cast<void*>(poll));
    lua_pushcclosure(L, f.func, 1);
    lua_setfield(L, table, f.name);
  }
}

}  // namespace castplug::metadata
