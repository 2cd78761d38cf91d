#!/usr/bin/env bash
# Whole-run benchmark: builds in Release, generates the workloads with kvtgen
# (fixed seeds), runs EventBuilder_raw on each and prints one table beside the
# floor measured in the same run (reading the inputs plus recompressing the
# output's basket payload with libdeflate at level 1).  See bench/README.md.
#
#   bench/wholerun/run.sh [--big] [--perf] [--only a,b,c,d,e] [--repeat N] [--no-setup] [--no-root]
#
#   --big       also a run whose output exceeds 4 GB (traces on, about 4 GB of
#               input), read back by JSROOT; several minutes, off by default
#   --perf      also run each workload under perf (cpu-clock samples) and
#               report the sampled share of compression beside the estimate
#   --only L    only the workloads listed (a, b, c, d, e, big)
#   --repeat N  runs of each workload and of its floor (default 3; the big one
#               once): the table shows the fastest, other load on the machine
#               only ever slows a run down
#   --no-setup  skip scripts/setup.sh
#   --scaling   also a third table: 1, 4, 16 and 64 boards of the same 1 GB in
#               all (seed 7), traces off and on, each run's wall time against
#               4 boards' (generates 4 GB of inputs the first time)
#   --no-root   without the ROOT columns; by default, where the build found a
#               ROOT, ROOT writes the same events again (root_events rewrite,
#               once per input recipe: minutes for the traces) for root_MB,
#               and JSROOT and ROOT time a read of every entry of a's output
#               and of ROOT's own file
#
# Build and data live in $EB_BENCH_BUILD (default <repo>/build-bench); the
# inputs are kept between runs and made again only when their recipe changes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${EB_BENCH_BUILD:-$here/build-bench}"
daq="$build/DAQ/"
run="${daq}Run"
con="${daq}Conversion/Raw"
window=2          # microseconds: a few, as in the acquisition's own use
big=0 perf=0 setup=1 withRoot=1 scaling=0 only="a,b,a2,b2,c,d,e" repeat=3
while (($#)); do
  case "$1" in
    --big) big=1; only="$only,big" ;;
    --perf) perf=1 ;;
    --only) only="$2"; shift ;;
    --repeat) repeat="$2"; shift ;;
    --no-setup) setup=0 ;;
    --no-root) withRoot=0 ;;
    --scaling) scaling=1 ;;
    *) echo "usage: $0 [--big] [--perf] [--only a,b,a2,b2,c,d,e,big] [--repeat N] [--no-setup] [--no-root] [--scaling]" >&2; exit 2 ;;
  esac
  shift
done
wanted() { [[ ",$only," == *",$1,"* ]]; }

((setup)) && "$here/scripts/setup.sh"
echo "bench: building (Release) in $build" >&2
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DEB_DAQ_ROOT="$daq" >/dev/null
cmake --build "$build" -j 4 --target EventBuilder_raw eb_counted kvtgen eb_floor >/dev/null
bin="$build/bin"
# The ROOT reader and writer, when the build found a ROOT: the reader reads
# the big output too.
rootRead="" rootEvents=""
if ( ((big)) || ((withRoot)) ) && cmake --build "$build" --target help | grep -q '^root_read:'; then
  cmake --build "$build" -j 4 --target root_read root_events >/dev/null && rootRead="$bin/root_read"
  ((withRoot)) && rootEvents="$bin/root_events"
fi
rootDir="$build/bench-root"
mkdir -p "$rootDir"
rootConfig="$(sed -n 's/^EB_ROOT_CONFIG:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)"
rootSysDir="" rootVersion=""
if [[ -n "$rootEvents" && -x "$rootConfig" ]]; then
  rootSysDir="$("$rootConfig" --prefix)" rootVersion="$("$rootConfig" --version)"
fi
# ROOT's file for the same events as our output $1 (inputs of prefix $2,
# traces $3): written once per input recipe, kept in $rootDir.
rootFile() {
  local out=$1 prefix=$2 traceOn=$3 stamp="$rootDir/$2-$3.recipe" theirs="$rootDir/$2-$3/$(basename "$1")"
  local recipe; recipe="$(cat "$run/.$prefix.recipe") $traceOn"
  if [[ ! -f "$theirs" || "$(cat "$stamp" 2>/dev/null)" != "$recipe" ]]; then
    echo "bench: ROOT writes the events of $(basename "$out") again (traces $traceOn)" >&2
    rm -rf "$rootDir/$prefix-$traceOn"; mkdir -p "$rootDir/$prefix-$traceOn"
    ROOTSYS="$rootSysDir" "$rootEvents" rewrite "$out" "$rootDir/$prefix-$traceOn" --empty-graphs 2>/dev/null >&2 || return 1
    echo "$recipe" >"$stamp"
  fi
  echo "$theirs"
}
# Seconds taken by a command (its output discarded); fails as it does.
timed() {
  local t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || return 1
  awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'
}
mkdir -p "$run" "$con"

# Workloads: name|prefix|boards|kvtgen arguments|trace switch|hits per aggregate|samples per trace|CPUs
# (CPUs: a taskset list the run is pinned to; empty: all of this process's)
#  a: 4 boards x 256 MB, short traces (32 samples) in the raw data, none in the output
#  b: the same files, traces on
#  a2, b2: a and b on 2 CPUs (taskset -c 0,1): the main thread and one worker
#  c: 8 boards x 64 MB, dense coincidences: every board in every coincidence,
#     400k per second (2.5 us apart, so a 2 us window joins neighbours)
#  d: one board, aggregates of 50,000 hits per channel (16 channels)
#  e: 120 boards x 5 KB, traces on: memory must follow the hits, not the files
#  big: traces on, 4 boards x 1 GB of input: an output beyond 4 GB
workloads=(
  "a|wla_r01|4|--size 256M --seed 1|0|100|32"
  "b|wla_r01|4|--size 256M --seed 1|1|100|32"
  "a2|wla_r01|4|--size 256M --seed 1|0|100|32|0,1"
  "b2|wla_r01|4|--size 256M --seed 1|1|100|32|0,1"
  "c|wlc_r01|8|--size 64M --rate 400000 --prob 1 --noise 100 --seed 3|0|100|32"
  "d|wld_r01|1|--size 256M --hits 800000 --seed 4|0|800000|32"
  "e|wle_r01|120|--size 5k --seed 6|1|100|32"
  "big|wlx_r01|4|--size 1G --seed 5|1|100|32"
)

# Makes the inputs of a prefix unless the files of the same recipe are there.
generate() {
  local prefix=$1 boards=$2 args=$3
  local stamp="$run/.$prefix.recipe" recipe="--boards $boards $args $(cksum <"$bin/kvtgen")"
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$recipe" ]] &&
     (($(ls "$run" | grep -c "^${prefix}_.*\.kvt$") == boards)); then
    return
  fi
  echo "bench: generating $prefix ($args)" >&2
  rm -f "$run/${prefix}"_*.kvt "$stamp"
  # shellcheck disable=SC2086
  "$bin/kvtgen" --dir "$run" --prefix "$prefix" --boards "$boards" $args --quiet
  echo "$recipe" >"$stamp"
}

# The sampled share of the run's time spent in libdeflate, in percent.
perf_share() {
  local data="$build/bench-perf.data"
  (cd "$run" && perf record -q -e cpu-clock -o "$data" "$bin/EventBuilder_raw" "$@" >/dev/null 2>&1) || return 1
  perf report -i "$data" --stdio --sort dso 2>/dev/null |
    awk '/libdeflate/ { gsub("%", "", $1); s += $1 } END { printf "%.1f", s }'
}

rows=() work=() reads=() readBack="" readBackS="" load0=$(cut -d' ' -f1-3 /proc/loadavg)
for w in "${workloads[@]}"; do
  IFS='|' read -r name prefix boards args traceOn hpa samples cpus <<<"$w"
  wanted "$name" || continue
  pin=()
  [[ -n "$cpus" ]] && pin=(taskset -c "$cpus")
  # The program's compression workers: its CPUs minus one, at most 10.
  ncpu=$("${pin[@]}" nproc)
  workers=$((ncpu - 1 > 10 ? 10 : ncpu - 1))
  generate "$prefix" "$boards" "$args"
  mapfile -t files < <(cd "$run" && ls "${prefix}"_*.kvt)
  out="$con/${prefix}_001.root"
  cat "${files[@]/#/$run/}" >/dev/null  # page cache warm, as for the floor
  echo "bench: workload $name: EventBuilder_raw $window $traceOn 0 (${#files[@]} files, $ncpu CPUs)" >&2
  runs=$repeat
  [[ "$name" == big ]] && runs=1
  wall="" rssKb=0 floorBest="" floorS=""
  for ((k = 0; k < runs; k++)); do
    rm -f "$out"
    t0=$EPOCHREALTIME
    (cd "$run" && "${pin[@]}" /usr/bin/time -f '%M' -o "$build/bench-time.txt" \
       "$bin/EventBuilder_raw" "$window" "$traceOn" 0 "${files[@]}" >"$build/bench-$name.log")
    t1=$EPOCHREALTIME
    w=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    [[ -z "$wall" ]] || awk -v w="$w" -v b="$wall" 'BEGIN { exit !(w < b) }' && wall=$w
    r=$(tail -1 "$build/bench-time.txt")
    ((r > rssKb)) && rssKb=$r
    floor=$(cd "$run" && "$bin/eb_floor" "$out" "${files[@]}")
    f=$(sed 's/.*floor_s=\([0-9.]*\).*/\1/' <<<"$floor")
    [[ -z "$floorS" ]] || awk -v f="$f" -v b="$floorS" 'BEGIN { exit !(f < b) }' && { floorS=$f; floorBest=$floor; }
  done
  built=$(sed -n 's/^total events built = \([0-9]*\).*/\1/p' "$build/bench-$name.log")
  # Once more with the work counters (eb_counted: the same program, its rooms'
  # calls timed); not timed itself, and its output is the same.
  if [[ "$name" != big ]]; then
    rm -f "$out"
    counted=$(cd "$run" && "$bin/eb_counted" "$window" "$traceOn" 0 "${files[@]}" 2>&1 >/dev/null | grep '^counters:')
    work+=("$(sed 's/[a-z_]*=//g; s/^counters: *//' <<<"$counted" | awk -v n="$name" '{
      printf "%-4s %12d %8.3f %8.3f %8.3f %9.1f %9.1f %9.1f %9.1f %8s\n", n, $1, $2, $3, $2 + $3, $4, $5, $6, $7,
        $8 ? sprintf("%.2f", $9) : "-" }')")
  fi
  # key=value pairs of the floor tool as shell variables: read_s, compress_s, ...
  declare $floorBest
  [[ "$events" == "$built" ]] || { echo "bench: $name: output holds $events events, program built $built" >&2; exit 1; }
  inBytes=$(cd "$run" && stat -c %s "${files[@]}" | awk '{ s += $1 } END { print s }')
  outBytes=$(stat -c %s "$out")
  rootBytes=-1
  if [[ -n "$rootEvents" && "$name" != big ]] && theirs=$(rootFile "$out" "$prefix" "$traceOn"); then
    rootBytes=$(stat -c %s "$theirs")
    if [[ "$name" == a ]]; then
      # A read of every entry, ours against ROOT's own file, fastest of 3.
      for f in "$out" "$theirs"; do
        js="" rt=""
        for ((k = 0; k < 3; k++)); do
          s=$(timed node "$here/bench/wholerun/count.mjs" "$f" "$events" "$hits" --all) || s=FAILED
          [[ -z "$js" || "$s" == FAILED ]] || awk -v s="$s" -v b="$js" 'BEGIN { exit !(s < b) }' && js=$s
          s=$(ROOTSYS="$rootSysDir" timed "$rootRead" "$f" --read-all) || s=FAILED
          [[ -z "$rt" || "$s" == FAILED ]] || awk -v s="$s" -v b="$rt" 'BEGIN { exit !(s < b) }' && rt=$s
        done
        label=ours
        [[ "$f" == "$out" ]] || label="ROOT's"
        reads+=("$(printf '%-7s %8.0f %9s %9s' "$label" \
          "$(awk -v b="$(stat -c %s "$f")" 'BEGIN { print b / 1048576 }')" "$js" "$rt")")
      done
    fi
  fi
  sampled="-"
  if ((perf)) && [[ -z "$cpus" ]]; then sampled=$(perf_share "$window" "$traceOn" 0 "${files[@]}") || sampled="n/a"; fi
  rows+=("$(awk -v n="$name" -v b="$boards" -v wall="$wall" -v inb="$inBytes" -v outb="$outBytes" \
      -v hits="$hits" -v ev="$events" -v rss="$rssKb" -v rd="$read_s" -v cs="$compress_s" -v rootb="$rootBytes" \
      -v agg="$max_aggregate_mb" -v hpa="$hpa" -v smp="$samples" -v sampled="$sampled" \
      -v ncpu="$ncpu" -v wk="$workers" -v tr="$traceOn" 'BEGIN {
    mb = 1048576; fl = rd + cs
    # RSS bound: board buffers, the traces of one aggregate per board, two
    # aggregates, 64 MB for the rest, and the branches own basket buffers
    # once the first cluster has fitted them (182 MB: 7 of the largest
    # fitted basket, 26 MB); and the compression workers: baskets in flight,
    # 2 x (workers + 1) of the largest but at most 256 MB, as many kept for
    # reuse and 3 more, and the filling thread queue (16 MB); with traces,
    # the kept parts of trace.fX and the other graph members (64 MB); with
    # workers, the parts of open baskets compressed ahead (128 MB).
    basket = 26
    inFlight = (2 * wk + 2) * basket
    if (inFlight > 256) inFlight = 256
    bound = 58 * b + b * hpa * smp * 2 / mb + 2 * agg + 64 + 7 * basket + (wk ? 2 * inFlight + 3 * basket + 16 + 128 : 0) + (tr ? 64 : 0)
    printf "%-4s %4d %8.0f %8.0f %8s %7.2f %7.0f %9.2f %9.2f %7.0f %7.0f %6.1f %6s %7.2f %7.2f %7.2f %6.2f\n",
      n, ncpu, inb / mb, outb / mb, rootb < 0 ? "-" : sprintf("%.0f", rootb / mb), wall, inb / mb / wall, hits / wall / 1e6, ev / wall / 1e6,
      rss / 1024, bound, 100 * cs / wall, sampled, rd, cs, fl, wall / fl }')")
  if [[ "$name" == big ]]; then
    echo "bench: JSROOT read-back of $(basename "$out") ($((outBytes / 1048576)) MB)" >&2
    r0=$EPOCHREALTIME
    if node "$here/bench/wholerun/count.mjs" "$out" "$events" "$hits" >&2; then readBack=ok; else readBack=FAILED; fi
    r1=$EPOCHREALTIME
    readBackS=$(awk -v a="$r0" -v b="$r1" 'BEGIN { printf "%.0f", b - a }')
    echo "bench: read-back $readBack in $readBackS s" >&2
    if [[ -n "$rootRead" ]]; then
      # Real ROOT: the entry count and the last entries, numbered in order.
      echo "bench: ROOT read-back of the last entries of $(basename "$out")" >&2
      if "$rootRead" "$out" --last 3 | python3 -c '
import json, sys
d = json.load(sys.stdin); n = int(sys.argv[1])
ids = [int(v) for v in d["values"]["evID"]]
sys.exit(0 if d["entries"] == n and ids == list(range(max(0, n - 3), n)) else 1)' "$events"; then
        echo "bench: ROOT read-back ok" >&2
      else
        echo "bench: ROOT read-back FAILED" >&2; readBack=FAILED
      fi
    fi
  fi
  rm -f "$out"  # large: keep the disk free for the next workload
done

# The scaling with boards: the same total input over more files.
scaleRows=()
if ((scaling)); then
  for nb in 1 4 16 64; do
    prefix="wls${nb}_r01"
    generate "$prefix" "$nb" "--size $((1024 / nb))M --seed 7"
    mapfile -t files < <(cd "$run" && ls "${prefix}"_*.kvt)
    cat "${files[@]/#/$run/}" >/dev/null
    for traceOn in 0 1; do
      echo "bench: scaling: $nb boards, traces $traceOn" >&2
      best=""
      for ((k = 0; k < repeat; k++)); do
        rm -f "$con/${prefix}_001.root"
        s=$(cd "$run" && timed "$bin/EventBuilder_raw" "$window" "$traceOn" 0 "${files[@]}") || { echo "bench: scaling run failed" >&2; exit 1; }
        [[ -z "$best" ]] || awk -v s="$s" -v b="$best" 'BEGIN { exit !(s < b) }' && best=$s
      done
      rm -f "$con/${prefix}_001.root"
      scaleRows+=("$nb $traceOn $best")
    done
  done
fi

echo
echo "whole runs on $(nproc) CPUs (cpus: those the run may use; the program compresses on cpus - 1 workers, at most 10);"
echo "window $window us; fastest of $repeat runs; MB = 2^20 bytes; load average before: $load0, after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-4s %4s %8s %8s %8s %7s %7s %9s %9s %7s %7s %6s %6s %7s %7s %7s %6s\n" \
  wl cpus in_MB out_MB root_MB wall_s in_MB/s Mhits/s Mev/s rss_MB rss_max compr% perf% rd_s cmp_s floor_s ratio
printf '%s\n' "${rows[@]}"
echo "root_MB: ROOT ${rootVersion:+$rootVersion }writing the same events through the same calls (-: no ROOT, or --no-root);"
echo "compr%: floor compression time / wall (the same payload, library, level and chunks);"
echo "perf%: sampled share in libdeflate (--perf); rss_max: 58 MB x boards + held trace samples"
echo "+ 2 x largest aggregate + 64 MB + the workers' baskets and parts compressed ahead;"
echo "floor_s = rd_s + cmp_s (one thread);"
echo "ratio = wall_s / floor_s"
if ((${#work[@]})); then
  echo
  echo "work per hit built (eb_counted, one run; ns are wall time on this machine)"
  printf "%-4s %12s %8s %8s %8s %9s %9s %9s %9s %8s\n" wl hits cut moved cut+mov dec_ns bld_ns fill_ns zip_ns smp_ns
  printf '%s\n' "${work[@]}"
  echo "cut: hits looked at by the builder's cut into time-ordered runs; moved: hits moved by its"
  echo "compaction; dec/bld/fill: decoder, builder pass without its output calls, tree filling"
  echo "without compression; zip: compression on the main thread; smp_ns: the output's work per trace"
  echo "sample stored (StoreTrace and the tree filling, without compression; traces on only)"
fi

if ((${#scaleRows[@]})); then
  echo
  echo "scaling with boards: 1 GB of input in all (seed 7), fastest of $repeat; x4: wall time / 4 boards' wall time"
  printf '%s\n' "${scaleRows[@]}" | awk '
    { w[$1, $2] = $3; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
    END {
      printf "%-7s %9s %7s %9s %7s\n", "boards", "off_s", "x4", "on_s", "x4"
      for (i = 1; i <= n; i++) {
        b = order[i]
        printf "%-7s %9.2f %7.2f %9.2f %7.2f\n", b, w[b, 0], w[b, 0] / w[4, 0], w[b, 1], w[b, 1] / w[4, 1]
      }
    }'
fi

if ((${#reads[@]})); then
  echo
  echo "a read of every entry of a's output (every branch; fastest of 3, seconds)"
  printf "%-7s %8s %9s %9s\n" file MB JSROOT ROOT
  printf '%s\n' "${reads[@]}"
  echo "JSROOT: bench/wholerun/count.mjs --all; ROOT: root_read --read-all (GetEntry of every entry)"
fi

# The targets, one line each: met, or by how much they miss.
printf '%s\n' "${rows[@]}" | awk -v rb="$readBack" -v rbs="$readBackS" '
  NF == 0 { next }  # no workload rows (--only with none of them)
  { hits[$1] = $8; rss[$1] = $10; max[$1] = $11; ratio[$1] = $17; out[$1] = $4; root[$1] = $5; seen[++n] = $1 }
  function within(w, limit, what) {
    if (w in ratio)
      verdict(ratio[w] <= limit, sprintf("%s within %.2f x floor: %.2f x%s", what, limit, ratio[w], ratio[w] <= limit ? "" : sprintf(" (%.0f%% over)", 100 * (ratio[w] / limit - 1))))
  }
  function verdict(ok, what) { printf "  %-6s %s\n", ok ? "met" : "MISSED", what }
  END {
    print "targets:"
    within("a", 0.5, "a")
    if ("a" in ratio)
      verdict(hits["a"] >= 12, sprintf("a at least 12 Mhits/s: %.2f%s", hits["a"], hits["a"] >= 12 ? "" : sprintf(" (%.1fx short)", 12 / hits["a"])))
    within("b", 0.15, "b")
    within("b2", 0.9, "b on 2 CPUs")
    within("big", 0.2, "big")
    if ("e" in rss)
      verdict(rss["e"] < 1024, sprintf("e: 120 files of 5 KB under 1 GB peak RSS: %d MB", rss["e"]))
    if ("a" in hits)
      for (i = 1; i <= n; i++)
        if (seen[i] == "c" || seen[i] == "d")
          verdict(hits[seen[i]] * 1.5 >= hits["a"], sprintf("%s hits/s within 1.5 x of a: %.2f vs %.2f Mhits/s", seen[i], hits[seen[i]], hits["a"]))
    for (i = 1; i <= n; i++)
      verdict(rss[seen[i]] <= max[seen[i]], sprintf("%s peak RSS %d MB <= %d MB", seen[i], rss[seen[i]], max[seen[i]]))
    if ("big" in out)
      verdict(out["big"] > 4096 && rb == "ok", sprintf("big: %d MB written, JSROOT read-back %s in %s s", out["big"], rb, rbs))
    for (i = 1; i <= n; i++)
      if (root[seen[i]] != "-")
        verdict(out[seen[i]] <= root[seen[i]], sprintf("%s output no larger than ROOT'"'"'s: %d MB vs %d MB", seen[i], out[seen[i]], root[seen[i]]))
  }'
if ((${#work[@]})); then
  printf '%s\n' "${work[@]}" | awk '{ printf "  %-6s %s cut + moved per hit built <= 3: %.2f\n", $5 <= 3 ? "met" : "MISSED", $1, $5 }'
fi
if ((${#scaleRows[@]})); then
  printf '%s\n' "${scaleRows[@]}" | awk '
    { w[$1, $2] = $3 }
    END {
      for (t = 0; t <= 1; t++)
        if (((64, t) in w) && ((4, t) in w)) {
          x = w[64, t] / w[4, t]
          printf "  %-6s 64 boards within 1.2 x of 4 boards, traces %s: %.2f x\n", x <= 1.2 ? "met" : "MISSED", t ? "on" : "off", x
        }
    }'
fi
