#!/bin/sh
# exitcheck.sh <expected exit code> <program> [arguments...]
# Runs the program and passes its output through. For tests that match the output: a
# program that prints the expected text and then crashes or exits otherwise than expected
# prints the marker below, which the test's FAIL_REGULAR_EXPRESSION catches.
expected=$1
shift
"$@"
rc=$?
if [ "$rc" -ne "$expected" ]; then
  echo "exitcheck: $1 exited with $rc, expected $expected" >&2
fi
exit "$rc"
