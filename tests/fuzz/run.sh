#!/usr/bin/env bash
# Builds a fuzz target with clang (libFuzzer, ASan, UBSan) in its own build
# directory and runs it for SECONDS (default 60) on a seed corpus made by
# kvtgen: the decoder's, or with EB_FUZZ_TARGET=wholerun the whole-run target
# (tests/fuzz/wholerun/run.sh).  Findings land in <build>/fuzz/findings/
# (<build>/fuzz-wholerun/findings/).
# usage: tests/fuzz/run.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${1:-60}"
build="${2:-$here/build-fuzz}"
jobs="$(($(nproc) < 4 ? $(nproc) : 4))"
case "${EB_FUZZ_TARGET:-decoder}" in
  decoder) target=decoder_fuzz script="$here/tests/fuzz/fuzz.sh" work="$build/fuzz" ;;
  wholerun) target=wholerun_fuzz script="$here/tests/fuzz/wholerun/fuzz.sh" work="$build/fuzz-wholerun" ;;
  *) echo "unknown EB_FUZZ_TARGET: $EB_FUZZ_TARGET" >&2; exit 2 ;;
esac

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DEB_FUZZ=ON -DEB_BENCH=OFF >/dev/null
cmake --build "$build" --target "$target" kvtgen -j "$jobs"

bash "$script" "$build/bin/$target" "$build/bin/kvtgen" "$work" "$seconds"
