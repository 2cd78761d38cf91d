#!/usr/bin/env bash
# Writes the whole-run fuzzer's seed corpus with kvtgen: small runs of one to
# three boards, of several formats and faults, each packed as the target
# reads its input (two control bytes, then every file but the last behind a
# 3-byte little-endian length, then the last file).
# usage: make_seeds.sh KVTGEN DIR
set -euo pipefail
gen="$1" out="$2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
le24() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))\\x$(printf %02x $(($1 >> 16 & 255)))"; }
i=0
while read -r boards window opts; do
  rm -f "$tmp"/*.kvt
  # shellcheck disable=SC2086
  "$gen" --quiet --dir "$tmp" --boards "$boards" --aggregates 3 --hits 8 --ns 1 --seed $((i + 1)) $opts
  files=("$tmp"/*.kvt)
  for traces in 0 4; do
    ctl=$(((boards - 1) | traces))
    {
      printf "\\x$(printf %02x $ctl)\\x$(printf %02x "$window")"
      n=${#files[@]}
      for ((k = 0; k < n; k++)); do
        if ((k + 1 < n)); then le24 "$(stat -c %s "${files[k]}")"; fi
        cat "${files[k]}"
      done
    } >"$out/seed_${i}_$traces"
  done
  i=$((i + 1))
done <<'LIST'
1 1
2 1
3 2 --fault unequal
2 0 --dual --ns 2
2 10 --no-extras
2 1 --option 1 --type 136
3 1 --ns 0 --discard 0.4
2 1 --fault truncate --fault-board 1
3 1 --fault garbage --fault-board 1
2 1 --fault zero-size
2 1 --fault partial-header=3 --fault-board 1
2 1 --fault zero-stamps --fault backward-stamps
2 5 --channels 3 --fault lonely
2 1 --fault crowd --hits 40
LIST
