// Internal to the script engine: the Lua headers, the script functions' installer and the
// helpers the parser and the script functions share. Not a contract.
#pragma once

#include <lua.hpp>
#include <string>
#include <string_view>

#include "castplug/metadata/script/metadata_parser.h"

namespace castplug::metadata {

// What an XMLNode object holds: the document node it is bound to. Removing a node from the
// document leaves its holders unbound and marked removed.
struct MetadataParser::NodeHolder {
  pugi::xml_node node;
  bool warned = false;
  bool removed = false;
};

struct ScriptApi {
  static bool Expired(MetadataParser* parser) { return parser->expired_; }
  // Raises the run-time limit error, with the calling script line, once the deadline of
  // the running entry has passed. For the long loops of script functions.
  static void PollDeadline(lua_State* L) { Parser(L)->CheckDeadline(L, 1); }
  // Raises the memory limit error unless `bytes` more fit in the script's memory limit.
  static void CheckRoom(lua_State* L, std::size_t bytes) { Parser(L)->CheckRoom(L, bytes); }
  static bool LogEnabled(MetadataParser* parser, int32_t severity) {
    return parser->LogEnabled(severity);
  }
  static pugi::xml_node Metadata(MetadataParser* parser) { return parser->document_metadata(); }
  // Installs the script functions, the XMLNode metatable and RDSMode into the state on top
  // of L. Raises Lua errors (runs in protected mode).
  static void Install(lua_State* L);
  // Pushes a new XMLNode object bound to node (an empty node: unbound).
  static void PushNode(lua_State* L, MetadataParser* parser, pugi::xml_node node);
  static void Log(MetadataParser* parser, int32_t severity, std::string_view text) {
    parser->Log(severity, text);
  }
  // prefix followed by text with its control characters escaped.
  static void LogText(MetadataParser* parser, int32_t severity, std::string_view prefix,
                      std::string_view text) {
    parser->LogEscaped(severity, prefix, text);
  }
  static void Print(MetadataParser* parser, const std::string& text) {
    if (parser->print_sink_ != nullptr) {
      parser->print_sink_(text.c_str(), parser->print_user1_, parser->print_user2_);
    }
  }
  static void SetMode(MetadataParser* parser, ParserMode mode) { parser->mode_ = mode; }
  static void ProbeBox(MetadataParser* parser, bool on) { parser->probe_box_ = on; }
  static bool EnterParse(MetadataParser* parser) {
    if (parser->parse_depth_ >= parser->limits_.parse_nesting) return false;
    ++parser->parse_depth_;
    return true;
  }
  static void LeaveParse(MetadataParser* parser) { --parser->parse_depth_; }
  // Memory held outside the state by a running script function, counted against the limit
  // until it is given back.
  static void Reserve(MetadataParser* parser, std::size_t bytes) {
    parser->reserved_bytes_ += bytes;
  }
  static void Unreserve(MetadataParser* parser, std::size_t bytes) {
    parser->reserved_bytes_ -= bytes;
  }
  static int ParseNestingLimit(MetadataParser* parser) { return parser->limits_.parse_nesting; }
  static bool FeedXml(MetadataParser* parser, std::string_view text) {
    return parser->FeedXml(text, false);
  }
  static bool FeedJson(MetadataParser* parser, std::string_view text) {
    return parser->FeedJson(text, false);
  }
  static pugi::xml_node CurrentXmlNode(MetadataParser* parser) { return parser->current_xml_node_; }
  static void AlbumArt(MetadataParser* parser, const std::string& url) {
    if (parser->album_art_sink_) parser->album_art_sink_(*parser, std::filesystem::path(url));
  }
  static void Send(MetadataParser* parser) { parser->SendMetadata(); }
  static void MarkSent(MetadataParser* parser) { parser->metadata_sent_ = true; }
  static void SendSong(MetadataParser* parser, const std::string& song, const std::string& url) {
    pugi::xml_node metadata = parser->document_metadata();
    if (metadata) {
      SetOrRemoveChild(parser, metadata, "compact_song", song);
      SetOrRemoveChild(parser, metadata, "url", url);
    }
    parser->SendMetadata();
  }
  static void SetOrRemoveChild(MetadataParser* parser, pugi::xml_node parent, const char* name,
                               const std::string& text) {
    pugi::xml_node child = parent.child(name);
    if (text.empty()) {
      if (child) parser->RemoveNode(child);
      return;
    }
    const std::size_t before = child ? CountedBytes(child) : 0;
    if (!child) child = parent.append_child(name);
    child.text().set(text.c_str());
    parser->DocumentShrank(before);
    parser->DocumentGrew(CountedBytes(child));
  }
  static void Unregister(MetadataParser* parser, MetadataParser::NodeHolder* holder) {
    parser->UnregisterHolder(holder);
  }
  static MetadataParser* Parser(lua_State* L) {
    return *static_cast<MetadataParser**>(lua_getextraspace(L));
  }
};

// A text argument up to its first zero byte.
inline std::string_view CheckText(lua_State* L, int arg) {
  std::size_t n = 0;
  const char* s = luaL_checklstring(L, arg, &n);
  std::string_view text(s, n);
  return text.substr(0, text.find('\0'));
}

}  // namespace castplug::metadata
