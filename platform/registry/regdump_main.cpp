// regdump [key path]: prints the key tree of the current user's key store below the given
// key (names joined by '\'; the whole store without one). Exit code 1 when a key can not be
// opened or read completely.
#include <cstdio>
#include <string>

#include "platform/registry/regdump.h"
#include "tools/base/format.h"

int main(int argc, char** argv) {
  if (argc > 2 ||
      (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
    std::fprintf(stderr, "usage: %s [key path]\n  store: %s\n", argv[0],
                 registry::StoreFolder().c_str());
    return argc > 2 ? 2 : 0;
  }
  auto key = registry::Key::CurrentUser().Open(argc == 2 ? argv[1] : "", registry::KEY_READ);
  if (!key) {
    std::fprintf(stderr, "regdump: %s\n", key.error().Message().c_str());
    return 1;
  }
  std::string out;
  const int failures = registry::DumpTree(*key, out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return failures ? 1 : 0;
}
