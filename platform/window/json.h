// JSON of the window's bindings, both directions: the page's arguments are decoded into
// typed values and results are encoded back. A record is an object whose members are
// named after its fields (a table `kJsonFields` of the record); decoding matches member
// names without regard to case, ignores unknown members and leaves a field as it was
// for null. A list written from an empty std::optional is null.
// Pure functions: any thread.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tools/base/error.h"

namespace webview::json {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
using Value = rapidjson::Value;

// Any JSON value, kept as its compact text.
struct RawJson {
  std::string text = "null";
  bool operator==(const RawJson&) const = default;
};

// One field of a record's table: its JSON name and the member pointer.
template <typename C, typename M>
struct Field {
  std::string_view name;
  M C::*member;
};
template <typename C, typename M>
constexpr Field<C, M> F(std::string_view name, M C::*member) {
  return {name, member};
}

template <typename T>
concept Record = requires {
  T::kJsonFields;
};

// Parses outside input with the iterative parser; "json: <reason> at offset <n>".
base::Status Parse(std::string_view text, rapidjson::Document& doc);
std::string Serialize(const Value& v);
// "null", "bool", "number", "string", "array" or "object".
std::string_view KindName(const Value& v);
// "json: cannot decode <kind> into <type>".
base::Error DecodeError(const Value& v, std::string_view type);
// The member `name` of an object: exact match first, else one that differs only in case.
const Value* Member(const Value& object, std::string_view name);
bool WriteString(Writer& w, std::string_view s);

template <typename T>
bool Write(Writer& w, const T& v);
template <typename T>
base::Status Read(const Value& j, T& v);

namespace detail {
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <typename T>
bool Write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return w.Int64(v);
  } else if constexpr (std::is_integral_v<T>) {
    return w.Uint64(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return w.Double(static_cast<double>(v));  // false for NaN and infinities
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return WriteString(w, std::string_view(v));
  } else if constexpr (std::is_same_v<T, RawJson>) {
    rapidjson::Document doc;
    if (!Parse(v.text, doc)) return false;
    return doc.Accept(w);
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? Write(w, *v) : w.Null();
  } else if constexpr (detail::IsVector<T>::value) {
    if (!w.StartArray()) return false;
    for (const auto& e : v)
      if (!Write(w, e)) return false;
    return w.EndArray();
  } else if constexpr (Record<T>) {
    if (!w.StartObject()) return false;
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          ((ok = ok && WriteString(w, f.name) && Write(w, v.*(f.member))), ...);
        },
        T::kJsonFields);
    return ok && w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON encoding for this type");
  }
}

template <typename T>
base::Status Read(const Value& j, T& v) {
  if (j.IsNull()) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.IsBool()) return base::Fail(DecodeError(j, "bool"));
    v = j.GetBool();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (!j.IsInt64() || j.GetInt64() < std::numeric_limits<T>::min() ||
        j.GetInt64() > std::numeric_limits<T>::max())
      return base::Fail(DecodeError(j, "int"));
    v = static_cast<T>(j.GetInt64());
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.IsUint64() || j.GetUint64() > std::numeric_limits<T>::max())
      return base::Fail(DecodeError(j, "uint"));
    v = static_cast<T>(j.GetUint64());
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.IsNumber()) return base::Fail(DecodeError(j, "float"));
    v = static_cast<T>(j.GetDouble());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.IsString()) return base::Fail(DecodeError(j, "string"));
    v.assign(j.GetString(), j.GetStringLength());
  } else if constexpr (std::is_same_v<T, RawJson>) {
    v.text = Serialize(j);
  } else if constexpr (detail::IsOptional<T>::value) {
    typename T::value_type e{};
    if (auto st = Read(j, e); !st) return st;
    v = std::move(e);
  } else if constexpr (detail::IsVector<T>::value) {
    if (!j.IsArray()) return base::Fail(DecodeError(j, "array"));
    T out;
    for (const auto& e : j.GetArray()) {
      typename T::value_type item{};
      if (auto st = Read(e, item); !st) return st;
      out.push_back(std::move(item));
    }
    v = std::move(out);
  } else if constexpr (Record<T>) {
    if (!j.IsObject()) return base::Fail(DecodeError(j, "object"));
    base::Status st;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (!st) return;
            if (const Value* m = Member(j, field.name)) st = Read(*m, v.*(field.member));
          };
          (one(f), ...);
        },
        T::kJsonFields);
    return st;
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this type");
  }
  return {};
}

// The compact JSON text of `v`; fails with "json: unsupported value" (a NaN or an
// infinity, text that is not UTF-8 is written with replacement characters).
template <typename T>
base::Result<std::string> Encode(const T& v) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  if (!Write(w, v)) return base::Fail(base::Error::New("json: unsupported value"));
  return std::string(buf.GetString(), buf.GetSize());
}

template <typename T>
base::Status Decode(std::string_view text, T& v) {
  rapidjson::Document doc;
  if (auto st = Parse(text, doc); !st) return st;
  return Read(doc, v);
}

// A JSON string literal of `text` (valid UTF-8 after replacement of invalid bytes); it
// is also a valid JavaScript string literal.
std::string QuoteString(std::string_view text);

}  // namespace webview::json
