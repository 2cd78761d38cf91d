#!/usr/bin/env bash
# Sets up, builds, generates a sample run with kvtgen in the DAQ run directory
# and builds its events; then says where the ROOT file is and how to look at
# it, and ends by writing the run's report page.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# EB_BUILD_DIR: another build directory than build/ (default).
build="${EB_BUILD_DIR:-$here/build}"
"$here/scripts/setup.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target EventBuilder_raw kvtgen kvtdump >/dev/null

# The program reads <root>Run/ and writes <root>Conversion/Raw/, with the DAQ
# root fixed when it was built.
daq="$(sed -n 's/^EB_DAQ_ROOT:[A-Z]*=//p' "$build/CMakeCache.txt")"
run="${daq}Run"
con="${daq}Conversion/Raw"
mkdir -p "$run" "$con"

# Four boards, 20 aggregates of 100 hits each, traces of 32 samples.
prefix=sample_r01
rm -f "$run/${prefix}"_*.kvt
"$build/bin/kvtgen" --dir "$run" --prefix "$prefix" --boards 4 --aggregates 20 --hits 100 \
  --ns 4 --seed 7
files=()
for f in "$run/${prefix}"_*.kvt; do files+=("$(basename "$f")"); done

echo
echo "+ EventBuilder_raw 1 1 0 ${files[*]}"
"$build/bin/EventBuilder_raw" 1 1 0 "${files[@]}"

out="$con/${prefix}_001.root"
echo
echo "The events are in $out (tree \"tree\")."
if command -v node >/dev/null && [[ -d "$here/tests/js/node_modules" ]]; then
  node "$here/tests/js/dump.mjs" "$out" tree --no-values | python3 -c '
import json, sys
d = json.load(sys.stdin)
print("Read back with JSROOT: %d entries, branches %s" % (d["entries"], ", ".join(b["name"] for b in d["branches"])))'
fi
cat <<EOT
To look at it:
  JSROOT:  node tests/js/dump.mjs $out | head -c 2000   (every entry as JSON)
           or open the file in the JSROOT web viewer and browse "tree"
  uproot:  python3 -c 'import uproot; t = uproot.open("$out")["tree"]; print(t.arrays(["evID", "multi_evt", "bd", "ch", "e", "e_t"]))'
  ROOT:    root -l $out   then   tree->Scan("evID:multi_evt:bd:ch:e:e_t:e_f")
The raw files: $build/bin/kvtdump $run/${files[0]}
EOT

# The report page of the run, next to the ROOT file.
echo
echo "+ kvtreport $out"
"$build/bin/kvtreport" "$out"
echo "The run's report: ${out%.root}.html (open it in a browser)"
