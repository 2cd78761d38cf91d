#!/usr/bin/env bash
# Runs a built fuzz target for SECONDS on a fresh seed corpus from kvtgen
# (made by $EB_FUZZ_SEEDS, the decoder's make_seeds.sh by default) plus the
# working corpus in WORK/corpus; findings land in WORK/findings/ and make the
# exit status non-zero.
# usage: fuzz.sh FUZZER KVTGEN WORK SECONDS [libFuzzer options...]
set -euo pipefail
fuzzer="$(realpath "$1")" gen="$(realpath "$2")" work="$(realpath -m "$3")" seconds="$4"
shift 4
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rm -rf "$work/seeds"
bash "${EB_FUZZ_SEEDS:-$here/make_seeds.sh}" "$gen" "$work/seeds"
mkdir -p "$work/corpus" "$work/findings"
cd "$work/findings"
"$fuzzer" "$work/corpus" "$work/seeds" -max_total_time="$seconds" -max_len=65536 \
  -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/findings/" "$@"
