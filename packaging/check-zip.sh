#!/bin/sh
# Builds the Windows zip from the Windows build and checks it: its exact
# file list, the texts (CR LF, no overstrikes or escape codes; the README
# and the documents at most 80 columns wide), that the README is the
# Windows one and every document it names is in the zip, and the packaged program run under Wine on the sample
# against the built one.
# Needs the Windows build (cmake --preset windows && cmake --build --preset
# windows), unzip and wine.
set -e
cd "$(dirname "$0")/.."
root=$(pwd)

fail() { echo "check-zip: $*" >&2; exit 1; }
command -v unzip >/dev/null 2>&1 || fail "unzip missing (apt-get install unzip)"
command -v wine >/dev/null 2>&1 || fail "wine missing"
built=$root/build/windows/app/kestravo.exe
[ -f "$built" ] || fail "no Windows build: $built"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
zip=build/package/kestravo-$version-win64.zip
rm -f "$zip"
mkdir -p build/package
cpack --preset windows-zip >build/package/cpack.log 2>&1 || { cat build/package/cpack.log; fail "cpack failed"; }
[ -f "$zip" ] || fail "no zip built ($zip)"
echo "check-zip: $zip"

# Exactly these files, in one folder named after the package.
top=kestravo-$version-win64
unzip -Z1 "$zip" | sort >build/package/zip-contents
sort >build/package/zip-expected <<LIST
$top/README.txt
$top/kestravo.exe
$top/kestravo.ru.txt
$top/kestravo.txt
$top/recovery.txt
$top/windows.txt
LIST
diff -u build/package/zip-expected build/package/zip-contents || fail "unexpected zip contents"

x=$(mktemp -d)
trap 'rm -rf "$x"' EXIT
unzip -q "$zip" -d "$x"
pkg=$x/$top

# Every line ends in CR LF, and no byte is a backspace (overstrike), an
# escape (colour or bold codes) or a CR inside a line.
for t in README.txt kestravo.txt kestravo.ru.txt windows.txt recovery.txt; do
  [ -s "$pkg/$t" ] || fail "$t is empty"
  LC_ALL=C awk -v name="$t" '
    !/\r$/ { print name ": line " NR " does not end in CR LF"; exit 1 }
    { sub(/\r$/, "") }
    /[\r\010\033]/ { print name ": line " NR " holds a CR, backspace or escape"; exit 1 }' \
    "$pkg/$t" || fail "$t is not plain Windows text"
  [ "$(tail -c 1 "$pkg/$t" | od -An -c | tr -d ' ')" = '\n' ] || fail "$t does not end in a line end"
done
# The README and the documents fit a console's 80 columns, counted in
# characters (the sed drops UTF-8's continuation bytes). The manual pages
# are set 78 wide, but keep their example lines, a crontab line among them,
# whole.
for t in README.txt windows.txt recovery.txt; do
  LC_ALL=C sed 's/\r$//; s/[\x80-\xbf]//g' "$pkg/$t" |
    LC_ALL=C awk -v name="$t" 'length > 80 { print name ": line " NR " is " length " columns wide"; bad = 1 }
                               END { exit bad }' || fail "$t is wider than 80 columns"
done

# The README is written for Windows: none of the Linux set-up, and every
# document it names is in the zip beside it.
head -n 1 "$pkg/README.txt" | grep -q '^KESTRAVO for Windows' || fail "README.txt is not the Windows README"
linux=$(grep -n -E 'apt-get|sudo|dpkg|cmake|cpack|/usr/|\.sh\>|\.md\>' "$pkg/README.txt" || true)
[ -z "$linux" ] || { echo "$linux"; fail "README.txt holds Linux steps or names the tree's files"; }
for doc in $(grep -o -E '[A-Za-z0-9_.-]*[A-Za-z0-9_-]\.txt' "$pkg/README.txt" | sort -u); do
  [ -f "$pkg/$doc" ] || fail "README.txt names $doc, which the zip does not hold"
done
# The documents as plain text: their own titles, and any file of the tree
# they name said to be in the source tree, not taken for one of the zip.
for doc in windows recovery; do
  title=$(head -n 1 "docs/$doc.md" | sed 's/^# //')
  [ "$(head -n 1 "$pkg/$doc.txt" | tr -d '\r')" = "$title" ] || fail "$doc.txt is not docs/$doc.md"
  stray=$(tr -d '\r' <"$pkg/$doc.txt" | tr '\n' ' ' | tr -s ' ' |
          grep -o -E '[A-Za-z0-9_./-]+\.md( in the source tree)?' | grep -v ' in the source tree$' || true)
  [ -z "$stray" ] || fail "$doc.txt names $stray as if the zip held it"
done
head -n 1 "$pkg/kestravo.txt" | grep -q '^KESTRAVO(1) ' || fail "kestravo.txt is not the manual"
LC_ALL=C grep -q '[^ -~[:space:]]' "$pkg/kestravo.txt" && fail "kestravo.txt is not ASCII"
grep -q '^ИМЯ' "$pkg/kestravo.ru.txt" || fail "kestravo.ru.txt is not the Russian manual"
iconv -f UTF-8 -t UTF-8 "$pkg/kestravo.ru.txt" >/dev/null || fail "kestravo.ru.txt is not UTF-8"

# The packaged program under Wine, in the prefix the Windows tests use, with
# one server kept for both runs; the session script starts it quietly.
WINEPREFIX=$root/build/windows/wine
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
sh cmake/wine-session.sh start || fail "the Wine session did not start"
trap 'sh "$root/cmake/wine-session.sh" stop; rm -rf "$x"' EXIT
# Runs a program under Wine in directory $1 with its output in $2. A start
# that ends with 1 and no output at all is Wine's, not kestravo's, which
# always says why it ends with 1: the whole-program tests have seen it in
# CI. It is made once more, and said.
wine_in() {
  dir=$1 out=$2
  shift 2
  status=0
  (cd "$dir" && wine "$@" >"$out" 2>&1 </dev/null) || status=$?
  if [ "$status" -eq 1 ] && [ ! -s "$out" ]; then
    echo "check-zip: note: wine $* ended with 1 and no output; starting it again" >&2
    status=0
    (cd "$dir" && wine "$@" >"$out" 2>&1 </dev/null) || status=$?
  fi
  return "$status"
}
mkdir "$x/pkg" "$x/ref"
cp sample/T-MAIL.LOG "$x/pkg/" && cp sample/T-MAIL.LOG "$x/ref/"
wine_in "$x/pkg" "$x/out" "$pkg/kestravo.exe" -NoEMSI || { cat "$x/out"; fail "packaged program failed"; }
grep -q "V$version " "$x/out" || { cat "$x/out"; fail "banner does not show version $version"; }
grep -q '^Done\. ' "$x/out" || { cat "$x/out"; fail "no summary from the packaged program"; }
wine_in "$x/ref" "$x/ref.out" "$built" -NoEMSI || { cat "$x/ref.out"; fail "built program failed"; }
cmp "$x/pkg/T-MAIL.LOG" "$x/ref/T-MAIL.LOG" || fail "packaged program rewrote the sample differently"
cmp -s "$x/pkg/T-MAIL.LOG" sample/T-MAIL.LOG && fail "the sample was not rewritten"
[ "$(ls "$x/pkg")" = T-MAIL.LOG ] || fail "files left beside the log"
echo "check-zip: ok"
