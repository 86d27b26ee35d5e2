#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   ./test.sh                     debug build with ASan and UBSan (preset "dev")
#   KELMOR_PRESET=ci ./test.sh    what CI runs (.ci/run, with KELMOR_CI=1): the ci preset
#                                 (warnings as errors), then every test program again under
#                                 ThreadSanitizer, the release build with warnings as errors
#                                 and the formatting check.
# KELMOR_CI=1 is the strict mode: a tool a test needs that is missing fails the configure
# step, and a skipped test fails. Outside it, such tests are left out or skip, saying why.
set -euo pipefail
cd "$(dirname "$0")"
preset=${KELMOR_PRESET:-dev}
jobs=$(nproc)

scripts/install-deps.sh

step() { printf '\n== %s\n' "$*"; }

if [ "$preset" = ci ]; then
  # Formatting first: it takes a second and needs no build.
  step "formatting (clang-format --dry-run --Werror)"
  scripts/check-format.sh
fi

step "build and test: preset $preset"
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"

# Every test program once more under ThreadSanitizer.
if [ "$preset" = ci ] || [ "${KELMOR_TSAN:-0}" = 1 ]; then
  step "ThreadSanitizer"
  cmake --preset tsan
  cmake --build --preset tsan -j "$jobs" --target kelmor_tsan_tests
  ctest --preset tsan -j "$jobs" -L tsan
fi

if [ "$preset" = ci ]; then
  step "release build with warnings as errors"
  cmake --preset ci-release
  cmake --build --preset ci-release -j "$jobs"
fi
