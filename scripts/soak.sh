#!/bin/sh
# Fault soak of audiohost with castplug streaming six outputs to local servers (not part
# of CI): Icecast (MP3, Opus, Vorbis on two servers), SRT/MPEG-TS to srt-live-transmit, HLS
# to a folder and HLS over FTP to vsftpd, while the servers are killed and started again one at a time, the
# software test driver resets, two JSON clients poll "change" at 50 Hz each and audiohost
# is killed with SIGKILL once. Reports reconnect times, stalls of untouched outputs, memory
# growth, the buffer-switch time (p50, p99, p99.9, max, as the software test driver times
# it) and whether the settings survived the kill; exits non-zero when something was
# lost or an untouched output stalled.
#
#   scripts/soak.sh [minutes] [--build <build folder>] [--out <output folder>]
#
# Without --build it builds the release preset (at most 3 jobs). The run takes place in a
# network namespace of its own (root is needed), so that the instance's fixed web port and
# the servers' ports meet nothing else on the machine, and packets on its loopback are
# dropped when the kernel has the netem queueing discipline.
set -eu
cd "$(dirname "$0")/.."
minutes=60
build=
out=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) minutes="$1"; shift ;;
  esac
done

if [ -z "$build" ]; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd .. && pwd)}"
  cmake --preset release >/dev/null
  cmake --build --preset release -j3 --target audiohost varno castplug subplugins
  build=build/release
fi
program="$(cd "$build" && pwd)/bin/audiohost"
if [ ! -x "$program" ]; then
  echo "soak: no audiohost in $build/bin" >&2
  exit 1
fi
for tool in icecast2 srt-live-transmit vsftpd unshare ip /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is missing" >&2; exit 1; }
done
if [ -z "$out" ]; then
  out="$(mktemp -d "${TMPDIR:-/tmp}/soak.XXXXXX")"
fi
mkdir -p "$out"
out="$(cd "$out" && pwd)"
echo "soak: $minutes minutes, output in $out" >&2

# Inside the namespace: loopback up, packet loss where the kernel allows it, then the run.
exec unshare --net sh -c '
  ip link set lo up
  if tc qdisc add dev lo root netem loss 0.5% delay 1ms 2>/dev/null; then
    loss="0.5% of the packets on the loopback dropped (netem)"
  else
    loss="not applied: this kernel has no netem queueing discipline"
  fi
  exec /usr/bin/python3 "$1" "$2" "$3" "$4" "$loss"
' soak "$(pwd)/scripts/soak.py" "$program" "$minutes" "$out"
