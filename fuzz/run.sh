#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a fixed time.
#
#   fuzz/run.sh            every target for 30 seconds (what CI runs)
#   fuzz/run.sh 3600       every target for an hour
#   fuzz/run.sh 600 transformation parse_number   only these targets
#
# Each target starts from its seeds in fuzz/corpus/<target>/ and keeps what it
# learns in build/fuzz/corpus/<target>/, so longer runs build on earlier
# ones; the seeds in the repository are never written. A failing input is
# saved as build/fuzz/artifacts/<target>-crash-... and replayed with
#   build/fuzz/fuzz/fuzz_<target> build/fuzz/artifacts/<target>-crash-...
set -euo pipefail

seconds="${1:-30}"
shift || true
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(line_source keywords parse_number transformation cmd_line)
fi

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# KESTRAVO_CI=1 (.ci/run) configures the ci- preset: warnings are errors.
preset=fuzz
[ -z "${KESTRAVO_CI:-}" ] || preset=ci-fuzz
(cd "$root" && cmake --preset "$preset" >/dev/null && cmake --build --preset fuzz >/dev/null)

mkdir -p "$build/artifacts"
failed=0
for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  mkdir -p "$work"
  echo "fuzz_$target: ${seconds}s"
  if ! "$build/fuzz/fuzz_$target" "$work" "$root/fuzz/corpus/$target" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" >"$build/fuzz_$target.log" 2>&1; then
    echo "fuzz_$target FAILED; its log: $build/fuzz_$target.log"
    tail -n 40 "$build/fuzz_$target.log"
    failed=1
  else
    grep -E '^stat::number_of_executed_units' "$build/fuzz_$target.log" || true
  fi
done
exit "$failed"
