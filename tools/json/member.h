// Member lookup of JSON objects (RapidJSON) that accepts names differing in case, the way
// the program's stored documents and commands have always been read. Pure: any thread.
#pragma once

#include <rapidjson/document.h>

#include <string_view>

namespace jsonutil {

// The member named `name`: an exact match first, else the first whose name differs only in
// the case of ASCII letters. Null when there is none or `object` is not an object.
const rapidjson::Value* Member(const rapidjson::Value& object, std::string_view name);

}  // namespace jsonutil
