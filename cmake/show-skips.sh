#!/bin/sh
# Names every test of the last CTest run in build directory $1 that
# skipped, with its reason. CTest counts a Python module as one test that
# passed however many of its tests skipped, and shows no reason for a
# GoogleTest skip; both are in Testing/Temporary/LastTest.log: the Python
# modules' `skipped: ID: REASON` lines (cmake/run-unittest.py), and
# GoogleTest's "FILE:LINE: Skipped" with its message on the next line.
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
LC_ALL=C awk '
  sub(/^skipped: /, "") { skips[++n] = $0; next }
  want == 1 { reason = $0 ~ /^\[  SKIPPED \]/ ? "(no reason given)" : $0; want = 2 }
  want == 2 && /^\[  SKIPPED \] [^ ]+ \(/ {
    skips[++n] = $4 ": " reason
    want = 0
    next
  }
  /: Skipped$/ { want = 1 }
  END {
    if (n == 0) exit
    print ""
    print n " skipped:"
    for (i = 1; i <= n; i++) print "  " skips[i]
  }' "$log"
