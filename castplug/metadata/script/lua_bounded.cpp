/*
 * Reimplements six functions of Lua's `string` and `table` libraries on the public C API and puts
 * them in place of the originals. Each replacement is a closure that carries the poll as its first
 * upvalue. The ones with loops of their own make a step counter from it and count once per pass,
 * while sorting is handed on to the original function with a comparison that is always a call. The
 * table functions read and write through metamethods, so they check the operand first and take its
 * length from `__len` where there is one.
 */
#include "castplug/metadata/script/lua_bounded.h"

#include <climits>
#include <cstddef>
#include <cstring>

namespace castplug::metadata {

namespace {

// Bits that are ORed together to say which accesses an operation needs; a value that is not a
// table must have a metamethod for each of them.
constexpr int kTabRead = 1;
constexpr int kTabWrite = 2;
constexpr int kTabLength = 4;

PatternPoll Poll(lua_State* L) {
  return reinterpret_cast<PatternPoll>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Counts loop steps and polls every kLibraryPollSteps of them.
class Steps {
 public:
  // The count starts at zero in each library call, so a loop of fewer than 1024 steps never polls.
  explicit Steps(lua_State* L) : L_(L), poll_(Poll(L)) {}
  void Step() {
    if (++steps_ % kLibraryPollSteps == 0 && poll_ != nullptr) poll_(L_);
  }

 private:
  lua_State* L_;
  PatternPoll poll_;
  unsigned long steps_ = 0;
};

// Pushes the field and leaves it there, even when it is nil. Since n already counts the key just
// pushed, -n is the metatable: with n = 2 the key is at -1 and the metatable at -2.
bool CheckField(lua_State* L, const char* key, int n) {
  lua_pushstring(L, key);
  return lua_rawget(L, -n) != LUA_TNIL;
}

// A table, or a value whose metatable has the fields the operation needs.
void CheckTable(lua_State* L, int arg, int what) {
  if (lua_type(L, arg) == LUA_TTABLE) return;
  int n = 1;
  // n counts what is on the stack, the metatable and then each field looked up, so one pop
  // restores the stack on success. Insert depends on that, because it reads the argument count
  // after this check.
  if (lua_getmetatable(L, arg) && (!(what & kTabRead) || CheckField(L, "__index", ++n)) &&
      (!(what & kTabWrite) || CheckField(L, "__newindex", ++n)) &&
      (!(what & kTabLength) || CheckField(L, "__len", ++n))) {
    lua_pop(L, n);
  } else {
    luaL_checktype(L, arg, LUA_TTABLE);
  }
}

lua_Integer Length(lua_State* L, int arg, int what) {
  CheckTable(L, arg, what | kTabLength);
  return luaL_len(L, arg);
}

int Insert(lua_State* L) {
  Steps steps(L);
  lua_Integer e = Length(L, 1, kTabRead | kTabWrite);
  // Added as unsigned because a `__len` may return the largest integer, where a signed addition
  // would overflow.
  e = static_cast<lua_Integer>(static_cast<lua_Unsigned>(e) + 1u);  // first empty element
  lua_Integer pos = 0;
  switch (lua_gettop(L)) {
    case 2:
      pos = e;
      break;
    case 3: {
      pos = luaL_checkinteger(L, 2);
      // One unsigned comparison checks both ends. With length 3, e is 4, so positions 1 to 4 pass,
      // while 0 wraps round to a huge number and is refused.
      luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u < static_cast<lua_Unsigned>(e), 2,
                    "position out of bounds");
      // Shifts from the top down, so that no element is overwritten before it has been copied. The
      // new value stays on top of the stack throughout and is stored after the switch.
      for (lua_Integer i = e; i > pos; --i) {
        steps.Step();
        lua_geti(L, 1, i - 1);
        lua_seti(L, 1, i);
      }
      break;
    }
    default:
      return luaL_error(L, "wrong number of arguments to 'insert'");
  }
  lua_seti(L, 1, pos);
  return 0;
}

int Remove(lua_State* L) {
  Steps steps(L);
  const lua_Integer size = Length(L, 1, kTabRead | kTabWrite);
  lua_Integer pos = luaL_optinteger(L, 2, size);
  // A position equal to the size skips the check, which lets an empty table through with position
  // 0. Otherwise 1 to size + 1 are accepted.
  if (pos != size) {
    luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u <= static_cast<lua_Unsigned>(size), 2,
                  "position out of bounds");
  }
  lua_geti(L, 1, pos);
  // The removed value stays on the stack below the copies and becomes the result. For size 3 and
  // position 1, t[2] goes to t[1], t[3] to t[2], and then t[3] is cleared.
  for (; pos < size; ++pos) {
    steps.Step();
    lua_geti(L, 1, pos + 1);
    lua_seti(L, 1, pos);
  }
  lua_pushnil(L);
  lua_seti(L, 1, pos);
  return 1;
}

int Move(lua_State* L) {
  Steps steps(L);
  const lua_Integer f = luaL_checkinteger(L, 2);
  const lua_Integer e = luaL_checkinteger(L, 3);
  const lua_Integer t = luaL_checkinteger(L, 4);
  const int tt = !lua_isnoneornil(L, 5) ? 5 : 1;
  CheckTable(L, 1, kTabRead);
  CheckTable(L, tt, kTabWrite);
  if (e >= f) {
    // These two checks keep the arithmetic from overflowing: first the element count must fit in
    // an integer, then the last destination index, t + n - 1.
    luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
    const lua_Integer n = e - f + 1;
    luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
    // Copying upwards is right when the ranges do not overlap that way or the tables differ.
    // Moving 1..3 to 2 within one table must go downwards, 3 to 4, 2 to 3, 1 to 2, or t[1] would
    // be copied into every slot.
    if (t > e || t <= f || (tt != 1 && !lua_compare(L, 1, tt, LUA_OPEQ))) {
      for (lua_Integer i = 0; i < n; ++i) {
        steps.Step();
        lua_geti(L, 1, f + i);
        lua_seti(L, tt, t + i);
      }
    } else {
      for (lua_Integer i = n - 1; i >= 0; --i) {
        steps.Step();
        lua_geti(L, 1, f + i);
        lua_seti(L, tt, t + i);
      }
    }
  }
  lua_pushvalue(L, tt);
  return 1;
}

void AddField(lua_State* L, luaL_Buffer* b, lua_Integer i) {
  lua_geti(L, 1, i);
  if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid value (at index %I) in table for 'concat'", static_cast<LUAI_UACINT>(i));
  }
  luaL_addvalue(b);
}

int Concat(lua_State* L) {
  Steps steps(L);
  lua_Integer last = Length(L, 1, kTabRead);
  std::size_t lsep = 0;
  const char* sep = luaL_optlstring(L, 2, "", &lsep);
  lua_Integer i = luaL_optinteger(L, 3, 1);
  last = luaL_optinteger(L, 4, last);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (; i < last; ++i) {
    steps.Step();
    AddField(L, &b, i);
    luaL_addlstring(&b, sep, lsep);
  }
  // The last element is added outside the loop, so no separator follows it and i is never
  // incremented past the largest integer. When i starts beyond last, the result is an empty
  // string.
  if (i == last) AddField(L, &b, i);
  luaL_pushresult(&b);
  return 1;
}

int Rep(lua_State* L) {
  Steps steps(L);
  std::size_t l = 0;
  std::size_t lsep = 0;
  const char* s = luaL_checklstring(L, 1, &l);
  lua_Integer n = luaL_checkinteger(L, 2);
  const char* sep = luaL_optlstring(L, 3, "", &lsep);
  // The library's bound of a string it builds.
  constexpr std::size_t kMaxSize = sizeof(std::size_t) < sizeof(int)
                                       ? static_cast<std::size_t>(-1)
                                       : static_cast<std::size_t>(INT_MAX);
  if (n <= 0 || l + lsep == 0) {  // an empty result, however many copies
    lua_pushliteral(L, "");
    return 1;
  }
  // The first test catches a wrapped sum. The second divides instead of multiplying, so it cannot
  // overflow itself, and n is known to be positive here.
  if (l + lsep < l || l + lsep > kMaxSize / static_cast<std::size_t>(n)) {
    return luaL_error(L, "resulting string too large");
  }
  // Separators go only between copies: three copies of a 2-byte string with a 1-byte separator
  // take 3 * 2 + 2 * 1 = 8 bytes. The loop writes n - 1 pairs and the last copy follows it.
  const std::size_t total =
      static_cast<std::size_t>(n) * l + static_cast<std::size_t>(n - 1) * lsep;
  luaL_Buffer b;
  char* p = luaL_buffinitsize(L, &b, total);
  while (n-- > 1) {
    steps.Step();
    std::memcpy(p, s, l);
    p += l;
    if (lsep > 0) {
      std::memcpy(p, sep, lsep);
      p += lsep;
    }
  }
  std::memcpy(p, s, l);
  luaL_pushresultsize(&b, total);
  return 1;
}

// The default order of table.sort as a function: every comparison is then a call, which the
// call hook sees, instead of a loop inside the sort.
int DefaultLess(lua_State* L) {
  lua_pushboolean(L, lua_compare(L, 1, 2, LUA_OPLT));
  return 1;
}

// upvalue 1: the poll; upvalue 2: the library's sort.
int Sort(lua_State* L) {
  if (lua_isnoneornil(L, 2)) {
    // Drops an explicit nil, so that the comparison function lands in argument 2.
    lua_settop(L, 1);
    lua_pushcfunction(L, &DefaultLess);
  }
  lua_pushvalue(L, lua_upvalueindex(2));
  // Puts the library's function below its arguments, giving sort, table, comparison; the argument
  // count is therefore the stack top less one.
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 0);
  return 0;
}

void SetWithPoll(lua_State* L, const char* table, const char* name, lua_CFunction f,
                 PatternPoll poll) {
  // The global is pushed whatever its type, so it has to be popped even when the table is absent
  // and nothing is installed.
  if (lua_getglobal(L, table) != LUA_TTABLE) {
    lua_pop(L, 1);
    return;
  }
  lua_pushlightuserdata(L, reinterpret_cast<void*>(poll));
  if (f == &Sort) {
    // Must be read before the field is overwritten below, since this is where the closure gets the
    // original sort it calls.
    lua_getfield(L, -2, name);
    lua_pushcclosure(L, f, 2);
  } else {
    lua_pushcclosure(L, f, 1);
  }
  lua_setfield(L, -2, name);
  lua_pop(L, 1);
}

}  // namespace

// Call this once the standard libraries are open: a table that does not exist yet is skipped, and
// sort needs the original function to be present.
void InstallBoundedLibrary(lua_State* L, PatternPoll poll) {
  SetWithPoll(L, "string", "rep", &Rep, poll);
  SetWithPoll(L, "table", "insert", &Insert, poll);
  SetWithPoll(L, "table", "remove", &Remove, poll);
  SetWithPoll(L, "table", "move", &Move, poll);
  SetWithPoll(L, "table", "concat", &Concat, poll);
  SetWithPoll(L, "table", "sort", &Sort, poll);
}

}  // namespace castplug::metadata
