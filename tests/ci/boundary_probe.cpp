// Built only by the module-boundary tests: with KELMOR_PROBE_INTERNAL it includes an internal
// header of the engine module, which the build must refuse; without it the engine's public
// header, which must build, so that a refusal is the boundary and not a broken probe.
#ifdef KELMOR_PROBE_INTERNAL
#include "qor/asioengine/engine_internal.h"
#else
#include "qor/asioengine/measure.h"
#endif

int main() {
  return 0;
}
