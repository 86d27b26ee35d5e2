#!/usr/bin/env bash
# CPU cost of a running audiohost on the software test driver (one instance, the
# driver's default 256 frames): per-thread and whole-process CPU time from
# /proc/<pid>/task/*/stat over a window, in % of one core.
# With --hls, as run.sh's embedded default: castplug.so (and its scripts folder) from beside
# <audiohost> is loaded and its stream output 1 set to HLS (AAC 128 kb/s, 48 kHz) through
# the remote page on a free local port; the window starts once the first segment is there.
# usage: scripts/idle-cost.sh [--hls] <audiohost> <kelmor.r7.varno.so> [seconds (10)] [settle (5)]
set -euo pipefail
hls=no
if [[ "${1:-}" == --hls ]]; then
  hls=yes
  shift
fi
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
remote=off
if [[ $hls == yes ]]; then
  beside=$(dirname "$program")
  cp "$beside/castplug.so" "$top/bin/"
  for d in "$beside"/*/; do [[ -d "$d" ]] && cp -r "$d" "$top/bin/"; done
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  remote="127.0.0.1:$port"
fi

HOME="$top/home" XDG_CONFIG_HOME="$top/home/config" XDG_STATE_HOME="$top/home/state" \
  XDG_DATA_HOME="$top/home/data" DISPLAY= WAYLAND_DISPLAY= KELMOR_REMOTE_WEB="$remote" \
  "$top/bin/audiohost" -t -e "Software Test Driver" >"$top/log" 2>&1 </dev/null &
pid=$!
if [[ $hls == yes ]]; then
  /usr/bin/python3 "$(dirname "$0")/stream-default.py" "$remote" "$top/hls" "$pid" 2>>"$top/log" ||
    { echo "stream 1 was not set up:"; cat "$top/log"; exit 1; }
  for _ in $(seq 100); do compgen -G "$top/hls/*.ts" >/dev/null && break; sleep 0.1; done
  compgen -G "$top/hls/*.ts" >/dev/null || { echo "no HLS segment:"; cat "$top/log"; exit 1; }
fi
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
