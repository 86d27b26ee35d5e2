// The globals every script sees: logging, the input mode, parsing, XPath, XMLNode objects,
// transliteration and the decisions to send.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "castplug/metadata/script/lua_api.h"
#include "castplug/metadata/script/metadata_parser.h"
#include "castplug/metadata/translit.h"
#include "tools/base/escape.h"
#include "tools/base/utf.h"

namespace castplug::metadata {

namespace {

constexpr const char* kNodeMetatable = "XMLNode";
constexpr const char* kMethodNames[] = {"Add", "AddAttribute", "Set", "GetName"};
constexpr const char* kMethodKeys[] = {"__km_method_Add", "__km_method_AddAttribute",
                                       "__km_method_Set", "__km_method_GetName"};

bool IsNameStart(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || c == 0x200C || c == 0x200D ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
         (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(char32_t c) {
  return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
}

// An XML 1.0 Name in UTF-8: what the writer may put out as an element or attribute name
// without making the document malformed.
bool IsXmlName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = 0;
    const std::size_t length = base::Utf8SequenceAt(name, i, &c);
    if (length == 0 || !(i == 0 ? IsNameStart(c) : IsNameChar(c))) return false;
    i += length;
  }
  return true;
}

// The name argument of an XMLNode method; raises a script error for an invalid name.
std::string CheckName(lua_State* L, int arg, const char* method, const char* what) {
  std::size_t n = 0;
  const char* s = luaL_checklstring(L, arg, &n);
  if (!IsXmlName(std::string_view(s, n))) {
    luaL_error(L, "XMLNode:%s: invalid %s name '%s'", method, what, s);
  }
  return std::string(s, n);
}

// Text of all arguments joined; a value that is neither string nor number gives "??".
std::string JoinArguments(lua_State* L) {
  std::string text;
  const int n = lua_gettop(L);
  for (int i = 1; i <= n; ++i) {
    const int type = lua_type(L, i);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, i, &len);
      text.append(s, len);
    } else {
      text += "??";
    }
  }
  return text;
}

// The line and its escaped form live outside the Lua state while they are written: both
// are counted against the script's memory limit first.
template <int32_t Severity>
int LogFunction(lua_State* L) {
  MetadataParser* parser = ScriptApi::Parser(L);
  if (!ScriptApi::LogEnabled(parser, Severity)) return 0;
  std::size_t size = 0;
  for (int i = 1; i <= lua_gettop(L); ++i) {
    const int type = lua_type(L, i);
    size += type == LUA_TSTRING || type == LUA_TNUMBER ? lua_rawlen(L, i) + 24 : 2;
  }
  ScriptApi::CheckRoom(L, size);
  const std::string line = JoinArguments(L);
  ScriptApi::CheckRoom(L, line.size() + base::EscapedSize(line));
  ScriptApi::LogText(parser, Severity, "", line);
  return 0;
}

int PrintText(lua_State* L) {
  MetadataParser* parser = ScriptApi::Parser(L);
  const std::string_view raw = CheckText(L, 1);
  ScriptApi::CheckRoom(L, base::EscapedSize(raw));
  const std::string text = base::EscapeControlChars(raw);
  ScriptApi::Print(parser, text);
  return 0;
}

// What parsing `text` holds outside the state while it is delivered: copies of the text and
// a node or value per structural character, at what the parsers really use for one (a JSON
// value with its place in its parent; an XML node, its copy for delivery and its text).
constexpr std::size_t kJsonMarkBytes = 192;
constexpr std::size_t kXmlMarkBytes = 192;
std::size_t ParseCost(std::string_view text, bool xml) {
  const std::string_view structural = xml ? std::string_view("<=") : std::string_view(",:[{");
  std::size_t marks = 1;
  for (const char c : text) marks += structural.find(c) != std::string_view::npos ? 1 : 0;
  return 3 * text.size() + marks * (xml ? kXmlMarkBytes : kJsonMarkBytes);
}

template <ParserMode Mode>
int UseParser(lua_State* L) {
  ScriptApi::SetMode(ScriptApi::Parser(L), Mode);
  return 0;
}

template <bool Xml>
int ParseText(lua_State* L) {
  MetadataParser* parser = ScriptApi::Parser(L);
  const std::string_view text = CheckText(L, 1);
  if (!ScriptApi::EnterParse(parser)) {
    return luaL_error(L, "%s nested too deeply (more than %d levels)",
                      Xml ? "ParseXML" : "ParseJSON", ScriptApi::ParseNestingLimit(parser));
  }
  // The cost stays charged while the parse runs, so that the parses of its callbacks, one
  // inside the other, are charged together.
  struct Leave {
    MetadataParser* p;
    std::size_t reserved = 0;
    ~Leave() {
      ScriptApi::Unreserve(p, reserved);
      ScriptApi::LeaveParse(p);
    }
  } leave{parser};
  const std::size_t cost = ParseCost(text, Xml);
  ScriptApi::CheckRoom(L, cost);
  ScriptApi::Reserve(parser, cost);
  leave.reserved = cost;
  if (Xml) {
    ScriptApi::FeedXml(parser, text);
  } else {
    ScriptApi::FeedJson(parser, text);
  }
  return 0;
}

// An XPath expression's work grows with a power of the document's size: every predicate
// level that holds a path or an axis (re)reads the document for each node it is tried on,
// and a following or preceding axis reads it from each context node. This is that power.
int XPathCostPower(std::string_view expression) {
  auto heavy = [](std::string_view part) {
    return part.find('/') != std::string_view::npos || part.find("..") != std::string_view::npos ||
           part.find("::") != std::string_view::npos;
  };
  int power = 1;
  // The predicates, outermost first: each level counts once when some predicate of it is
  // heavy.
  std::vector<bool> level_heavy;
  std::vector<std::size_t> opened;
  char quote = 0;
  for (std::size_t i = 0; i < expression.size(); ++i) {
    const char c = expression[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      opened.push_back(i);
      if (level_heavy.size() < opened.size()) level_heavy.push_back(false);
    } else if (c == ']' && !opened.empty()) {
      const std::size_t start = opened.back();
      if (heavy(expression.substr(start + 1, i - start - 1))) level_heavy[opened.size() - 1] = true;
      opened.pop_back();
    }
  }
  for (const bool level : level_heavy) power += level ? 1 : 0;
  for (const std::string_view axis : {"following", "preceding"}) {
    for (std::size_t at = expression.find(axis); at != std::string_view::npos;
         at = expression.find(axis, at + 1)) {
      ++power;
    }
  }
  return power;
}

// True when an expression of that power over the document of `top` stays within
// kMaxXPathWork. A document any input or ParseXML can give has fewer nodes than the work
// allows for the first power; for a higher one the nodes are counted up to the bound.
bool XPathAffordable(int power, pugi::xml_node top) {
  if (power <= 1) return true;
  const auto most = static_cast<std::size_t>(std::pow(kMaxXPathWork, 1.0 / power));
  std::size_t nodes = 1;
  ForEachDescendant(top, [&nodes, most](pugi::xml_node) { return ++nodes <= most; });
  return nodes <= most;
}

int XPath(lua_State* L) {
  MetadataParser* parser = ScriptApi::Parser(L);
  const std::string_view expression = CheckText(L, 1);
  const pugi::xml_node context = ScriptApi::CurrentXmlNode(parser);
  if (!context) {
    static constexpr char kOutside[] = "LUA XPath needs to be called in an XML callback !";
    ScriptApi::LogText(parser, kLogError, "LUA XPath: ", kOutside);
    lua_pushnil(L);
    lua_pushstring(L, kOutside);
    return 2;
  }
  std::string result;
  std::string failure;
  if (!XPathAffordable(XPathCostPower(expression), context.root())) {
    failure = "expression too costly for the size of the document";
  }
  if (failure.empty()) try {
      const pugi::xpath_query query(std::string(expression).c_str());
      if (query.return_type() == pugi::xpath_type_node_set) {
        const pugi::xpath_node_set set = query.evaluate_node_set(pugi::xpath_node(context));
        if (!set.empty()) {
          const pugi::xpath_node first = set.first();
          if (first.attribute()) {
            result = first.attribute().value();
          } else if (first.node().type() == pugi::node_element) {
            result = first.node().name();
          } else {
            result = first.node().value();
          }
        }
      } else {
        result = query.evaluate_string(pugi::xpath_node(context));
      }
    } catch (const pugi::xpath_exception& e) {
      failure = e.result().description();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  if (!failure.empty()) {
    ScriptApi::LogText(parser, kLogError, "LUA XPath: ", failure);
    lua_pushliteral(L, "");
    return 1;
  }
  lua_pushlstring(L, result.data(), result.size());
  return 1;
}

int SetAlbumArtUrl(lua_State* L) {
  MetadataParser* parser = ScriptApi::Parser(L);
  const std::string_view raw = CheckText(L, 1);
  ScriptApi::CheckRoom(L, raw.size() + base::EscapedSize(raw));
  const std::string url(raw);
  ScriptApi::LogText(parser, kLogVerb5, "LUA: Script set album art URL to ", url);
  ScriptApi::AlbumArt(parser, url);
  return 0;
}

int ToAscii(lua_State* L) {
  std::size_t n = 0;
  const char* s = luaL_checklstring(L, 1, &n);
  ScriptApi::CheckRoom(L, n);
  const std::string ascii = ToAsciiTransliterate(
      std::string_view(s, n), [](void* L) { ScriptApi::PollDeadline(static_cast<lua_State*>(L)); },
      L);
  lua_pushlstring(L, ascii.data(), ascii.size());
  return 1;
}

int SendMetaNow(lua_State* L) {
  MetadataParser* parser = ScriptApi::Parser(L);
  ScriptApi::LogText(parser, kLogVerb5, "LUA: Send metadata now", "");
  ScriptApi::Send(parser);
  return 0;
}

int DoNotSendMeta(lua_State* L) {
  MetadataParser* parser = ScriptApi::Parser(L);
  ScriptApi::LogText(parser, kLogVerb5, "LUA: Do Not Send Metadata", "");
  ScriptApi::MarkSent(parser);
  return 0;
}

int SendMetaDataSong(lua_State* L) {
  MetadataParser* parser = ScriptApi::Parser(L);
  const std::string_view song_text = CheckText(L, 1);
  const std::string_view url_text = CheckText(L, 2);
  ScriptApi::CheckRoom(L, 2 * (song_text.size() + url_text.size() + 2 * kDocumentNodeOverhead));
  const std::string song(song_text);
  const std::string url(url_text);
  ScriptApi::SendSong(parser, song, url);
  return 0;
}

int NewUnboundNode(lua_State* L) {
  ScriptApi::PushNode(L, ScriptApi::Parser(L), pugi::xml_node());
  return 1;
}

int MethodDispatcher(lua_State* L);
int CollectNode(lua_State* L);

// A C++ exception must not reach Lua, which would report it with an arbitrary stack value
// as its error: it becomes a Lua error with a real text.
template <lua_CFunction F>
int Guarded(lua_State* L) {
  char what[160] = "";
  try {
    return F(L);
  } catch (const std::bad_alloc&) {
    std::snprintf(what, sizeof what, "not enough memory");
  } catch (const std::exception& e) {
    std::snprintf(what, sizeof what, "script function failed: %s", e.what());
  }
  return luaL_error(L, "%s", what);
}

}  // namespace

void ScriptApi::Install(lua_State* L) {
  static constexpr luaL_Reg kFunctions[] = {
      {"LogInfo", &Guarded<&LogFunction<kLogInfo>>},
      {"LogWarning", &Guarded<&LogFunction<kLogWarn>>},
      {"LogError", &Guarded<&LogFunction<kLogError>>},
      {"SendMetaDataSong", &Guarded<&SendMetaDataSong>},
      {"UseCharParser", &UseParser<ParserMode::Char>},
      {"UseLineParser", &UseParser<ParserMode::Line>},
      {"UseXmlParser", &UseParser<ParserMode::Xml>},
      {"UseJsonParser", &UseParser<ParserMode::Json>},
      {"ParseXML", &Guarded<&ParseText<true>>},
      {"ParseJSON", &Guarded<&ParseText<false>>},
      {"print", &Guarded<&PrintText>},
      {"XPath", &Guarded<&XPath>},
      {"SetAlbumArtURL", &Guarded<&SetAlbumArtUrl>},
      {"ToAscii", &Guarded<&ToAscii>},
      {"SendMetaNow", &Guarded<&SendMetaNow>},
      {"DoNotSendMeta", &Guarded<&DoNotSendMeta>},
      {"XMLNode", &Guarded<&NewUnboundNode>},
  };
  for (const luaL_Reg& f : kFunctions) {
    lua_pushcfunction(L, f.func);
    lua_setglobal(L, f.name);
  }
  // The metatable of the holders' userdata; scripts can neither read nor replace it.
  luaL_newmetatable(L, kNodeMetatable);
  lua_pushcfunction(L, &CollectNode);
  lua_setfield(L, -2, "__gc");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 1);
  // One closure per method, shared by every XMLNode object of the state.
  for (int i = 0; i < 4; ++i) {
    lua_pushinteger(L, i);
    lua_pushcclosure(L, &Guarded<&MethodDispatcher>, 1);
    lua_setfield(L, LUA_REGISTRYINDEX, kMethodKeys[i]);
  }
  lua_pushboolean(L, 0);
  lua_setglobal(L, "RDSMode");

  MetadataParser* parser = Parser(L);
  lua_pushlightuserdata(L, reinterpret_cast<void*>(parser->print_sink_));
  lua_setfield(L, LUA_REGISTRYINDEX, "__km_print_function");
  lua_pushlightuserdata(L, parser->print_user1_);
  lua_setfield(L, LUA_REGISTRYINDEX, "__km_print_userdata1");
  lua_pushlightuserdata(L, parser->print_user2_);
  lua_setfield(L, LUA_REGISTRYINDEX, "__km_print_userdata2");
}

void ScriptApi::PushNode(lua_State* L, MetadataParser* parser, pugi::xml_node node) {
  lua_createtable(L, 1, 4);
  auto** slot = static_cast<MetadataParser::NodeHolder**>(
      lua_newuserdatauv(L, sizeof(MetadataParser::NodeHolder*), 0));
  *slot = nullptr;
  luaL_setmetatable(L, kNodeMetatable);
  *slot = new MetadataParser::NodeHolder{node};
  parser->RegisterHolder(*slot);
  lua_rawseti(L, -2, 0);
  for (int i = 0; i < 4; ++i) {
    lua_getfield(L, LUA_REGISTRYINDEX, kMethodKeys[i]);
    lua_setfield(L, -2, kMethodNames[i]);
  }
}

namespace {

using Holder = MetadataParser::NodeHolder;

}  // namespace

// Method bodies, with access to the parser's document helpers.
struct NodeMethods {
  static int Warn(lua_State* L, MetadataParser* parser, Holder* holder) {
    if (!holder->warned) {
      holder->warned = true;
      lua_Debug ar;
      int line = -1;
      if (lua_getstack(L, 1, &ar) && lua_getinfo(L, "l", &ar)) line = ar.currentline;
      parser->Log(kLogWarn, "Metadata script line " + std::to_string(line) +
                                ": XMLNode used after being replaced by Set(), ignored");
    }
    return 0;
  }

  // The optional text argument: absent or nil gives none; anything else must be a text.
  static bool OptionalText(lua_State* L, int arg, std::string_view* text) {
    if (lua_isnoneornil(L, arg)) return false;
    std::size_t n = 0;
    const char* s = luaL_checklstring(L, arg, &n);
    *text = std::string_view(s, n);
    return true;
  }

  static void SetText(pugi::xml_node element, std::string_view text) {
    element.text().set(std::string(text).c_str());
  }

  static int Add(lua_State* L, MetadataParser* parser, Holder* holder) {
    if (holder->removed) {
      Warn(L, parser, holder);
      lua_pushvalue(L, 1);
      return 1;
    }
    if (!holder->node) return luaL_error(L, "XMLNode:Add on an unbound node");
    const std::string name = CheckName(L, 2, "Add", "element");
    std::string_view text;
    const bool has_text = OptionalText(L, 3, &text);
    ScriptApi::CheckRoom(L, 2 * kDocumentNodeOverhead + name.size() + text.size());
    pugi::xml_node child = holder->node.append_child(name.c_str());
    if (has_text && child) SetText(child, text);
    if (child) parser->DocumentGrew(CountedBytes(child));
    ScriptApi::PushNode(L, parser, child);
    return 1;
  }

  static int AddAttribute(lua_State* L, MetadataParser* parser, Holder* holder) {
    if (holder->removed) {
      Warn(L, parser, holder);
      lua_pushvalue(L, 1);
      return 1;
    }
    if (!holder->node || holder->node.type() != pugi::node_element) {
      return luaL_error(L, "XMLNode:AddAttribute on a non-element node");
    }
    const std::string name = CheckName(L, 2, "AddAttribute", "attribute");
    const std::string value(luaL_checkstring(L, 3));
    ScriptApi::CheckRoom(L, kDocumentNodeOverhead + name.size() + value.size());
    pugi::xml_attribute attribute = holder->node.attribute(name.c_str());
    if (!attribute) {
      attribute = holder->node.append_attribute(name.c_str());
      if (attribute) parser->DocumentGrew(kDocumentNodeOverhead + std::strlen(attribute.name()));
    }
    parser->DocumentShrank(std::strlen(attribute.value()));
    attribute.set_value(value.c_str());
    parser->DocumentGrew(std::strlen(attribute.value()));
    lua_pushvalue(L, 1);
    return 1;
  }

  static int Set(lua_State* L, MetadataParser* parser, Holder* holder) {
    if (holder->removed) {
      Warn(L, parser, holder);
      lua_pushvalue(L, 1);
      return 1;
    }
    if (!holder->node) return luaL_error(L, "XMLNode:Set on an unbound node");
    const std::string name = CheckName(L, 2, "Set", "element");
    std::string_view text;
    const bool has_text = OptionalText(L, 3, &text);
    pugi::xml_node child;
    for (pugi::xml_node c : holder->node.children(name.c_str())) {
      if (c.type() == pugi::node_element) {
        child = c;
        break;
      }
    }
    if (!child) {
      ScriptApi::CheckRoom(L, 2 * kDocumentNodeOverhead + name.size() + text.size());
      child = holder->node.append_child(name.c_str());
      if (has_text && child) SetText(child, text);
      if (child) parser->DocumentGrew(CountedBytes(child));
    } else {
      parser->RemoveChildren(child);
      if (has_text) {
        ScriptApi::CheckRoom(L, kDocumentNodeOverhead + text.size());
        const std::size_t before = CountedBytes(child);
        SetText(child, text);
        parser->DocumentGrew(CountedBytes(child) - before);
      }
    }
    ScriptApi::PushNode(L, parser, child);
    return 1;
  }

  static int GetName(lua_State* L, MetadataParser* parser, Holder* holder) {
    if (holder->removed) {
      Warn(L, parser, holder);
      lua_pushliteral(L, "");
      return 1;
    }
    if (!holder->node) return luaL_error(L, "XMLNode:GetName on an unbound node");
    lua_pushstring(L, holder->node.name());
    return 1;
  }
};

namespace {

int MethodDispatcher(lua_State* L) {
  const lua_Integer index = lua_tointeger(L, lua_upvalueindex(1));
  MetadataParser* parser = ScriptApi::Parser(L);
  Holder* holder = nullptr;
  Holder collected;  // stands for a collected holder: bound to nothing
  if (lua_type(L, 1) == LUA_TTABLE) {
    lua_rawgeti(L, 1, 0);
    auto** slot = static_cast<Holder**>(luaL_testudata(L, -1, kNodeMetatable));
    lua_pop(L, 1);
    if (slot != nullptr) {
      holder = *slot;
      if (holder == nullptr) holder = &collected;
    }
  }
  if (holder == nullptr) return luaL_argerror(L, 1, "XMLNode expected");
  switch (index) {
    case 0:
      return NodeMethods::Add(L, parser, holder);
    case 1:
      return NodeMethods::AddAttribute(L, parser, holder);
    case 2:
      return NodeMethods::Set(L, parser, holder);
    default:
      return NodeMethods::GetName(L, parser, holder);
  }
}

// Frees the holder once; a second call on the same userdata finds nothing to free.
int CollectNode(lua_State* L) {
  auto** slot = static_cast<Holder**>(luaL_testudata(L, 1, kNodeMetatable));
  if (slot == nullptr || *slot == nullptr) return 0;
  Holder* holder = *slot;
  *slot = nullptr;
  ScriptApi::Unregister(ScriptApi::Parser(L), holder);
  delete holder;
  return 0;
}

}  // namespace

}  // namespace castplug::metadata
