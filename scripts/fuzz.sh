#!/usr/bin/env bash
# Builds the fuzz targets in a clang tree of their own (build-fuzz) and runs
# each for FUZZ_SECONDS (default 60), FUZZ_JOBS targets at a time (default 4),
# from its seeds in tests/fuzz/corpus/<name>/ and what earlier runs here found
# (build-fuzz/corpus/<name>/, never committed). FUZZ_TARGETS picks some by
# name. A crash leaves its input in build-fuzz/crashes/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
parallel=${FUZZ_JOBS:-4}
dir=build-fuzz

command -v clang++ >/dev/null || { echo "fuzz: clang++ not found (make setup installs it)" >&2; exit 1; }
names=${FUZZ_TARGETS:-$(cd tests/fuzz && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//')}
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELQUIN_BUILD_FUZZ=ON -DVELQUIN_BUILD_TESTS=OFF -DVELQUIN_BUILD_PYTHON=OFF >/dev/null
ninja -C "$dir" -j "${JOBS:-$(nproc)}" $(for n in $names; do echo "fuzz_$n"; done)

# One OpenMP thread per target unless the target asks for more (sealing does).
export OMP_NUM_THREADS=1
export ASAN_OPTIONS=abort_on_error=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$dir/crashes" "$dir/logs"

run_one() {
  local name=$1
  mkdir -p "$dir/corpus/$name"
  local dict=()
  [ -f "tests/fuzz/$name.dict" ] && dict=(-dict="tests/fuzz/$name.dict")
  # The log keeps libFuzzer's own lines; the targets' stdout and stderr are closed.
  if "$dir/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=30 -close_fd_mask=3 \
      -print_final_stats=1 -artifact_prefix="$dir/crashes/$name-" "${dict[@]}" \
      "$dir/corpus/$name" "tests/fuzz/corpus/$name" >"$dir/logs/$name.log" 2>&1; then
    local runs cpu
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$dir/logs/$name.log")
    # This subshell's children are the target alone: their user and system
    # time (`times` in a pipe would run in a subshell of its own).
    times >"$dir/logs/$name.times"
    cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/)
      printf "%.0f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$dir/logs/$name.times")
    echo "fuzz: $name ok, ${runs:-?} inputs in ${seconds} s (${cpu} CPU-s)"
  else
    echo "fuzz: $name FAILED (log $dir/logs/$name.log, input in $dir/crashes/):"
    grep -E -A12 '^==[0-9]+==ERROR|fuzz property broken|runtime error:|deadly signal|Timeout' \
      "$dir/logs/$name.log" | head -40
    return 1
  fi
}

rm -f "$dir"/logs/*.failed
for name in $names; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  { run_one "$name" || touch "$dir/logs/$name.failed"; } &
done
wait
! ls "$dir"/logs/*.failed >/dev/null 2>&1
