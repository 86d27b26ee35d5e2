/*
 * Finds members of RapidJSON objects by name and detects repeated names, visiting nested
 * containers from a work list. Both functions read names by length, so a NUL byte is part of the
 * name.
 */
#include "tools/json/member.h"

#include <set>
#include <vector>

#include "tools/base/strings.h"

namespace jsonutil {

const rapidjson::Value* Member(const rapidjson::Value& object, std::string_view name) {
  if (!object.IsObject()) return nullptr;
  const rapidjson::Value* folded = nullptr;
  for (const auto& m : object.GetObject()) {
    const std::string_view key(m.name.GetString(), m.name.GetStringLength());
    if (key == name) return &m.value;
    // With {"cmd":1,"CMD":2} and "Cmd" the first stays; the loop goes on because an exact match
    // may still follow.
    if (folded == nullptr && base::EqualFoldAscii(key, name)) folded = &m.value;
  }
  return folded;
}

std::optional<std::string> DuplicateMember(const rapidjson::Value& value, bool deep) {
  // Iterative, so that a deep document cannot exhaust the stack.
  std::vector<const rapidjson::Value*> pending{&value};
  while (!pending.empty()) {
    const rapidjson::Value* v = pending.back();
    pending.pop_back();
    if (v->IsObject()) {
      std::set<std::string, std::less<>> seen;
      for (const auto& m : v->GetObject()) {
        std::string folded =
            base::FoldAscii(std::string_view(m.name.GetString(), m.name.GetStringLength()));
        // The later spelling is returned, "cmd" for {"Cmd":1,"cmd":2}, and read from m.name again
        // because folded has been moved from.
        if (!seen.insert(std::move(folded)).second) {
          return std::string(m.name.GetString(), m.name.GetStringLength());
        }
        if (deep && (m.value.IsObject() || m.value.IsArray())) pending.push_back(&m.value);
      }
    } else if (deep && v->IsArray()) {
      for (const auto& e : v->GetArray()) {
        if (e.IsObject() || e.IsArray()) pending.push_back(&e);
      }
    }
  }
  return std::nullopt;
}

}  // namespace jsonutil
