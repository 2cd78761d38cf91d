#!/usr/bin/env bash
# Builds the whole-run fuzz target with clang (libFuzzer, ASan, UBSan) in its
# own build directory and runs it for SECONDS (default 60) on a seed corpus
# made by kvtgen.  Findings land in <build>/fuzz-wholerun/findings/.
# usage: tests/fuzz/wholerun/run.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
EB_FUZZ_TARGET=wholerun exec bash "$(dirname "${BASH_SOURCE[0]}")/../run.sh" "$@"
