#!/bin/sh
# Builds everything and runs every test: unit tests, whole-program tests
# and the fault-injection tests. Then names every test that skipped, with
# its reason (cmake/show-skips.sh), which CTest's own summary does not.
set -e
cd "$(dirname "$0")"
cmake --preset release >/dev/null
cmake --build --preset release
# A stale log would show the skips of an earlier run.
rm -f build/release/Testing/Temporary/LastTest.log
status=0
ctest --preset release "$@" || status=$?
sh cmake/show-skips.sh build/release
exit "$status"
