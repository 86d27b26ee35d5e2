#!/usr/bin/env bash
# Builds the release preset and runs every benchmark program in bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
for b in build/release/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b" "$@"
done
