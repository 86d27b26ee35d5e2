#!/bin/sh
# plughost run with output 1 switched to HLS into a fresh folder through a JSON file; then
# the folder must hold the playlist and at least one segment.
# usage: run_hls.sh <plughost> <plugin.so> <seconds>
set -u
plughost=$1
plugin=$2
seconds=$3
folder=$(mktemp -d "${TMPDIR:-/tmp}/plughost_hls_XXXXXX") || exit 1
trap 'rm -rf "$folder"' EXIT
cat > "$folder/switch.json" <<JSON
{"set":{"settings":{"general":{"on":true},"stream":{"0":{"on":true,"protocol":"HLS_file","encoder":"AAC","mount":"tone","host":"$folder","samplerate":"48k","bitrate":96,"fragment_time":1.0}}}}}
JSON
"$plughost" run "$plugin" --seconds "$seconds" --json "$folder/switch.json"
status=$?
# Old segments leave the folder as new ones come: the playlist names those that are there.
segment=$(grep -m1 '^tone_[0-9]*\.ts$' "$folder/tone.m3u8" 2>/dev/null)
if [ -n "$segment" ]; then
  echo "playlist: tone.m3u8"
  if [ -s "$folder/$segment" ]; then
    echo "segment: $segment $(wc -c < "$folder/$segment") bytes"
  fi
fi
exit $status
