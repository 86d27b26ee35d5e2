// JSON helpers shared by castplug's binders: the value and allocator types, the
// indexed member lookup of list members, the short description of an offending
// value that failure texts quote, and the writer/parser settings used for every
// JSON text (decimal limit 13; iterative parsing of outside input).
// Pure functions; any thread, on values the caller owns.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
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

// Compact JSON text with the values of password-type members masked.
std::string JsonToMaskedString(const JsonValue& value);
// `text` cut to at most `limit` bytes on a UTF-8 character boundary, with "..." added
// when anything was cut.
std::string CutUtf8(std::string text, size_t limit);

// Compact JSON text of any value, with the decimal limit of 13.
std::string JsonToString(const JsonValue& value);
std::string JsonToString(const HeldJsonValue& value);
std::string JsonToStringPretty(const JsonValue& value);

// Parses outside input with the iterative parser; false and an error text on failure.
bool JsonParse(std::string_view text, JsonDocument& doc, std::string* error = nullptr);

bool IsPasswordMember(std::string_view name);
inline constexpr const char* kPasswordHidden = "\xE2\x91\xA3password hidden\xE2\x91\xA3";

}  // namespace castplug
