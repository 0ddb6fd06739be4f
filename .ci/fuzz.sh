#!/usr/bin/env bash
# CI step: builds the fuzzers with clang in a build of their own and runs each one for a fixed
# number of inputs from the checked-in corpus. A crash, a sanitizer report or a mismatch with a
# reference fails the step; the input that caused it is left in the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install.sh cmake make clang libclang-rt-14-dev libssl-dev

build=build-fuzz-ci
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORBEL_FUZZ=ON -DQUORBEL_BUILD_TESTS=OFF -DQUORBEL_BUILD_BENCH=OFF
cmake --build "$build" -j2 --target fuzz_md5_sha1 fuzz_lanes fuzz_reader fuzz_format

# Inputs per target: a few seconds each. The reader digests every line of inputs up to 33 KB
# on both tool paths and in its reference, and the lane fuzzer every message on each backend and
# in both references, so they get fewer.
declare -A runs=([fuzz_md5_sha1]=20000 [fuzz_lanes]=6000 [fuzz_format]=20000 [fuzz_reader]=2000)

for target in fuzz_md5_sha1 fuzz_lanes fuzz_format fuzz_reader; do
    # New inputs go to a scratch folder, so the checked-in corpus stays as it is.
    scratch=$(mktemp -d)
    echo "== $target: ${runs[$target]} runs"
    status=0
    "$build/fuzz/$target" -runs="${runs[$target]}" -print_final_stats=1 \
        -artifact_prefix="$build/fuzz/$target-" "$scratch" "fuzz/corpus/$target" \
        >"$build/fuzz/$target.log" 2>&1 || status=$?
    rm -rf "$scratch"
    grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec)' \
        "$build/fuzz/$target.log" || true
    if ((status != 0)); then
        tail -n 40 "$build/fuzz/$target.log"
        echo "$target failed with status $status" >&2
        exit 1
    fi
done
echo "all fuzzers ran clean"
