// How Feed delivers received text to the script: bytes, lines, XML events or JSON values.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <string>
#include <vector>

#include "castplug/metadata/script/lua_api.h"
#include "castplug/metadata/script/metadata_parser.h"
#include "tools/base/thread.h"

namespace castplug::metadata {

namespace {

int PushByte(lua_State* L, MetadataParser*, const void* data) {
  lua_pushnumber(L, static_cast<lua_Number>(*static_cast<const unsigned char*>(data)));
  return 1;
}

int PushString(lua_State* L, MetadataParser*, const void* data) {
  const auto* text = static_cast<const std::string*>(data);
  lua_pushlstring(L, text->data(), text->size());
  return 1;
}

int PushCString(lua_State* L, MetadataParser*, const void* data) {
  lua_pushstring(L, static_cast<const char*>(data));
  return 1;
}

int PushElementStart(lua_State* L, MetadataParser*, const void* data) {
  const pugi::xml_node element(static_cast<pugi::xml_node_struct*>(const_cast<void*>(data)));
  lua_pushstring(L, element.name());
  lua_newtable(L);
  for (pugi::xml_attribute a : element.attributes()) {
    lua_pushstring(L, a.value());
    lua_setfield(L, -2, a.name());
  }
  return 2;
}

bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Every run of white space becomes one blank; none is left at either end.
void NormaliseText(pugi::xml_node top) {
  ForEachDescendant(top, [](pugi::xml_node node) {
    if (node.type() != pugi::node_pcdata) return;
    const char* value = node.value();
    std::string out;
    bool space = false;
    for (const char* c = value; *c != '\0'; ++c) {
      if (IsXmlSpace(*c)) {
        space = !out.empty();
      } else {
        if (space) out += ' ';
        space = false;
        out += *c;
      }
    }
    if (out != value) node.set_value(out.c_str());
  });
}

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool PushJsonValue(lua_State* L, MetadataParser* parser, const rapidjson::Value& value, int depth);

struct JsonPush {
  const rapidjson::Value* value;
};

}  // namespace

bool MetadataParser::FeedCharacters(std::string_view text) {
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    bool called = false;
    if (!CallGlobal("OnCharacterReceived", &PushByte, &byte, &called)) return false;
    if (!called) return true;
  }
  return true;
}

bool MetadataParser::DeliverLine(bool* stop) {
  bool called = false;
  const bool ok = CallGlobal("OnLineReceived", &PushString, &line_buffer_, &called);
  line_buffer_.clear();
  *stop = !ok || !called;
  return ok;
}

bool MetadataParser::FlushPendingLine() {
  bool stop = false;
  return DeliverLine(&stop);
}

// Lines are joined across pieces: the bytes after the last separator wait in the run's line
// buffer for the next piece (or FinishRun), and a CR at the end of a piece followed by an LF
// at the start of the next ends one line.
bool MetadataParser::FeedLines(std::string_view text) {
  std::size_t i = 0;
  if (line_cr_pending_ && !text.empty()) {
    if (text[0] == '\n') i = 1;
    line_cr_pending_ = false;
  }
  bool stop = false;
  while (i < text.size()) {
    // The bytes up to the next separator join the line buffer. A full buffer is delivered
    // before more bytes join it, so a line of exactly kMaxLineBytes arrives once, whole.
    const std::size_t end = std::min(text.find_first_of("\r\n", i), text.size());
    while (i < end) {
      if (line_buffer_.size() >= kMaxLineBytes) {
        const bool ok = DeliverLine(&stop);
        if (stop) {
          line_buffer_.clear();
          return ok;
        }
      }
      const std::size_t take = std::min(end - i, kMaxLineBytes - line_buffer_.size());
      line_buffer_.append(text.substr(i, take));
      i += take;
    }
    if (i == text.size()) break;
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size()) {
        if (text[i + 1] == '\n') ++i;
      } else {
        line_cr_pending_ = true;
      }
    }
    const bool ok = DeliverLine(&stop);
    if (stop) {
      line_cr_pending_ = false;
      return ok;
    }
    ++i;
  }
  return true;
}

bool MetadataParser::FeedXml(std::string_view text, bool quiet) {
  pugi::xml_document doc;
  const pugi::xml_parse_result result = doc.load_buffer(
      text.data(), text.size(), pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8);
  if (!result) {
    if (!quiet && LogEnabled(kLogError)) {
      Log(kLogError, std::string("Metadata parser: XML parsing failed: ") + result.description() +
                         " [offset " + std::to_string(result.offset) + "]");
    }
    return false;
  }
  NormaliseText(doc);
  std::vector<pugi::xml_node> roots;
  for (pugi::xml_node child : doc.children()) {
    if (child.type() == pugi::node_element) roots.push_back(child);
  }
  if (roots.empty()) {
    if (!quiet) Log(kLogError, "Metadata parser: XML parsing failed: no root element");
    return false;
  }
  // A root whose walk failed leaves no half-built document behind. A callback error makes
  // the feed fail; a root refused for its depth does not: it was handled, and feeding it
  // again would only walk it again.
  bool all_delivered = true;
  auto deliver = [&](pugi::xml_node root) {
    xml_too_deep_ = false;
    if (!DeliverXmlRoot(root)) {
      ResetDocument();
      if (!xml_too_deep_) all_delivered = false;
    }
  };
  if (roots.size() == 1) {
    deliver(roots[0]);
  } else {
    for (std::size_t i = 0; i < roots.size(); ++i) {
      if (StopFeedAtDeadline()) return false;
      if (i > 0) ResetDocument();
      pugi::xml_document single;
      single.append_copy(roots[i]);
      deliver(single.document_element());
    }
  }
  return all_delivered;
}

bool MetadataParser::DeliverXmlRoot(pugi::xml_node root) {
  bool ok = WalkXmlNode(root, 1);
  if (ok) {
    current_xml_node_ = root;
    ok = CallGlobal("OnXMLParsed", nullptr, nullptr);
  }
  current_xml_node_ = pugi::xml_node();
  return ok;
}

bool MetadataParser::WalkXmlNode(pugi::xml_node node, int depth) {
  if (depth > kXmlNestingLimit) {
    xml_too_deep_ = true;
    Log(kLogError, "Metadata parser: XML nesting deeper than " + std::to_string(kXmlNestingLimit) +
                       ", input rejected");
    return false;
  }
  current_xml_node_ = node;
  if (node.type() == pugi::node_element) {
    if (!CallGlobal("OnElementStart", &PushElementStart, node.internal_object())) return false;
    for (pugi::xml_node child : node.children()) {
      if (!WalkXmlNode(child, depth + 1)) {
        current_xml_node_ = pugi::xml_node();
        return false;
      }
    }
    current_xml_node_ = node;
    return CallGlobal("OnElementEnd", &PushCString, node.name());
  }
  if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
    return CallGlobal("OnText", &PushCString, node.value());
  }
  return true;
}

namespace {

bool PushJsonValue(lua_State* L, MetadataParser* parser, const rapidjson::Value& value, int depth) {
  if (depth > kJsonNestingLimit) {
    ScriptApi::Log(
        parser, kLogError,
        "Metadata parser: JSON nesting too deep (>" + std::to_string(kJsonNestingLimit) + ")");
    return false;
  }
  if (!lua_checkstack(L, 4)) {
    ScriptApi::Log(parser, kLogError, "Metadata parser: Lua stack exhausted");
    return false;
  }
  switch (value.GetType()) {
    case rapidjson::kNullType:
      lua_pushnil(L);
      return true;
    case rapidjson::kFalseType:
      lua_pushboolean(L, 0);
      return true;
    case rapidjson::kTrueType:
      lua_pushboolean(L, 1);
      return true;
    case rapidjson::kStringType:
      lua_pushlstring(L, value.GetString(), value.GetStringLength());
      return true;
    case rapidjson::kNumberType:
      if (value.IsInt()) {
        lua_pushinteger(L, value.GetInt());
      } else {
        lua_pushnumber(L, value.GetDouble());
      }
      return true;
    case rapidjson::kArrayType: {
      lua_createtable(L, static_cast<int>(value.Size()), 0);
      lua_Integer index = 1;
      for (const rapidjson::Value& element : value.GetArray()) {
        if (!PushJsonValue(L, parser, element, depth + 1)) return false;
        lua_rawseti(L, -2, index++);
      }
      return true;
    }
    case rapidjson::kObjectType:
      lua_createtable(L, 0, static_cast<int>(value.MemberCount()));
      for (const auto& member : value.GetObject()) {
        lua_pushstring(L, member.name.GetString());
        if (!PushJsonValue(L, parser, member.value, depth + 1)) return false;
        lua_rawset(L, -3);
      }
      return true;
  }
  return false;
}

int PushJsonRoot(lua_State* L, MetadataParser* parser, const void* data) {
  return PushJsonValue(L, parser, *static_cast<const rapidjson::Value*>(data), 0) ? 1 : -1;
}

}  // namespace

bool MetadataParser::FeedJson(std::string_view text, bool quiet) {
  // RapidJSON's string stream stops at a zero byte: give it a terminated copy.
  const std::string source(text);
  // The texts are checked first and only their places kept; each is parsed again when it
  // is delivered, so that at most one parsed text is held at a time.
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;
  for (;;) {
    while (pos < source.size() && IsJsonSpace(source[pos])) ++pos;
    if (pos >= source.size()) break;
    rapidjson::StringStream stream(source.c_str() + pos);
    rapidjson::Document document;
    document.ParseStream<kFlags>(stream);
    if (document.HasParseError()) {
      if (!quiet && LogEnabled(kLogError)) {
        Log(kLogError, std::string("Metadata parser: JSON parsing failed: ") +
                           rapidjson::GetParseError_En(document.GetParseError()) + " (" +
                           std::to_string(pos + document.GetErrorOffset()) + ")");
      }
      return false;
    }
    if (!document.IsObject() && !document.IsArray()) {
      if (!quiet) {
        Log(kLogError,
            "Metadata parser: JSON parsing failed: the root is not an object or an array (" +
                std::to_string(pos) + ")");
      }
      return false;
    }
    starts.push_back(pos);
    pos += stream.Tell();
    if (starts.size() % 1024 == 0 && StopFeedAtDeadline()) return true;
  }
  if (starts.empty()) return false;
  // A text whose callback failed leaves no half-built document behind; the next text
  // follows, until the entry's deadline has passed.
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (StopFeedAtDeadline()) return true;
    if (i > 0) ResetDocument();
    rapidjson::StringStream stream(source.c_str() + starts[i]);
    rapidjson::Document root;
    root.ParseStream<kFlags>(stream);
    if (!CallGlobal("OnJSONParsed", &PushJsonRoot, static_cast<const rapidjson::Value*>(&root))) {
      ResetDocument();
    }
  }
  return true;
}

// Past the deadline a feed delivers nothing more. One line tells it: the callback's own
// error when a callback ended with the run-time limit error, otherwise this one (an inner
// parse of a script function leaves the line to its caller's callback, which the limit ends).
bool MetadataParser::StopFeedAtDeadline() {
  if (expired_) return true;
  if (base::NowNs() < deadline_ && !cancelled_.load(std::memory_order_relaxed)) return false;
  Expire();
  if (parse_depth_ == 0) {
    const std::string text = RunTimeLimitText();
    {
      std::lock_guard errors(error_lock_);
      error_text_ = text;
      last_error_ = text;
    }
    LogEscaped(kLogWarn, "LUA: input not handled: ", text);
  }
  return true;
}

}  // namespace castplug::metadata
