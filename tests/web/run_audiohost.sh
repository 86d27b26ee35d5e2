#!/bin/sh
# The page served by the built audiohost, in a real browser; skipped only when no
# chromium is installed.
set -e
cd "$(dirname "$0")"
if ! command -v chromium >/dev/null 2>&1; then
  echo "tests/web: SKIPPED: chromium is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi
exec node --test --test-reporter=spec "${1:-audiohost/}"
