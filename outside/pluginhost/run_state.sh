#!/bin/sh
# Two plughost runs on one storage folder: the first sets a bitrate through a JSON file and
# saves it when the instance is deleted; the second only runs. The stored state must still
# hold the bitrate, and a "get" in a third run must answer it.
# usage: run_state.sh <plughost> <plugin.so>
set -u
plughost=$1
plugin=$2
folder=$(mktemp -d "${TMPDIR:-/tmp}/plughost_state_XXXXXX") || exit 1
trap 'rm -rf "$folder"' EXIT
mkdir "$folder/storage"
echo '{"set":{"settings":{"stream":{"3":{"bitrate":320}}}}}' > "$folder/set.json"
echo '{"get":{"settings":{"stream":{"3":{"bitrate":null}}}}}' > "$folder/get.json"
"$plughost" run "$plugin" --seconds 0.1 --fast --storage "$folder/storage" \
  --json "$folder/set.json" > /dev/null || exit 1
"$plughost" run "$plugin" --seconds 0.1 --fast --storage "$folder/storage" > /dev/null || exit 1
"$plughost" run "$plugin" --seconds 0.1 --fast --storage "$folder/storage" --json "$folder/get.json"
