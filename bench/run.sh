#!/usr/bin/env bash
# Whole-process benchmark of kestravo against the cost of the job's own
# unavoidable work (the limit) and against the same minimization done by
# mawk, on a disk and on tmpfs. See bench/README.md.
#
#   bench/run.sh            the full run (disk: 64 and 512 MiB, tmpfs: 256 and 512 MiB)
#
# The limit is `head -c <output size> LOG > OUT && rm LOG`: write as many bytes
# as the minimized log has, then erase the old log; on the disk the new file
# is synced before the erase, as kestravo syncs its new log. The floor,
# bench/line_copy, is kestravo without its rules: the whole log read through
# the same line source, as many bytes of its lines written and synced, the
# log erased. kestravo over the floor is what the rules cost.
#
# Environment: KESTRAVO_BENCH_BUILD (build directory, default build/bench, the
# directory of the `bench` preset; configured Release without the tests),
# KESTRAVO_BENCH_DIR (scratch directory on the disk, default
# /tmp/kestravo-bench; needs about 3 GiB free), KESTRAVO_BENCH_TMPFS (scratch
# directory on tmpfs, default /dev/shm/kestravo-bench, removed at the end;
# needs about 2 GiB; empty to skip the tmpfs case), KESTRAVO_BENCH_SEED
# (generator seed, default 1), KESTRAVO_BENCH_RUNS_SMALL (rounds at 64 MiB,
# default 10), KESTRAVO_BENCH_RUNS_LARGE (rounds at 256 and 512 MiB, default
# 11), KESTRAVO_BENCH_RUNS_MAWK (rounds that also time mawk, default 3).
# Each round times kestravo and the limit one right after the other, in
# turns (limit first in even rounds, kestravo first in odd ones); a ratio is
# the median of the rounds' own ratios, so that a noisy stretch of a shared
# machine, which slows both of a pair alike, does not decide it.
# Exits 1 when a target is missed, 2 when the outputs disagree.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${KESTRAVO_BENCH_BUILD:-$ROOT/build/bench}
SCRATCH=${KESTRAVO_BENCH_DIR:-/tmp/kestravo-bench}
TMPFS=${KESTRAVO_BENCH_TMPFS-/dev/shm/kestravo-bench}
SEED=${KESTRAVO_BENCH_SEED:-1}
RUNS_SMALL=${KESTRAVO_BENCH_RUNS_SMALL:-10}
RUNS_LARGE=${KESTRAVO_BENCH_RUNS_LARGE:-11}
RUNS_MAWK=${KESTRAVO_BENCH_RUNS_MAWK:-3}
AWK_SCRIPT=$ROOT/bench/minimize.awk
GEN=$ROOT/bench/gen_log.py
RESULTS=$SCRATCH/results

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
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKESTRAVO_TESTS=OFF -DKESTRAVO_BENCH=ON >/dev/null
cmake --build "$BUILD" --target kestravo line_copy -j2 >/dev/null
BIN=$BUILD/app/kestravo
FLOOR=$BUILD/bench/line_copy
[ -x "$BIN" ] || { echo "no binary at $BIN" >&2; exit 2; }
[ -x "$FLOOR" ] || { echo "no binary at $FLOOR" >&2; exit 2; }
say "machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"

# --- scratch space ---------------------------------------------------------
free_mib() { df -Pk "$1" | awk 'NR == 2 { print int($4 / 1024) }'; }
mkdir -p "$SCRATCH"
# Two runs on one scratch directory would overwrite each other's files.
exec 9>"$SCRATCH/.lock"
if ! flock -n 9; then
  say "waiting for the other run that uses $SCRATCH"
  flock 9
fi
if [ "$(free_mib "$SCRATCH")" -lt 3000 ]; then
  echo "need about 3 GiB free in $SCRATCH, have $(free_mib "$SCRATCH") MiB" >&2
  exit 2
fi
df -h "$SCRATCH" | sed 's/^/   /'
if [ -n "$TMPFS" ]; then
  mkdir -p "$TMPFS"
  trap 'rm -rf "$TMPFS"' EXIT
  if [ "$(free_mib "$TMPFS")" -lt 2000 ]; then
    echo "need about 2 GiB free in $TMPFS, have $(free_mib "$TMPFS") MiB" >&2
    exit 2
  fi
  df -h "$TMPFS" | sed 's/^/   /'
fi
rm -rf "$RESULTS"
mkdir -p "$RESULTS"

log_of() { echo "$SCRATCH/gen-$1-seed$SEED.log"; }
for size in 1M 64M 256M 512M; do
  log=$(log_of "$size")
  if [ ! -s "$log" ] || [ "$GEN" -nt "$log" ]; then
    say "generating $size log"
    python3 "$GEN" "$size" "$log.tmp" --seed "$SEED"
    mv "$log.tmp" "$log"
  fi
done

# kestravo -NoEMSI on a fresh copy of $1 in $2/k; prints the output size.
run_kestravo() {  # log, directory
  rm -rf "$2/k"
  mkdir -p "$2/k"
  cp "$1" "$2/k/T-MAIL.LOG"
  (cd "$2/k" && "$BIN" -NoEMSI >/dev/null 2>&1)
  stat -c %s "$2/k/T-MAIL.LOG"
}

# --- the two minimizations agree -------------------------------------------
say "checking that mawk and kestravo give the same bytes"
run_kestravo "$(log_of 1M)" "$SCRATCH" >/dev/null
LC_ALL=C mawk -f "$AWK_SCRIPT" "$(log_of 1M)" >"$SCRATCH/awk.out"
if ! cmp "$SCRATCH/k/T-MAIL.LOG" "$SCRATCH/awk.out" >&2; then
  echo "kestravo -NoEMSI and minimize.awk differ on $(log_of 1M)" >&2
  exit 2
fi

# --- side by side ----------------------------------------------------------
# One case: rounds of hyperfine, each timing every command once, so that a
# noisy stretch of the shared machine hits all of them alike. Every command
# starts from a fresh copy of the log in $dir, made in --prepare (untimed),
# and erases that log as part of its work.
bench_case() {  # case (disk|tmpfs), size label, rounds, directory
  local kind=$1 label=$2 rounds=$3 dir=$4 log src out_size sync_limit= sync_mawk= settle= r mawk_cmd
  src=$(log_of "$label")
  log=$dir/log-$label
  [ "$dir" = "$SCRATCH" ] || cp "$src" "$log"
  [ "$dir" = "$SCRATCH" ] && log=$src
  out_size=$(run_kestravo "$log" "$dir")
  if [ "$kind" = disk ]; then
    sync_limit=" && sync '$dir/out'"
    sync_mawk=" && sync '$dir/awk.out'"
    settle="; sync"
  fi
  say "$kind, $label log: $(stat -c %s "$log") bytes in, $out_size bytes out, $rounds rounds"
  for ((r = 0; r < rounds; r++)); do
    local fresh="rm -rf '$dir/k' '$dir/out'; mkdir '$dir/k'; cp '$log' '$dir/k/T-MAIL.LOG'$settle"
    local limit_args=(
      --prepare "$fresh"
      -n limit "head -c $out_size '$dir/k/T-MAIL.LOG' > '$dir/out'$sync_limit && rm '$dir/k/T-MAIL.LOG'"
    )
    local kestravo_args=(
      --prepare "$fresh"
      -n kestravo "cd '$dir/k' && '$BIN' -NoEMSI >/dev/null 2>&1"
    )
    local floor_args=(
      --prepare "$fresh"
      -n floor "cd '$dir/k' && '$FLOOR' T-MAIL.LOG $out_size NEW.LOG"
    )
    # mawk, when it runs, comes right after kestravo: its prepare moves
    # kestravo's new log aside for the comparison below.
    local mawk_args=()
    if [ "$r" -lt "$RUNS_MAWK" ]; then
      mawk_cmd="LC_ALL=C mawk -f '$AWK_SCRIPT' '$dir/k/T-MAIL.LOG' > '$dir/awk.out'$sync_mawk && rm '$dir/k/T-MAIL.LOG'"
      mawk_args=(--prepare "rm -rf '$dir/kept' '$dir/awk.out'; mv '$dir/k' '$dir/kept'; $fresh" -n mawk "$mawk_cmd")
    fi
    local args
    if ((r % 2 == 0)); then
      args=("${limit_args[@]}" "${floor_args[@]}" "${kestravo_args[@]}" "${mawk_args[@]}")
    else
      args=("${kestravo_args[@]}" "${mawk_args[@]}" "${floor_args[@]}" "${limit_args[@]}")
    fi
    hyperfine --style none --runs 1 --export-json "$RESULTS/$kind-$label-$r.json" "${args[@]}"
    printf '   round %d of %d done\n' $((r + 1)) "$rounds"
  done
  # The kestravo output of the last round with mawk was moved aside to
  # $dir/kept before mawk ran; the two must agree.
  if ! cmp "$dir/kept/T-MAIL.LOG" "$dir/awk.out" >&2; then
    echo "kestravo and mawk differ on the $kind $label log" >&2
    exit 2
  fi
  say "$kind, $label: identical output from kestravo and mawk"
  rm -rf "$dir/k" "$dir/kept" "$dir/out" "$dir/awk.out"
  [ "$dir" = "$SCRATCH" ] || rm -f "$log"
}

[ "$RUNS_MAWK" -ge 1 ] || { echo "KESTRAVO_BENCH_RUNS_MAWK must be at least 1" >&2; exit 2; }
say "disk ($SCRATCH)"
bench_case disk 64M "$RUNS_SMALL" "$SCRATCH"
bench_case disk 512M "$RUNS_LARGE" "$SCRATCH"
if [ -n "$TMPFS" ]; then
  say "tmpfs ($TMPFS)"
  bench_case tmpfs 256M "$RUNS_LARGE" "$TMPFS"
  bench_case tmpfs 512M "$RUNS_LARGE" "$TMPFS"
fi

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
rm -rf "$SCRATCH/k" "$SCRATCH/awk.out"

# --- summary ---------------------------------------------------------------
python3 - "$RESULTS" "$RSS_1M" "$RSS_512M" "${TMPFS:+tmpfs}" <<'EOF'
import glob, json, os, statistics, sys
results, rss1, rss512, tmpfs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
times = {}  # (case, size, command) -> wall seconds of every round
rounds = {}  # (case, size, round) -> {command: wall seconds}
for path in glob.glob(f"{results}/*.json"):
    kind, label, number = os.path.basename(path)[:-5].split("-")
    with open(path) as f:
        for r in json.load(f)["results"]:
            times.setdefault((kind, label, r["command"]), []).extend(r["times"])
            rounds.setdefault((kind, label, number), {})[r["command"]] = r["times"][0]
best = {k: min(v) for k, v in times.items()}
median = {k: statistics.median(v) for k, v in times.items()}

def paired(kind, label, a, b):
    """The median of the rounds' own ratios a / b: each round timed the
    two one right after the other."""
    return statistics.median(t[a] / t[b] for (k, l, _), t in rounds.items()
                             if (k, l) == (kind, label) and a in t and b in t)

def table(kind, labels, title):
    print(title)
    print("  seconds, best of the rounds (median in brackets); ratios: the median of the")
    print("  rounds' own ratios")
    print(f"  {'log':>5} {'limit':>15} {'floor':>15} {'kestravo':>15} {'mawk':>15}"
          f" {'kestravo/limit':>15} {'floor/limit':>12} {'kestravo/floor':>15} {'mawk/kestravo':>14}")
    for label in labels:
        l, f, k, a = (best[kind, label, c] for c in ("limit", "floor", "kestravo", "mawk"))
        ml, mf, mk, ma = (median[kind, label, c] for c in ("limit", "floor", "kestravo", "mawk"))
        cell = lambda b, m: f"{b:.3f} ({m:.3f})"
        print(f"  {label:>5} {cell(l, ml):>15} {cell(f, mf):>15} {cell(k, mk):>15} {cell(a, ma):>15}"
              f" {paired(kind, label, 'kestravo', 'limit'):>14.2f}x"
              f" {paired(kind, label, 'floor', 'limit'):>11.2f}x"
              f" {paired(kind, label, 'kestravo', 'floor'):>14.2f}x"
              f" {paired(kind, label, 'mawk', 'kestravo'):>13.1f}x")
    print()

print()
table("disk", ("64M", "512M"), "disk: limit = head -c OUT LOG > OUT && sync OUT && rm LOG")
if tmpfs:
    table("tmpfs", ("256M", "512M"), "tmpfs: limit = head -c OUT LOG > OUT && rm LOG")
growth = best["disk", "512M", "kestravo"] / best["disk", "64M", "kestravo"]
growth_limit = best["disk", "512M", "limit"] / best["disk", "64M", "limit"]
print(f"kestravo time on disk, 512 MiB / 64 MiB: {growth:.2f} (the limit: {growth_limit:.2f})")
print(f"peak RSS: {rss1} KiB at 1 MiB, {rss512} KiB at 512 MiB (difference {rss512 - rss1} KiB)")
print()

checks = [
    ("disk: kestravo <= 1.3 x the limit at 512 MiB", paired("disk", "512M", "kestravo", "limit") <= 1.3),
    ("disk: mawk >= 10 x kestravo at 512 MiB", paired("disk", "512M", "mawk", "kestravo") >= 10),
    ("peak RSS at 512 MiB within 256 KiB of 1 MiB", abs(rss512 - rss1) <= 256),
    ("peak RSS at 512 MiB below 4 MiB", rss512 < 4096),
    ("disk: time(512 MiB) / time(64 MiB) at most 9", growth <= 9),
]
if tmpfs:
    checks.append(("tmpfs: kestravo <= 1.2 x the limit at 512 MiB",
                   paired("tmpfs", "512M", "kestravo", "limit") <= 1.2))
for text, ok in checks:
    print(f"  {'ok    ' if ok else 'MISSED'}  {text}")
sys.exit(0 if all(ok for _, ok in checks) else 1)
EOF
