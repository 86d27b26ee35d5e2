#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   ./test.sh            debug build with ASan and UBSan (preset "dev")
#   KELMOR_PRESET=ci ./test.sh   the CI build (warnings as errors, plus a ThreadSanitizer pass)
set -euo pipefail
cd "$(dirname "$0")"
preset=${KELMOR_PRESET:-dev}
jobs=$(nproc)

scripts/install-deps.sh

cmake --preset "$preset"
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" --output-on-failure

# Concurrency tests once more under ThreadSanitizer (only the targets marked for it).
if [ "$preset" = ci ] || [ "${KELMOR_TSAN:-0}" = 1 ]; then
  cmake --preset tsan
  cmake --build --preset tsan -j "$jobs" --target kelmor_tsan_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --preset tsan -j "$jobs" -L tsan --output-on-failure
fi
