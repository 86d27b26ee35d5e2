// JSON helpers of the command client over RapidJSON: parsing of outside input with the
// iterative parser, member lookup without regard to case, and record field tables.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <string_view>

#include "process/commands/commands.h"

namespace commands::json {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

base::Status Parse(std::string_view text, rapidjson::Document& doc);
// The member named `name`: an exact match first, else one that differs only in case.
const rapidjson::Value* Member(const rapidjson::Value& object, std::string_view name);
std::string Serialize(const rapidjson::Value& v);
void WriteString(Writer& w, std::string_view s);
// Writes a JSON text after checking it, compacted.
base::Status WriteRaw(Writer& w, std::string_view json);

void Write(Writer& w, const Status& v);
void Write(Writer& w, const Info& v);
void Write(Writer& w, const FactoryDescr& v);
void Write(Writer& w, const PresetDescr& v);
void Write(Writer& w, const SetupAccount& v);
base::Status Read(const rapidjson::Value& j, Status& v);
base::Status Read(const rapidjson::Value& j, Info& v);
base::Status Read(const rapidjson::Value& j, FactoryDescr& v);
base::Status Read(const rapidjson::Value& j, PresetDescr& v);

}  // namespace commands::json
