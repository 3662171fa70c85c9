#!/usr/bin/env bash
# Runs each stored input of tests/fuzz_regressions/<target>/ RUNS times in one process of
# its fuzz target, under `ulimit -n 1024`, the way a fuzzer repeats an input it cannot
# leave: a fatal end that leaves a descriptor open runs the process out of them within
# about a thousand runs. Builds $FUZZ_BUILD (default build-fuzz) as scripts/fuzz.sh does.
#   scripts/fuzz_repeat.sh [RUNS] [TARGET...]
# RUNS defaults to 5000; TARGETs to the archive targets, which end on fatal inputs most.
# Exit status 1 when a target fails or runs out of descriptors; its log stays in
# $FUZZ_BUILD/repeat/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/fuzz_common.sh
fuzz_arguments 5000 "archive archive_signed archive_nested archive_nested_signed" "$@"
RUNS=$COUNT

fuzz_build
mkdir -p "$BUILD/repeat"
export ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
for t in "${TARGETS[@]}"; do
  for input in tests/fuzz_regressions/"$t"/*; do
    [ -f "$input" ] || continue
    log="$BUILD/repeat/$t-$(basename "$input").log"
    result=0
    (ulimit -n 1024 && cd "$BUILD/repeat" && exec "$ROOT/$BUILD/fuzz/fuzz_$t" -runs="$RUNS" \
        "$ROOT/$input") >"$log" 2>&1 || result=$?
    if [ "$result" -ne 0 ] || grep -q "Too many open files" "$log"; then
      echo "$t $(basename "$input"): FAILED (exit status $result; see $log)"
      status=1
    else
      echo "$t $(basename "$input"): $RUNS runs"
    fi
  done
done
exit $status
