#!/usr/bin/env bash
# Builds the fuzz harnesses (preset "fuzz", clang-19 with libFuzzer, ASan and UBSan), replays
# each one's checked-in corpus (fuzz/corpus/<name>/, the regression cases), then runs every
# fuzzer for the given time, all at once.
#   scripts/fuzz.sh [seconds] [name...]   default 300 s each, every harness
#   scripts/fuzz.sh 0                     replay the corpora only
# Environment: KELMOR_FUZZ_OUT (default build/fuzz/fuzz-run) receives one log per fuzzer,
# the inputs it found (corpus/<name>/, not the checked-in corpus) and crashes/ with every
# crashing, leaking or hanging input; KELMOR_FUZZ_JOBS (default: all at once) caps how many
# fuzzers run together; KELMOR_FUZZ_SEED fixes libFuzzer's random seed (CI sets one, so that
# its short runs do not differ from one run to the next); KELMOR_FUZZ_NOBUILD=1 skips the
# build. Exits non-zero when any
# replay or run failed, naming the input to add to the corpus once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-300}
shift || true

# name and the largest input worth trying (bytes): the harness's own framing included.
declare -A max_len=(
  [textdecode]=4096 [keystore]=4096 [vars_xml]=32768 [state_file]=16384 [ini_config]=4096
  [json_request]=8192 [json_answer]=8192 [ws_protocol]=4096 [http_request]=8192 [metadata_source]=8192
)
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  mapfile -t names < <(printf '%s\n' "${!max_len[@]}" | sort)
fi
for n in "${names[@]}"; do
  [ -n "${max_len[$n]:-}" ] || { echo "fuzz: no harness named $n" >&2; exit 2; }
done

out=${KELMOR_FUZZ_OUT:-build/fuzz/fuzz-run}
bin=build/fuzz/fuzz
mkdir -p "$out/crashes"

if [ "${KELMOR_FUZZ_NOBUILD:-0}" != 1 ]; then
  cmake --preset fuzz >"$out/configure.log" || { cat "$out/configure.log"; exit 1; }
  cmake --build --preset fuzz -j "${KELMOR_FUZZ_BUILD_JOBS:-$(nproc)}" --target kelmor_fuzzers
fi

# Every input gets at most 30 s (the web-server harness waits up to 20 s for an answer) and
# each fuzzer 2 GiB; a leak, a hang or a sanitizer report is a failure like a crash.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:handle_abort=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# run_one <name> <max_len>, phase from $phase: one replay or one run, its verdict on a line.
run_one() {
  local name=$1 len=$2 log="$out/$1.$phase.log"
  local args=(-timeout=30 -rss_limit_mb=2048 -print_final_stats=1 "-max_len=$len"
              "-artifact_prefix=$out/crashes/$name-")
  mkdir -p "$out/corpus/$name"
  if [ -n "${KELMOR_FUZZ_SEED:-}" ]; then args+=("-seed=$KELMOR_FUZZ_SEED"); fi
  if [ "$phase" = replay ]; then
    args+=(-runs=0 "fuzz/corpus/$name")
  else
    args+=("-max_total_time=$seconds" "$out/corpus/$name" "fuzz/corpus/$name")
  fi
  if "$bin/${name}_fuzz" "${args[@]}" >"$log" 2>&1; then
    local units
    units=$(grep -Eo 'stat::number_of_executed_units: [0-9]+' "$log" | grep -Eo '[0-9]+$' || true)
    printf '%-16s %-6s ok    %s inputs\n' "$name" "$phase" "${units:-?}"
    return 0
  fi
  printf '%-16s %-6s FAIL  see %s\n' "$name" "$phase" "$log"
  grep -E 'ERROR:|SUMMARY:|Test unit written to' "$log" | head -5 | sed 's/^/    /'
  return 1
}
export -f run_one
export out bin seconds

run_all() {
  export phase=$1
  for n in "${names[@]}"; do printf '%s %s\n' "$n" "${max_len[$n]}"; done |
    xargs -P "${KELMOR_FUZZ_JOBS:-${#names[@]}}" -L 1 bash -c 'run_one "$0" "$1"'
}

status=0
echo "== fuzz: replaying the corpora"
run_all replay || status=1
if [ "$seconds" != 0 ] && [ $status = 0 ]; then
  echo "== fuzz: ${seconds} s each, ${#names[@]} fuzzers"
  run_all run || status=1
fi
if [ $status != 0 ]; then
  echo "fuzz: failures; inputs in $out/crashes (fix, then add each to fuzz/corpus/<name>/)" >&2
fi
exit $status
