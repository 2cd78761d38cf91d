#!/usr/bin/env bash
# Builds the whole-run fuzz target with clang (libFuzzer, ASan, UBSan) in its
# own build directory and runs it for SECONDS (default 60) on a seed corpus
# made by kvtgen.  Findings land in <build>/fuzz-wholerun/findings/.
# usage: tests/fuzz/wholerun/run.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
seconds="${1:-60}"
build="${2:-$here/build-fuzz}"
jobs="$(($(nproc) < 4 ? $(nproc) : 4))"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DEB_FUZZ=ON -DEB_BENCH=OFF >/dev/null
cmake --build "$build" --target wholerun_fuzz kvtgen -j "$jobs"

bash "$here/tests/fuzz/wholerun/fuzz.sh" "$build/bin/wholerun_fuzz" "$build/bin/kvtgen" \
     "$build/fuzz-wholerun" "$seconds"
