#!/usr/bin/env bash
# CPU cost of a running audiohost on the software test driver (one instance, the
# driver's default 256 frames): per-thread and whole-process CPU time from
# /proc/<pid>/task/*/stat over a window, in % of one core.
# usage: scripts/idle-cost.sh <audiohost> <kelmor.r7.varno.so> [seconds (10)] [settle (5)]
set -euo pipefail
program=${1:?audiohost}
library=${2:?kelmor.r7.varno.so}
seconds=${3:-10}
settle=${4:-5}

top=$(mktemp -d "${TMPDIR:-/tmp}/idle_cost.XXXXXX")
pid=
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$top"
}
trap cleanup EXIT
mkdir -p "$top/bin" "$top/home"
cp "$program" "$top/bin/audiohost"
cp "$library" "$top/bin/kelmor.r7.varno.so"

HOME="$top/home" XDG_CONFIG_HOME="$top/home/config" XDG_STATE_HOME="$top/home/state" \
  XDG_DATA_HOME="$top/home/data" DISPLAY= WAYLAND_DISPLAY= \
  "$top/bin/audiohost" -t -e "Software Test Driver" >"$top/log" 2>&1 </dev/null &
pid=$!
sleep "$settle"
kill -0 "$pid" 2>/dev/null || { echo "audiohost ended:"; cat "$top/log"; exit 1; }

# tid name ticks (utime + stime) of every thread
sample() {
  for f in /proc/"$pid"/task/*/stat; do
    [[ -r "$f" ]] || continue
    line=$(cat "$f" 2>/dev/null) || continue
    tid=${line%% *}
    name=${line#*(}; name=${name%)*}
    rest=${line##*) }
    read -r -a v <<<"$rest"
    echo "$tid ${name// /_} $((v[11] + v[12]))"
  done
}
before=$(sample)
t0=$(date +%s.%N)
sleep "$seconds"
after=$(sample)
t1=$(date +%s.%N)
hz=$(getconf CLK_TCK)
awk -v hz="$hz" -v t0="$t0" -v t1="$t1" -v threads_before="$before" '
  BEGIN {
    n = split(threads_before, l, "\n")
    for (i = 1; i <= n; i++) { split(l[i], f, " "); b[f[1]] = f[3] }
    wall = t1 - t0
  }
  {
    d = $3 - ($1 in b ? b[$1] : 0)
    total += d
    if (d > 0) printf "  thread %-8s %-16s %6.2f %%\n", $1, $2, 100 * d / hz / wall
  }
  END { printf "audiohost: %.2f %% of one core over %.1f s (%d threads)\n", 100 * total / hz / wall, wall, NR }
' <<<"$after"
