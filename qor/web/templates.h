// The data that the page templates receive and the template set of a server: the
// templates/*.html files of the site as named blocks (a file's name without ".html" is
// its block name), the six product blocks (empty unless templates/process/*.html
// redefines them), rendered with HTML escaping. Values for script context come ready as
// JavaScript literals under "JS" ({{{JS.Title}}}, {{{JS.JSONVars}}}, {{{JS.IPAddr}}}, ...),
// escaped so that they can not end the script element.
// A template set is built once per server and then only read: any request task.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "qor/product.h"
#include "tools/base/error.h"
#include "tools/websitefs/websitefs.h"

namespace qor {

struct DataProviderLibrary {
  std::string Name;
  std::string Version;
};

struct ProcessDataProvider {
  std::string Product;
  std::string Title;
  std::string TitleAbout;  // trusted HTML: the escaped title with " - " as "<br>"
  std::string Version;
  std::vector<Top> TopList;
  std::vector<Vu> VuList;
  std::vector<Button> ButtonList;
  std::string JSONVars;
  bool IsWeb = false;
};

struct DataProvider : ProcessDataProvider {
  std::string Theme;
  std::vector<std::string> IPAddr;
  std::vector<DataProviderLibrary> Processes;
  std::vector<DataProviderLibrary> Plugins;
};

// Builds a server's data: title line breaks as blanks, process names in capitals, every
// "KELMOR " removed from plug-in names, both lists sorted by name; the interface addresses
// only for the local server.
DataProvider BuildDataProvider(const ProductInfo& product, std::string_view title,
                               std::string_view theme, bool web,
                               const std::vector<std::string>& ip_addrs,
                               std::vector<DataProviderLibrary> processes,
                               std::vector<DataProviderLibrary> plugins);

// A JavaScript string literal that is safe inside a script element.
std::string JsString(std::string_view text);
// A JSON text made safe inside a script element ("<", ">", "&", U+2028, U+2029 escaped).
std::string ScriptSafeJson(std::string_view json);

inline constexpr const char* kProcBlocks[] = {"procerrordevice",    "procasioreset",
                                              "procreloaddevice",   "procheader",
                                              "procdeclaregeneral", "procdeclareheader"};

class TemplateSet {
 public:
  // Parses every template; the first parse error is returned.
  static base::Result<TemplateSet> Load(const websitefs::FileSystem& fs);
  // Renders the template `name` ("index.html"). `login_required`: the page must log in
  // before it may change anything (remote server with an administrator password).
  base::Result<std::string> Render(std::string_view name, const DataProvider& data,
                                   bool login_required) const;
  bool Has(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> blocks_;  // block name -> text
};

// An option of doHTML: an integer is the status, a text replaces the template name.
using HtmlOption = std::variant<int, std::string>;
struct HtmlAnswer {
  int status = 200;
  std::string body;  // HTML
};
// Renders the template `name` with `data` as a page answer; status 200 unless the options
// say otherwise. A status may stand first only, a template name only right after the
// status (or first without one). A status elsewhere fails the answer with "doHTML: http
// code must be first argument"; a template name elsewhere is a programming error that
// ends the program (exit code 1, "n=<found> wait=<expected>" on the standard error). The
// errors of the answer are logged at ERROR; a failed answer has status 500.
HtmlAnswer doHTML(const TemplateSet& templates, std::string_view name, const DataProvider& data,
                  bool login_required, const std::vector<HtmlOption>& options = {});

// The template function `dict`: key, value pairs to a map.
using DictValue = std::variant<std::string, int64_t, double, bool>;
base::Result<std::map<std::string, DictValue>> dict(const std::vector<DictValue>& values);

}  // namespace qor
