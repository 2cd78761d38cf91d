#!/usr/bin/env bash
# kvtgen and kvtdump together: the hits kvtdump --json decodes from kvtgen's
# files are kvtgen's ground truth, for clean runs of every format and for
# every fault; the exit status tells malformed files; same seed, same bytes.
set -uo pipefail
gen="$1" dump="$2" work="$3"
rm -rf "$work" && mkdir -p "$work"
passed=0 failed=0
check() {  # name, condition result (0 = pass), message
  if [[ $2 == 0 ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $1: $3"; fi
}

# name | expected kvtdump status | kvtgen options
cases=(
  "clean|0|"
  "traces|0|--ns 2 --traces"
  "dual|0|--dual --ns 3 --traces"
  "no-extras|0|--no-extras --traces"
  "option-1|0|--option 1"
  "option-0|0|--option 0 --type 136"
  "ns-0|0|--ns 0 --discard 0.3"
  "junk-bits|0|--junk-bits --discard 0.2 --option 5"
  "one-channel|0|--channels 1 --boards 1"
  "truncate|1|--fault truncate --fault-board 1"
  "truncate-size|1|--fault truncate --size 9k"
  "garbage|1|--fault garbage --fault-at 2"
  "zero-size|1|--fault zero-size"
  "partial-header|1|--fault partial-header"
  "partial-header-3|1|--fault partial-header=3 --fault-board 2"
  "zero-stamps|0|--fault zero-stamps"
  "backward-stamps|0|--fault backward-stamps"
  "crowd|0|--fault crowd"
  "overflow|1|--fault overflow --ns 0"
  "lonely|0|--fault lonely"
  "unequal|0|--fault unequal"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name want opts <<<"$c"
  d="$work/$name"
  mkdir -p "$d"
  traces=()
  genopts=(${opts//--traces/})
  [[ $opts == *--traces* ]] && traces=(--traces) && genopts+=(--truth-traces)
  "$gen" --quiet --dir "$d" --boards 3 --aggregates 4 --hits 40 --seed 7 --truth "$d/truth" \
    "${genopts[@]}" || { check "$name" 1 "kvtgen failed"; continue; }
  "$dump" --json "${traces[@]}" $(ls "$d"/*.kvt | sort) >"$d/dump" 2>"$d/err"
  status=$?
  cmp -s "$d/dump" "$d/truth"
  check "$name" $? "kvtdump --json differs from the truth ($(wc -l <"$d/dump") vs $(wc -l <"$d/truth") lines)"
  [[ $status == "$want" ]]
  check "$name" $? "kvtdump exit status $status, expected $want: $(head -c 300 "$d/err")"
  [[ -s "$d/truth" ]]
  check "$name" $? "empty truth"
  if [[ $want == 1 ]]; then
    grep -q "at byte [0-9]" "$d/err"
    check "$name" $? "no byte offset reported: $(head -c 300 "$d/err")"
  fi
done

# Fault specifics, seen through the decoded hits.
grep -q '"t": 0,' "$work/zero-stamps/truth"; check zero-stamps $? "no zero stamp"
[[ $(grep -c '"ch": 15,' <("$dump" --json "$work"/lonely/*B000*.kvt)) == 1 ]]
check lonely $? "the lonely channel does not fire exactly once"
[[ $(grep -c '"ch": 0,' <("$dump" --json "$work"/overflow/*B000*.kvt 2>/dev/null)) -ge 65535 ]]
check overflow $? "fewer than 65535 hits kept on the overflowing channel"
aggs=$(for f in "$work"/unequal/*.kvt; do "$dump" --quiet "$f" | grep -o '[0-9]* aggregates'; done | sort -u | wc -l)
[[ $aggs == 3 ]]; check unequal $? "boards do not differ in aggregate count"
"$dump" "$work"/clean/*B001*.kvt >"$work/text"
grep -q '^aggregate 0 at byte 0: size .* mask 0x.., selector 11, type 139$' "$work/text" &&
  grep -q '^  pair 0 at byte 16: size .* (NS 4, extras 1, option 2, dual 0), events' "$work/text" &&
  grep -q '^hits per channel:\( [0-9]*\)\{16\}$' "$work/text"
check text $? "text listing lacks aggregates, blocks or channel counts"

# Names, sizes, determinism.
n="$work/names"; mkdir -p "$n"
"$gen" --quiet --dir "$n" --boards 3 --prefix abc_x9 --first-board 2 --second 5 --third 6 --out 12 --aggregates 1
[[ -f "$n/abc_x9_004_005_006_B004_012.kvt" && $(ls "$n" | wc -l) == 3 ]]
check names $? "file names: $(ls "$n" | tr '\n' ' ')"
for bad in runr01 run_B01 a_b_c; do
  "$gen" --quiet --dir "$n" --prefix "$bad" 2>/dev/null
  [[ $? == 2 ]]; check "prefix $bad" $? "prefix accepted"
done
s="$work/size"; mkdir -p "$s"
"$gen" --quiet --dir "$s" --boards 1 --size 20k --hits 10
sz=$(stat -c %s "$s"/*.kvt)
((sz >= 20480 && sz < 20480 + 2000)); check size $? "size $sz for 20k"
for seed in 1 1 2; do
  mkdir -p "$work/seed$seed"
  "$gen" --quiet --dir "$work/seed$seed" --seed $seed --junk-bits --discard 0.1
done
mkdir -p "$work/seed1b"; "$gen" --quiet --dir "$work/seed1b" --seed 1 --junk-bits --discard 0.1
cmp -s "$work/seed1/run_r01_001_000_000_B001_001.kvt" "$work/seed1b/run_r01_001_000_000_B001_001.kvt"
check determinism $? "same seed, different bytes"
! cmp -s "$work/seed1/run_r01_001_000_000_B001_001.kvt" "$work/seed2/run_r01_001_000_000_B001_001.kvt"
check seeds $? "different seeds, same bytes"

echo "kvtgen/kvtdump: $passed passed, $failed failed"
((failed == 0))
