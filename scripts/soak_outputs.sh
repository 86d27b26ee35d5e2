#!/bin/sh
# Soak run of the stream outputs (not part of CI): five outputs (Icecast MP3 and Opus, HLS
# to a folder, a synchronised HLS pair) stream through the real castio for an hour while
# the Icecast server is stopped and started again every five minutes. Prints per output
# the reconnect times (p50, p99), the stalls and the worker thread's CPU use.
#
#   scripts/soak_outputs.sh [--seconds 3600] [--restart-every 300]
#
# Builds the soak program in the dev preset (at most 3 jobs) and needs icecast2.
set -eu
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd .. && pwd)}"
cmake --preset dev >/dev/null
cmake --build --preset dev -j3 --target stream_outputs_soak
program=build/dev/tests/streams/stream_outputs_soak
if [ ! -x "$program" ]; then
  echo "soak_outputs: $program was not built (is icecast2 installed?)" >&2
  exit 1
fi
log="$(mktemp "${TMPDIR:-/tmp}/soak_outputs.XXXXXX")"
echo "soak_outputs: worker log in $log" >&2
# libshout keeps the unsent part of its queue when the server goes away mid-send.
LSAN_OPTIONS="suppressions=$(pwd)/tests/streams/lsan.supp" "$program" "$@" 2>"$log"
