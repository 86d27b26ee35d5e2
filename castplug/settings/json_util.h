// JSON helpers shared by castplug's binders: the value and allocator types, the
// indexed member lookup of list members, the short description of an offending
// value that failure texts quote, and the writer/parser settings used for every
// JSON text (decimal limit 13; one bounded, iterative parse of outside input).
// Pure functions; any thread, on values the caller owns.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <utility>

namespace castplug {

using JsonValue = rapidjson::Value;
using JsonAlloc = rapidjson::Document::AllocatorType;
using JsonDocument = rapidjson::Document;
// A JSON value that owns its storage on the general heap, so that it outlives the
// document it came from.
using HeldJsonValue = rapidjson::GenericValue<rapidjson::UTF8<>, rapidjson::CrtAllocator>;

inline constexpr int kJsonMaxDecimalPlaces = 13;

// The member under `name` exactly (index -1), else the first member named
// "<name>[<number>" (index = number), else none (MemberEnd(), -1).
std::pair<JsonValue::MemberIterator, int64_t> JsonFindMemberIndexed(JsonValue& object,
                                                                    const char* name);
std::pair<JsonValue::ConstMemberIterator, int64_t> JsonFindMemberIndexed(const JsonValue& object,
                                                                         const char* name);

// "<Type> (<compact JSON>)". Values of password-type members inside the value are
// masked, and a description longer than kJsonDescribeLimit bytes is cut with "...".
inline constexpr size_t kJsonDescribeLimit = 512;
std::string JsonDescribe(const JsonValue& value);
// The same with the whole value masked: for a value that stands where a secret belongs.
std::string JsonDescribeSecret(const JsonValue& value);

// The one masking of JSON texts that may be logged or quoted, parsed or not: the value of
// every member whose name (escapes decoded) is a password-type member is written as the
// marker text, whatever its type, unless it is the empty string. Works on the text alone,
// in one pass, so that a text that does not parse is masked too; cut to `limit` bytes as
// CutUtf8 cuts.
std::string MaskJsonText(std::string_view text, size_t limit = kJsonDescribeLimit);
// Compact JSON text with the values of password-type members masked (MaskJsonText, uncut).
std::string JsonToMaskedString(const JsonValue& value);
// `text` cut to at most `limit` bytes on a UTF-8 character boundary, with "..." added
// when anything was cut.
std::string CutUtf8(std::string text, size_t limit);

// Compact JSON text of any value, with the decimal limit of 13.
std::string JsonToString(const JsonValue& value);
std::string JsonToString(const HeldJsonValue& value);
std::string JsonToStringPretty(const JsonValue& value);

// Arrays and objects nested deeper than this are refused by every parse of outside input.
inline constexpr int kMaxJsonDepth = 256;

// The outcome of a bounded parse: the JSON library's code and offset; a text nested too deep
// ends with kParseErrorTermination at the first level past the limit.
struct JsonParseOutcome {
  rapidjson::ParseResult result;
  bool too_deep = false;
  bool ok() const { return !result.IsError(); }
  // The JSON library's English text, or "nested deeper than 256".
  std::string Text() const;
};

// The one parse of outside input (requests, sub-plug-in answers, stored state): standard
// JSON by the iterative parser, nothing but whitespace after the root, and the nesting
// checked while parsing, so that no value deeper than kMaxJsonDepth is ever built and every
// recursive walk of a parsed value (copy, write, compare) stays shallow. On failure the
// document keeps the value it had.
JsonParseOutcome JsonParseBounded(std::string_view text, JsonDocument& doc);
JsonParseOutcome JsonParseBounded(std::istream& in, JsonDocument& doc);

// The request rules: a UTF-8 byte-order mark skipped, then JsonParseBounded. False with the
// reason (the outcome's text) on failure.
bool ParseJsonRequest(std::string_view text, JsonDocument& doc, std::string& error);

// JsonParseBounded; false and an error text with the offset on failure.
bool JsonParse(std::string_view text, JsonDocument& doc, std::string* error = nullptr);

bool IsPasswordMember(std::string_view name);
inline constexpr const char* kPasswordHidden = "\xE2\x91\xA3password hidden\xE2\x91\xA3";

}  // namespace castplug
