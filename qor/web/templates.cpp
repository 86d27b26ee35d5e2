/*
 * Builds the web page from mustache templates and the product's data. BuildDataProvider gathers
 * and tidies the values, TemplateSet::Load reads and checks the template files, and doHTML picks
 * status and template and calls Render. Render offers the values twice, as plain text for HTML and
 * under JS as finished JavaScript literals, and makes each loaded block available to the others as
 * a partial. Load must have succeeded before a page can be rendered.
 */
#include "qor/web/templates.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <kainjow/mustache.hpp>

#include "tools/base/format.h"
#include "tools/base/strings.h"
#include "tools/plog/log.h"

namespace qor {

namespace mustache = kainjow::mustache;

namespace {

std::string HtmlEscape(std::string_view s) {
  return mustache::html_escape<std::string>(std::string(s));
}

std::string Number(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : "0";
}

std::string JsonArrayOfStrings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += JsString(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string ScriptSafeJson(std::string_view json) {
  std::string out;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. Older JavaScript takes them as line
      // ends inside a string. The bound on i + 2 leaves a cut sequence at the end to be copied as
      // it is.
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Returns a complete literal with its double quotes. Besides what the syntax demands, it escapes
// the characters that matter to HTML and the single quote, so the text cannot end a script element
// or a quoted attribute.
std::string JsString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, since bytes of 0x80 and above could otherwise be negative and pass for control
    // characters below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\'':
        out += "\\u0027";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += base::Format("\\u%04x", static_cast<unsigned>(c));
        } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          // Other bytes of a UTF-8 sequence are copied unchanged.
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

DataProvider BuildDataProvider(const ProductInfo& product, std::string_view title,
                               std::string_view theme, bool web,
                               const std::vector<std::string>& ip_addrs,
                               std::vector<DataProviderLibrary> processes,
                               std::vector<DataProviderLibrary> plugins) {
  DataProvider d;
  d.Product = product.GetShortName();
  d.Title = base::ReplaceAll(std::string(title), "\n", " ");
  // The about title is HTML: its text is escaped, only the line breaks are markup.
  d.TitleAbout = base::ReplaceAll(HtmlEscape(title), " - ", "<br>");
  d.Version = product.GetVersion();
  d.TopList = product.GetTop();
  d.VuList = product.GetVu();
  d.ButtonList = product.GetButton();
  d.JSONVars = product.GetJSONVars();
  d.IsWeb = web;
  d.Theme = std::string(theme);
  if (!web) d.IPAddr = ip_addrs;
  // Names are brought to their shown form before sorting, so the order fits what the page
  // displays. Only ASCII letters change case; other bytes stay.
  for (auto& p : processes) {
    for (char& c : p.Name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  for (auto& p : plugins) p.Name = base::ReplaceAll(std::move(p.Name), "KELMOR ", "");
  auto by_name = [](const DataProviderLibrary& a, const DataProviderLibrary& b) {
    return a.Name < b.Name;
  };
  std::sort(processes.begin(), processes.end(), by_name);
  std::sort(plugins.begin(), plugins.end(), by_name);
  d.Processes = std::move(processes);
  d.Plugins = std::move(plugins);
  return d;
}

base::Result<TemplateSet> TemplateSet::Load(const websitefs::FileSystem& fs) {
  TemplateSet set;
  // Gives these blocks an empty HTML comment as content, so a page can include them even when no
  // file defines them.
  for (const char* name : kProcBlocks) set.blocks_[name] = "<!---->";
  auto add = [&](const std::string& path) -> base::Status {
    const websitefs::File* f = fs.Find(path);
    mustache::mustache check(f->data);
    if (!check.is_valid()) {
      return base::Fail(
          base::Error::New(base::Format("template: %s: %s", path, check.error_message())));
    }
    // The key is the bare file name: "templates/process/foo.html" is stored as "foo". A later file
    // of the same name replaces an earlier one, which is why the main folder is loaded first.
    std::string name = path.substr(path.rfind('/') + 1);
    name.resize(name.size() - 5);  // ".html"
    set.blocks_[name] = f->data;
    return {};
  };
  const auto main = fs.Glob("templates", ".html");
  if (main.empty()) {
    return base::Fail(base::Error::New("template: pattern matches no files: `templates/*.html`"));
  }
  for (const std::string& path : main) {
    if (auto st = add(path); !st) return base::Fail(st.error());
  }
  // A product's own fragments may redefine the six blocks.
  for (const std::string& path : fs.Glob("templates/process", ".html")) {
    if (auto st = add(path); !st) return base::Fail(st.error());
  }
  return set;
}

// Names are asked for with ".html" but stored without it; a name lacking the ending is unknown.
bool TemplateSet::Has(std::string_view name) const {
  if (!name.ends_with(".html")) return false;
  return blocks_.contains(name.substr(0, name.size() - 5));
}

// The options are positional: an optional status, then an optional template name that replaces
// `name`. {200} keeps `name`; {404, "missing.html"} sets both. An error gives status 500 and an
// empty body, and is logged.
HtmlAnswer doHTML(const TemplateSet& templates, std::string_view name, const DataProvider& data,
                  bool login_required, const std::vector<HtmlOption>& options) {
  HtmlAnswer answer;
  std::string template_name(name);
  std::vector<base::Error> errors;
  bool has_status = false;
  for (size_t n = 0; n < options.size(); ++n) {
    if (const int* status = std::get_if<int>(&options[n])) {
      if (n != 0) {
        // A status after another option, as in {"a.html", 200}, makes the answer a 500.
        errors.push_back(base::Error::New("doHTML: http code must be first argument"));
        break;
      }
      answer.status = *status;
      has_status = true;
    } else {
      // The place a template name must have: 1 after a status, else 0. A name elsewhere, as in
      // {"a.html", "b.html"}, ends the whole process.
      const size_t wait = has_status ? 1 : 0;
      if (n != wait) {
        std::fprintf(stderr, "n=%zu wait=%zu\n", n, wait);
        std::exit(1);
      }
      template_name = std::get<std::string>(options[n]);
    }
  }
  if (errors.empty()) {
    if (auto page = templates.Render(template_name, data, login_required)) {
      answer.body = std::move(*page);
    } else {
      errors.push_back(page.error());
    }
  }
  if (!errors.empty()) {
    answer.status = 500;
    answer.body.clear();
  }
  for (const base::Error& e : errors) plog::Error("%v", e);
  return answer;
}

base::Result<std::string> TemplateSet::Render(std::string_view name, const DataProvider& d,
                                              bool login_required) const {
  // This check also guarantees that the blocks_.find() near the end, which is dereferenced at
  // once, finds an entry.
  if (!Has(name)) {
    return base::Fail(base::Error::New(base::Format("html/template: %q is undefined", name)));
  }
  mustache::data data;
  data.set("Product", d.Product);
  data.set("Title", d.Title);
  data.set("TitleAbout", d.TitleAbout);
  data.set("Version", d.Version);
  data.set("JSONVars", d.JSONVars);
  data.set("IsWeb", d.IsWeb ? mustache::data::type::bool_true : mustache::data::type::bool_false);
  data.set("LoginRequired",
           login_required ? mustache::data::type::bool_true : mustache::data::type::bool_false);
  data.set("Theme", d.Theme);
  auto flag = [](bool b) {
    return b ? mustache::data::type::bool_true : mustache::data::type::bool_false;
  };

  // Inside a section over a list, mustache looks in the item before the page, so Title there means
  // the item's title and not that of the page.
  mustache::data tops{mustache::data::type::list};
  for (const Top& t : d.TopList) {
    mustache::data o;
    o.set("ID", t.ID);
    o.set("Title", t.Title);
    o.set("Type", t.Type);
    o.set("Invert", flag(t.Invert));
    o.set("Variable", t.Variable);
    o.set("VariableShow", t.VariableShow);
    tops.push_back(o);
  }
  data.set("Top", tops);
  mustache::data buttons{mustache::data::type::list};
  for (const Button& b : d.ButtonList) {
    mustache::data o;
    o.set("ID", b.ID);
    o.set("Title", b.Title);
    o.set("Type", b.Type);
    o.set("LabelOn", b.LabelOn);
    o.set("LabelOff", b.LabelOff);
    o.set("Invert", flag(b.Invert));
    o.set("Variable", b.Variable);
    o.set("VariableShow", b.VariableShow);
    buttons.push_back(o);
  }
  data.set("Button", buttons);
  mustache::data vus{mustache::data::type::list};
  for (const Vu& v : d.VuList) {
    mustache::data o;
    o.set("Type", v.Type);
    o.set("Variable", v.Variable);
    o.set("VariablePeak", v.VariablePeak);
    o.set("VariableVu", v.VariableVu);
    o.set("VariableGate", v.VariableGate);
    o.set("VariableShow", v.VariableShow);
    // The mustache data has no number type, so numbers are handed over as text.
    o.set("InValueWarnth", std::to_string(v.InValueWarnth));
    o.set("BypassVar", v.BypassVar);
    o.set("Min", Number(v.Min));
    o.set("Max", Number(v.Max));
    o.set("Precision", Number(v.Precision));
    o.set("StepMinor", Number(v.StepMinor));
    o.set("StepMajor", Number(v.StepMajor));
    o.set("Dims", v.Dims);
    o.set("Title", v.Title);
    vus.push_back(o);
  }
  data.set("Vu", vus);
  mustache::data addrs{mustache::data::type::list};
  for (const std::string& a : d.IPAddr) addrs.push_back(mustache::data(a));
  data.set("IPAddr", addrs);
  auto libs = [](const std::vector<DataProviderLibrary>& list) {
    mustache::data l{mustache::data::type::list};
    for (const auto& p : list) {
      mustache::data o;
      o.set("Name", p.Name);
      o.set("Version", p.Version);
      l.push_back(o);
    }
    return l;
  };
  data.set("Processes", libs(d.Processes));
  data.set("Plugins", libs(d.Plugins));
  data.set("Flashes", mustache::data{mustache::data::type::list});

  // For use inside scripts: the strings bring their own quotes, while IPAddr is an array literal
  // and the last two are bare true or false.
  mustache::data js;
  js.set("Product", JsString(d.Product));
  js.set("Title", JsString(d.Title));
  js.set("TitleAbout", JsString(d.TitleAbout));
  js.set("Version", JsString(d.Version));
  js.set("JSONVars", JsString(d.JSONVars));
  js.set("Theme", JsString(d.Theme));
  js.set("IPAddr", JsonArrayOfStrings(d.IPAddr));
  js.set("IsWeb", d.IsWeb ? "true" : "false");
  js.set("LoginRequired", login_required ? "true" : "false");
  data.set("JS", js);

  for (const auto& [block, text] : blocks_) {
    const std::string* body = &text;
    // The partial holds a pointer into blocks_ and copies the text when a template includes it.
    // This holds because rendering ends before the function returns and blocks_ is not changed
    // meanwhile.
    data.set(block, mustache::partial{[body] { return *body; }});
  }
  mustache::mustache tmpl(blocks_.find(name.substr(0, name.size() - 5))->second);
  std::string out = tmpl.render(data);
  // Checked after render, so that an error met while rendering is reported as well as one from
  // parsing.
  if (!tmpl.is_valid()) return base::Fail(base::Error::New(tmpl.error_message()));
  return out;
}

// Turns a flat list of key, value, key, value into a map. An odd count or a key that is not a
// string is an error; an empty list gives an empty map. When a key occurs twice, the later value
// stays.
base::Result<std::map<std::string, DictValue>> dict(const std::vector<DictValue>& values) {
  if (values.size() % 2 != 0) return base::Fail(base::Error::New("invalid dict call"));
  std::map<std::string, DictValue> out;
  for (size_t i = 0; i < values.size(); i += 2) {
    const auto* key = std::get_if<std::string>(&values[i]);
    if (key == nullptr) return base::Fail(base::Error::New("dict keys must be strings"));
    out.insert_or_assign(*key, values[i + 1]);
  }
  return out;
}

}  // namespace qor
