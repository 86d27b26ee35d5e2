// The parameter-description document (`vars`, root `process`) as castplug holds it in
// memory: its element types with their attributes and children, reading a text into it,
// writing it back as indented XML, and the completion of a freshly read document
// (`Initialize`). The merge engine (castplug/subplug/varsmuxer) builds on it.
// Every element below the root is an `Element` whose `Kind` fixes, through one table,
// its attributes in output order (with their types) and its kinds of children.
// Plain values: one document belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castplug::vars {

// The element types of the document.
enum class Kind : uint8_t {
  Define,
  Scale,
  Scale_Item,
  Struct,
  Object,
  Var_List,
  Object_Var,
  VuPanel,
  VuPanel_Row,
  Workspace,
  WsBlocInfo,
  WsVu,
  WsDiagram,
  WsFullTab,
  WsConfig,
  WsRow,
  WsGroup,
  WsTable,
  WsSetup,
  WsItem,
  VuTableItem,
  VuTable,
  PresetBar,
  StatusBar,
  ChannelBar,
  ObjectList,
  ObjectOrInsert,
  WsControl,
  WsControlScales,
};

// Attribute flags of the kind table.
inline constexpr uint8_t kAttrAlways = 0x01;  // written even when empty
inline constexpr uint8_t kAttrPath = 0x02;    // holds variable paths
inline constexpr uint8_t kAttrInt = 0x04;     // an integer, omitted when 0
inline constexpr uint8_t kAttrFlag = 0x08;    // a flag, written as "true"
inline constexpr uint8_t kAttrRef = 0x10;  // part of a variable reference (var, object_path, gate)

struct AttrSpec {
  const char* name;
  uint8_t flags;
};

// Child slot flags.
inline constexpr uint8_t kChildOne = 0x01;     // at most one; later ones are dropped
inline constexpr uint8_t kChildAlways = 0x02;  // made empty when missing, always written

struct ChildSlot {
  const char* tag;  // null: any element name without a slot of its own
  Kind kind;
  uint8_t flags;
};

struct KindSpec {
  const char* type_name;
  std::span<const AttrSpec> attrs;
  std::span<const ChildSlot> children;  // in output order
  bool cdata_text;                      // its text is kept and written as CDATA
};

const KindSpec& SpecOf(Kind kind);

// One element below the root.
struct Element {
  Kind kind = Kind::WsControl;
  std::string tag;  // its own element name
  // Present attributes as (index into SpecOf(kind).attrs, value), in index order.
  std::vector<std::pair<uint8_t, std::string>> attrs;
  std::vector<Element> children;  // in reading (or merging) order
  std::vector<uint8_t> slots;     // the child slot of each child
  std::string text;

  Element() = default;
  Element(Kind k, std::string t) : kind(k), tag(std::move(t)) {}

  // The attribute's value, "" when absent. `name` must be an attribute of the kind.
  const std::string& Get(std::string_view name) const;
  // Sets (or, with "", removes) the attribute.
  void Set(std::string_view name, std::string value);
  bool Has(std::string_view name) const { return !Get(name).empty(); }

  // Appends `child` into the slot that its tag takes in this kind (kind must match).
  void AddChild(Element child);
  // The children of the slot whose tag is `tag` (null: the "any" slot), in order.
  template <typename F>
  void ForEach(const char* tag, F&& f);
  template <typename F>
  void ForEach(const char* tag, F&& f) const;
  // A new child slot view: indices of children in slot `slot`.
  int SlotIndex(const char* tag) const;
};

// An object list of the root (`preset`, `settings`) with its base path (not written).
struct ObjectList {
  Element list{Kind::ObjectList, "preset"};
  std::string base_path;
};

// Insert positions and their names; any other value has the empty name.
using InsertPos = int32_t;
std::string_view InsertPosString(InsertPos pos);

// The root of a document.
struct Process {
  std::string Title;
  std::string DefaultName;
  std::string PresetExtension;
  std::vector<Element> Define;
  std::vector<Element> DefineInCode;
  std::vector<Element> Scale;
  std::vector<Element> Struct;
  std::vector<Element> Object;
  ObjectList Preset;
  ObjectList Settings;
  std::vector<Element> PresetBar;
  Element StatusBar{Kind::StatusBar, "statusbar"};
  Element VuTable{Kind::VuTable, "vutable"};
  Element ChannelBar{Kind::ChannelBar, "channelbar"};
  std::string Options;  // inner XML, as read
  std::set<std::string> MergedModules;

  Process();

  // The document as XML: no declaration, root `process`, every line starting with
  // `prefix` and `indent` once per level, explicit end tags.
  std::string MarshalXML(std::string_view prefix, std::string_view indent) const;

  // Completes a freshly read document for module path `module` (empty for the base
  // description). Run exactly once per document. The error text, or nullopt.
  std::optional<std::string> Initialize(std::string_view module);

  // `text` with the document's defines substituted as whole words, pass after pass until
  // nothing changes. Errors (instead of looping or growing without end): a define with an
  // empty id, a define that refers to itself (directly or through others), a result
  // longer than kMaxDefineText.
  std::expected<std::string, std::string> ReplaceDefines(std::string_view text) const;

  // Completion of one path attribute value: split at "|", then ":", each piece a path.
  std::string initialize_VarPath_recurse(std::string_view module, std::string_view value) const;
  std::string initialize_VarPath(std::string_view module, std::string_view path) const;
  // Rewrites the path attributes of `element` itself (not its children, not its
  // variable reference).
  void initialize_VarPath_FromTag(std::string_view module, Element& element) const;
};

inline constexpr size_t kMaxDefineText = 64 * 1024;

// Reads a document. The error is the XML parser's message, or names the attribute of
// integer or flag type that does not parse.
std::expected<Process, std::string> ReadProcess(std::string_view text);

template <typename F>
void Element::ForEach(const char* tag, F&& f) {
  const int slot = SlotIndex(tag);
  for (size_t i = 0; i < children.size(); ++i) {
    if (slots[i] == slot) f(children[i]);
  }
}
template <typename F>
void Element::ForEach(const char* tag, F&& f) const {
  const int slot = SlotIndex(tag);
  for (size_t i = 0; i < children.size(); ++i) {
    if (slots[i] == slot) f(children[i]);
  }
}

}  // namespace castplug::vars
