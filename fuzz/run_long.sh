#!/usr/bin/env bash
# Long fuzzing runs, one target at a time with one worker, each from the checked-in corpus and a
# working corpus that grows from run to run. Prints the executions of every target and fails on
# the first crash, sanitizer report or mismatch (the input is kept beside the logs).
#
# Usage: fuzz/run_long.sh [build-folder]     (default: build-fuzz, configured and built if needed)
# Limits, each a count of inputs and a cap in seconds; a target stops at whichever comes first:
#   FUZZ_ENGINE_RUNS=10000000 FUZZ_ENGINE_SECONDS=1800   fuzz_md5_sha1
#   FUZZ_LANES_RUNS=2000000   FUZZ_LANES_SECONDS=600     fuzz_lanes
#   FUZZ_FORMAT_RUNS=5000000  FUZZ_FORMAT_SECONDS=300    fuzz_format
#   FUZZ_READER_RUNS=1000000  FUZZ_READER_SECONDS=300    fuzz_reader
# FUZZ_TARGETS="fuzz_md5_sha1 ..." runs only those targets.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$source_dir/build-fuzz}")

if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$source_dir" -B "$build" -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBEL_FUZZ=ON -DQUORBEL_BUILD_TESTS=OFF \
        -DQUORBEL_BUILD_BENCH=OFF
fi
cmake --build "$build" -j1 --target fuzz_md5_sha1 fuzz_lanes fuzz_reader fuzz_format

declare -A runs=([fuzz_md5_sha1]=${FUZZ_ENGINE_RUNS:-10000000}
                 [fuzz_lanes]=${FUZZ_LANES_RUNS:-2000000}
                 [fuzz_format]=${FUZZ_FORMAT_RUNS:-5000000}
                 [fuzz_reader]=${FUZZ_READER_RUNS:-1000000})
declare -A seconds=([fuzz_md5_sha1]=${FUZZ_ENGINE_SECONDS:-1800}
                    [fuzz_lanes]=${FUZZ_LANES_SECONDS:-600}
                    [fuzz_format]=${FUZZ_FORMAT_SECONDS:-300}
                    [fuzz_reader]=${FUZZ_READER_SECONDS:-300})

work="$build/fuzz-long"
failed=0
for target in ${FUZZ_TARGETS:-fuzz_md5_sha1 fuzz_lanes fuzz_format fuzz_reader}; do
    corpus="$work/corpus/$target"
    log="$work/$target.log"
    mkdir -p "$corpus"
    started=$(date +%s)
    status=0
    "$build/fuzz/$target" -runs="${runs[$target]}" -max_total_time="${seconds[$target]}" \
        -print_final_stats=1 -artifact_prefix="$work/$target-" \
        "$corpus" "$source_dir/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
    elapsed=$(($(date +%s) - started))
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    if ((status == 0)); then
        result="no crash, no mismatch"
    else
        result="FAILED with status $status, see $log"
        failed=1
    fi
    printf '%-14s %12s executions in %5d s: %s\n' "$target" "${executions:-?}" "$elapsed" \
        "$result"
done
exit "$failed"
