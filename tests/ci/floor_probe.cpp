// Read by the floor check only, never built: the probes that include this file link the
// library of castplug/settings and stand in for modules of other floors. A module below
// castplug/settings, beside it or in outside/ is refused both arrows (and a circle where
// castplug/settings already reaches it); a module above it is accepted.
#include "castplug/settings/records.h"

int main() {
  return 0;
}
