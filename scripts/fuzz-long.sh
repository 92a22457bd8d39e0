#!/usr/bin/env bash
# Long fuzzing campaign, not part of CI: builds the libFuzzer targets with
# clang and runs each one for RUNS executions (default 10 million) on the seed
# corpus CI uses, with a scratch corpus in the build tree. Prints executions,
# corpus growth and findings per target; a crashing input is left in
# build/fuzz-long/<target>_artifacts/ for a look and, once the fault is
# mended, belongs in tests/fuzz/corpus/<name>/.
# Usage: scripts/fuzz-long.sh [target ...]   (RUNS=n, MAX_LEN=bytes to change the
# count or the input size; inputs of up to 20 KB made every execution about
# twice as slow as 4 KB ones)
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
RUNS=${RUNS:-10000000}
MAX_LEN=${MAX_LEN:-4096}
BUILD=$ROOT/build/fuzz-long

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZR_BUILD_BENCH=OFF >/dev/null || exit 1
cmake --build "$BUILD" -j "$(nproc)" --target zr_fuzz_targets >/dev/null || exit 1

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$BUILD"/tests/fuzz/*_fuzz; do [ -x "$f" ] && targets+=("$(basename "$f")"); done
fi

printf '%-26s %12s %10s %8s %s\n' target executions seconds corpus findings
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  scratch=$BUILD/${t}_corpus
  artifacts=$BUILD/${t}_artifacts
  mkdir -p "$scratch" "$artifacts"
  seeds=()
  [ -d "$ROOT/tests/fuzz/corpus/$name" ] && seeds=("$ROOT/tests/fuzz/corpus/$name")
  log=$BUILD/$t.log
  start=$(date +%s)
  "$BUILD/tests/fuzz/$t" -runs="$RUNS" -max_len="$MAX_LEN" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$scratch" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  secs=$(( $(date +%s) - start ))
  execs=$(awk '/stat::number_of_executed_units/ {print $NF}' "$log" | tail -n 1)
  findings=$(find "$artifacts" -type f | wc -l)
  printf '%-26s %12s %10s %8s %s\n' "$t" "${execs:-?}" "$secs" "$(ls "$scratch" | wc -l)" \
    "$findings$( [ $rc -ne 0 ] && echo " (exit $rc, see $log)")"
done
