#!/usr/bin/env bash
# Builds the suites that need a sanitizer in their own trees and runs them:
# AddressSanitizer with UBSan for the code that parses stored bytes, and
# ThreadSanitizer for the concurrency tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_tree() {  # <dir> <sanitizers> <ctest label>
  local dir=$1 sanitize=$2 label=$3
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUIN_BUILD_PYTHON=OFF \
    -DVELQUIN_BUILD_TESTS=ON -DVELQUIN_SANITIZE="$sanitize" >/dev/null
  local targets
  targets=$(ctest --test-dir "$dir" -N -L "$label" | awk '/Test +#/ {print $3}')
  if [ -z "$targets" ]; then echo "sanitizers: no test labelled $label"; return 0; fi
  ninja -C "$dir" -j "$jobs" $targets
  ctest --test-dir "$dir" -L "$label" --output-on-failure -j "$jobs"
}

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_tree build-asan address,undefined asan
# libgomp and OpenBLAS are not instrumented: one OpenMP thread keeps their
# internals out of the race reports, while the tests' own threads still race.
OMP_NUM_THREADS=1 run_tree build-tsan thread tsan
