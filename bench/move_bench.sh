#!/usr/bin/env bash
# The data folder's move benchmark, run by hand: a data folder of 10,000 files and 2 GiB
# moved by the tray's move with its rename failing as across file systems (so it copies,
# flushes, checks and removes the old folder), against `cp -a`, `sync` and `diff -r` of the
# same tree on the same disk (/tmp unless TMPDIR says otherwise).
#
#   bench/move_bench.sh [BUILD_DIR]      (default: build)
#
# Three runs (TIRVAN_BENCH_MOVE_RUNS), each a fresh tree and at least three rounds
# (TIRVAN_BENCH_MOVE_ROUNDS, 3) that alternate which of the two goes first. A run's ratio
# is the median of its rounds' ratios (the move's time over the reference's); the figure
# is the median of the runs' ratios, printed last with the runs' lowest and highest, so
# that neither one round nor one run decides it. The "stat" lines at the end are over the
# runs' medians; each run's own lines are printed before them, marked "run N:".
# TIRVAN_BENCH_MOVE_FILES and TIRVAN_BENCH_MOVE_MIB set a smaller tree for a quick run
# (10000 and 2048 unless set).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
[[ -x "$build/bench/tirvan-move-bench" ]] ||
  { echo "missing $build/bench/tirvan-move-bench: build the project first" >&2; exit 1; }
runs=${TIRVAN_BENCH_MOVE_RUNS:-3}
rounds=${TIRVAN_BENCH_MOVE_ROUNDS:-3}
files=${TIRVAN_BENCH_MOVE_FILES:-10000}
mib=${TIRVAN_BENCH_MOVE_MIB:-2048}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "TIRVAN_BENCH_MOVE_RUNS must be a whole number from 1" >&2; exit 2; }
[[ $rounds =~ ^[0-9]+$ ]] && ((rounds >= 3)) ||
  { echo "TIRVAN_BENCH_MOVE_ROUNDS must be 3 or more" >&2; exit 2; }
. "$here/bench/bench_lib.sh"
bench_same_nice
work=$(mktemp -d "${TMPDIR:-/tmp}/tirvan-move-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# stat_of TEXT NAME: the median of the line "stat NAME ..." in TEXT.
stat_of() { sed -n "s/^stat $2 .*median=\([^ ]*\).*/\1/p" <<<"$1" | head -n 1; }
# summary NAME VALUES...: "stat NAME median=M min=A max=B n=N" over the values.
summary() {
  local name=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v name="$name" '
    { v[NR] = $1 }
    END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "stat %s median=%.2f min=%.2f max=%.2f n=%d\n", name, m, v[1], v[NR], NR
    }'
}

t0=$SECONDS
move_s=() ref_s=() ratio=()
for ((run = 1; run <= runs; run++)); do
  out=$("$build/bench/tirvan-move-bench" --dir "$work/run$run" --files "$files" --mib "$mib" --rounds "$rounds")
  sed "s/^/run $run: /" <<<"$out"
  move_s+=("$(stat_of "$out" move_s)")
  ref_s+=("$(stat_of "$out" cp_sync_diff_s)")
  ratio+=("$(stat_of "$out" ratio)")
done
echo "$files files, $mib MiB, $runs runs of $rounds alternating rounds, every moved file checked"
summary move_s "${move_s[@]}"
summary cp_sync_diff_s "${ref_s[@]}"
summary ratio "${ratio[@]}"
figure=$(summary ratio "${ratio[@]}" | sed 's/^stat ratio median=\([^ ]*\) min=\([^ ]*\) max=\([^ ]*\).*/\1 (runs \2 to \3)/')
echo "the move takes $figure times cp -a, sync, diff -r; the benchmark took $((SECONDS - t0)) s"
