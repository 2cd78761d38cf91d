#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, the whole suite again
# under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded parts under
# ThreadSanitizer, then a short fuzzing of the decoder and of whole runs.  Any failure stops it with a non-zero status.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
jobs="$(nproc)"
passed=0

# Runs ctest in build dir $1 (environment as given) and adds up the passes.
run_ctest() {
  local dir="$1" log
  shift
  log="$(mktemp)"
  if ! env "$@" ctest --test-dir "$dir" --output-on-failure -j "$jobs" 2>&1 | tee "$log"; then
    rm -f "$log"
    return 1
  fi
  local n
  n="$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)"
  rm -f "$log"
  [[ -n "$n" ]] || { echo "test.sh: ctest in $dir gave no summary"; return 1; }
  passed=$((passed + n))
}

cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" -j "$jobs"
run_ctest "$here/build"

# Where a real ROOT is at hand (setup.sh installed it), its read-back must
# have been built and run: a build that lost it would pass on JSROOT alone.
if [[ -f "${EB_ROOT5_DIR:-$here/../shared/root5}/install.sh" ]]; then
  nroot="$(ctest --test-dir "$here/build" -N -L '^root$' | sed -n 's/^Total Tests: //p')"
  if [[ -z "$nroot" || "$nroot" -eq 0 ]]; then
    echo "test.sh: a ROOT is in ${EB_ROOT5_DIR:-$here/../shared/root5} but the ROOT read-back tests did not run"
    exit 1
  fi
  echo "test.sh: ROOT read-back ran ($nroot ROOT tests, every JSROOT read-back also read by ROOT)"
fi

if [[ "${EB_SKIP_SANITIZERS:-0}" != 1 ]]; then
  cmake -S "$here" -B "$here/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DEB_SANITIZE=ON \
        -DEB_BENCH=OFF >/dev/null
  cmake --build "$here/build-asan" -j "$jobs"
  run_ctest "$here/build-asan" ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
            UBSAN_OPTIONS=print_stacktrace=1
fi

# ThreadSanitizer over what runs threads (rootio's compression workers): the
# rootio and output tests, and one whole run with traces, whose output must
# be the same bytes with workers as with one CPU (no workers).
if [[ "${EB_SKIP_SANITIZERS:-0}" != 1 ]]; then
  tsan="$here/build-tsan"
  cmake -S "$here" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEB_TSAN=ON \
        -DEB_BENCH=OFF >/dev/null
  cmake --build "$tsan" -j "$jobs" --target rootio_tests output_test EventBuilder_raw kvtgen
  export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
  for t in rootio_tests output_test; do
    log="$(mktemp)"
    if ! "$tsan/bin/$t" >"$log" 2>&1 || grep -q "ThreadSanitizer" "$log"; then
      cat "$log"; rm -f "$log"; echo "test.sh: $t failed under ThreadSanitizer"; exit 1
    fi
    n="$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' "$log")"
    rm -f "$log"
    echo "test.sh: $t under ThreadSanitizer: $n passed"
    passed=$((passed + n))
  done
  daq="$(sed -n 's/^EB_DAQ_ROOT:[A-Z]*=//p' "$tsan/CMakeCache.txt")"
  mkdir -p "${daq}Run" "${daq}Conversion/Raw"
  rm -f "${daq}Run/tsan_r01"_*.kvt
  "$tsan/bin/kvtgen" --dir "${daq}Run" --prefix tsan_r01 --boards 4 --size 4M --seed 9 --quiet
  files=()
  for f in "${daq}Run/tsan_r01"_*.kvt; do files+=("$(basename "$f")"); done
  out="${daq}Conversion/Raw/tsan_r01_001.root"
  (cd "${daq}Run" && taskset -c 0 "$tsan/bin/EventBuilder_raw" 2 1 0 "${files[@]}" >/dev/null)
  mv "$out" "$out.serial"
  (cd "${daq}Run" && "$tsan/bin/EventBuilder_raw" 2 1 0 "${files[@]}" >/dev/null)
  python3 "$here/bench/wholerun/samecontent.py" "$out.serial" "$out"
  rm -f "$out" "$out.serial"
  echo "test.sh: whole run under ThreadSanitizer: the same bytes with $(nproc) CPUs as with one"
  unset TSAN_OPTIONS
fi

# The README's Slurm recipe on a real one-node Slurm (started and stopped by
# the script); skipped where Slurm or root is missing.
if [[ "${EB_SKIP_SLURM:-0}" != 1 ]]; then
  set +e
  bash "$here/scripts/campaign/slurm-test.sh" "$here/build"
  rc=$?
  set -e
  if ((rc != 0 && rc != 77)); then echo "test.sh: the Slurm campaign test failed"; exit 1; fi
  ((rc == 0)) && passed=$((passed + 1))
fi

# clang's thread-safety analysis over rootio, whose compression workers share
# state: a finding fails the build.
if [[ "${EB_SKIP_SANITIZERS:-0}" != 1 ]]; then
  cmake -S "$here" -B "$here/build-clang" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DEB_THREAD_SAFETY=ON -DEB_BENCH=OFF >/dev/null
  cmake --build "$here/build-clang" -j "$jobs" --target rootio
  echo "test.sh: rootio passes clang's thread-safety analysis"
fi

# Fuzzing for 30 s each (clang, libFuzzer); a finding fails the run.
# Longer: tests/fuzz/run.sh 600, tests/fuzz/wholerun/run.sh 600.
if [[ "${EB_SKIP_FUZZ:-0}" != 1 ]]; then
  bash "$here/tests/fuzz/run.sh" 30 "$here/build-fuzz"
  bash "$here/tests/fuzz/wholerun/run.sh" 30 "$here/build-fuzz"
fi

echo "tests: $passed passed, 0 failed"
