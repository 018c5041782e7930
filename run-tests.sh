#!/bin/sh
# Builds everything and runs every test: unit tests, whole-program tests
# and the fault-injection tests. Then names every test that skipped, with
# its reason (cmake/show-skips.sh), which CTest's own summary does not.
#
# Arguments go to ctest (./run-tests.sh -j8, ./run-tests.sh -R faults).
# The build and the tests use every core unless told otherwise: -j in the
# arguments, or CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL in the
# environment. KESTRAVO_CI=1 (.ci/run) configures the ci-release preset
# instead: the same build directory, with warnings as errors.
set -e
cd "$(dirname "$0")"
cores=$(nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$cores}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$cores}"
preset=release
[ -z "${KESTRAVO_CI:-}" ] || preset=ci-release
cmake --preset "$preset" >/dev/null
cmake --build --preset release
# A stale log would show the skips of an earlier run.
rm -f build/release/Testing/Temporary/LastTest.log
status=0
ctest --preset release "$@" || status=$?
sh cmake/show-skips.sh build/release
exit "$status"
