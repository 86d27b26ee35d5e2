// Member lookup of JSON objects (RapidJSON) that accepts names differing in case, the way
// the program's stored documents and commands have always been read. Pure: any thread.
#pragma once

#include <rapidjson/document.h>

#include <optional>
#include <string>
#include <string_view>

namespace jsonutil {

// The member named `name`: an exact match first, else the first whose name differs only in
// the case of ASCII letters. Null when there is none or `object` is not an object.
const rapidjson::Value* Member(const rapidjson::Value& object, std::string_view name);

// The first member name of `value` (an object, or with `deep` any object or array below it)
// that another member of the same object repeats, names compared as Member compares them
// (ASCII letters without regard to case). With no such name, none. A document with repeated
// names reads differently to readers that take the first and readers that take the last.
std::optional<std::string> DuplicateMember(const rapidjson::Value& value, bool deep);

}  // namespace jsonutil
