#!/usr/bin/env bash
# Whole-process benchmark of kestravo against the cost of copying the log and
# against the same minimization done by mawk. See bench/README.md.
#
#   bench/run.sh            the full run (64 MiB and 512 MiB logs)
#
# Environment: KESTRAVO_BENCH_BUILD (build directory, default build/bench, the
# directory of the `bench` preset; configured Release without the tests),
# KESTRAVO_BENCH_DIR (scratch directory, default /tmp/kestravo-bench; needs
# about 2.5 GiB free), KESTRAVO_BENCH_SEED (generator seed, default 1),
# KESTRAVO_BENCH_RUNS_SMALL / KESTRAVO_BENCH_RUNS_LARGE (hyperfine runs).
# Exits 1 when a target is missed, 2 when the outputs disagree.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${KESTRAVO_BENCH_BUILD:-$ROOT/build/bench}
SCRATCH=${KESTRAVO_BENCH_DIR:-/tmp/kestravo-bench}
SEED=${KESTRAVO_BENCH_SEED:-1}
RUNS_SMALL=${KESTRAVO_BENCH_RUNS_SMALL:-10}
RUNS_LARGE=${KESTRAVO_BENCH_RUNS_LARGE:-7}
AWK_SCRIPT=$ROOT/bench/minimize.awk
GEN=$ROOT/bench/gen_log.py

say() { printf '== %s\n' "$*"; }

# --- tools -----------------------------------------------------------------
need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v mawk >/dev/null || need+=(mawk)
[ -x /usr/bin/time ] || need+=(time)
command -v python3 >/dev/null || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  say "installing ${need[*]}"
  SUDO=
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi

# --- build -----------------------------------------------------------------
say "building kestravo (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKESTRAVO_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target kestravo -j2 >/dev/null
BIN=$BUILD/app/kestravo
[ -x "$BIN" ] || { echo "no binary at $BIN" >&2; exit 2; }

# --- scratch space ---------------------------------------------------------
mkdir -p "$SCRATCH"
free_kib=$(df -Pk "$SCRATCH" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt $((2600 * 1024)) ]; then
  echo "need about 2.5 GiB free in $SCRATCH, have $((free_kib / 1024)) MiB" >&2
  exit 2
fi
df -h "$SCRATCH" | sed 's/^/   /'

log_of() { echo "$SCRATCH/gen-$1-seed$SEED.log"; }
for size in 1M 64M 512M; do
  log=$(log_of "$size")
  if [ ! -s "$log" ] || [ "$GEN" -nt "$log" ]; then
    say "generating $size log"
    python3 "$GEN" "$size" "$log.tmp" --seed "$SEED"
    mv "$log.tmp" "$log"
  fi
done

# kestravo -NoEMSI on a fresh copy of $1 in $SCRATCH/k; prints the output size.
run_kestravo() {
  rm -rf "$SCRATCH/k"
  mkdir -p "$SCRATCH/k"
  cp "$1" "$SCRATCH/k/T-MAIL.LOG"
  (cd "$SCRATCH/k" && "$BIN" -NoEMSI >/dev/null 2>&1)
  stat -c %s "$SCRATCH/k/T-MAIL.LOG"
}

# --- the two minimizations agree -------------------------------------------
check_same() {  # log
  run_kestravo "$1" >/dev/null
  LC_ALL=C mawk -f "$AWK_SCRIPT" "$1" >"$SCRATCH/awk.out"
  cmp -s "$SCRATCH/k/T-MAIL.LOG" "$SCRATCH/awk.out"
}
say "checking that mawk and kestravo give the same bytes"
if ! check_same "$(log_of 1M)"; then
  echo "kestravo -NoEMSI and minimize.awk differ on $(log_of 1M):" >&2
  cmp "$SCRATCH/k/T-MAIL.LOG" "$SCRATCH/awk.out" >&2 || true
  exit 2
fi

# --- side by side ----------------------------------------------------------
bench_size() {  # size label, runs
  local label=$1 runs=$2 log out_size
  log=$(log_of "$label")
  check_same "$log" || { echo "outputs differ on $log" >&2; exit 2; }
  out_size=$(stat -c %s "$SCRATCH/k/T-MAIL.LOG")
  say "$label log: $(stat -c %s "$log") bytes in, $out_size bytes out; identical output from kestravo and mawk"
  cat "$log" >/dev/null  # into the page cache
  rm -f "$SCRATCH/limit.out" "$SCRATCH/awk.out"
  hyperfine --style basic --runs "$runs" --warmup 1 \
    --export-json "$SCRATCH/hyperfine-$label.json" \
    --prepare "rm -f '$SCRATCH/limit.out'; cat '$log' >/dev/null; sync" \
    -n limit "head -c $out_size '$log' > '$SCRATCH/limit.out' && sync '$SCRATCH/limit.out'" \
    --prepare "rm -rf '$SCRATCH/k'; mkdir '$SCRATCH/k'; cp '$log' '$SCRATCH/k/T-MAIL.LOG'; sync" \
    -n kestravo "cd '$SCRATCH/k' && '$BIN' -NoEMSI >/dev/null 2>&1" \
    --prepare "rm -f '$SCRATCH/awk.out'; cat '$log' >/dev/null; sync" \
    -n mawk "LC_ALL=C mawk -f '$AWK_SCRIPT' '$log' > '$SCRATCH/awk.out' && sync '$SCRATCH/awk.out'"
  cmp "$SCRATCH/k/T-MAIL.LOG" "$SCRATCH/awk.out" || { echo "outputs differ after the timed runs" >&2; exit 2; }
}

say "side by side at 64 MiB"
bench_size 64M "$RUNS_SMALL"
say "side by side at 512 MiB"
bench_size 512M "$RUNS_LARGE"

# --- peak memory -----------------------------------------------------------
peak_kib() {  # log
  rm -rf "$SCRATCH/k"
  mkdir -p "$SCRATCH/k"
  cp "$1" "$SCRATCH/k/T-MAIL.LOG"
  (cd "$SCRATCH/k" && /usr/bin/time -v "$BIN" -NoEMSI 2>&1 >/dev/null) |
    awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }'
}
say "peak resident memory"
RSS_1M=$(peak_kib "$(log_of 1M)")
RSS_512M=$(peak_kib "$(log_of 512M)")
rm -rf "$SCRATCH/k" "$SCRATCH/limit.out" "$SCRATCH/awk.out"

# --- summary ---------------------------------------------------------------
python3 - "$SCRATCH" "$RSS_1M" "$RSS_512M" <<'EOF'
import json, sys
scratch, rss1, rss512 = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
med = {}
for label in ("64M", "512M"):
    with open(f"{scratch}/hyperfine-{label}.json") as f:
        for r in json.load(f)["results"]:
            med[label, r["command"]] = r["median"]
print()
print("median seconds    limit  kestravo      mawk   kestravo/limit  mawk/kestravo")
for label in ("64M", "512M"):
    l, k, a = med[label, "limit"], med[label, "kestravo"], med[label, "mawk"]
    print(f"{label:>6} {l:15.3f} {k:9.3f} {a:9.3f} {k / l:15.2f}x {a / k:13.1f}x")
growth = med["512M", "kestravo"] / med["64M", "kestravo"]
growth_limit = med["512M", "limit"] / med["64M", "limit"]
print(f"kestravo time 512 MiB / 64 MiB: {growth:.2f} (the limit: {growth_limit:.2f})")
print(f"peak RSS: {rss1} KiB at 1 MiB, {rss512} KiB at 512 MiB (difference {rss512 - rss1} KiB)")
print()
checks = [
    ("kestravo <= 1.3 x the copy limit at 512 MiB", med["512M", "kestravo"] <= 1.3 * med["512M", "limit"]),
    ("mawk >= 10 x kestravo at 512 MiB", med["512M", "mawk"] >= 10 * med["512M", "kestravo"]),
    ("peak RSS at 512 MiB within 256 KiB of 1 MiB", abs(rss512 - rss1) <= 256),
    ("peak RSS at 512 MiB below 4 MiB", rss512 < 4096),
    ("time(512 MiB) / time(64 MiB) within 7..9", 7 <= growth <= 9),
]
for text, ok in checks:
    print(f"  {'ok    ' if ok else 'MISSED'}  {text}")
sys.exit(0 if all(ok for _, ok in checks) else 1)
EOF
