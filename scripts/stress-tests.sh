#!/usr/bin/env bash
# Stress mode of the test suite: runs the CTest suite N times at twice the processor count,
# with a CPU hog on every processor beside it, and prints each test that ever failed.
#
#   scripts/stress-tests.sh [runs] [ctest arguments...]
#
#   runs                 how many passes (default 5)
#   ctest arguments      passed on to every pass, for example -L tsan or -R '^Net\.'
#   KELMOR_PRESET        the test preset whose build is used (default ci; it must be built)
#   KELMOR_STRESS_OUT    where each pass's log and failed list go (default build/stress)
#
# The exit code is 1 when any test failed in any pass. A test that fails only here is a
# race or a bound that does not hold on a loaded machine: a fault to find.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  runs=$1
  shift
fi
preset=${KELMOR_PRESET:-ci}
out=${KELMOR_STRESS_OUT:-build/stress}
cpus=$(nproc)
jobs=$((2 * cpus))

if [ ! -f "build/$preset/CTestTestfile.cmake" ]; then
  echo "stress-tests: build/$preset is not built; run cmake --preset $preset and build it" >&2
  exit 2
fi
mkdir -p "$out"

hogs=()
stop_hogs() {
  if [ ${#hogs[@]} -gt 0 ]; then
    kill "${hogs[@]}" 2>/dev/null || true
    wait "${hogs[@]}" 2>/dev/null || true
  fi
  hogs=()
}
trap stop_hogs EXIT INT TERM
for _ in $(seq "$cpus"); do
  (while :; do :; done) &
  hogs+=($!)
done
echo "stress-tests: $runs pass(es) of ctest --preset $preset -j $jobs $*, beside $cpus CPU hogs"

declare -A failures=()
failed_any=0
for run in $(seq "$runs"); do
  log="$out/run$run.log"
  start=$(date +%s)
  rc=0
  ctest --preset "$preset" -j "$jobs" "$@" >"$log" 2>&1 || rc=$?
  secs=$(($(date +%s) - start))
  list="build/$preset/Testing/Temporary/LastTestsFailed.log"
  names=()
  if [ "$rc" -ne 0 ] && [ -f "$list" ]; then
    cp "$list" "$out/run$run.failed"
    while IFS= read -r line; do
      names+=("${line#*:}")
    done <"$list"
  else
    rm -f "$out/run$run.failed"
  fi
  summary=$(grep -E 'tests passed, [0-9]+ tests failed' "$log" | tail -1 || true)
  echo "run $run: ${summary:-ctest exited with $rc} (${secs} s)"
  if [ "$rc" -ne 0 ]; then
    failed_any=1
    if [ ${#names[@]} -eq 0 ]; then
      names=("(ctest exited with $rc without a failed test: see $log)")
    fi
    for n in "${names[@]}"; do
      echo "  failed: $n"
      failures[$n]=$((${failures[$n]:-0} + 1))
    done
  fi
done
stop_hogs

if [ "$failed_any" -eq 0 ]; then
  echo "stress-tests: no test failed in $runs pass(es)"
  exit 0
fi
echo "stress-tests: tests that failed (passes failed of $runs):"
for n in "${!failures[@]}"; do
  printf '  %d  %s\n' "${failures[$n]}" "$n"
done | sort -k2
exit 1
