#!/usr/bin/env bash
# The LAN port beside clients that read no answers, run by hand: a device's share-list
# time while ten clients send share-list requests back to back and read none of the
# answers, against its time on the idle service, in alternating rounds.
#
#   bench/lan_flood_bench.sh [BUILD_DIR]      (default: build)
#
# TIRVAN_BENCH_FLOOD_ROUNDS sets the rounds (5 unless set), TIRVAN_BENCH_FLOOD_LISTINGS the
# device's listings in each half of a round (300). Everything lives in a temporary folder
# that is removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
name=TirvanFloodBench

for prog in service/app/TirvanClient service/app/tirvan-setup platform/tirvan-sc \
            bench/tirvan-lan-flood-bench; do
  [[ -x "$build/$prog" ]] || { echo "missing $build/$prog: build the project first" >&2; exit 1; }
done
. "$here/bench/bench_lib.sh"

work=$(mktemp -d /tmp/tirvan-floodbench.XXXXXX)
trap bench_cleanup EXIT
mkdir -p "$work/share"

bench_start_service "$name"
echo "service pid $pid on port $port"
"$build/bench/tirvan-lan-flood-bench" --port "$port" --pid "$pid" \
  --rounds "${TIRVAN_BENCH_FLOOD_ROUNDS:-5}" --listings "${TIRVAN_BENCH_FLOOD_LISTINGS:-300}"
