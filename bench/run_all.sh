#!/usr/bin/env bash
# Runs every benchmark in one go and prints one table: each figure, its reference, the
# ratio, the goal and whether it holds; printed as the README's Performance section shows
# it (a heading that names the command, the settings, the time and the load; the table
# indented as a block; each run's figures), to be pasted there whole. Downloads by the
# service (against nginx, and 4, 16 and 64 at once) and by tirvan-device (against curl
# from nginx), uploads (against a plain TCP-to-file copy), thumbnails (against a bare
# libjpeg loop of the same method; and vipsthumbnail and ImageMagick's convert, which a
# user might run instead but which do other work), relayed transfers (the download
# against the stop-and-wait bound), UDT downloads (against plain UDT with messages of a
# package's size), the central server's heartbeat answers while one connection sends the
# reports of 1,000 PCs in turn (against idle), a device's share lists beside ten clients
# that pipeline share lists and read no answers (against idle), the tray program's
# start-up (against a minimal Qt tray program) and the data folder's move across file
# systems (against cp -a, sync and diff -r of the same tree).
#
#   bench/run_all.sh [BUILD_DIR]      (default: build)
#
# TIRVAN_BENCH_RUNS (default 3) runs everything that many times in a row. Each figure of
# the table is then the median of the runs' own figures with the lowest and highest run in
# brackets, and a goal holds only where it held in every run ("no, held in 2 of 3"
# otherwise; a run whose benchmark failed is left out); the figures of each run follow
# the table.
#
# Everything runs at the nice value the service sets on itself (-10 as root, else 0): the
# service, the references and the benchmark programs alike.
# TIRVAN_BENCH_ONLY names the benchmarks to run ("download thumb", say; all unless set).
#
# Every benchmark runs its own rounds (7 unless set: TIRVAN_BENCH_DOWNLOAD_ROUNDS,
# TIRVAN_BENCH_DEVICE_ROUNDS, TIRVAN_BENCH_UPLOAD_ROUNDS, TIRVAN_BENCH_THUMB_ROUNDS,
# TIRVAN_BENCH_RELAY_ROUNDS, TIRVAN_BENCH_UDT_ROUNDS; the tray's TIRVAN_BENCH_TRAY_ROUNDS,
# 9; the downloads at once TIRVAN_BENCH_CONCURRENT_ROUNDS, 3; the share lists beside the
# unread pipelines TIRVAN_BENCH_FLOOD_ROUNDS, 5, of 300 listings each), alternating ours and the
# reference, and checks every file received whole against its source. A value is the
# median of the rounds with their lowest and highest in brackets; a ratio is the median
# of the rounds' own ratios (lowest-highest); a latency is the 99th percentile of all
# samples (their number in brackets). The sizes: TIRVAN_BENCH_MIB (the download and
# upload file, default 256; the device client's download takes at least 256),
# TIRVAN_BENCH_JPEGS and TIRVAN_BENCH_BMPS (thumbnails: JPEGs of each of 4 kinds and BMPs,
# default 5 and 3), TIRVAN_BENCH_DELAYS (relay answer delays in ms, default "1 10"),
# TIRVAN_BENCH_UDT_MIB (default 32), TIRVAN_BENCH_CONCURRENT (the downloads at once,
# "4,16,64"; the first is the one the others' throughput is compared with), and the data
# folder's move TIRVAN_BENCH_MOVE_FILES and TIRVAN_BENCH_MOVE_MIB (10000 and 2048; its
# rounds TIRVAN_BENCH_MOVE_ROUNDS, 3 and more). Each
# benchmark's own output is kept in a folder named at the end; one that fails shows
# "failed" in its rows and the others still run.
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
# What the table's heading says of this run: the command, the settings given, the load.
command_line="bash bench/run_all.sh${1:+ $1}"
settings=$(env | grep '^TIRVAN_BENCH_' | sort | tr '\n' ' ' | sed 's/ $//')
load_start=$(cut -d' ' -f1 /proc/loadavg)
start_s=$SECONDS
export TIRVAN_BENCH_MIB=${TIRVAN_BENCH_MIB:-256}
export TIRVAN_BENCH_JPEGS=${TIRVAN_BENCH_JPEGS:-5}
export TIRVAN_BENCH_BMPS=${TIRVAN_BENCH_BMPS:-3}
export TIRVAN_BENCH_DELAYS=${TIRVAN_BENCH_DELAYS:-"1 10"}
udt_mib=${TIRVAN_BENCH_UDT_MIB:-32}
udt_rounds=${TIRVAN_BENCH_UDT_ROUNDS:-7}

runs=${TIRVAN_BENCH_RUNS:-3}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "TIRVAN_BENCH_RUNS must be a whole number from 1" >&2; exit 2; }
only=" ${TIRVAN_BENCH_ONLY:-download device upload thumb relay udt central flood tray move} "
. "$here/bench/bench_lib.sh"
bench_same_nice >/dev/null
nice_note="nice $(nice): the benchmarks and their references"
logs=$(mktemp -d /tmp/tirvan-bench-all.XXXXXX)
rows=()  # "benchmark|figure|value|reference|ratio|goal|holds"
out=$logs  # the current run's folder

# holds VALUE GOAL: "yes" or "no" when GOAL (">= 1.0", "<= 1.2", "< 64") judges VALUE,
# "-" when either is missing.
holds() {
  awk -v v="$1" -v g="$2" 'BEGIN {
      if (v == "" || v == "-" || g == "" || g == "-") { print "-"; exit }
      split(g, p, " "); op = p[1]; t = p[2] + 0; v += 0
      ok = (op == ">=") ? v >= t : (op == "<=") ? v <= t : (op == "<") ? v < t : (op == ">") ? v > t : -1
      print (ok < 0) ? "-" : (ok ? "yes" : "no")
    }'
}
# row BENCH FIGURE VALUE REFERENCE RATIO [GOAL [JUDGED]]: JUDGED (default the ratio's
# median) is the number the goal is about; GOAL is "OP NUMBER" with an optional unit.
row() {
  local ratio=${5:--} goal=${6:--}
  local judged=${7-${ratio%% *}}
  rows+=("$1|$2|$3|$4|$ratio|$goal|$(holds "$judged" "$goal")")
}

# run NAME COMMAND...: the benchmark's output goes to its log; 0 when it succeeded.
run() {
  local name=$1
  shift
  local t0=$SECONDS
  printf '%-10s running ... ' "$name" >&2
  if "$@" >"$out/$name.log" 2>&1; then
    printf 'done in %d s\n' "$((SECONDS - t0))" >&2
    return 0
  fi
  printf 'FAILED after %d s (see %s)\n' "$((SECONDS - t0))" "$out/$name.log" >&2
  return 1
}
# wanted NAME: whether TIRVAN_BENCH_ONLY lets benchmark NAME run.
wanted() { [[ $only == *" $1 "* ]]; }

# sget FILE NAME FIELD: a field (median, min, max, n) of the line "stat NAME ...";
# lget the same of "latency NAME ..." (p50, p99, max, n).
sget() { sed -n "s/^stat $2 .*\b$3=\([^ ]*\).*/\1/p" "$1" | head -n 1; }
lget() { sed -n "s/^latency $2 .*\b$3=\([^ ]*\).*/\1/p" "$1" | head -n 1; }
# spread FILE NAME [UNIT]: "MEDIAN UNIT (MIN-MAX)", "-" when the line is missing.
spread() {
  local m
  m=$(sget "$1" "$2" median)
  [[ -n $m ]] || { echo "-"; return; }
  echo "$m${3:+ $3} ($(sget "$1" "$2" min)-$(sget "$1" "$2" max))"
}
# p99 FILE NAME: "P99 ms (N)".
p99() {
  local v
  v=$(lget "$1" "$2" p99)
  [[ -n $v ]] && echo "$v ms ($(lget "$1" "$2" n))" || echo "-"
}

# benches: one run of every benchmark wanted, its rows added to rows.
benches() {
  # ---- Downloads: TirvanClient against nginx with sendfile, then downloads at once.
  if ! wanted download; then :
  elif run download bash "$here/bench/download_bench.sh" "$build"; then
    f=$out/download.log
    row download "LAN download, ${TIRVAN_BENCH_MIB} MiB" "$(spread "$f" service_mib_s MiB/s)" \
      "nginx $(spread "$f" http_mib_s)" "$(spread "$f" ratio)" ">= 1.0"
    # The server's and the receiver's processor time and the machine's interrupt time
    # together: on loopback the kernel charges the receive side's work to either process
    # or to neither (soft interrupts); the server's alone is shown below it.
    row download "  CPU per GiB, both ends + interrupts" "$(spread "$f" service_total_cpu_ms_per_gib ms)" \
      "nginx $(spread "$f" http_total_cpu_ms_per_gib)" "$(spread "$f" total_cpu_ratio)" "<= 1.2"
    row download "    server alone (moves with the load)" "$(spread "$f" service_cpu_ms_per_gib ms)" \
      "nginx $(spread "$f" http_cpu_ms_per_gib)" "$(spread "$f" cpu_ratio)"
    row download "  peak RSS, one download" "$(spread "$f" rss_one_mib MiB)" "-" "-" "< 64 MiB" \
      "$(sget "$f" rss_one_mib max)"
    row download "  listing latency meanwhile (p99)" "$(p99 "$f" listing_during_download_ms)" \
      "idle $(p99 "$f" listing_idle_ms)" "-" "< 20 ms" "$(lget "$f" listing_during_download_ms p99)"
    first=${TIRVAN_BENCH_CONCURRENT:-4}; first=${first%%,*}
    for n in $(tr ',' ' ' <<<"${TIRVAN_BENCH_CONCURRENT:-4,16,64}"); do
      c=concurrent_$n
      row download "  $n at once: aggregate" "$(spread "$f" ${c}_mib_s MiB/s)" \
        "nginx $(spread "$f" ${c}_http_mib_s)" "$(spread "$f" ${c}_vs_http_ratio)"
      if [[ -n $(sget "$f" ${c}_vs_${first}_ratio median) ]]; then
        row download "    against $first at once" "-" "nginx $(spread "$f" ${c}_http_vs_${first}_ratio)" \
          "$(spread "$f" ${c}_vs_${first}_ratio)" "$([[ $n == 16 ]] && echo '>= 1.0' || echo -)"
      fi
      row download "    busiest service thread" "$(spread "$f" ${c}_busiest_thread_pct %)" "-" "-"
      row download "  $n at once: peak RSS" "$(spread "$f" ${c}_peak_rss_mib MiB)" "-" "-" \
        "< 64 MiB" "$(sget "$f" ${c}_peak_rss_mib max)"
      row download "  $n at once: RSS after" "$(spread "$f" ${c}_after_rss_mib MiB)" \
        "before $(spread "$f" ${c}_idle_rss_mib)" "-" "< 4 MiB more" \
        "$(awk -v a="$(sget "$f" ${c}_after_rss_mib max)" -v b="$(sget "$f" ${c}_idle_rss_mib min)" \
            'BEGIN { if (a == "" || b == "") print "-"; else print a - b }')"
    done
    # Over the rounds of every count together.
    row download "  listing p99 during $(tr ',' '/' <<<"${TIRVAN_BENCH_CONCURRENT:-4,16,64}") at once" \
      "$(p99 "$f" listing_during_concurrent_ms)" "-" "-"
  else
    row download "LAN download" failed - -
  fi

  # ---- The device client: tirvan-device get and ls against curl from nginx.
  if ! wanted device; then :
  elif TIRVAN_BENCH_MIB=$((TIRVAN_BENCH_MIB > 256 ? TIRVAN_BENCH_MIB : 256)) \
      run device bash "$here/bench/device_bench.sh" "$build"; then
    f=$out/device.log
    row device "tirvan-device get" "$(spread "$f" device_mib_s MiB/s)" "curl $(spread "$f" curl_mib_s)" \
      "$(spread "$f" ratio)" ">= 1.0"
    row device "  CPU per GiB, both ends + interrupts" "$(spread "$f" device_total_cpu_s_per_gib s)" \
      "curl+nginx $(spread "$f" curl_total_cpu_s_per_gib)" "$(spread "$f" total_cpu_ratio)" "<= 1.0"
    row device "    client alone" "$(spread "$f" device_cpu_s_per_gib s)" \
      "curl $(spread "$f" curl_cpu_s_per_gib)" "$(spread "$f" cpu_ratio)"
    row device "start-up: ls command, start to exit" "$(spread "$f" device_ls_ms ms)" \
      "curl page $(spread "$f" curl_page_ms)" "$(spread "$f" ls_ratio)" "<= 3.0"
  else
    row device "tirvan-device" failed - -
  fi

  # ---- Uploads: TirvanClient against a plain TCP-to-file copy.
  if ! wanted upload; then :
  elif run upload bash "$here/bench/upload_bench.sh" "$build"; then
    f=$out/upload.log
    row upload "LAN upload, ${TIRVAN_BENCH_MIB} MiB" "$(spread "$f" service_mib_s MiB/s)" \
      "tcp-to-file $(spread "$f" copy_mib_s)" "$(spread "$f" ratio)" ">= 1.0"
    calls=$(sed -n 's/^system calls per message \([0-9.]*\).*/\1/p' "$f")
    [[ -n "$calls" ]] && row upload "  system calls per 64 KB message" "$calls (one upload)" "-" "-" \
      "<= 2" "$calls"
  else
    row upload "LAN upload" failed - -
  fi

  # ---- Thumbnails: the service against a bare libjpeg loop of its own method (decode at
  # up to 1/8 with the fast DCT, nearest pixel, encode at 75), the like-for-like figure;
  # then against vipsthumbnail and convert, what a user might run instead, which filter
  # (Lanczos) and, vipsthumbnail, turn CMYK and gray into sRGB: other work, not alike.
  # No side's process start is counted: the service and the bare loop are timed inside
  # running programs, the tools' start (timed on a tiny picture) is taken off theirs.
  if ! wanted thumb; then :
  elif run thumb bash "$here/bench/thumb_bench.sh" "$build"; then
    f=$out/thumb.log
    row thumb "JPEG 4000x3000 -> 160x120 ($((TIRVAN_BENCH_JPEGS * 4)))" "$(spread "$f" jpeg_service_per_s /s)" \
      "same method: bare libjpeg loop $(spread "$f" jpeg_bare_per_s)" \
      "$(spread "$f" jpeg_ratio_service_bare)" ">= 0.9"
    row thumb "  a user's alternative, not alike" "" "vipsthumbnail $(spread "$f" jpeg_vips_per_s)" \
      "$(spread "$f" jpeg_ratio_service_vips)" ">= 1.5"
    row thumb "  a user's alternative, not alike" "" "convert $(spread "$f" jpeg_magick_per_s)" \
      "$(spread "$f" jpeg_ratio_service_magick)"
    row thumb "  the tools' start, left out" "" "vipsthumbnail $(spread "$f" jpeg_vips_start_ms)" "-"
    row thumb "  the tools' start, left out" "" "convert $(spread "$f" jpeg_magick_start_ms)" "-"
    row thumb "  p95 latency" "$(spread "$f" jpeg_service_p95_ms ms)" "-" "-"
    row thumb "  peak RSS" "$(spread "$f" jpeg_service_peak_rss_mib MiB)" "-" "-"
    row thumb "  listing latency meanwhile (p99)" "$(p99 "$f" jpeg_listing_ms)" "-" "-" "< 20 ms" \
      "$(lget "$f" jpeg_listing_ms p99)"
    row thumb "BMP 4000x3000 -> 160x120 ($TIRVAN_BENCH_BMPS)" "$(spread "$f" bmp_service_per_s /s)" \
      "same method: bare libjpeg loop $(spread "$f" bmp_bare_per_s)" \
      "$(spread "$f" bmp_ratio_service_bare)" ">= 0.9"
    row thumb "  a user's alternative, not alike" "" "vipsthumbnail $(spread "$f" bmp_vips_per_s)" \
      "$(spread "$f" bmp_ratio_service_vips)" ">= 1.5"
    row thumb "  a user's alternative, not alike" "" "convert $(spread "$f" bmp_magick_per_s)" \
      "$(spread "$f" bmp_ratio_service_magick)"
  else
    row thumb "thumbnails" failed - -
  fi

  # ---- Relayed transfers: the download against the bound of 1,000 bytes per round trip;
  # the upload, which moves whole messages per poll, on its own.
  if ! wanted relay; then :
  elif run relay bash "$here/bench/relay_bench.sh" "$build"; then
    f=$out/relay.log
    for delay in $TIRVAN_BENCH_DELAYS; do
      d=delay_${delay}_
      row relay "download, ${delay} ms answer delay" "$(spread "$f" ${d}download_kb_s KB/s)" \
        "bound $(spread "$f" ${d}bound_kb_s)" "$(spread "$f" ${d}download_of_bound)"
      row relay "upload, ${delay} ms answer delay" "$(spread "$f" ${d}upload_kb_s KB/s)" "-" "-"
    done
  else
    row relay "relayed transfers" failed - -
  fi

  # ---- UDT: a download over the P2P transport against plain UDT with messages of about a
  # package's size (1 KiB).
  if ! wanted udt; then :
  elif run udt "$build/bench/tirvan-udt-bench" "$udt_mib" 1 "$udt_rounds"; then
    f=$out/udt.log
    row udt "download over UDT, ${udt_mib} MiB" "$(spread "$f" download_mb_s MB/s)" \
      "plain UDT $(spread "$f" plain_mb_s)" "$(spread "$f" ratio)" ">= 0.9"
  else
    row udt "download over UDT" failed - -
  fi

  # ---- Central server: a PC's heartbeats while one connection sends the disk reports
  # (221 volumes each) of one account's 1,000 PCs one after another (the state file
  # rewritten shortly after each change), against the same heartbeats idle. Not 1,000
  # connections at once.
  if ! wanted central; then :
  elif run central "$build/bench/tirvan-central-bench" "$build/peers/central/tirvan-central"; then
    f=$out/central.log
    row central "heartbeat, 1,000 PCs' reports in turn (p99)" "$(p99 "$f" heartbeat_reporting_ms)" \
      "idle $(p99 "$f" heartbeat_idle_ms)" "-" "< 50 ms" "$(lget "$f" heartbeat_reporting_ms p99)"
  else
    row central "heartbeat, 1,000 PCs' reports in turn" failed - -
  fi

  # ---- The LAN port: a device's share lists while ten clients pipeline share lists and
  # read none of the answers, against its share lists on the idle service.
  if ! wanted flood; then :
  elif run flood bash "$here/bench/lan_flood_bench.sh" "$build"; then
    f=$out/flood.log
    row flood "share list beside 10 unread pipelines (p99)" "$(p99 "$f" share_list_flood_ms)" \
      "idle $(p99 "$f" share_list_idle_ms)" "$(spread "$f" p99_ratio)" "< 50 ms" \
      "$(lget "$f" share_list_flood_ms p99)"
    row flood "  median" "$(lget "$f" share_list_flood_ms p50) ms" \
      "idle $(lget "$f" share_list_idle_ms p50) ms" "-"
    row flood "  service's processor time meanwhile" "$(spread "$f" service_cpu_flood cores)" "-" "-"
  else
    row flood "share list beside 10 unread pipelines" failed - -
  fi

  # ---- The data folder's move across file systems against cp -a, sync and diff -r: one
  # run of the move's own benchmark each time (the table takes the median of the runs).
  if ! wanted move; then :
  elif run move env TIRVAN_BENCH_MOVE_RUNS=1 bash "$here/bench/move_bench.sh" "$build"; then
    f=$out/move.log
    row move "$(sed -n 's/^\([0-9]*\) files, \([0-9]*\) MiB.*/move \1 files, \2 MiB/p' "$f")" \
      "$(spread "$f" move_s s)" "cp -a, sync, diff -r $(spread "$f" cp_sync_diff_s)" "$(spread "$f" ratio)" "<= 2"
  else
    row move "data folder move" failed - -
  fi

  # ---- Tray start-up: Tirvan against a minimal Widgets program with one tray icon.
  # tspread FILE NAME SIDE [UNIT]: "MEDIAN UNIT (MIN-MAX)" of a "tray_figure name=NAME" line,
  # SIDE tirvan, ref or ratio.
  tget() { sed -n "s/^tray_figure name=$2 .*\b$3=\([^ ]*\).*/\1/p" "$1" | head -n 1; }
  tspread() {
    local m
    m=$(tget "$1" "$2" "$3")
    [[ -n $m ]] || { echo "-"; return; }
    echo "$m${4:+ $4} ($(tget "$1" "$2" "$3_min")-$(tget "$1" "$2" "$3_max"))"
  }
  if wanted tray && [[ -x "$build/tray/Tirvan" && -x "$build/bench/tirvan-tray-startup-ref" ]]; then
    if run tray bash "$here/bench/tray_startup_bench.sh" "$build"; then
      f=$out/tray.log
      for figure in "start_launch_ms|start to idle loop|ms" "rss_idle_kib|resident memory at first idle|KiB" \
                    "rss_late_kib|resident memory 5 s after start|KiB"; do
        IFS='|' read -r name label unit <<<"$figure"
        row tray "$label" "$(tspread "$f" "$name" tirvan "$unit")" \
          "minimal tray $(tspread "$f" "$name" ref)" "$(tspread "$f" "$name" ratio)" "<= 1.5"
      done
    else
      row tray "tray start-up" failed - -
    fi
  fi
}

# Every run in a row; each run's rows kept, one a line, in rows-N.
for ((r = 1; r <= runs; r++)); do
  rows=()
  out=$logs
  if ((runs > 1)); then
    out=$logs/run-$r
    mkdir -p "$out"
    echo "== run $r of $runs" >&2
  fi
  benches
  printf '%s\n' "${rows[@]+"${rows[@]}"}" >"$logs/rows-$r"
done

# combined: one row for each figure of any run. With one run, its rows as they are. With
# more, each number of the value, reference and ratio columns is the median of the runs'
# own (their first number: a median of rounds or a percentile) with the lowest and highest
# run in brackets, and the goal holds only where it held in every run. A row is matched
# across runs by its benchmark, figure and reference's first word (and its order among
# rows of the same key).
combined() {
  awk -F'|' -v runs="$runs" '
    function median(list,    v, n, i, j, t) {
      n = split(list, v, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      lo = v[1]; hi = v[n]
      return v[int(0.5 * (n - 1) + 0.5) + 1]
    }
    # merged(K, COLUMN): the column over the runs, as "prefix MEDIAN unit (LOW-HIGH)".
    function merged(k, c,    text, list, r, m, d, rest, unit, dec, med) {
      text = last[k, c]; list = ""
      for (r = 1; r <= runs; r++) {
        if (!((k, c, r) in cell)) continue
        if (!match(cell[k, c, r], /[0-9]+(\.[0-9]+)?/)) return text
        list = list " " substr(cell[k, c, r], RSTART, RLENGTH)
      }
      if (!match(text, /[0-9]+(\.[0-9]+)?/)) return text
      m = substr(text, RSTART, RLENGTH); rest = substr(text, RSTART + RLENGTH)
      dec = index(m, ".") ? length(m) - index(m, ".") : 0
      unit = ""
      if (match(rest, /^ [^ (]+/)) unit = substr(rest, RSTART, RLENGTH)
      med = median(list)
      return substr(text, 1, index(text, m) - 1) sprintf("%.*f", dec, med) unit \
        sprintf(" (%.*f-%.*f)", dec, lo, dec, hi)
    }
    FNR == 1 { run = substr(FILENAME, match(FILENAME, /[0-9]+$/)) + 0 }
    /./ {
      split($4, w, " ")
      k = $1 "|" $2 "|" w[1]
      k = k "|" (seen[run, k]++)  # the same figure again in a run: by its order
      if (!(k in known)) { known[k] = 1; keys[++n] = k; bench[k] = $1; figure[k] = $2; goal[k] = $6 }
      for (c = 3; c <= 5; c++) { cell[k, c, run] = $c; last[k, c] = $c }
      if ($7 == "yes") held[k]++
      if ($7 == "yes" || $7 == "no") judged[k]++
      single[k] = $7
    }
    END {
      for (i = 1; i <= n; i++) {
        k = keys[i]
        if (runs == 1) { print bench[k] "|" figure[k] "|" last[k, 3] "|" last[k, 4] "|" last[k, 5] "|" goal[k] "|" single[k]; continue }
        # A row missing from a run (its benchmark failed there) is judged on the others.
        ok = judged[k] == 0 ? "-" : (held[k] == runs ? "yes" : \
             (held[k] == judged[k] ? "yes in the " judged[k] " runs it ran" : \
             (held[k] > 0 ? "no, held in " held[k] " of " judged[k] : "no")))
        print bench[k] "|" figure[k] "|" merged(k, 3) "|" merged(k, 4) "|" merged(k, 5) "|" goal[k] "|" ok
      }
    }' "$@"
}
# per_run: each ratio (or, without one, each value) run by run, for the notes on how
# the figures move.
per_run() {
  awk -F'|' '
    FNR == 1 { run++ }
    /./ {
      k = $1 "|" $2 "|" substr($4, 1, index($4 " ", " ") - 1)
      k = k "|" (seen[run, k]++)
      # A figure with no value of its own (a reference beside the one above) is named by
      # its reference.
      if (!(k in known)) { known[k] = 1; keys[++n] = k; label[k] = sprintf("%-9s %s%s", $1, $2, $3 == "" ? ": " substr($4, 1, index($4 " ", " ") - 1) : "") }
      ratio[k, run] = $5; value[k, run] = $3; no[k, run] = $7 == "no" ? " (no)" : ""
      if ($5 != "" && $5 != "-") hasRatio[k] = 1
    }
    END {
      for (i = 1; i <= n; i++) {
        k = keys[i]; line = ""
        for (r = 1; r <= run; r++) {
          v = (k in hasRatio) ? ratio[k, r] : value[k, r]
          sub(/ \(.*/, "", v)
          line = line (r > 1 ? " / " : "") (v == "" ? "-" : v) no[k, r]
        }
        if (line ~ /[0-9]/) printf "    %-62s %s\n", label[k], line
      }
    }' "$@"
}

# table: the rows as a block of the README (indented by four spaces).
table() {
  local fmt='    %-9s | %-44s | %-34s | %-52s | %-21s | %-12s | %s\n'
  printf "$fmt" benchmark figure "value (median, low-high)" "reference" "ratio" goal holds
  printf "$fmt" "---------" "--------------------------------------------" \
    "----------------------------------" "----------------------------------------------------" \
    "---------------------" "------------" "-----"
  while IFS='|' read -r b fig val ref rat goal ok; do
    printf "$fmt" "$b" "$fig" "$val" "$ref" "$rat" "$goal" "$ok"
  done < <(combined $(for ((r = 1; r <= runs; r++)); do echo "$logs/rows-$r"; done))
}
# The table as the README shows it: a heading, the table, and with more than one run each
# run's figures.
echo
{
  echo "\`$command_line\`${settings:+ with $settings}: $runs run$( ((runs > 1)) && echo s) on $(nproc) cores in" \
    "$(((SECONDS - start_s + 30) / 60)) minutes, load average $load_start at the start and" \
    "$(cut -d' ' -f1 /proc/loadavg) at the end; $nice_note (the service sets its own)." \
    "$(if ((runs > 1)); then
         echo "Each figure is the median of the $runs runs' own figures (in brackets the lowest and highest run); a goal holds where it held in every run:"
       else
         echo "Each figure is the median of its rounds (lowest-highest round):"
       fi)"
  echo
  table
  if ((runs > 1)); then
    echo
    echo "Each run's ratio (or, without one, its value), in the order of the runs:"
    echo
    per_run $(for ((r = 1; r <= runs; r++)); do echo "$logs/rows-$r"; done)
  fi
} | tee "$logs/table.txt"
echo
echo "each benchmark's own output: $logs"
