#!/usr/bin/env bash
# The report's speed and memory: kvtreport on a traces-on output of about
# 500 MB and, with --big, on one of about 2.9 GB (four boards of 640 MiB,
# --ns 8, as in tools/report/README.md), timed by /usr/bin/time.  Prints one
# line per file: size, entries, wall seconds, MB/s, peak resident MB, and the
# load average before and after (figures taken under load say little).
#
#   bench/report/run.sh [--big] [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
big=0
[[ "${1:-}" == --big ]] && { big=1; shift; }
build="$(cd "${1:-$here/build}" && pwd)"
work="$build/bench-report"
mkdir -p "$work"
cmake --build "$build" --target EventBuilder_raw_nodaq kvtgen >/dev/null
sizes=(112M)
((big)) && sizes+=(640M)
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %10s %10s %8s %8s %8s\n' input out_MB entries wall_s MB/s rss_MB
for size in "${sizes[@]}"; do
  d="$work/$size"
  if [[ ! -f "$d/run_r01_001.root" ]]; then
    rm -rf "$d"
    mkdir -p "$d"
    "$build/bin/kvtgen" --dir "$d" --boards 4 --size "$size" --ns 8 --seed 5 --quiet
    (cd "$d" && "$build/bin/EventBuilder_raw_nodaq" 1 1 0 run_r01_*.kvt >/dev/null)
  fi
  out="$d/run_r01_001.root"
  t="$( { /usr/bin/time -f '%e %M' "$build/bin/kvtreport" --quiet -o "$d/page.html" "$out" >/dev/null; } 2>&1 | tail -1)"
  wall="${t% *}"
  rss="${t#* }"
  mb="$(stat -c %s "$out" | awk '{printf "%.0f", $1 / 1048576}')"
  entries="$(grep -o 'entries</th><td>[0-9,]*' "$d/page.html" | head -1 | sed 's/.*<td>//')"
  printf '%-10s %10s %10s %8s %8.1f %8.0f\n' "4x$size" "$mb" "$entries" "$wall" \
         "$(awk -v m="$mb" -v w="$wall" 'BEGIN {print m / w}')" "$(awk -v k="$rss" 'BEGIN {print k / 1024}')"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
