#!/bin/sh
# Runs the page's unit tests and browser tests; the browser tests are skipped
# only when no chromium is installed.
set -e
cd "$(dirname "$0")"
if [ ! -d node_modules ]; then
  echo "tests/web: node_modules missing: run scripts/install-deps.sh" >&2
  exit 1
fi
node --test --test-reporter=spec unit/
if ! command -v chromium >/dev/null 2>&1; then
  echo "tests/web: SKIPPED browser tests: chromium is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi
exec node --test --test-reporter=spec --test-concurrency=1 browser/
