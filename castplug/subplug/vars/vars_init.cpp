// Completion of a freshly read parameter description: defines, module prefixes, object
// lists and variable paths.
#include <stdexcept>

#include "castplug/subplug/vars/vars.h"
#include "tools/base/strings.h"
#include "tools/plog/log.h"

namespace castplug::vars {

namespace {

// Carries an error text out of the nested ForEach callbacks below, which have no return path for
// one. Process::Initialize catches it and returns the text, so it does not reach callers.
class InitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ASCII letters, digits and underscore. A byte of a multi-byte UTF-8 character is no word
// character, so a define right beside one still counts as a whole word.
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces every whole-word occurrence of `id` in `text`; true when one was found.
bool ReplaceWord(std::string& text, std::string_view id, std::string_view value) {
  // `id` must not be empty: an empty match would not advance `pos`, and the loop might not end.
  // ReplaceDefines rejects such a define before it calls this.
  size_t hit = text.find(id);
  if (hit == std::string::npos) return false;
  std::string out;
  size_t pos = 0;
  bool changed = false;
  for (; hit != std::string::npos; hit = text.find(id, pos)) {
    const size_t end = hit + id.size();
    const bool left = hit == 0 || !IsWordChar(text[hit - 1]);
    const bool right = end == text.size() || !IsWordChar(text[end]);
    if (left && right) {
      out.append(text, pos, hit - pos);
      // The search goes on in `text`, not in `out`, so an inserted value is not scanned again in
      // this call. With A = "A+1", one call turns "A" into "A+1" and stops.
      out += value;
      pos = end;
      changed = true;
    } else {
      // A hit inside a longer word is copied up to and including its first character, and the
      // search resumes one character later, so an overlapping match is not skipped. In "xA A_ A"
      // with id "A" the first two hits are rejected and the third is replaced.
      out.append(text, pos, hit + 1 - pos);
      pos = hit + 1;
    }
  }
  if (!changed) return false;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
  return true;
}

std::string Prefixed(std::string_view module, std::string_view sep, std::string_view name) {
  std::string s(module);
  s += sep;
  s += name;
  return s;
}

// One completion run over `p` for module path `m`. The methods are const but change the document
// through the reference. `m` is a view, so the caller's string must outlive Run.
struct Completion {
  Process& p;
  std::string_view m;

  std::string Defines(std::string_view text) const {
    auto r = p.ReplaceDefines(text);
    if (!r) throw InitError(r.error());
    return std::move(*r);
  }
  void DefineAttr(Element& e, const char* name) const {
    const std::string& v = e.Get(name);
    // Defines builds the new text in full before Set changes the attribute that `v` may refer to.
    // A result of "" removes the attribute.
    if (!v.empty()) e.Set(name, Defines(v));
  }
  void PathAttrs(Element& e) const {
    if (!m.empty()) p.initialize_VarPath_FromTag(m, e);
  }
  void Controls(Element& e) const {
    e.ForEach(nullptr, [&](Element& c) { Control(c); });
  }
  void PrefixAttr(Element& e, const char* name) const {
    const std::string& v = e.Get(name);
    if (!m.empty() && !v.empty()) e.Set(name, Prefixed(m, "_", v));
  }
  // A variable's `scale`, or else its `struct`, gets the module prefix.
  void PrefixScaleOrStruct(Element& var) const {
    // When both attributes are present, `scale` wins and `struct` stays as written.
    if (m.empty()) return;
    if (var.Has("scale")) {
      PrefixAttr(var, "scale");
    } else {
      PrefixAttr(var, "struct");
    }
  }

  void Control(Element& c) const {
    if (!m.empty()) {
      std::string object_path = c.Get("object_path");
      if (!object_path.empty()) {
        // The module goes in front of the path, so a leading "/" has to go first: with module "m",
        // "/a.b" becomes "m.a.b" rather than "m./a.b".
        if (object_path.front() == '/') object_path.erase(0, 1);
        c.Set("object_path", Prefixed(m, ".", object_path));
      }
      // These three carry kAttrRef, which initialize_VarPath_FromTag skips, so they are completed
      // here by name. `object_path` already starts with the module at this point, and List has
      // registered that module, so the lookup finds it and does not add it twice.
      for (const char* ref : {"var", "object_path", "gate"}) {
        c.Set(ref, p.initialize_VarPath_recurse(m, c.Get(ref)));
      }
      p.initialize_VarPath_FromTag(m, c);
    }
    // Trimming is outside the module test because the base description needs it too.
    c.text = std::string(base::TrimBlanks(c.text));
    Controls(c);
    c.ForEach("scales", [&](Element& scales) {
      scales.ForEach("scale", [&](Element& scale) {
        scale.ForEach("value", [&](Element& v) { PathAttrs(v); });
      });
    });
  }

  void Item(Element& item) const {
    PathAttrs(item);
    Controls(item);
    item.ForEach("item", [&](Element& nested) { Item(nested); });
  }

  void Table(Element& table) const {
    PathAttrs(table);  // only `preset`: the variable reference stays as written
    Controls(table);
    table.ForEach("setup", [&](Element& setup) {
      setup.ForEach("item", [&](Element& item) { Item(item); });
    });
  }

  void Workspace(Element& ws) const {
    PathAttrs(ws);
    ws.ForEach("vu", [&](Element& vu) { Controls(vu); });
    ws.ForEach("config", [&](Element& config) {
      PathAttrs(config);
      // Rows are taken under whatever element name they have. Groups and tables have slots of
      // their own in a row, so Controls(row) does not reach them and each gets its own pass.
      config.ForEach(nullptr, [&](Element& row) {
        row.ForEach("group", [&](Element& group) {
          PathAttrs(group);
          Controls(group);
        });
        Controls(row);
        row.ForEach("table", [&](Element& table) { Table(table); });
      });
    });
    ws.ForEach("item", [&](Element& item) { Item(item); });
    ws.ForEach("diagram", [&](Element& diagram) {
      PathAttrs(diagram);
      Controls(diagram);
    });
    ws.ForEach("fulltab", [&](Element& fulltab) { Controls(fulltab); });
  }

  void Object(Element& object) const {
    // The id is prefixed before the checks below, so the clash message names the object as "m_o",
    // not "o".
    PrefixAttr(object, "id");
    for (const char* list : {"preset", "vu"}) {
      object.ForEach(list, [&](Element& vars) {
        vars.ForEach("var", [&](Element& var) {
          PrefixScaleOrStruct(var);
          for (const char* a : {"channel", "channelobj", "scale-min", "scale-max", "scale-log"}) {
            DefineAttr(var, a);
          }
          var.text = std::string(base::TrimBlanks(var.text));
        });
      });
    }
    object.ForEach("workspace", [&](Element& ws) { Workspace(ws); });
    object.ForEach("vupanel", [&](Element& panel) {
      panel.ForEach("row", [&](Element& row) { Controls(row); });
    });
    // The ids of the preset variables are gathered first, then each vu variable is looked up among
    // them. A missing id counts as "", so one variable without id in each list is a clash as well.
    std::set<std::string> preset_ids;
    object.ForEach("preset", [&](Element& vars) {
      vars.ForEach("var", [&](Element& var) { preset_ids.insert(var.Get("id")); });
    });
    object.ForEach("vu", [&](Element& vars) {
      vars.ForEach("var", [&](Element& var) {
        if (preset_ids.contains(var.Get("id"))) {
          throw InitError("Can not use same name for variable in preset and vu (L&S compat): Id='" +
                          var.Get("id") + "' in object '" + object.Get("id") + "'");
        }
      });
    });
  }

  // Sets the base path and registers modules in MergedModules, which initialize_VarPath searches;
  // it must therefore run before any path is completed. For module "b", a reference to object
  // "a_x" of module "a" becomes object "b_a_x" of module "b.a", while one without a module gets
  // "b" itself.
  void List(ObjectList& list, const char* base) const {
    list.base_path = base;
    if (!m.empty()) {
      list.base_path = Prefixed(m, ".", base);
      p.MergedModules.insert(std::string(m));
    }
    list.list.ForEach(nullptr, [&](Element& ref) {
      if (ref.tag != "object") return;
      const std::string module_name = ref.Get("_modulename");
      if (!m.empty() && !module_name.empty()) {
        std::string merged = Prefixed(m, ".", module_name);
        ref.Set("_modulename", merged);
        PrefixAttr(ref, "object");
        plog::Level(9, "ObjectList.initialize(%s) Merge (%s) over merge -> %s", m, module_name,
                    merged);
        // Moved last, after Set has taken its copy and the log line has read it.
        p.MergedModules.insert(std::move(merged));
      } else if (!module_name.empty()) {
        plog::Level(9, "ObjectList initialize %s has module %s", ref.Get("id"), module_name);
        p.MergedModules.insert(module_name);
      } else if (!m.empty()) {
        ref.Set("_modulename", std::string(m));
        PrefixAttr(ref, "object");
      }
      DefineAttr(ref, "channel");
      DefineAttr(ref, "pos");
    });
  }

  // Order matters: defines are checked before anything changes, and both lists fill MergedModules
  // before the path work starts. A later error, such as a variable clash in an object, leaves the
  // earlier parts already rewritten, so a document that failed here is half completed.
  void Run() const {
    // A define that can never be substituted refuses the whole document up front.
    for (const Element& d : p.Define) {
      if (d.Get("id").empty()) throw InitError("Define with empty id");
      // Just the success counts: the result is dropped and the define keeps its value as written.
      auto r = p.ReplaceDefines(d.Get("value"));
      if (!r) throw InitError("Define '" + d.Get("id") + "': " + r.error());
    }
    List(p.Preset, "preset");
    List(p.Settings, "settings");
    for (Element& bar : p.PresetBar) {
      if (bar.Get("id").empty()) bar.Set("id", "process");
      Controls(bar);
    }
    Controls(p.StatusBar);
    p.VuTable.ForEach("vutableitem", [&](Element& item) {
      PathAttrs(item);
      Controls(item);
    });
    Controls(p.ChannelBar);
    for (Element& scale : p.Scale) {
      DefineAttr(scale, "min");
      DefineAttr(scale, "max");
      scale.ForEach("value", [&](Element& v) { PathAttrs(v); });
    }
    for (Element& s : p.Struct) {
      s.ForEach("var", [&](Element& var) {
        // Struct variables also take defines in `labels` and `dims`, and unlike object variables
        // their text is not trimmed.
        for (const char* a :
             {"channel", "channelobj", "scale-min", "scale-max", "labels", "dims"}) {
          DefineAttr(var, a);
        }
      });
    }
    // Ids get the same "_" prefix that PrefixScaleOrStruct puts on references, so they still
    // match: with module "kantar1", scale "wm_mode" and a variable's reference to it both become
    // "kantar1_wm_mode".
    if (!m.empty()) {
      for (Element& scale : p.Scale) PrefixAttr(scale, "id");
      for (Element& s : p.Struct) {
        PrefixAttr(s, "id");
        s.ForEach("var", [&](Element& var) { PrefixScaleOrStruct(var); });
      }
    }
    for (Element& object : p.Object) Object(object);
  }
};

}  // namespace

// Turns an InitError into the returned text; other exceptions, such as a failed allocation, pass
// through.
std::optional<std::string> Process::Initialize(std::string_view module) {
  try {
    Completion{*this, module}.Run();
  } catch (const InitError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::expected<std::string, std::string> Process::ReplaceDefines(std::string_view text) const {
  std::string out(text);
  if (Define.empty()) return out;
  // Without a cycle every pass lowers the depth of the defines left in the text, so one
  // pass more than there are defines must change nothing.
  const size_t max_passes = Define.size() + 1;
  // Within a pass the defines apply in list order, each to the result of the one before. With A =
  // "B", B = "2", C = "A+A", the text "C" becomes "A+A" in the first pass, "2+2" in the second,
  // and the third finds nothing and returns.
  for (size_t pass = 0;; ++pass) {
    bool changed = false;
    for (const Element& d : Define) {
      const std::string& id = d.Get("id");
      if (id.empty()) return std::unexpected(std::string("Define with empty id"));
      if (ReplaceWord(out, id, d.Get("value"))) changed = true;
      // Tested after each define rather than each pass, since nested defines can multiply the text
      // several times within one pass.
      if (out.size() > kMaxDefineText) {
        return std::unexpected("Define substitution of '" + std::string(text) + "' grows beyond " +
                               std::to_string(kMaxDefineText) + " bytes");
      }
    }
    if (!changed) return out;
    // With the single define A = "A+1" two passes are allowed: the first gives "A+1", the second
    // "A+1+1", and as that one still changed the text it is refused.
    if (pass + 1 >= max_passes) {
      return std::unexpected("Define substitution of '" + std::string(text) +
                             "' does not end: a define refers to itself");
    }
  }
}

// An absolute path ("/...") gets `module` in front; a relative one is taken as already starting at
// a module or as unowned. Rejoining with the module found changes the text only when the path is
// exactly a module name: "show" becomes "show.".
std::string Process::initialize_VarPath(std::string_view module, std::string_view path) const {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string q(absolute ? path.substr(1) : path);
  if (absolute) q = Prefixed(module, ".", q);
  // The longest known module that the path starts with, as a whole name: the path equals
  // it or continues with "." (a module "show" does not own "show_title").
  const std::string* best = nullptr;
  for (const std::string& k : MergedModules) {
    if (k.empty() || q.size() < k.size() || q.compare(0, k.size(), k) != 0) continue;
    if (q.size() > k.size() && q[k.size()] != '.') continue;
    if (best == nullptr || k.size() > best->size()) best = &k;
  }
  std::string out = absolute ? "/" : "";
  if (best == nullptr) return out + q;
  std::string_view rest = std::string_view(q).substr(best->size());
  if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  out += *best;
  out += '.';
  out += rest;
  return out;
}

std::string Process::initialize_VarPath_recurse(std::string_view module,
                                                std::string_view value) const {
  if (module.empty() || value.empty()) return std::string(value);
  // "|" binds loosest, so it is split first; its pieces then hold no "|" and the recursion splits
  // them at ":". With module "kantar1", "/x:y|z" gives "/x:y" and "z", and ends as
  // "/kantar1.x:y|z". Empty pieces stay empty and the separators are kept.
  for (char sep : {'|', ':'}) {
    if (value.find(sep) == std::string_view::npos) continue;
    std::string out;
    size_t pos = 0;
    while (true) {
      const size_t next = value.find(sep, pos);
      // For the last piece `next` is npos, and substr cuts the oversized count down to the end of
      // the value.
      out += initialize_VarPath_recurse(module, value.substr(pos, next - pos));
      if (next == std::string_view::npos) break;
      out += sep;
      pos = next + 1;
    }
    return out;
  }
  return initialize_VarPath(module, value);
}

void Process::initialize_VarPath_FromTag(std::string_view module, Element& element) const {
  if (module.empty()) return;
  const KindSpec& spec = SpecOf(element.kind);
  for (auto& [index, value] : element.attrs) {
    const uint8_t flags = spec.attrs[index].flags;
    if ((flags & kAttrPath) && !(flags & kAttrRef) && !value.empty()) {
      // Written in place without Set: a value that is not empty stays so, and no attribute has to
      // be removed.
      value = initialize_VarPath_recurse(module, value);
    }
  }
}

}  // namespace castplug::vars
