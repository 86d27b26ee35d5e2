#include "castplug/metadata/script/metadata_parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "castplug/metadata/script/lua_api.h"
#include "castplug/metadata/script/lua_bounded.h"
#include "castplug/metadata/script/lua_patterns.h"
#include "castplug/metadata/textdecode.h"
#include "castplug/settings/json_util.h"
#include "tools/base/escape.h"
#include "tools/base/file.h"
#include "tools/base/thread.h"

namespace castplug::metadata {

namespace {

constexpr char kDefaultDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata></metadata>";
constexpr unsigned kDocumentParseOptions = pugi::parse_default | pugi::parse_declaration;
constexpr int kHookMask = LUA_MASKCOUNT | LUA_MASKCALL;

struct StringWriter final : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
};

// Lua's own text of a number, made without touching the Lua state.
std::string NumberText(lua_State* L, int index) {
  char buffer[64];
  if (lua_isinteger(L, index)) {
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(lua_tointeger(L, index)));
    return buffer;
  }
  std::snprintf(buffer, sizeof buffer, "%.14g", static_cast<double>(lua_tonumber(L, index)));
  std::string text = buffer;
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
  return text;
}

std::string SongText(pugi::xml_node element) {
  const std::string title = element.child("title").text().get();
  const std::string artist = element.child("artist").text().get();
  if (!title.empty() && !artist.empty()) return artist + " - " + title;
  return artist.empty() ? title : artist;
}

// Calls visit(name, value, set) for every text value (named after its element) and every
// attribute value below `top`; set(text) replaces the value.
template <typename Visit>
void ForEachValue(pugi::xml_node top, const Visit& visit) {
  auto values = [&visit](pugi::xml_node node) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      visit(node.parent().name(), node.value(), [&](const char* v) { node.set_value(v); });
    } else if (node.type() == pugi::node_element) {
      for (pugi::xml_attribute a : node.attributes()) {
        visit(a.name(), a.value(), [&](const char* v) { a.set_value(v); });
      }
    }
  };
  if (top) values(top);
  ForEachDescendant(top, values);
}

// The length of the character that XML 1.0 cannot carry at `p` of valid UTF-8 (control
// characters but tab, line feed and carriage return; U+FFFE and U+FFFF), 0 for any other.
std::size_t XmlInvalidAt(const unsigned char* p) {
  if (p[0] < 0x20) return p[0] == '\t' || p[0] == '\n' || p[0] == '\r' ? 0 : 1;
  if (p[0] == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return 3;
  return 0;
}

// Values in valid UTF-8 whose characters XML 1.0 can all carry: invalid bytes are converted,
// the characters it cannot carry dropped, so that the document that is sent is well-formed.
void RepairUtf8(pugi::xml_node top) {
  ForEachValue(top, [](const char*, const char* value, const auto& set) {
    std::string text = IsValidUtf8(value) ? std::string() : EnsureUtf8(value);
    const char* begin = text.empty() ? value : text.c_str();
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    bool clean = true;
    for (; *p != 0; ++p) {
      if (XmlInvalidAt(p) != 0) {
        clean = false;
        break;
      }
    }
    if (!clean) {
      std::string out;
      for (p = reinterpret_cast<const unsigned char*>(begin); *p != 0;) {
        const std::size_t skip = XmlInvalidAt(p);
        if (skip != 0) {
          p += skip;
        } else {
          out += static_cast<char>(*p++);
        }
      }
      text = std::move(out);
    } else if (text.empty()) {
      return;
    }
    set(text.c_str());
  });
}

// Cuts every value below `top` to kMaxMetadataValueBytes; `log` gets a line for each.
template <typename Log>
void CutLongValues(pugi::xml_node top, const Log& log) {
  ForEachValue(top, [&](const char* name, const char* value, const auto& set) {
    const std::size_t size = std::strlen(value);
    if (size <= kMaxMetadataValueBytes) return;
    set(CutUtf8(value, kMaxMetadataValueBytes).c_str());
    log("Metadata: " + base::EscapeControlChars(name) + " of " + std::to_string(size) +
        " bytes cut to " + std::to_string(kMaxMetadataValueBytes) + " bytes");
  });
}

}  // namespace

MetadataParser::MetadataParser() = default;

MetadataParser::~MetadataParser() {
  std::lock_guard guard(lock_);
  CloseState();
}

void MetadataParser::SetSinks(DocumentSink document_sink, AlbumArtSink album_art_sink,
                              PrintSink print_sink, void* print_user1, void* print_user2) {
  document_sink_ = std::move(document_sink);
  album_art_sink_ = std::move(album_art_sink);
  print_sink_ = print_sink;
  print_user1_ = print_user1;
  print_user2_ = print_user2;
}

void MetadataParser::SetLog(std::shared_ptr<ScriptLog> log) {
  log_ = std::move(log);
}

void MetadataParser::SetLimits(const ScriptLimits& limits) {
  std::lock_guard guard(lock_);
  limits_ = limits;
}

bool MetadataParser::SetScriptText(std::string text) {
  std::lock_guard guard(lock_);
  framing_ = InputFraming::None;
  script_text_ = std::move(text);
  {
    std::lock_guard errors(error_lock_);
    last_error_.clear();
  }
  status_.store(ScriptStatus::Ready, std::memory_order_release);
  return true;
}

void MetadataParser::ClearScript() {
  std::lock_guard guard(lock_);
  status_.store(ScriptStatus::NoScript, std::memory_order_release);
  {
    std::lock_guard errors(error_lock_);
    last_error_.clear();
  }
  framing_ = InputFraming::None;
}

void MetadataParser::SetKnownScripts(std::filesystem::path scripts_dir,
                                     std::vector<std::string> names) {
  std::unique_lock guard(known_scripts_lock_);
  scripts_dir_ = std::move(scripts_dir);
  known_script_names_ = std::move(names);
}

std::vector<std::string> MetadataParser::KnownScriptNames() const {
  std::shared_lock guard(known_scripts_lock_);
  return known_script_names_;
}

std::string MetadataParser::LoadKnownScript(std::string_view name) const {
  std::shared_lock guard(known_scripts_lock_);
  bool listed = false;
  for (const std::string& known : known_script_names_) listed = listed || known == name;
  if (!listed) return {};
  std::filesystem::path file = scripts_dir_ / std::filesystem::path(std::string(name) + ".lua");
  const auto read = base::ReadWholeFile(file.string());
  if (!read) return {};
  const std::string& bytes = *read;
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text += bytes[i];
  }
  return DecodeText(text);
}

InputFraming MetadataParser::framing() {
  std::lock_guard guard(lock_);
  return framing_;
}

std::string MetadataParser::error_text() const {
  std::lock_guard guard(error_lock_);
  return error_text_;
}

std::string MetadataParser::last_error() const {
  std::lock_guard guard(error_lock_);
  return last_error_;
}

bool MetadataParser::LogEnabled(int32_t severity) const {
  return log_ != nullptr && log_->Enabled(severity);
}

void MetadataParser::Log(int32_t severity, std::string_view text) const {
  if (LogEnabled(severity)) log_->Write(severity, text);
}

void MetadataParser::LogEscaped(int32_t severity, std::string_view prefix,
                                std::string_view text) const {
  if (!LogEnabled(severity)) return;
  std::string line(prefix);
  line += base::EscapeControlChars(text);
  log_->Write(severity, line);
}

// The node array of a table's hash part with more than kMaxTableHashKeys slots. Lua gives
// it no bound of its own, and keys that share their hash (integers that are multiples of
// the table size less one) make its rebuild, one instruction, take time in the square of
// their number.
namespace {
bool IsLargeNodeArray(std::size_t bytes) {
  if (bytes % kLuaNodeBytes != 0) return false;
  const std::size_t nodes = bytes / kLuaNodeBytes;
  return nodes > kMaxTableHashKeys && (nodes & (nodes - 1)) == 0;
}
}  // namespace

// Lua state memory, counted against the limit. Shrinking never fails, as Lua requires.
void* MetadataParser::Allocate(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) {
  auto* parser = static_cast<MetadataParser*>(ud);
  // A new block's old size is the kind of object it is for (0: no object, a vector or a
  // buffer). A buffer of the library is allocated right after the userdata that owns it.
  const std::size_t kind = ptr == nullptr ? old_size : LUA_TNONE;
  if (ptr == nullptr) old_size = 0;
  const bool after_box = parser->after_box_;
  if (ptr == nullptr &&
      new_size != 0) {  // frees and resizes, by a collection step, may come between
    parser->after_box_ = kind == LUA_TUSERDATA && new_size == parser->box_bytes_;
  }
  if (kind == LUA_TUSERDATA && parser->probe_box_) {
    parser->box_bytes_ = new_size;
    parser->probe_box_ = false;
  }
  if (new_size == 0) {
    std::free(ptr);
    parser->memory_used_ -= old_size;
    return nullptr;
  }
  if (new_size > old_size) {
    const std::size_t grow = new_size - old_size;
    const std::size_t limit = parser->limits_.memory_limit;
    const std::size_t used =
        parser->memory_used_ + parser->document_bytes_ + parser->reserved_bytes_;
    if (used > limit || grow > limit - used) {
      parser->memory_refused_ = true;
      return nullptr;
    }
    if (kind == 0 && !after_box && IsLargeNodeArray(new_size)) {
      parser->memory_refused_ = true;
      parser->table_refused_ = true;
      return nullptr;
    }
    parser->grown_since_poll_ += grow;
    if (parser->grown_since_poll_ >= kAllocationPollBytes) {
      parser->grown_since_poll_ = 0;
      // Raising here would look like a memory error: the hook raises at the next instruction.
      if (parser->lua_ != nullptr && !parser->expired_ && parser->deadline_ != INT64_MAX &&
          (base::NowNs() >= parser->deadline_ ||
           parser->cancelled_.load(std::memory_order_relaxed))) {
        parser->Expire();
      }
    }
  }
  void* block = std::realloc(ptr, new_size);
  if (block == nullptr) return new_size <= old_size ? ptr : nullptr;
  parser->memory_used_ = parser->memory_used_ - old_size + new_size;
  if (new_size > old_size) parser->AdjustHookCount();
  return block;
}

// The instructions between two clock reads: fewer the more memory the script holds, since
// one instruction (a comparison of two long strings, a conversion of a long string to a
// number) may read all of it.
int MetadataParser::HookCountFor(std::size_t bytes) {
  const std::size_t count = kHookInstructionWork / (bytes == 0 ? 1 : bytes);
  if (count < 1) return 1;
  if (count > static_cast<std::size_t>(kHookInstructionCount)) return kHookInstructionCount;
  return static_cast<int>(count);
}

void MetadataParser::AdjustHookCount() {
  if (lua_ == nullptr || expired_ || deadline_ == INT64_MAX) return;
  const int count = HookCountFor(memory_used_ + document_bytes_);
  if (count == hook_count_) return;
  hook_count_ = count;
  lua_sethook(lua_, &RunTimeHook, kHookMask, count);
}

// Once the deadline has passed, the hook runs at every instruction and raises each time, so
// a script that catches the error with pcall or xpcall is stopped again at its next
// instruction until it has unwound to the entry.
void MetadataParser::RunTimeHook(lua_State* L, lua_Debug* ar) {
  MetadataParser* parser = ScriptApi::Parser(L);
  // At a call the position is that of the caller; otherwise that of the running code.
  parser->CheckDeadline(L, ar->event == LUA_HOOKCOUNT ? 0 : 1);
  if (ar->event == LUA_HOOKCOUNT) parser->AdjustHookCount();  // memory may have been freed
}

void MetadataParser::Expire() {
  expired_ = true;
  if (lua_ != nullptr) lua_sethook(lua_, &RunTimeHook, kHookMask, 1);
}

void MetadataParser::CheckDeadline(lua_State* L, int level) {
  if (!expired_) {
    if (base::NowNs() < deadline_ && !cancelled_.load(std::memory_order_relaxed)) return;
    Expire();
  }
  luaL_where(L, level);
  lua_pushstring(L, RunTimeLimitText().c_str());
  lua_concat(L, 2);
  lua_error(L);
}

std::string MetadataParser::RunTimeLimitText() const {
  return "script run time limit exceeded (" + std::to_string(limits_.time_budget.count()) + " ms)";
}

std::string MetadataParser::MemoryLimitText() const {
  return "script memory limit exceeded (" + std::to_string(limits_.memory_limit) + " bytes)";
}

void MetadataParser::CheckRoom(lua_State* L, std::size_t bytes) {
  const std::size_t limit = limits_.memory_limit;
  auto fits = [&] {
    const std::size_t used = memory_used_ + document_bytes_ + reserved_bytes_;
    return used <= limit && bytes <= limit - used;
  };
  if (fits()) return;
  lua_gc(L, LUA_GCCOLLECT);  // garbage of the state must not count, as for Lua's own requests
  if (fits()) return;
  memory_refused_ = true;
  luaL_where(L, 1);
  lua_pushstring(L, MemoryLimitText().c_str());
  lua_concat(L, 2);
  lua_error(L);
}

void MetadataParser::BeginEntry() {
  deadline_ = base::NowNs() +
              std::chrono::duration_cast<std::chrono::nanoseconds>(limits_.time_budget).count();
  expired_ = false;
  memory_refused_ = false;
  table_refused_ = false;
  grown_since_poll_ = 0;
  hook_count_ = HookCountFor(memory_used_ + document_bytes_);
  if (lua_ != nullptr) lua_sethook(lua_, &RunTimeHook, kHookMask, hook_count_);
}

void MetadataParser::EndEntry() {
  deadline_ = INT64_MAX;
  if (expired_ && lua_ != nullptr) {
    lua_sethook(lua_, &RunTimeHook, kHookMask, kHookInstructionCount);
  }
  expired_ = false;
}

namespace {

// The message handler of a script's xpcall, guarded: an error raised by the run-time hook
// runs the handler with hooks off, so after the deadline the script's handler is not called
// and the error passes unchanged.
int GuardedMessageHandler(lua_State* L) {
  if (ScriptApi::Expired(ScriptApi::Parser(L))) return 1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

int GuardedXpcall(lua_State* L) {
  luaL_checkany(L, 2);
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, &GuardedMessageHandler, 1);
  lua_replace(L, 2);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// Finalizers run with hooks off, where no time limit could end them: scripts get none.
int GuardedSetmetatable(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  if (lua_type(L, 2) == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    if (lua_rawget(L, 2) != LUA_TNIL) {
      return luaL_argerror(L, 2, "__gc metamethods are not available to scripts");
    }
    lua_pop(L, 1);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

void WrapGlobal(lua_State* L, const char* name, lua_CFunction wrapper) {
  lua_getglobal(L, name);
  lua_pushcclosure(L, wrapper, 1);
  lua_setglobal(L, name);
}

// Makes the library's first buffer box, so that the allocator learns the size of a box (and
// the box's metatable exists before the script runs).
int ProbeBox(lua_State* L) {
  luaL_Buffer b;
  luaL_buffinitsize(L, &b, 4 * LUAL_BUFFERSIZE);
  luaL_pushresultsize(&b, 0);
  return 1;
}

// Runs inside lua_pcall: everything that may raise while the state is set up.
int SetupState(lua_State* L) {
  MetadataParser* parser = ScriptApi::Parser(L);
  ScriptApi::ProbeBox(parser, true);
  lua_pushcfunction(L, &ProbeBox);
  lua_call(L, 0, 1);
  lua_pop(L, 1);
  ScriptApi::ProbeBox(parser, false);
  luaL_openlibs(L);
  ScriptApi::Install(L);
  lua_getglobal(L, "string");
  InstallPatternFunctions(L, -1, &ScriptApi::PollDeadline);
  lua_pop(L, 1);
  InstallBoundedLibrary(L, &ScriptApi::PollDeadline);

  // No way to load code, reach files or the process, or change the locale; no coroutines.
  static constexpr const char* kOsRemoved[] = {"execute", "rename",    "remove", "exit",
                                               "getenv",  "setlocale", "tmpname"};
  static constexpr const char* kGlobalsRemoved[] = {"io",         "dofile",  "loadfile", "load",
                                                    "loadstring", "require", "debug",    "warn"};
  static constexpr const char* kCoroutineRemoved[] = {"create", "resume", "running",     "status",
                                                      "wrap",   "yield",  "isyieldable", "close"};
  static constexpr const char* kPackageRemoved[] = {"loadlib", "searchpath", "seeall",    "preload",
                                                    "cpath",   "path",       "searchers", "loaded"};
  auto clear = [L](const char* table, const auto& names) {
    if (lua_getglobal(L, table) == LUA_TTABLE) {
      for (const char* name : names) {
        lua_pushnil(L);
        lua_setfield(L, -2, name);
      }
    }
    lua_pop(L, 1);
  };
  WrapGlobal(L, "xpcall", &GuardedXpcall);
  WrapGlobal(L, "setmetatable", &GuardedSetmetatable);
  clear("os", kOsRemoved);
  clear("coroutine", kCoroutineRemoved);
  clear("package", kPackageRemoved);
  static constexpr const char* kStringRemoved[] = {"dump"};
  clear("string", kStringRemoved);
  for (const char* name : kGlobalsRemoved) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  // The string metatable is shared by every string: scripts may not change or read it.
  lua_pushliteral(L, "");
  if (lua_getmetatable(L, -1)) {
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
  }
  lua_pop(L, 1);

  lua_pushlightuserdata(L, parser);
  lua_setfield(L, LUA_REGISTRYINDEX, "__km_object");
  ScriptApi::PushNode(L, parser, ScriptApi::Metadata(parser));
  lua_setglobal(L, "meta");
  return 0;
}

}  // namespace

bool MetadataParser::CreateState() {
  CloseState();
  memory_used_ = 0;
  lua_State* L = lua_newstate(&Allocate, this);
  if (L == nullptr) return false;
  lua_ = L;
  *static_cast<MetadataParser**>(lua_getextraspace(L)) = this;
  lua_sethook(L, &RunTimeHook, kHookMask, kHookInstructionCount);
  lua_pushcfunction(L, &SetupState);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
    CloseState();
    return false;
  }
  return true;
}

void MetadataParser::CloseState() {
  if (lua_ == nullptr) return;
  lua_close(lua_);
  lua_ = nullptr;
}

std::string MetadataParser::TakeErrorText(int status) {
  std::string raw;
  if (status == LUA_ERRMEM && table_refused_) {
    raw = "script table size limit exceeded (" + std::to_string(kMaxTableHashKeys) + " keys)";
  } else if (status == LUA_ERRMEM && memory_refused_) {
    raw = MemoryLimitText();
  } else if (status != LUA_ERRRUN && status != LUA_ERRSYNTAX && status != LUA_ERRMEM &&
             status != LUA_ERRERR) {
    // Not raised through Lua (an exception that escaped a function): the value on the
    // stack is not an error value.
    raw = "script function failed";
  } else if (lua_type(lua_, -1) == LUA_TSTRING) {
    std::size_t n = 0;
    const char* s = lua_tolstring(lua_, -1, &n);
    raw.assign(s, n);
  } else if (lua_type(lua_, -1) == LUA_TNUMBER) {
    raw = NumberText(lua_, -1);
  } else {
    raw = "(non-string error object)";
  }
  lua_pop(lua_, 1);
  const std::size_t colon = raw.find(':');
  std::string text = colon == std::string::npos ? raw : raw.substr(colon + 1);
  std::lock_guard guard(error_lock_);
  error_text_ = text;
  return text;
}

void MetadataParser::ReportScriptError(int status) {
  const std::string text = TakeErrorText(status);
  LogEscaped(kLogError, "LUA: ", text);
  status_.store(ScriptStatus::ScriptError, std::memory_order_release);
}

void MetadataParser::ReportCallbackError(int status) {
  const std::string text = TakeErrorText(status);
  {
    std::lock_guard guard(error_lock_);
    last_error_ = text;
  }
  LogEscaped(kLogWarn, "LUA: input not handled: ", text);
}

namespace {

struct CallFrame {
  const char* name;
  int (*push)(lua_State*, MetadataParser*, const void*);
  const void* data;
  bool called;
};

// Looks up and calls the callback inside the protected call, so that building its
// arguments may raise too.
int CallTrampoline(lua_State* L) {
  auto* frame = static_cast<CallFrame*>(lua_touserdata(L, 1));
  if (lua_getglobal(L, frame->name) != LUA_TFUNCTION) return 0;
  const int nargs = frame->push ? frame->push(L, ScriptApi::Parser(L), frame->data) : 0;
  if (nargs < 0) return 0;
  frame->called = true;
  lua_call(L, nargs, 0);
  return 0;
}

}  // namespace

bool MetadataParser::CallGlobal(const char* name, PushArgs push, const void* data, bool* called) {
  CallFrame frame{name, push, data, false};
  lua_pushcfunction(lua_, &CallTrampoline);
  lua_pushlightuserdata(lua_, &frame);
  const int status = lua_pcall(lua_, 1, 0, 0);
  if (called) *called = frame.called;
  if (status != LUA_OK) {
    ReportCallbackError(status);
    return false;
  }
  return true;
}

pugi::xml_node MetadataParser::document_metadata() {
  return document_.child("metadata");
}

void MetadataParser::LoadDefaultOrClear() {
  pugi::xml_node metadata = document_.child("metadata");
  if (!metadata) {
    UnbindAll();
    document_.load_string(kDefaultDocument, kDocumentParseOptions);
  } else {
    RemoveChildren(metadata);
  }
  // The attributes of metadata stay; they are what is left of the document's content.
  metadata = document_.child("metadata");
  document_bytes_ =
      metadata ? CountedBytes(metadata) - kDocumentNodeOverhead - std::strlen(metadata.name()) : 0;
}

void MetadataParser::RegisterHolder(NodeHolder* holder) {
  if (holder->node) holders_.emplace(holder->node.internal_object(), holder);
}

void MetadataParser::UnregisterHolder(NodeHolder* holder) {
  if (!holder->node) return;
  auto [first, last] = holders_.equal_range(holder->node.internal_object());
  for (auto it = first; it != last; ++it) {
    if (it->second == holder) {
      holders_.erase(it);
      return;
    }
  }
}

void MetadataParser::UnbindAll() {
  for (auto& [node, holder] : holders_) {
    holder->node = pugi::xml_node();
    holder->removed = true;
  }
  holders_.clear();
}

void MetadataParser::UnbindSubtree(pugi::xml_node top, bool include_top) {
  if (holders_.empty()) return;
  auto unbind = [this](pugi::xml_node node) {
    auto [first, last] = holders_.equal_range(node.internal_object());
    for (auto it = first; it != last; ++it) {
      it->second->node = pugi::xml_node();
      it->second->removed = true;
    }
    holders_.erase(first, last);
  };
  if (include_top) unbind(top);
  ForEachDescendant(top, unbind);
}

void MetadataParser::RemoveChildren(pugi::xml_node parent) {
  UnbindSubtree(parent, false);
  for (pugi::xml_node child : parent.children()) DocumentShrank(CountedBytes(child));
  parent.remove_children();
}

void MetadataParser::RemoveNode(pugi::xml_node node) {
  UnbindSubtree(node, true);
  DocumentShrank(CountedBytes(node));
  node.parent().remove_child(node);
}

std::size_t CountedBytes(pugi::xml_node top) {
  std::size_t bytes = 0;
  auto own = [&bytes](pugi::xml_node node) {
    bytes += kDocumentNodeOverhead + std::strlen(node.name()) + std::strlen(node.value());
    for (pugi::xml_attribute a : node.attributes()) {
      bytes += kDocumentNodeOverhead + std::strlen(a.name()) + std::strlen(a.value());
    }
  };
  own(top);
  ForEachDescendant(top, own);
  return bytes;
}

bool MetadataParser::StartRun(std::string_view name) {
  std::lock_guard guard(lock_);
  BeginEntry();
  struct EntryEnd {
    MetadataParser* p;
    ~EntryEnd() { p->EndEntry(); }
  } entry_end{this};

  LoadDefaultOrClear();
  {
    std::lock_guard errors(error_lock_);
    error_text_.clear();
  }
  metadata_sent_ = false;
  mode_ = ParserMode::Char;
  line_buffer_.clear();
  line_cr_pending_ = false;
  parse_depth_ = 0;
  reserved_bytes_ = 0;
  current_xml_node_ = pugi::xml_node();

  if (!CreateState()) {
    Log(kLogError, "Metadata parser: Lua create failed");
    {
      std::lock_guard errors(error_lock_);
      error_text_ = "Lua create failed";
    }
    status_.store(ScriptStatus::ScriptError, std::memory_order_release);
    return false;
  }
  BeginEntry();  // the state is new: its hook starts its count now

  int status = luaL_loadbufferx(lua_, script_text_.data(), script_text_.size(), "script", "t");
  if (status != LUA_OK) {
    ReportScriptError(status);
    LogEscaped(kLogError, "Metadata parser: Lua load script failed: ", error_text());
    return false;
  }
  status = lua_pcall(lua_, 0, 0, 0);
  if (status != LUA_OK) {
    ReportScriptError(status);
    connection_open_ = false;
    return false;
  }
  switch (mode_) {
    case ParserMode::Line:
      framing_ = InputFraming::Lines;
      break;
    case ParserMode::Xml:
    case ParserMode::Json:
      framing_ = InputFraming::Documents;
      break;
    default:
      framing_ = InputFraming::Characters;
  }
  if (name == "init") {
    connection_open_ = false;
    return true;
  }
  const std::string run_name(name);
  const bool ok = CallGlobal(
      "OnConnect",
      [](lua_State* L, MetadataParser*, const void* data) {
        const auto* text = static_cast<const std::string*>(data);
        lua_pushlstring(L, text->data(), text->size());
        return 1;
      },
      &run_name);
  if (!ok) return false;
  connection_open_ = true;
  return true;
}

bool MetadataParser::Feed(std::string_view text, bool quiet) {
  std::lock_guard guard(lock_);
  if (lua_ == nullptr) return false;
  BeginEntry();
  struct EntryEnd {
    MetadataParser* p;
    ~EntryEnd() { p->EndEntry(); }
  } entry_end{this};
  {
    std::lock_guard errors(error_lock_);
    last_error_.clear();
  }
  const ParserMode mode = mode_;
  if (mode != ParserMode::Line && !line_buffer_.empty()) FlushPendingLine();
  switch (mode) {
    case ParserMode::Char:
      return FeedCharacters(text);
    case ParserMode::Line:
      return FeedLines(text);
    case ParserMode::Xml:
      return FeedXml(text.substr(0, text.find('\0')), quiet);
    case ParserMode::Json:
      return FeedJson(text.substr(0, text.find('\0')), quiet);
  }
  return false;
}

bool MetadataParser::FinishRun() {
  std::lock_guard guard(lock_);
  if (lua_ == nullptr) return false;
  BeginEntry();
  struct EntryEnd {
    MetadataParser* p;
    ~EntryEnd() { p->EndEntry(); }
  } entry_end{this};
  if (!line_buffer_.empty()) FlushPendingLine();
  if (connection_open_ && !CallGlobal("OnDisconnect", nullptr, nullptr)) return false;
  if (metadata_sent_) return true;
  if (HasMetadata()) SendMetadata();
  return true;
}

bool MetadataParser::HasMetadata() const {
  pugi::xml_node metadata = document_.child("metadata");
  if (!metadata) return false;
  for (pugi::xml_node child : metadata.children()) {
    if (child.type() == pugi::node_element) return true;
  }
  return false;
}

void MetadataParser::SendMetadata() {
  pugi::xml_node metadata = document_.child("metadata");
  if (metadata) {
    RepairUtf8(metadata);
    if (!metadata.child("compact_song")) {
      const std::string song = SongText(metadata);
      if (!song.empty()) metadata.append_child("compact_song").text().set(song.c_str());
    }
    pugi::xml_node next = metadata.child("next_song");
    if (next && !next.child("compact_song")) {
      const std::string song = SongText(next);
      if (!song.empty()) next.append_child("compact_song").text().set(song.c_str());
    }
    CutLongValues(metadata, [this](const std::string& line) { Log(kLogWarn, line); });
  }
  if (document_sink_) document_sink_(*this, DocumentText());
  {
    std::lock_guard errors(error_lock_);
    last_error_.clear();
  }
  ResetDocument();
  metadata_sent_ = true;
}

void MetadataParser::ResetDocument() {
  LoadDefaultOrClear();
  metadata_sent_ = false;
}

std::string MetadataParser::DocumentText() const {
  if (!document_.first_child()) return {};
  StringWriter writer;
  document_.save(writer, "", pugi::format_raw, pugi::encoding_utf8);
  return std::move(writer.text);
}

}  // namespace castplug::metadata
