/*
 * Reads an XML description into a tree of Elements and writes such a tree back in a fixed layout.
 * Tables give each Kind its attributes and child slots; reading, editing and writing all consult
 * them, so what a table does not list is dropped on reading. ReadProcess hands each section below
 * the root to the recursive readers, and MarshalXML walks the result with Writer. An Element keeps
 * its attributes sorted by table index and its slots parallel to its children, and the writer
 * depends on both.
 */
#include "castplug/subplug/vars/vars.h"

#include <array>
#include <charconv>
#include <pugixml.hpp>
#include <stdexcept>

#include "tools/base/escape.h"

namespace castplug::vars {

namespace {

constexpr uint8_t A = kAttrAlways;
constexpr uint8_t P = kAttrPath;
constexpr uint8_t I = kAttrInt;
constexpr uint8_t F = kAttrFlag;
constexpr uint8_t R = kAttrPath | kAttrRef;

// The position of an entry is the index stored in Element::attrs and also the order of writing, so
// moving an entry in one of these tables changes the written text.
constexpr AttrSpec kDefineAttrs[] = {{"id", A}, {"value", A}};
constexpr AttrSpec kScaleAttrs[] = {
    {"mode", A},    {"id", A},        {"unit", 0},       {"step", 0},       {"min", 0},
    {"max", 0},     {"precision", 0}, {"stepvminor", 0}, {"stepvmajor", 0}, {"log", 0},
    {"checked", 0}, {"unchecked", 0}, {"regexp", 0},
};
constexpr AttrSpec kScaleItemAttrs[] = {
    {"id", A},      {"name", 0}, {"value", 0},   {"title", 0},         {"titleshort", 0},
    {"linkvar", P}, {"dev", I},  {"showvar", P}, {"compatibility", 0},
};
constexpr AttrSpec kStructAttrs[] = {{"id", A}, {"labels", 0}};
constexpr AttrSpec kObjectAttrs[] = {{"id", A}};
constexpr AttrSpec kObjectVarAttrs[] = {
    {"id", A},
    {"dev", I},
    {"nosave", F},
    {"channel", 0},
    {"channelobj", 0},
    {"map", 0},
    {"scale", 0},
    {"struct", 0},
    {"default", 0},
    {"scale-min", 0},
    {"scale-max", 0},
    {"scale-step", 0},
    {"scale-stepvminor", 0},
    {"scale-stepvmajor", 0},
    {"scale-log", 0},
    {"scale-precision", 0},
    {"type", 0},
    {"textmin", 0},
    {"orientation", 0},
    {"invert", 0},
    {"labels", 0},
    {"channels", 0},
    {"dims", 0},
    {"title", 0},
    {"warnth", 0},
};
constexpr AttrSpec kWorkspaceAttrs[] = {
    {"id", 0},           {"dev", I},           {"flavor", 0},    {"title", 0},
    {"bypassvar", P},    {"showbypassvar", P}, {"showvar", P},   {"hidevar", P},
    {"showtabvar", P},   {"hidetabvar", P},    {"statevar", P},  {"valuevar", P},
    {"errorvarshow", P}, {"valuevarshow", P},  {"enablevar", P},
};
constexpr AttrSpec kTitleAttrs[] = {{"title", 0}};
constexpr AttrSpec kDiagramAttrs[] = {{"title", 0}, {"bypassvar", P}, {"row", F}};
constexpr AttrSpec kConfigAttrs[] = {{"dev", I},       {"mode", 0},    {"varinfo", 0},
                                     {"bypassvar", P}, {"showvar", P}, {"hidevar", P}};
constexpr AttrSpec kRowAttrs[] = {{"vuvar", P},    {"span", 0},     {"vspan", 0}, {"title", 0},
                                  {"titlevar", P}, {"validate", 0}, {"column", 0}};
constexpr AttrSpec kGroupAttrs[] = {{"showvar", P}, {"hidevar", P}, {"column", 0}};
constexpr AttrSpec kTableAttrs[] = {
    {"var", R},   {"object_path", R}, {"gate", R},      {"selectvar", 0}, {"id", A},
    {"title", 0}, {"titlelong", 0},   {"channel", 0},   {"preset", P},    {"extension", 0},
    {"error", 0}, {"allowcopy", 0},   {"allowmenu", 0}, {"viewonly", 0},
};
constexpr AttrSpec kItemAttrs[] = {{"dev", I},   {"showvar", P},  {"hidevar", P},
                                   {"title", 0}, {"titlevar", P}, {"validate", 0}};
constexpr AttrSpec kVuTableItemAttrs[] = {
    {"title", A}, {"varerror", P}, {"showvar", P}, {"hidevar", P}};
constexpr AttrSpec kPresetBarAttrs[] = {{"id", 0}};
constexpr AttrSpec kObjectRefAttrs[] = {{"id", A},         {"object", 0},  {"title", 0},
                                        {"titlevar", P},   {"channel", 0}, {"pos", 0},
                                        {"_modulename", 0}};
// Names are compared with their case, so "Q" and "q" are different attributes. Indexes are stored
// as uint8_t, which limits a table to 256 entries.
constexpr AttrSpec kControlAttrs[] = {
    {"var", R},
    {"object_path", R},
    {"gate", R},
    {"channel", 0},
    {"bypassvar", P},
    {"dims", 0},
    {"showvar", P},
    {"hidevar", P},
    {"title", 0},
    {"titlevar", P},
    {"notitle", 0},
    {"nodims", 0},
    {"group", 0},
    {"enablevar", P},
    {"disablevar", P},
    {"listitemvar", P},
    {"listitemvarid", P},
    {"varmode", 0},
    {"alternatescale", 0},
    {"gain", P},
    {"freq", P},
    {"Q", P},
    {"on", P},
    {"advertise", P},
    {"field", 0},
    {"select", 0},
    {"pos", 0},
    {"mode", 0},
    {"filename", 0},
    {"fileext", 0},
    {"varin", P},
    {"type", 0},
    {"varerror", P},
    {"scale-stepvminor", 0},
    {"scale-stepvmajor", 0},
    {"scale-stephminor", 0},
    {"scale-stephmajor", 0},
    {"labels", 0},
    {"warnth", 0},
    {"default", 0},
    {"min-gain", 0},
    {"max-gain", 0},
    {"band-order", 0},
    {"width", 0},
    {"clipvuvalues", 0},
    {"freq-log", 0},
    {"freq-min", 0},
    {"freq-max", 0},
    {"freq-abslimit", 0},
    {"varcompare", P},
    {"varunit", P},
    {"linkenumscale", 0},
    {"varref", 0},
    {"varrefon", 0},
    {"title-in", 0},
    {"varmin", 0},
    {"varmax", 0},
    {"noall", 0},
    {"template", 0},
    {"input_name", 0},
    {"preset", P},
    {"showcol", P},
    {"maxval", 0},
    {"language", 0},
    {"codelist", P},
    {"showcodelist", P},
    {"setcodevar", P},
    {"codeerror", P},
    {"preset_name", 0},
    {"extension", 0},
    {"selectvar", 0},
    {"vartime", P},
    {"varover", P},
    {"varreset", 0},
    {"entrytitle", 0},
    {"entrytitlelong", 0},
    {"error", 0},
    {"allowcopy", 0},
    {"sortable", 0},
    {"allowmenu", 0},
    {"viewonly", 0},
};

constexpr ChildSlot kNoChildren[] = {{"", Kind::WsControl, 0}};  // never matches a real tag
// A null tag takes a child element of any name, which then becomes a WsControl and keeps its own
// tag.
constexpr ChildSlot kControls[] = {{nullptr, Kind::WsControl, 0}};
constexpr ChildSlot kScaleChildren[] = {{"value", Kind::Scale_Item, 0}};
constexpr ChildSlot kVarChildren[] = {{"var", Kind::Object_Var, 0}};
// The three kChildAlways slots are filled by EnsureAlways when the input lacks them, so an object
// read from text has a preset, a vu and a vupanel child. Of several preset elements only the first
// is kept, because of kChildOne.
constexpr ChildSlot kObjectChildren[] = {
    {"preset", Kind::Var_List, kChildOne | kChildAlways},
    {"vu", Kind::Var_List, kChildOne | kChildAlways},
    {"vupanel", Kind::VuPanel, kChildOne | kChildAlways},
    {"workspace", Kind::Workspace, 0},
};
constexpr ChildSlot kVuPanelChildren[] = {{"row", Kind::VuPanel_Row, 0}};
constexpr ChildSlot kWorkspaceChildren[] = {
    {"blocinfo", Kind::WsBlocInfo, kChildOne},
    {"diagram", Kind::WsDiagram, kChildOne},
    {"vu", Kind::WsVu, kChildOne | kChildAlways},
    {"config", Kind::WsConfig, 0},
    {"item", Kind::WsItem, 0},
    {"fulltab", Kind::WsFullTab, kChildOne},
};
// With a null tag and kChildOne together, the first child element is kept whatever its name, and
// the ones after it are skipped.
constexpr ChildSlot kFullTabChildren[] = {{nullptr, Kind::WsControl, kChildOne}};
constexpr ChildSlot kConfigChildren[] = {{nullptr, Kind::WsRow, 0}};
// Slot order decides the written order. A row that holds a table, a knob and a group, in that
// order, is written as knob (slot 0), table (slot 1), group (slot 2).
constexpr ChildSlot kRowChildren[] = {
    {nullptr, Kind::WsControl, 0}, {"table", Kind::WsTable, 0}, {"group", Kind::WsGroup, 0}};
constexpr ChildSlot kTableChildren[] = {{nullptr, Kind::WsControl, 0},
                                        {"setup", Kind::WsSetup, kChildOne}};
constexpr ChildSlot kSetupChildren[] = {{"item", Kind::WsItem, 0}};
constexpr ChildSlot kItemChildren[] = {{nullptr, Kind::WsControl, 0}, {"item", Kind::WsItem, 0}};
constexpr ChildSlot kVuTableChildren[] = {{"vutableitem", Kind::VuTableItem, 0}};
constexpr ChildSlot kObjectListChildren[] = {{nullptr, Kind::ObjectOrInsert, 0}};
constexpr ChildSlot kControlChildren[] = {
    {nullptr, Kind::WsControl, 0},
    {"scales", Kind::WsControlScales, kChildOne},
    {"item", Kind::WsItem, 0},
    {"setup", Kind::WsSetup, kChildOne},
};
constexpr ChildSlot kControlScalesChildren[] = {{"scale", Kind::Scale, 0}};

// Indexed by Kind.
const KindSpec kSpecs[] = {
    {"Define", kDefineAttrs, kNoChildren, false},
    {"Scale", kScaleAttrs, kScaleChildren, false},
    {"Scale_Item", kScaleItemAttrs, kNoChildren, false},
    {"Struct", kStructAttrs, kVarChildren, false},
    {"Object", kObjectAttrs, kObjectChildren, false},
    {"Var_List", {}, kVarChildren, false},
    {"Object_Var", kObjectVarAttrs, kNoChildren, true},
    {"VuPanel", {}, kVuPanelChildren, false},
    {"VuPanel_Row", {}, kControls, false},
    {"Workspace", kWorkspaceAttrs, kWorkspaceChildren, false},
    {"WsBlocInfo", kTitleAttrs, kNoChildren, false},
    {"WsVu", {}, kControls, false},
    {"WsDiagram", kDiagramAttrs, kControls, false},
    {"WsFullTab", {}, kFullTabChildren, false},
    {"WsConfig", kConfigAttrs, kConfigChildren, false},
    {"WsRow", kRowAttrs, kRowChildren, false},
    {"WsGroup", kGroupAttrs, kControls, false},
    {"WsTable", kTableAttrs, kTableChildren, false},
    {"WsSetup", kTitleAttrs, kSetupChildren, false},
    {"WsItem", kItemAttrs, kItemChildren, false},
    {"VuTableItem", kVuTableItemAttrs, kControls, false},
    {"VuTable", {}, kVuTableChildren, false},
    {"PresetBar", kPresetBarAttrs, kControls, false},
    {"StatusBar", {}, kControls, false},
    {"ChannelBar", {}, kControls, false},
    {"ObjectList", {}, kObjectListChildren, false},
    {"ObjectOrInsert", kObjectRefAttrs, kNoChildren, false},
    {"WsControl", kControlAttrs, kControlChildren, true},
    {"WsControlScales", {}, kControlScalesChildren, false},
};
// Catches a Kind without a row as long as WsControlScales is the last enumerator. It compares only
// the count, so the order of the rows has to be kept equal to the enum by hand.
static_assert(std::size(kSpecs) == static_cast<size_t>(Kind::WsControlScales) + 1);

int AttrIndex(const KindSpec& spec, std::string_view name) {
  for (size_t i = 0; i < spec.attrs.size(); ++i) {
    if (name == spec.attrs[i].name) return static_cast<int>(i);
  }
  return -1;
}

// The slot a child element named `tag` takes, or -1 when the kind has no place for it.
int SlotFor(const KindSpec& spec, std::string_view tag) {
  // Remembers the first slot with a null tag, but a slot with the exact name wins even if it comes
  // later. For a WsRow, "table" gives 1 although slot 0 would take any name, and "knob" gives 0.
  int any = -1;
  for (size_t i = 0; i < spec.children.size(); ++i) {
    const char* t = spec.children[i].tag;
    if (t == nullptr) {
      if (any < 0) any = static_cast<int>(i);
    } else if (tag == t) {
      return static_cast<int>(i);
    }
  }
  return any;
}

// Lets Get return a reference for an attribute that is absent.
const std::string kEmpty;

// Marks a bad attribute value in the input. ReadProcess catches it and turns it into its error
// result, so it does not reach the caller as an exception.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Brings an integer to one spelling: " +007 " is trimmed, loses its plus sign, is parsed as 7 and
// returned as "7". Zero becomes the empty string, which Set treats as absent. Empty text, trailing
// characters and numbers outside int64_t throw ReadError.
std::string ParseIntAttr(std::string_view name, std::string_view value) {
  std::string_view v = value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n')) {
    v.remove_prefix(1);
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  // std::from_chars accepts a minus sign but no plus sign.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
    throw ReadError("attribute '" + std::string(name) + "': '" + std::string(value) +
                    "' is not an integer");
  }
  return n == 0 ? std::string() : std::to_string(n);
}

// Accepts just the listed spellings, without trimming. False gives the empty string, so a false
// flag and a missing one are the same after reading, and neither is written.
std::string ParseFlagAttr(std::string_view name, std::string_view value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : kTrue) {
    if (value == t) return "true";
  }
  for (auto f : kFalse) {
    if (value == f) return {};
  }
  throw ReadError("attribute '" + std::string(name) + "': '" + std::string(value) +
                  "' is not a flag");
}

void ReadAttrs(const pugi::xml_node& node, Element& e) {
  const KindSpec& spec = SpecOf(e.kind);
  for (const pugi::xml_attribute& a : node.attributes()) {
    const int index = AttrIndex(spec, a.name());
    // Unknown attributes are skipped here; passing them on would make Set throw std::logic_error.
    if (index < 0) continue;
    const uint8_t flags = spec.attrs[index].flags;
    std::string value = a.value();
    if (flags & kAttrInt) {
      value = ParseIntAttr(a.name(), value);
    } else if (flags & kAttrFlag) {
      value = ParseFlagAttr(a.name(), value);
    }
    e.Set(a.name(), std::move(value));
  }
}

// Joins only the direct text and CDATA parts, so the position of the text between child elements
// is lost. With the default options pugixml leaves out text that is nothing but whitespace, so the
// indentation between elements does not end up here.
std::string NodeText(const pugi::xml_node& node) {
  std::string text;
  for (const pugi::xml_node& c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  }
  return text;
}

// Adds an empty child for each kChildAlways slot that has none, and does the same inside the new
// child. Such a slot needs a fixed tag, as the child is named after it, and a kind must not
// require itself through these slots, or the recursion would not end.
void EnsureAlways(Element& e) {
  const KindSpec& spec = SpecOf(e.kind);
  for (size_t s = 0; s < spec.children.size(); ++s) {
    const ChildSlot& slot = spec.children[s];
    if (!(slot.flags & kChildAlways)) continue;
    bool found = false;
    for (uint8_t have : e.slots) found = found || have == s;
    if (!found) {
      Element child(slot.kind, slot.tag);
      EnsureAlways(child);
      e.children.push_back(std::move(child));
      e.slots.push_back(static_cast<uint8_t>(s));
    }
  }
}

Element ReadElement(const pugi::xml_node& node, Kind kind);

// Sorts the child elements of a node into the slots of the kind, in document order. It adds to
// what the Element already holds, so a section that occurs twice in the input fills one list, and
// kChildOne counts across both.
void ReadChildren(const pugi::xml_node& node, Element& e) {
  const KindSpec& spec = SpecOf(e.kind);
  for (const pugi::xml_node& c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    const int slot = SlotFor(spec, c.name());
    if (slot < 0) continue;
    const ChildSlot& cs = spec.children[slot];
    if (cs.flags & kChildOne) {
      bool taken = false;
      for (uint8_t have : e.slots) taken = taken || have == slot;
      if (taken) continue;
    }
    // Every push to children needs one to slots, since Writer looks up the slot of a child by the
    // same index. If ReadElement throws, neither has been changed.
    e.children.push_back(ReadElement(c, cs.kind));
    e.slots.push_back(static_cast<uint8_t>(slot));
  }
}

Element ReadElement(const pugi::xml_node& node, Kind kind) {
  Element e(kind, node.name());
  ReadAttrs(node, e);
  ReadChildren(node, e);
  if (SpecOf(kind).cdata_text) e.text = NodeText(node);
  // Has to follow ReadChildren. An empty child added earlier would occupy its kChildOne slot, and
  // the real one from the input would be skipped.
  EnsureAlways(e);
  return e;
}

// Appends the children of `node` to `into` (a list kept on the root).
void ReadList(const pugi::xml_node& node, const char* tag, Kind kind, std::vector<Element>& into) {
  // Children with another tag are passed over. Since the list is appended to, a repeated section
  // extends it.
  for (const pugi::xml_node& c : node.children(tag)) into.push_back(ReadElement(c, kind));
}

// The inner XML of `node` exactly as it stands in `text`.
std::string InnerXml(std::string_view text, const pugi::xml_node& node) {
  // The offset points at the element's name, not at the bracket before it, and counts from the
  // start of the parsed buffer, so `text` must be the very text that was parsed. An unknown offset
  // is -1, which becomes a huge size_t and ends in the empty result below.
  size_t start = static_cast<size_t>(node.offset_debug());
  if (start >= text.size()) return {};
  // Find the end of the start tag, skipping quoted attribute values.
  char quote = 0;
  // A closing bracket may stand unescaped inside a quoted value, so only one outside quotes ends
  // the start tag.
  size_t i = start;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  // A slash just before the bracket means an element that closes itself and has no inner text.
  if (i >= text.size() || (i > 0 && text[i - 1] == '/')) return {};
  const size_t inner = i + 1;
  size_t limit = text.size();
  // The next sibling with a known offset bounds the search for the end tag; without one the search
  // starts at the end of the text.
  for (pugi::xml_node n = node.next_sibling(); n; n = n.next_sibling()) {
    if (n.offset_debug() >= 0) {
      limit = static_cast<size_t>(n.offset_debug());
      break;
    }
  }
  const std::string end_tag = std::string("</") + node.name();
  // Searching backwards finds the element's own end tag even when an element of the same name is
  // nested inside. If the name starts at 4, the start tag ends at 11 and the end tag begins at 16,
  // then inner is 12 and the result is the 4 characters from 12 to 15.
  const size_t close = text.rfind(end_tag, limit);
  if (close == std::string_view::npos || close < inner) return {};
  return std::string(text.substr(inner, close - inner));
}

void AppendCData(std::string& out, std::string_view s) {
  // A "]]>" inside the text is split over two sections so that it reads back the same.
  out += "<![CDATA[";
  size_t pos = 0;
  while (true) {
    const size_t hit = s.find("]]>", pos);
    if (hit == std::string_view::npos) break;
    // Both brackets go into the current section and the rest into the next. For "a]]>b" hit is 1,
    // so the first section holds "a]]" and the second ">b"; NodeText joins them again.
    out += s.substr(pos, hit + 2 - pos);
    out += "]]><![CDATA[";
    pos = hit + 2;
  }
  out += s.substr(pos);
  out += "]]>";
}

// Builds the output text piece by piece. Each element starts on a new line made of the prefix and
// one indent per level. The prefix and indent are views, so the caller's strings must outlive the
// writer, and Take moves the text out, so it is the last call.
class Writer {
 public:
  Writer(std::string_view prefix, std::string_view indent) : prefix_(prefix), indent_(indent) {}

  void Open(std::string_view tag, int depth) {
    // The very first element gets no line break before it, so the output does not begin with an
    // empty line.
    if (!out_.empty()) out_ += '\n';
    Indent(depth);
    out_ += '<';
    out_ += tag;
  }
  void Attr(std::string_view name, std::string_view value) {
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    // Whitespace is escaped too, because a raw tab or line break in an attribute value is turned
    // into a space when the XML is read again.
    base::AppendXmlEscaped(out_, value, {.quote = true, .whitespace = true});
    out_ += '"';
  }
  void EndOpen() { out_ += '>'; }
  // An element without child elements is closed on the same line, so no whitespace is added to its
  // content.
  void Close(std::string_view tag, int depth, bool had_children) {
    if (had_children) {
      out_ += '\n';
      Indent(depth);
    }
    out_ += "</";
    out_ += tag;
    out_ += '>';
  }
  void Write(const Element& e, int depth) {
    const KindSpec& spec = SpecOf(e.kind);
    Open(e.tag, depth);
    // Attributes in the kind's order; always-written ones appear even when absent.
    auto present = e.attrs.begin();
    for (size_t i = 0; i < spec.attrs.size(); ++i) {
      std::string_view value;
      // Walks the stored attributes in step with the table, which works only because Set keeps
      // them sorted by index. An entry out of order would never match, and all entries after it
      // would be left out.
      if (present != e.attrs.end() && present->first == i) value = (present++)->second;
      if (!value.empty() || (spec.attrs[i].flags & kAttrAlways)) Attr(spec.attrs[i].name, value);
    }
    EndOpen();
    bool had_children = false;
    // Writes slot by slot, and within a slot in stored order. This is why the children added at
    // the end by EnsureAlways still come out in their table position.
    for (size_t s = 0; s < spec.children.size(); ++s) {
      for (size_t i = 0; i < e.children.size(); ++i) {
        if (e.slots[i] != s) continue;
        Write(e.children[i], depth + 1);
        had_children = true;
      }
    }
    if (spec.cdata_text && !e.text.empty()) {
      // The line break and indent lie outside the CDATA section. As text of whitespace alone they
      // are dropped on reading, so the element's text comes back unchanged.
      if (had_children) {
        out_ += '\n';
        Indent(depth + 1);
      }
      AppendCData(out_, e.text);
    }
    Close(e.tag, depth, had_children);
  }
  void Raw(std::string_view s) { out_ += s; }
  std::string Take() { return std::move(out_); }

 private:
  void Indent(int depth) {
    out_ += prefix_;
    for (int i = 0; i < depth; ++i) out_ += indent_;
  }
  std::string_view prefix_;
  std::string_view indent_;
  std::string out_;
};

void WriteWrapped(Writer& w, const char* wrapper, const std::vector<Element>& a,
                  const std::vector<Element>* b) {
  // A section whose lists are all empty is left out with its wrapper. `b` is null for sections
  // that have a single list.
  if (a.empty() && (b == nullptr || b->empty())) return;
  w.Open(wrapper, 1);
  w.EndOpen();
  for (const Element& e : a) w.Write(e, 2);
  if (b) {
    for (const Element& e : *b) w.Write(e, 2);
  }
  w.Close(wrapper, 1, true);
}

}  // namespace

// No range check: `kind` has to be one of the enumerators that kSpecs has a row for.
const KindSpec& SpecOf(Kind kind) {
  return kSpecs[static_cast<size_t>(kind)];
}

// An unknown name gives the index -1, which no stored entry has, so it yields the empty string
// just as an absent attribute does. The reference into `attrs` is valid only until the attributes
// change.
const std::string& Element::Get(std::string_view name) const {
  const int index = AttrIndex(SpecOf(kind), name);
  for (const auto& [i, value] : attrs) {
    if (i == index) return value;
  }
  return kEmpty;
}

// Keeps `attrs` sorted by table index with one entry per attribute. On a Workspace that has id (0)
// and showvar (6), setting title (3) stops the search at showvar and inserts before it. An empty
// value removes the entry unless the attribute has kAttrAlways; a name the kind lacks is a
// caller's error and throws std::logic_error.
void Element::Set(std::string_view name, std::string value) {
  const KindSpec& spec = SpecOf(kind);
  const int index = AttrIndex(spec, name);
  if (index < 0) {
    throw std::logic_error(std::string(spec.type_name) + " has no attribute " + std::string(name));
  }
  auto it = attrs.begin();
  while (it != attrs.end() && it->first < index) ++it;
  const bool always = spec.attrs[index].flags & kAttrAlways;
  if (it != attrs.end() && it->first == index) {
    if (value.empty() && !always) {
      attrs.erase(it);
    } else {
      it->second = std::move(value);
    }
  } else if (!value.empty() || always) {
    attrs.insert(it, {static_cast<uint8_t>(index), std::move(value)});
  }
}

// Looks for the slot declared with exactly this tag, and a null tag asks for the one that takes
// any name. Unlike SlotFor it does not fall back to that slot: for a WsRow, "knob" gives -1 here
// and 0 there.
int Element::SlotIndex(const char* tag) const {
  const KindSpec& spec = SpecOf(kind);
  for (size_t i = 0; i < spec.children.size(); ++i) {
    const char* t = spec.children[i].tag;
    if ((t == nullptr && tag == nullptr) || (t && tag && std::string_view(t) == tag)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Throws std::logic_error if no slot takes the tag or the slot is meant for another kind. A
// kChildOne slot that is already filled is not refused here, so the caller has to watch for that.
void Element::AddChild(Element child) {
  const int slot = SlotFor(SpecOf(kind), child.tag);
  if (slot < 0 || SpecOf(kind).children[slot].kind != child.kind) {
    throw std::logic_error(std::string(SpecOf(kind).type_name) + " takes no " + child.tag);
  }
  children.push_back(std::move(child));
  slots.push_back(static_cast<uint8_t>(slot));
}

// Matches single values only. A combination such as 2 | 8 = 10 has no name and gives an empty
// view, as does any other unlisted number.
std::string_view InsertPosString(InsertPos pos) {
  switch (pos) {
    case 0:
      return "PLUGIN_INSERTPOS_NONE";
    case 1:
      return "PLUGIN_INSERTPOS_BEFOREINPUT";
    case 2:
      return "PLUGIN_INSERTPOS_INPUT";
    case 4:
      return "PLUGIN_INSERTPOS_BEFORECLIP";
    case 8:
      return "PLUGIN_INSERTPOS_BEFOREOUTPUT";
    case 16:
      return "PLUGIN_INSERTPOS_OUTPUT";
    case 32:
      return "PLUGIN_INSERTPOS_MPX";
    default:
      return {};
  }
}

// Both lists need their kind and tag before use: ReadProcess fills only their children, and
// MarshalXML writes them even when nothing was read.
Process::Process() {
  Preset.list = Element(Kind::ObjectList, "preset");
  Preset.base_path = "preset";
  Settings.list = Element(Kind::ObjectList, "settings");
  Settings.base_path = "settings";
}

// Gives either a complete Process or a message, for malformed XML as well as for a bad attribute
// value; a partly filled one is discarded. The name of the root element is not looked at, sections
// with unknown names are skipped, and a missing root attribute reads as the empty string.
std::expected<Process, std::string> ReadProcess(std::string_view text) {
  pugi::xml_document doc;
  // The default options matter to other steps: they resolve escapes, keep CDATA and drop comments
  // and text of whitespace alone, which NodeText counts on.
  const unsigned options = pugi::parse_default;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!parsed) {
    return std::unexpected(std::string(parsed.description()) + " at offset " +
                           std::to_string(parsed.offset));
  }
  const pugi::xml_node root = doc.document_element();
  Process p;
  try {
    p.Title = root.attribute("title").value();
    p.DefaultName = root.attribute("default_name").value();
    p.PresetExtension = root.attribute("preset_extension").value();
    for (const pugi::xml_node& c : root.children()) {
      if (c.type() != pugi::node_element) continue;
      const std::string_view name = c.name();
      if (name == "defines") {
        ReadList(c, "define", Kind::Define, p.Define);
        ReadList(c, "define_in_code", Kind::Define, p.DefineInCode);
      } else if (name == "scales") {
        ReadList(c, "scale", Kind::Scale, p.Scale);
      } else if (name == "structs") {
        ReadList(c, "struct", Kind::Struct, p.Struct);
      } else if (name == "objects") {
        ReadList(c, "object", Kind::Object, p.Object);
      } else if (name == "preset" || name == "settings") {
        Element& list = (name == "preset" ? p.Preset : p.Settings).list;
        // Only the children of the section are read; attributes on it are ignored.
        ReadChildren(c, list);
      } else if (name == "presetbar") {
        p.PresetBar.push_back(ReadElement(c, Kind::PresetBar));
      } else if (name == "statusbar") {
        ReadChildren(c, p.StatusBar);
      } else if (name == "vutable") {
        ReadChildren(c, p.VuTable);
      } else if (name == "channelbar") {
        ReadChildren(c, p.ChannelBar);
      } else if (name == "options") {
        // Taken from the source text instead of the parsed tree, so it is kept character for
        // character. Several options sections are joined in order.
        p.Options += InnerXml(text, c);
      }
    }
  } catch (const ReadError& e) {
    return std::unexpected(std::string(e.what()));
  }
  return p;
}

// Writes the sections in this fixed order, whatever their order in the input. Defines, scales,
// structs and objects vanish when empty, while preset, settings, statusbar, vutable, channelbar
// and options are written in any case.
std::string Process::MarshalXML(std::string_view prefix, std::string_view indent) const {
  Writer w(prefix, indent);
  w.Open("process", 0);
  w.Attr("title", Title);
  w.Attr("default_name", DefaultName);
  if (!PresetExtension.empty()) w.Attr("preset_extension", PresetExtension);
  w.EndOpen();
  // All define entries come before the define_in_code ones, so an interleaving of the two in the
  // input is not kept.
  WriteWrapped(w, "defines", Define, &DefineInCode);
  WriteWrapped(w, "scales", Scale, nullptr);
  WriteWrapped(w, "structs", Struct, nullptr);
  WriteWrapped(w, "objects", Object, nullptr);
  w.Write(Preset.list, 1);
  w.Write(Settings.list, 1);
  for (const Element& bar : PresetBar) w.Write(bar, 1);
  w.Write(StatusBar, 1);
  w.Write(VuTable, 1);
  w.Write(ChannelBar, 1);
  w.Open("options", 1);
  w.EndOpen();
  // Already XML, so it must not be escaped again. Closing with had_children false adds no line
  // break, which would otherwise become part of the options text and grow with each reading and
  // writing.
  w.Raw(Options);
  w.Close("options", 1, false);
  w.Close("process", 0, true);
  return w.Take();
}

}  // namespace castplug::vars
