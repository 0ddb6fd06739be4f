#!/usr/bin/env bash
# Builds every target, the tests included, with AddressSanitizer and UndefinedBehaviorSanitizer
# (the asan preset) and runs the whole test suite under them. Any report fails the step: a report
# aborts the process that made it, and every report is also written to a file of its own, so that
# one from a child process whose exit status no test looks at is not lost either.
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install.sh cmake g++ make libgtest-dev libgmock-dev python3 libssl-dev

reports=build-asan/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
reports=$(cd "$reports" && pwd)
# The preset's options come first; these are appended to them.
export ASAN_OPTIONS="log_path=$reports/asan"
export UBSAN_OPTIONS="log_path=$reports/ubsan"

cmake --preset asan
cmake --build --preset asan
status=0
ctest --preset asan || status=$?

shopt -s nullglob
found=("$reports"/*)
if ((${#found[@]})); then
    for report in "${found[@]}"; do
        echo "==== $report"
        cat "$report"
    done
    echo "sanitizer reports: ${#found[@]}" >&2
    exit 1
fi
if ((status != 0)); then
    echo "tests failed under the sanitizers" >&2
fi
exit "$status"
