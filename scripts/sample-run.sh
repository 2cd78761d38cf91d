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
# How to look at it, each line as it works here: ROOT from the build tree
# (its environment first), uproot from pip or the source copy beside the
# repository, the traces through kvt_traces.
uproot_path=""
/usr/bin/python3 -c 'import uproot' 2>/dev/null ||
  uproot_path="PYTHONPATH=$here/tools/python:$here/../shared/uproot5:$here/../shared/uproot5/shims "
[[ -z "$uproot_path" ]] && uproot_path="PYTHONPATH=$here/tools/python "
cat <<EOT
To look at it:
  JSROOT:  node tests/js/dump.mjs $out | head -c 2000   (every entry as JSON)
           or open the file in the JSROOT web viewer and browse "tree"
  uproot:  ${uproot_path}/usr/bin/python3 -c 'import uproot, kvt_traces; t = uproot.open("$out")["tree"]; print(t.arrays(["evID", "multi_evt", "bd", "ch", "e", "e_t"], library="np")); print(kvt_traces.traces(t)[0])'
  ROOT:    . $build/root5/bin/thisroot.sh && root.exe -l $out   then   tree->Scan("evID:multi_evt:bd:ch:e:e_t:e_f")
           (the ROOT of ../shared/root5, which scripts/setup.sh unpacks into $build/root5)
The raw files: $build/bin/kvtdump $run/${files[0]}
The tests: scripts/test.sh builds everything and runs them all; after this script, build the rest
  first (cmake --build $build), then e.g. ctest --test-dir $build -L unit (or -L run, -L root, -L report)
EOT

# The report page of the run, next to the ROOT file.
echo
echo "+ kvtreport $out"
"$build/bin/kvtreport" "$out"
echo "The run's report: ${out%.root}.html (open it in a browser)"
