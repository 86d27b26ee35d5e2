/*
 * Builds the base description on first request: reads a template linked into the program, fills
 * its empty enumeration scales from the settings tables and writes it back as text. An unreadable
 * template throws std::logic_error out of BaseVarsXml.
 */
#include "castplug/subplug/varsschema/base_vars.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#include "castplug/settings/enums.h"
#include "castplug/subplug/vars/vars.h"

extern const char kBaseVarsTemplate[];
extern const std::size_t kBaseVarsTemplate_size;

namespace castplug {

namespace {

std::string BuildBaseVars() {
  auto read = vars::ReadProcess(std::string_view(kBaseVarsTemplate, kBaseVarsTemplate_size));
  if (!read) throw std::logic_error("base parameter description: " + read.error());
  for (vars::Element& scale : read->Scale) {
    // A scale that already lists values keeps them.
    if (scale.Get("mode") != "enum" || !scale.children.empty()) continue;
    for (const EnumTable* table : AllEnumTables()) {
      if (scale.Get("id") != table->name) continue;
      for (const EnumEntry& entry : table->values) {
        vars::Element value(vars::Kind::Scale_Item, "value");
        value.Set("id", entry.id);
        value.Set("name", entry.name);
        // The first value is numbered; the others count on from it.
        if (scale.children.empty()) value.Set("value", "0");
        if (entry.title) value.Set("title", entry.title);
        scale.AddChild(std::move(value));
      }
    }
  }
  return read->MarshalXML("", " ");
}

}  // namespace

std::string_view BaseVarsXml() {
  // If building throws, the static stays uninitialised and the next call tries again.
  static const std::string text = BuildBaseVars();
  return text;
}

}  // namespace castplug
