// varsmux: merges sub-plug-in parameter descriptions into castplug's base description and
// validates descriptions against castplug's schema.
//   varsmux merge [--base FILE] {[--pos N] [--option KEY[=VALUE]]... NAME=FILE}...
//     merges each FILE under the module name NAME, with the position and options given
//     before it, in order, and prints the merged description
//   varsmux validate FILE...   prints "FILE: ok" or "FILE: <error (node path)>"
//   varsmux base | schema      prints the built-in base description or schema
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "castplug/subplug/varsmuxer/varsmuxer.h"
#include "castplug/subplug/varsschema/base_vars.h"
#include "castplug/subplug/varsschema/validate.h"
#include "tools/base/file.h"
#include "tools/plog/log.h"

namespace {

// `text` is replaced only when the read succeeds.
bool ReadFile(const std::string& path, std::string& text) {
  auto read = base::ReadWholeFile(path);
  if (read) text = std::move(*read);
  return read.has_value();
}

// Returns 2 for a wrong command line, while failures in the work itself return 1.
int Usage() {
  std::cerr << "usage: varsmux merge [--base FILE] {[--pos N] [--option KEY[=VALUE]]... "
               "NAME=FILE}...\n"
               "       varsmux validate FILE...\n"
               "       varsmux base | schema\n";
  return 2;
}

// Goes on after a bad file so that every file gets its line; one failure is enough to make the
// result 1.
int Validate(const std::vector<std::string>& files) {
  int rc = 0;
  for (const std::string& f : files) {
    std::string text, error;
    if (!ReadFile(f, text)) {
      std::cout << f << ": can not read\n";
      rc = 1;
    } else if (castplug::ValidateVarsXml(text, error)) {
      std::cout << f << ": ok\n";
    } else {
      std::cout << f << ": " << error << "\n";
      rc = 1;
    }
  }
  return rc;
}

// Walks the arguments from left to right. Positions and options collect in the current
// configuration until a NAME=FILE argument uses it up.
int Merge(const std::vector<std::string>& args) {
  std::string base(castplug::BaseVarsXml());
  size_t i = 0;
  // Accepted only as the first argument; further on, "--base" falls through to the usage text.
  if (i + 1 < args.size() && args[i] == "--base") {
    if (!ReadFile(args[i + 1], base)) {
      std::cerr << "varsmux: can not read " << args[i + 1] << "\n";
      return 1;
    }
    i += 2;
  }
  const uintptr_t merger = MuxVarsCreate(base.c_str());
  if (merger == 0) {
    std::cerr << "varsmux: the base description does not read\n";
    return 1;
  }
  int rc = 0;
  uintptr_t config = MuxConfigNew();
  // An error ends the loop instead of returning, so both handles are still released below.
  for (; i < args.size() && rc == 0; ++i) {
    const std::string& a = args[i];
    if (a == "--pos" && i + 1 < args.size()) {
      MuxConfigSetPos(config, std::stoi(args[++i]));
    } else if (a == "--option" && i + 1 < args.size()) {
      const std::string kv = args[++i];
      // Split at the first '=': "TitlePrefix=a=b" gives the value "a=b". Without '=' the whole
      // text is the key and the value is empty.
      const size_t eq = kv.find('=');
      const std::string key = kv.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : kv.substr(eq + 1);
      if (MuxConfigAddOption(config, key.c_str(), value.c_str()) != 0) {
        std::cerr << "varsmux: Unexpected Merge Config option '" << key << "'\n";
        rc = 1;
      }
    } else if (const size_t eq = a.find('='); eq != std::string::npos && eq > 0) {
      // The name is not empty here, and the file name may itself contain '='.
      std::string text;
      if (!ReadFile(a.substr(eq + 1), text)) {
        std::cerr << "varsmux: can not read " << a.substr(eq + 1) << "\n";
        rc = 1;
      } else if (MuxVarsAdd(merger, a.substr(0, eq).c_str(), text.c_str(), config) != 0) {
        // The error text belongs to the merger, so it is printed before the merger is deleted.
        std::cerr << "varsmux: Inserting plugin " << a.substr(0, eq) << ": " << MuxVarsError(merger)
                  << "\n";
        rc = 1;
      }
      // Starts the next sub-plug-in from defaults, so no position or option carries over.
      MuxConfigDelete(config);
      config = MuxConfigNew();
    } else {
      rc = Usage();
    }
  }
  // Nothing is printed after an error, so standard output never holds a partial merge. Without any
  // NAME=FILE this prints the base as read and written out again.
  if (rc == 0) std::cout << MuxVarsGet(merger) << "\n";
  MuxConfigDelete(config);
  MuxVarsDelete(merger);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  plog::Init(3);
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  // The check on argc above keeps this range valid; it is empty when only the command is given.
  const std::vector<std::string> args(argv + 2, argv + argc);
  // Without files this falls through to the usage text.
  if (cmd == "validate" && !args.empty()) return Validate(args);
  if (cmd == "merge") return Merge(args);
  if (cmd == "base") {
    std::cout << castplug::BaseVarsXml() << "\n";
    return 0;
  }
  if (cmd == "schema") {
    std::cout << castplug::VarsSchemaText();
    return 0;
  }
  return Usage();
}
