#!/usr/bin/env bash
# The data folder's move benchmark, run by hand: a data folder of 10,000 files and 2 GiB
# moved by the tray's move with its rename failing as across file systems (so it copies,
# flushes, checks and removes the old folder), against `cp -a` followed by `diff -r` of
# the same tree on the same disk (/tmp unless TMPDIR says otherwise), and against the same
# with `sync` between them, since the move flushes what it writes and cp does not.
#
#   bench/move_bench.sh [BUILD_DIR]      (default: build)
#
# TIRVAN_BENCH_MOVE_FILES and TIRVAN_BENCH_MOVE_MIB set a smaller tree for a quick run
# (10000 and 2048 unless set), TIRVAN_BENCH_MOVE_ROUNDS the rounds (3 unless set).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
[[ -x "$build/bench/tirvan-move-bench" ]] ||
  { echo "missing $build/bench/tirvan-move-bench: build the project first" >&2; exit 1; }
. "$here/bench/bench_lib.sh"
bench_same_nice
work=$(mktemp -d "${TMPDIR:-/tmp}/tirvan-move-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/tirvan-move-bench" --dir "$work/tree" --files "${TIRVAN_BENCH_MOVE_FILES:-10000}" \
  --mib "${TIRVAN_BENCH_MOVE_MIB:-2048}" --rounds "${TIRVAN_BENCH_MOVE_ROUNDS:-3}"
