#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   ./test.sh                     debug build with ASan and UBSan (preset "dev")
#   KELMOR_PRESET=ci ./test.sh    what CI runs (.ci/run, with KELMOR_CI=1): the ci preset
#                                 (warnings as errors), then every test program again under
#                                 ThreadSanitizer, the release build with warnings as errors,
#                                 the formatting check, the fuzz harnesses (their corpora
#                                 replayed, then 20 s each) and the real-time sanitizer check.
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

# The stress mode (scripts/stress-tests.sh: the suite at twice the processor count beside a
# CPU hog) is run by hand before a change lands: one pass takes two minutes, which CI's
# time budget does not leave.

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

if [ "$preset" = ci ]; then
  # Every harness replays its corpus (the regression cases), then fuzzes for a short time;
  # any crash, leak, hang or sanitizer report fails.
  step "fuzz harnesses: corpora, then ${KELMOR_FUZZ_SECONDS:-20} s each"
  KELMOR_FUZZ_OUT=build/fuzz/fuzz-ci KELMOR_FUZZ_BUILD_JOBS="$jobs" KELMOR_FUZZ_SEED=1 \
    scripts/fuzz.sh "${KELMOR_FUZZ_SECONDS:-20}"

  step "real-time sanitizer: the audio engine's buffer switch and castplug's audio entry"
  cmake --preset rtsan
  cmake --build --preset rtsan -j "$jobs" --target rtsan_engine_switch rtsan_castplug_audio
  ctest --preset rtsan -R '^rtsan_'
fi
