#!/bin/sh
# Builds the Debian package from the release build and checks it: its
# contents, lintian (no errors, no warnings), and the packaged binary on the
# sample. Needs a release build (./run-tests.sh makes one), dpkg-deb and lintian.
set -e
cd "$(dirname "$0")/.."
root=$(pwd)

fail() { echo "check-deb: $*" >&2; exit 1; }
command -v dpkg-deb >/dev/null 2>&1 || fail "dpkg-deb missing"
command -v lintian >/dev/null 2>&1 || fail "lintian missing (apt-get install lintian)"

# The pages are linted here as well, so a missing linter cannot pass as a skip.
sh man/lint.sh man/kestravo.1 man/ru/kestravo.1 || fail "manual pages do not lint clean"

rm -f build/package/kestravo_*.deb
cpack --preset deb >/dev/null
set -- build/package/kestravo_*.deb
[ -f "$1" ] || fail "no package built"
deb=$1
echo "check-deb: $deb"

# Exactly these files, owned by root, with Debian's modes.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >build/package/contents
cat >build/package/expected <<'LIST'
-rw-r--r-- root/root ./usr/share/doc/kestravo/README.md
-rw-r--r-- root/root ./usr/share/doc/kestravo/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/kestravo/docs/linux.md
-rw-r--r-- root/root ./usr/share/doc/kestravo/docs/recovery.md
-rw-r--r-- root/root ./usr/share/doc/kestravo/docs/rewrite.md
-rw-r--r-- root/root ./usr/share/doc/kestravo/docs/windows.md
-rw-r--r-- root/root ./usr/share/doc/kestravo/copyright
-rw-r--r-- root/root ./usr/share/man/man1/kestravo.1.gz
-rw-r--r-- root/root ./usr/share/man/ru/man1/kestravo.1.gz
-rwxr-xr-x root/root ./usr/bin/kestravo
LIST
sort -o build/package/expected build/package/expected
diff -u build/package/expected build/package/contents || fail "unexpected package contents"
dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { bad = 1; print } END { exit bad }' ||
  fail "directory modes"

# The fields Debian needs; dependencies come from the binary itself.
[ "$(dpkg-deb -f "$deb" Package)" = kestravo ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
for lib in libc6 zlib1g libacl1 libattr1; do
  dpkg-deb -f "$deb" Depends | grep -q "$lib (>=" || fail "Depends names no $lib: not computed from the binary"
done
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
version=$(dpkg-deb -f "$deb" Version)

# Informational tags (-I is not given) do not show; any error or warning fails.
lintian --fail-on error,warning "$deb" || fail "lintian"
# Nor a hardening tag among the informational ones: the release build is
# hardened as Debian's own packages are.
hardening=$(lintian -I "$deb" 2>/dev/null | grep ' hardening-' || true)
[ -z "$hardening" ] || { echo "$hardening"; fail "the binary is not hardened"; }

# The packaged binary: its banner names the package's version, and it
# rewrites the sample as the built one does.
x=$(mktemp -d)
trap 'rm -rf "$x"' EXIT
dpkg-deb -x "$deb" "$x/root"
mkdir "$x/pkg" "$x/ref"
cp sample/T-MAIL.LOG "$x/pkg/" && cp sample/T-MAIL.LOG "$x/ref/"
LC_ALL=C.UTF-8 "$x/root/usr/bin/kestravo" --version 2>&1 | grep -q "V$version " ||
  fail "banner does not show version $version"
(cd "$x/pkg" && "$x/root/usr/bin/kestravo" -NoEMSI >"$x/out" 2>&1) || { cat "$x/out"; fail "packaged binary failed"; }
grep -q '^Done\. ' "$x/out" || fail "no summary from the packaged binary"
(cd "$x/ref" && "$root/build/release/app/kestravo" -NoEMSI >/dev/null 2>&1)
cmp "$x/pkg/T-MAIL.LOG" "$x/ref/T-MAIL.LOG" || fail "packaged binary rewrote the sample differently"
[ "$(ls "$x/pkg")" = T-MAIL.LOG ] || fail "files left beside the log"
zcat "$x/root/usr/share/man/man1/kestravo.1.gz" | cmp - man/kestravo.1 || fail "manual page"
for doc in README.md docs/linux.md docs/recovery.md docs/rewrite.md docs/windows.md; do
  cmp "$x/root/usr/share/doc/kestravo/$doc" "$doc" || fail "$doc is not the tree's"
done
echo "check-deb: ok"
