#!/bin/sh
# castio_cli streams one second to HLS in a fresh folder and lists what it wrote.
d=$(mktemp -d "${TMPDIR:-/tmp}/castio_cli.XXXXXX") || exit 1
"$1" -p 11 -e 1 --host "$d" --mount live --seconds 1 --fragment-time 0.5
rc=$?
ls "$d"
rm -rf "$d"
exit $rc
