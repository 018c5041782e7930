#!/bin/sh
# Builds everything and runs every test: unit tests, whole-program tests
# and the fault-injection tests.
set -e
cd "$(dirname "$0")"
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release "$@"
