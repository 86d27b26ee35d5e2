#include "tools/json/member.h"

#include "tools/base/strings.h"

namespace jsonutil {

const rapidjson::Value* Member(const rapidjson::Value& object, std::string_view name) {
  if (!object.IsObject()) return nullptr;
  const rapidjson::Value* folded = nullptr;
  for (const auto& m : object.GetObject()) {
    const std::string_view key(m.name.GetString(), m.name.GetStringLength());
    if (key == name) return &m.value;
    if (folded == nullptr && base::EqualFoldAscii(key, name)) folded = &m.value;
  }
  return folded;
}

}  // namespace jsonutil
