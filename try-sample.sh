#!/bin/sh
# Builds kestravo and runs it on a copy of the sample log, so the sample
# itself stays as it is. Extra arguments go to kestravo, e.g. -NoEMSI.
set -e
cd "$(dirname "$0")"
cmake --preset release >/dev/null
cmake --build --preset release --target kestravo
scratch=$(mktemp -d)
cp sample/T-MAIL.LOG "$scratch/"
echo "--- running kestravo $* in $scratch"
(cd "$scratch" && "$OLDPWD/build/release/app/kestravo" "$@") || echo "--- exit code $?"
echo "--- the rewritten log (shown in UTF-8):"
iconv -f CP866 -t UTF-8 "$scratch/T-MAIL.LOG" | tr -d '\r'
