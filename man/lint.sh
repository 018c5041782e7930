#!/bin/sh
# Lints each manual page given with both formatters a sysop's system may
# use: any warning fails. Skips (77) when neither mandoc nor groff is here.
status=0
have_mandoc=; have_groff=
command -v mandoc >/dev/null 2>&1 && have_mandoc=1
command -v groff >/dev/null 2>&1 && have_groff=1
if [ -z "$have_mandoc$have_groff" ]; then
  echo "neither mandoc nor groff installed (apt-get install mandoc groff-base)"
  exit 77
fi
for page in "$@"; do
  if [ -n "$have_mandoc" ]; then
    # mandoc exits 0 on style notes only; any warning or error gives a
    # non-zero status, and its report names the line.
    mandoc -T lint -W warning -K utf-8 "$page" || status=1
  fi
  if [ -n "$have_groff" ]; then
    # -k runs the UTF-8 page through preconv; groff's warnings go to stderr
    # without changing its status, so any output counts as a failure.
    out=$(groff -k -T utf8 -ww -z -man "$page" 2>&1)
    if [ -n "$out" ]; then
      printf '%s: groff:\n%s\n' "$page" "$out"
      status=1
    fi
  fi
done
exit $status
