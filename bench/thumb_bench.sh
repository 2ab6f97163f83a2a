#!/usr/bin/env bash
# The thumbnail benchmark, run by hand: 160 x 120 thumbnails of a batch of 4000 x 3000
# JPEGs (baseline, progressive, gray, CMYK; 20 unless set) and of a few 4000 x 3000 BMPs,
# asked of TirvanClient by the device client over loopback. Rounds alternate the order of
# the sides; each ratio is the median of the rounds' ratios. Every thumbnail of the
# service is checked to be a JPEG of the size asked.
#
# The reference for the same work is a bare libjpeg-turbo loop in one process
# (tirvan-thumb-bench loop) with the service's method: a decode at the largest reduction
# up to 1/8 with the fast integer DCT, the nearest pixel, an encode at 75 (a BMP first
# compressed whole into a JPEG, as the service's converter does). Beside it, as what a
# user would otherwise run and not as the same work: vipsthumbnail and ImageMagick's
# convert on the same files (each given the whole batch in one call; its process start,
# timed on a tiny picture just before, left out as it is of the service's and the bare
# loop's figures, which are timed inside running programs). They resample with
# a filter (Lanczos) where the service takes the nearest pixel, and vipsthumbnail turns a
# CMYK or gray photo into an sRGB thumbnail where the service keeps its colour model;
# vipsthumbnail reads a BMP through ImageMagick's loader.
#
#   bench/thumb_bench.sh [BUILD_DIR]      (default: build)
#
# TIRVAN_BENCH_JPEGS sets the JPEGs of each kind (default 5), TIRVAN_BENCH_BMPS the BMPs
# (default 3), TIRVAN_BENCH_THUMB_ROUNDS the rounds (default 7). Installs Debian's
# libvips-tools and imagemagick when they are missing (apt-get, as root). Everything else
# lives in a temporary folder that is removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
per_kind=${TIRVAN_BENCH_JPEGS:-5}
bmps=${TIRVAN_BENCH_BMPS:-3}
rounds=${TIRVAN_BENCH_THUMB_ROUNDS:-7}
name=TirvanThumbBench

for prog in service/app/TirvanClient service/app/tirvan-setup platform/tirvan-sc \
            bench/tirvan-thumb-bench; do
  [[ -x "$build/$prog" ]] || { echo "missing $build/$prog: build the project first" >&2; exit 1; }
done
. "$here/bench/bench_lib.sh"
bench_same_nice
vips=/usr/bin/vipsthumbnail
magick=/usr/bin/convert
if [[ ! -x $vips || ! -x $magick ]]; then
  echo "installing libvips-tools and imagemagick for the reference tools"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    libvips-tools imagemagick >/dev/null
fi

work=$(mktemp -d /tmp/tirvan-thumb-bench.XXXXXX)
export TIRVAN_SCM=builtin TIRVAN_SCM_DIR="$work/scm" TIRVAN_LOCK_DIR="$work/lock"
unset NOTIFY_SOCKET INVOCATION_ID TIRVAN_SCM_SERVICE
cleanup() {
  "$build/platform/tirvan-sc" stop "$name" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/scm" "$work/lock" "$work/share" "$work/out-vips" "$work/out-magick"

echo "writing $((per_kind * 4)) JPEGs and $bmps BMPs of 4000 x 3000"
"$build/bench/tirvan-thumb-bench" make "$work/share" --jpegs "$per_kind" --bmps "$bmps"
jpegs=("$work"/share/*.jpg)
mkdir -p "$work/tiny"  # one picture of 16 x 16 of each kind: the tools' start
"$magick" -size 16x16 xc:gray "$work/tiny/tiny.jpg"
"$magick" -size 16x16 xc:gray "$work/tiny/tiny.bmp"
bmp_files=("$work"/share/*.bmp)

port=$(bench_free_port)
"$build/service/app/tirvan-setup" --root "$work/root" --port "$port" --log-priority 300 \
  --share "$work/share" >/dev/null
cp "$build/service/app/TirvanClient" "$work/root/bin/TirvanClient"
"$work/root/bin/TirvanClient" -i "$name" >/dev/null
"$build/platform/tirvan-sc" start "$name" >/dev/null
pid=""
for p in /proc/[0-9]*; do
  if [[ "$(readlink "$p/exe" 2>/dev/null)" == "$work/root/bin/TirvanClient" ]]; then pid=${p#/proc/}; fi
done
[[ -n "$pid" ]] || { echo "the service did not start" >&2; exit 1; }
echo "service pid $pid on port $port"

# secs COMMAND...: the wall time of one command in seconds.
secs() {
  local t0 t1
  t0=$(bench_now)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  t1=$(bench_now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
# rate_past_start KIND SIDE N TINY COMMAND...: pictures per second of one command over the
# N pictures that end it, its process start left out as the service's and the bare loop's
# are (they are timed inside a running program): the same command over one tiny picture
# (TINY) just before stands for the start, and its time, in ms, goes to KIND.SIDE_start.
rate_past_start() {
  local kind=$1 side=$2 n=$3 tiny=$4 start all
  shift 4
  local cmd=("$@")
  start=$(secs "${cmd[@]:0:${#cmd[@]}-n}" "$tiny")
  all=$(secs "${cmd[@]}")
  awk -v s="$start" 'BEGIN { printf "%.1f\n", s * 1000 }' >>"$work/$kind.${side}_start"
  awk -v n="$n" -v s="$start" -v a="$all" 'BEGIN { printf "%.3f\n", n / (a > s ? a - s : a) }' >>"$work/$kind.$side"
}
field() {  # line key
  sed -n "s/.*\b$2=\([^ ]*\).*/\1/p" <<<"$1"
}

# batch KIND FILE...: the rounds over one batch; each round's rates go to KIND.SIDE.
batch() {
  local kind=$1
  shift
  local files=("$@") n=$#
  local -a sides=(service bare vips magick)
  for s in "${sides[@]}"; do : >"$work/$kind.$s"; done
  : >"$work/$kind.vips_start"; : >"$work/$kind.magick_start"
  local tiny=$work/tiny/tiny.$([[ $kind == jpeg ]] && echo jpg || echo bmp)
  for ((r = 0; r < rounds; r++)); do
    local order=("${sides[@]}")
    if ((r % 2)); then
      order=()
      for ((i = ${#sides[@]} - 1; i >= 0; i--)); do order+=("${sides[i]}"); done
    fi
    for s in "${order[@]}"; do
      case $s in
        service)
          out=$("$build/bench/tirvan-thumb-bench" run --service-port "$port" --service-pid "$pid" \
            --list "$work/share" --rounds 1 --listings-to "$work/$kind.listings" "${files[@]}")
          echo "$out" >>"$work/$kind.service.lines"
          field "$out" per_second >>"$work/$kind.service" ;;
        bare)
          field "$("$build/bench/tirvan-thumb-bench" loop --rounds 1 "${files[@]}")" per_second \
            >>"$work/$kind.bare" ;;
        vips)
          rate_past_start "$kind" vips "$n" "$tiny" "$vips" -s '160x120!' \
            -o "$work/out-vips/%s.jpg[Q=75]" "${files[@]}" ;;
        magick)
          # convert takes its output after the pictures: the command is run as a script
          # whose last arguments are the pictures.
          rate_past_start "$kind" magick "$n" "$tiny" bash -c \
            'out=$1 size=$2; shift 2; exec '"$magick"' ${size:+-define jpeg:size=$size} "$@" \
               -thumbnail "160x120!" -quality 75 "$out"' convert \
            "$work/out-magick/$kind-%d.jpg" "$([[ $kind == jpeg ]] && echo 160x120)" "${files[@]}" ;;
      esac
    done
  done
  for s in "${sides[@]}"; do bench_stat "${kind}_${s}_per_s" 2 <"$work/$kind.$s"; done
  bench_stat "${kind}_vips_start_ms" 1 <"$work/$kind.vips_start"
  bench_stat "${kind}_magick_start_ms" 1 <"$work/$kind.magick_start"
  for s in "${sides[@]:1}"; do
    paste "$work/$kind.service" "$work/$kind.$s" | awk '{ print $1 / $2 }' |
      bench_stat "${kind}_ratio_service_${s}"
  done
  awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^p95_ms=/) print substr($i, 8) }' \
    "$work/$kind.service.lines" | bench_stat "${kind}_service_p95_ms" 1
  awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^peak_rss_mib=/) print substr($i, 14) }' \
    "$work/$kind.service.lines" | bench_stat "${kind}_service_peak_rss_mib" 1
  bench_latency "${kind}_listing_ms" <"$work/$kind.listings"
}

echo
echo "== JPEG batch: ${#jpegs[@]} pictures, $rounds alternating rounds at 160x120 (the same method: the bare loop)"
batch jpeg "${jpegs[@]}"
echo
echo "== BMP batch: ${#bmp_files[@]} pictures, $rounds alternating rounds at 160x120 (the same method: the bare loop)"
batch bmp "${bmp_files[@]}"
