// Read by the include check only, never built: it includes the loader's public header, which
// gives it the error type of tools/base as well. The program that links only the loader
// uses that passed-on header, which the check must refuse although the compiler finds it;
// the one that links tools/base too is accepted.
#include "process/procloader/procloader.h"
#include "tools/base/error.h"

int main() {
  return 0;
}
