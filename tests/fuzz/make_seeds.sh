#!/usr/bin/env bash
# Writes the fuzzer's seed corpus with kvtgen: small runs of every format and
# fault, each file prefixed with the target's two control bytes.
# usage: make_seeds.sh KVTGEN DIR
set -euo pipefail
gen="$1" out="$2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
i=0
while read -r opts; do
  rm -f "$tmp"/*.kvt
  # shellcheck disable=SC2086
  "$gen" --quiet --dir "$tmp" --boards 1 --aggregates 3 --hits 6 --ns 1 --seed $((i + 1)) $opts
  for f in "$tmp"/*.kvt; do
    for mode in 0 1 5; do
      { printf "\\x$(printf %02x $mode)\\x$(printf %02x $((i * 37 % 256)))"; cat "$f"; } >"$out/seed_${i}_$mode"
    done
  done
  i=$((i + 1))
done <<'LIST'

--dual --ns 2
--no-extras
--option 1 --type 136
--ns 0 --discard 0.4
--junk-bits --option 4
--fault truncate
--fault garbage
--fault zero-size
--fault partial-header
--fault zero-stamps --fault backward-stamps
--channels 3 --fault lonely
LIST
