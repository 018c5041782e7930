#!/bin/sh
# Builds kestravo and runs it on a copy of the sample log in a scratch
# directory, so the sample itself stays as it is; the scratch directory is
# removed at the end, whether kestravo succeeded or not. Extra arguments go
# to kestravo, e.g. -NoEMSI.
set -e
cd "$(dirname "$0")"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset release >/dev/null
cmake --build --preset release --target kestravo
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
cp sample/T-MAIL.LOG "$scratch/"
echo "--- running kestravo $* in $scratch"
(cd "$scratch" && "$OLDPWD/build/release/app/kestravo" "$@") || echo "--- exit code $?"
echo "--- the rewritten log (shown in UTF-8):"
iconv -f CP866 -t UTF-8 "$scratch/T-MAIL.LOG" | tr -d '\r'
