#!/bin/sh
# Writes one of the zip's texts for Windows, with CR LF line ends:
#   windows-text.sh copy SOURCE OUT           the file as it is (the README);
#   windows-text.sh man DEVICE PAGE OUT       a manual page as plain text,
#                                             DEVICE ascii or utf8;
#   windows-text.sh doc DOC OUT ZIPDOC...     a Markdown document of docs/ as
#                                             plain text, its links to the
#                                             ZIPDOCs (names in docs/) made
#                                             the names of their texts.
# The page is set without hyphens, so that a word searched for in Notepad
# is found, and without overstrikes or escape codes: grotty's -c -b -u keep
# bold and italics out, and the sed drops what still comes as "x BS y" (the
# ASCII bullet).
set -e
case "$1" in
  copy)
    src=$2 out=$3
    cp "$src" "$out.tmp"
    ;;
  man)
    dev=$2 src=$3 out=$4
    groff -k -man -rHY=0 -T "$dev" -P -c -P -b -P -u -- "$src" >"$out.tmp"
    ;;
  doc)
    src=$2 out=$3
    shift 3
    awk -v zip="$*" -f "$(dirname "$0")/markdown-text.awk" "$src" >"$out.tmp"
    ;;
  *)
    echo "usage: $0 copy SOURCE OUT | man ascii|utf8 PAGE OUT | doc DOC OUT ZIPDOC..." >&2
    exit 2
    ;;
esac
sed -i 's/.\x08//g; s/\r*$/\r/' "$out.tmp"
mv "$out.tmp" "$out"
