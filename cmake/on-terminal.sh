#!/bin/sh
# Runs a command on a terminal of its own, which script(1) provides, for a
# Windows program that must have a console: Wine gives a program one only
# on a terminal. The command's standard output goes to a file and is shown
# once it ends, free of what Wine's console draws on the terminal; its exit
# status is this script's.
set -e
out=$(mktemp)
runner=$(mktemp)
trap 'rm -f "$out" "$runner"' EXIT
quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
{
  printf 'exec'
  for word in "$@"; do printf ' %s' "$(quote "$word")"; done
  printf ' >%s\n' "$(quote "$out")"
} >"$runner"
status=0
script -qec "sh $(quote "$runner")" /dev/null </dev/null >/dev/null || status=$?
cat "$out"
exit "$status"
