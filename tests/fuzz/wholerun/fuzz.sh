#!/usr/bin/env bash
# Runs a built whole-run fuzz target as ../fuzz.sh runs the decoder's, with
# this folder's seeds.  The board buffers are large (58 MB each) and freed
# after every run: a small quarantine keeps the process's memory bounded.  A
# run that cycles without end is a finding (timeout).
# usage: fuzz.sh FUZZER KVTGEN WORK SECONDS [libFuzzer options...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=64}"
EB_FUZZ_SEEDS="$here/make_seeds.sh" exec bash "$here/../fuzz.sh" "${@:1:4}" -timeout=20 "${@:5}"
