#!/usr/bin/env bash
# Runs a built whole-run fuzz target for SECONDS on a fresh seed corpus from
# kvtgen plus the working corpus in WORK/corpus; findings land in
# WORK/findings/ and make the exit status non-zero.
# usage: fuzz.sh FUZZER KVTGEN WORK SECONDS [libFuzzer options...]
set -euo pipefail
fuzzer="$(realpath "$1")" gen="$(realpath "$2")" work="$(realpath -m "$3")" seconds="$4"
shift 4
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rm -rf "$work/seeds"
bash "$here/make_seeds.sh" "$gen" "$work/seeds"
mkdir -p "$work/corpus" "$work/findings"
cd "$work/findings"
# The board buffers are large (58 MB each) and freed after every run: a small
# quarantine keeps the process's memory bounded.  A run that cycles without
# end is a finding (timeout).
ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=64}" \
"$fuzzer" "$work/corpus" "$work/seeds" -max_total_time="$seconds" -max_len=65536 -timeout=20 \
  -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/findings/" "$@"
