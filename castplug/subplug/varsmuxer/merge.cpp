/*
 * Merges one completed description into another in place, moving much of the added one out of its
 * containers. The order inside Merge matters: the added lists are cleaned first, then defines,
 * scales, structs and objects are taken over, and only then are the lists merged, because placing
 * a reference also adjusts the object it names, which must already be in the receiving document.
 * Bars, the VU table and the options text come last, each behind its own switch. Helpers report a
 * conflict by throwing, and MergePosition turns that into the returned text.
 */
#include "castplug/subplug/varsmuxer/merge.h"

#include <algorithm>
#include <stdexcept>

namespace castplug::vars {

namespace {

// Carries a conflict out of the nested helpers. MergePosition catches only this type, so other
// exceptions pass on to its caller.
class MergeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The empty entry is the middle pass. Source order is kept within a pass.
constexpr std::string_view kPasses[] = {"first", "", "last"};

bool IsOrderPos(std::string_view pos) {
  return pos.empty() || pos == "first" || pos == "last";
}

// The children of `e` that sit in its "any" slot (controls, references), in order.
std::vector<Element*> AnyChildren(Element& e) {
  std::vector<Element*> out;
  e.ForEach(nullptr, [&](Element& c) { out.push_back(&c); });
  return out;
}

// Replaces the "any"-slot children of `e` by `children`, keeping the other slots.
void SetAnyChildren(Element& e, std::vector<Element> children) {
  // `children` and `slots` are parallel arrays and must stay equal in length, so each step here
  // moves both together.
  const int any = e.SlotIndex(nullptr);
  std::vector<Element> kept;
  std::vector<uint8_t> kept_slots;
  for (size_t i = 0; i < e.children.size(); ++i) {
    if (e.slots[i] == any) continue;
    kept.push_back(std::move(e.children[i]));
    kept_slots.push_back(e.slots[i]);
  }
  e.children.clear();
  e.slots.clear();
  // The new children go in front; the kept ones follow in their old relative order with their old
  // slots.
  for (Element& c : children) {
    e.children.push_back(std::move(c));
    e.slots.push_back(static_cast<uint8_t>(any));
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    e.children.push_back(std::move(kept[i]));
    e.slots.push_back(kept_slots[i]);
  }
}

// Controls of `bars` taken "first", middle, "last", then the check of their positions.
Element MergeBar(std::vector<Element*> bars, Element bar, const char* what) {
  // Controls are copied, not moved, because the position check below reads the sources again. With
  // A (no position) and B ("last") in the first bar and C ("first") and D (no position) in the
  // second, the result is C, A, D, B.
  std::vector<Element> controls;
  for (std::string_view pass : kPasses) {
    for (Element* b : bars) {
      for (Element* c : AnyChildren(*b)) {
        if (c->Get("pos") == pass) controls.push_back(*c);
      }
    }
  }
  // A control with any other position matches no pass and would silently vanish from the result,
  // so it is made an error.
  for (Element* b : bars) {
    for (Element* c : AnyChildren(*b)) {
      if (!IsOrderPos(c->Get("pos"))) {
        throw MergeError(std::string(what) + " Control " + c->Get("var") + " has bad position " +
                         c->Get("pos"));
      }
    }
  }
  SetAnyChildren(bar, std::move(controls));
  return bar;
}

std::string Titled(const MergeConfig& c, std::string title) {
  if (!c.TitlePrefix.empty()) title = c.TitlePrefix + title;
  if (!c.TitleSuffix.empty()) title += c.TitleSuffix;
  return title;
}

// Adds the title texts, then filters workspaces by flavour. MergeList calls this once per
// reference it places, so an object with two references has its titles extended twice.
void AdjustObject(Element& object, const MergeConfig& c) {
  object.ForEach("workspace", [&](Element& ws) {
    if (ws.Has("title")) ws.Set("title", Titled(c, ws.Get("title")));
    ws.ForEach("diagram", [&](Element& d) {
      if (d.Has("title")) d.Set("title", Titled(c, d.Get("title")));
    });
    ws.ForEach("item", [&](Element& item) {
      if (item.Has("title")) item.Set("title", Titled(c, item.Get("title")));
    });
  });
  // An object without any flavoured workspace is left as it is here, which means WorkspaceID has
  // no effect on it.
  bool flavoured = false;
  object.ForEach("workspace", [&](Element& ws) { flavoured = flavoured || ws.Has("flavor"); });
  if (!flavoured) return;
  // With workspaces flavoured "default", "workspace" and none, an empty option keeps the first and
  // third, while "settings" keeps only the third.
  const std::string keep = c.Flavor.empty() ? "default" : c.Flavor;
  const int slot = object.SlotIndex("workspace");
  std::vector<Element> children;
  std::vector<uint8_t> slots;
  for (size_t i = 0; i < object.children.size(); ++i) {
    Element& child = object.children[i];
    if (object.slots[i] == slot) {
      const std::string& flavor = child.Get("flavor");
      if (!flavor.empty() && flavor != keep) continue;
      // Applies to every workspace that survives, flavoured or not.
      if (!c.WorkspaceID.empty()) child.Set("id", c.WorkspaceID);
      child.Set("flavor", "");
    }
    children.push_back(std::move(child));
    slots.push_back(object.slots[i]);
  }
  object.children = std::move(children);
  object.slots = std::move(slots);
}

// Places the references of `a` in `l`, either in front of the marker named by the position or, for
// -1 and positions without a name, by "first", middle and "last".
void MergeList(Process& receiving, ObjectList& l, ObjectList& a, const MergeConfig& c) {
  // Two descriptions completed with the same module name have equal base paths, for example both
  // with an empty one.
  if (l.base_path == a.base_path) throw MergeError("Both objects have same path ?");
  const std::string_view name = InsertPosString(c.Pos);
  std::vector<Element*> ls = AnyChildren(l.list);
  std::vector<Element*> as = AnyChildren(a.list);
  std::vector<Element> result;
  if (c.Pos != -1 && !name.empty()) {
    bool inserted = false;
    // The marker is kept behind the inserted references, so a later merge at the same position
    // lands after the earlier one. Only the first marker with the name is used.
    for (Element* child : ls) {
      if (child->tag == "insertpoint") {
        if (!inserted && child->Get("id") == name) {
          inserted = true;
          for (Element* add : as) {
            if (add->tag != "object") continue;
            Element ref = std::move(*add);
            ref.Set("pos", std::string(name));
            // A reference without a title gets one too: prefix "P " and suffix " #2" around an
            // empty title give "P  #2".
            if (!c.TitlePrefix.empty() || !c.TitleSuffix.empty()) {
              ref.Set("title", Titled(c, ref.Get("title")));
            }
            // Finds the object among those Merge has just appended; the reference names it by its
            // completed id.
            for (Element& object : receiving.Object) {
              if (object.Get("id") == ref.Get("object")) {
                AdjustObject(object, c);
                break;
              }
            }
            result.push_back(std::move(ref));
          }
        }
        result.push_back(std::move(*child));
      } else if (child->tag == "object") {
        result.push_back(std::move(*child));
      }
    }
    // Without a matching marker the added references go to the end, with neither titles nor
    // flavours adjusted. They have not been moved from yet, since that happens only at a marker.
    if (!inserted) {
      for (Element* add : as) result.push_back(std::move(*add));
    }
  } else {
    // In each pass the receiving side comes before the added one. Children that are not objects,
    // such as markers, go with the middle pass. Elements are copied because the check below still
    // needs them.
    for (std::string_view pass : kPasses) {
      for (const auto* side : {&ls, &as}) {
        for (Element* child : *side) {
          if (child->tag == "object") {
            if (child->Get("pos") == pass) result.push_back(*child);
          } else if (pass.empty()) {
            result.push_back(*child);
          }
        }
      }
    }
    // This also catches references left by an earlier merge at a named position, since those carry
    // the position name in `pos`.
    for (const auto* side : {&ls, &as}) {
      for (Element* child : *side) {
        if (child->tag == "object" && !IsOrderPos(child->Get("pos"))) {
          throw MergeError("Object " + child->Get("id") + " has bad position " + child->Get("pos"));
        }
      }
    }
  }
  SetAnyChildren(l.list, std::move(result));
}

// Drops children without an `object` attribute, among them the added document's own markers, and
// clears positions, so a sub-plug-in can't choose its place in the receiving list.
void CleanList(ObjectList& list) {
  std::vector<Element> kept;
  for (Element* child : AnyChildren(list.list)) {
    if (!child->Has("object")) continue;
    child->Set("pos", "");
    kept.push_back(std::move(*child));
  }
  SetAnyChildren(list.list, std::move(kept));
}

void Merge(Process& r, Process& a, const MergeConfig& c) {
  r.MergedModules.insert(a.MergedModules.begin(), a.MergedModules.end());
  CleanList(a.Preset);
  CleanList(a.Settings);
  // Values are compared as text. Defines appended in this loop are searched as well, so a repeated
  // id within `a` follows the same rule.
  for (Element& d : a.Define) {
    bool same = false;
    for (const Element& have : r.Define) {
      if (have.Get("id") != d.Get("id")) continue;
      if (have.Get("value") != d.Get("value")) {
        throw MergeError("Duplicate define '" + d.Get("id") + "' with different value");
      }
      same = true;
      break;
    }
    if (!same) r.Define.push_back(std::move(d));
  }
  for (Element& e : a.Scale) r.Scale.push_back(std::move(e));
  for (Element& e : a.Struct) r.Struct.push_back(std::move(e));
  for (Element& e : a.Object) r.Object.push_back(std::move(e));
  MergeList(r, r.Preset, a.Preset, c);
  MergeList(r, r.Settings, a.Settings, c);
  if (!c.NoPresetBar) {
    // Bars with the same id are joined into one. Ids keep the order in which they are first seen,
    // receiving bars first.
    std::vector<Element*> all;
    for (Element& b : r.PresetBar) all.push_back(&b);
    for (Element& b : a.PresetBar) all.push_back(&b);
    std::vector<std::string> ids;
    for (Element* b : all) {
      const std::string& id = b->Get("id");
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    std::vector<Element> bars;
    for (const std::string& id : ids) {
      std::vector<Element*> group;
      for (Element* b : all) {
        if (b->Get("id") == id) group.push_back(b);
      }
      // The joined bar starts out fresh, with only the id set before the controls are filled in.
      Element bar(Kind::PresetBar, "presetbar");
      bar.Set("id", id);
      bars.push_back(MergeBar(group, std::move(bar), "PresetBar"));
    }
    r.PresetBar = std::move(bars);
  }
  if (!c.NoStatusBar) {
    // The bar passed by value is a copy of the receiving one, so its attributes and other slots
    // stay and only its controls are replaced.
    r.StatusBar = MergeBar({&r.StatusBar, &a.StatusBar}, r.StatusBar, "StatusBar");
  }
  if (!c.NoVuTable) {
    a.VuTable.ForEach("vutableitem", [&](Element& item) { r.VuTable.AddChild(std::move(item)); });
  }
  if (!c.NoChannelBar) {
    r.ChannelBar = MergeBar({&r.ChannelBar, &a.ChannelBar}, r.ChannelBar, "ChannelBar");
  }
  if (!c.NoOptions) r.Options += a.Options;
}

}  // namespace

// Looks the key up in two tables of member pointers, so a new option needs only a field and a row.
// A text option replaces the earlier value. A flag ignores its value: "NoOptions" with "0" still
// sets it, and no key clears it.
std::optional<std::string> MergeConfigAddOption(MergeConfig& config, std::string_view key,
                                                std::string_view value) {
  struct Text {
    std::string_view key;
    std::string MergeConfig::*field;
  };
  static const Text kTexts[] = {{"Flavor", &MergeConfig::Flavor},
                                {"TitlePrefix", &MergeConfig::TitlePrefix},
                                {"TitleSuffix", &MergeConfig::TitleSuffix},
                                {"WorkspaceID", &MergeConfig::WorkspaceID}};
  struct Flags {
    std::string_view key;
    std::initializer_list<bool MergeConfig::*> fields;
  };
  static const Flags kFlags[] = {
      {"NoPresetBar", {&MergeConfig::NoPresetBar}},
      {"NoStatusBar", {&MergeConfig::NoStatusBar}},
      {"NoVuTable", {&MergeConfig::NoVuTable}},
      {"NoChannelBar", {&MergeConfig::NoChannelBar}},
      {"NoOptions", {&MergeConfig::NoOptions}},
      {"WorkOnly",
       {&MergeConfig::NoPresetBar, &MergeConfig::NoStatusBar, &MergeConfig::NoVuTable,
        &MergeConfig::NoChannelBar, &MergeConfig::NoOptions}},
  };
  for (const Text& t : kTexts) {
    if (t.key == key) {
      config.*t.field = std::string(value);
      return std::nullopt;
    }
  }
  for (const Flags& f : kFlags) {
    if (f.key != key) continue;
    for (bool MergeConfig::*field : f.fields) config.*field = true;
    return std::nullopt;
  }
  return "Unexpected Merge Config option '" + std::string(key) + "'";
}

std::optional<std::string> MergePosition(Process& receiving, Process&& added,
                                         const MergeConfig& config) {
  try {
    Merge(receiving, added, config);
  } catch (const MergeError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace castplug::vars
