#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test three ways: a normal
# build, AddressSanitizer + UndefinedBehaviorSanitizer, and ThreadSanitizer for
# the concurrency core; in between, a short libFuzzer run of the parsers
# built with clang.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/install-deps.sh
JOBS=$(nproc)

run_suite() {
  local dir=$1; shift
  local ctest_args=()
  if [ "${1:-}" = "--ctest" ]; then shift; ctest_args=("$1"); shift; fi
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZR_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" "${ctest_args[@]}")
}

echo "== normal build =="
run_suite build/ci-release
echo "== address + undefined sanitizers =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/ci-asan -DZR_SANITIZE=address,undefined -DZR_BUILD_BENCH=OFF
echo "== fuzz smoke (clang, libFuzzer + ASan/UBSan) =="
CC=clang CXX=clang++ cmake -S "$ROOT" -B build/ci-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZR_BUILD_BENCH=OFF >/dev/null
cmake --build build/ci-fuzz -j "$JOBS" --target zr_fuzz_targets
(cd build/ci-fuzz && ctest --output-on-failure -L fuzz)
echo "== thread sanitizer (concurrency core) =="
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build/ci-tsan --ctest "-Ltsan" -DZR_SANITIZE=thread -DZR_TSAN_ONLY=ON -DZR_BUILD_BENCH=OFF
echo "all suites passed"
