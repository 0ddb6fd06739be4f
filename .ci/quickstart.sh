#!/usr/bin/env bash
# The README's command that builds and runs the tool must work with only a compiler and CMake.
# This machine has the test libraries, so CMake is told not to find them: the configure step must
# then leave the tests out instead of failing, and the tool must build and run on the sample.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT

hide=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
cmake -S . -B "$build" "${hide[@]}" >"$build/configure.log" ||
    { cat "$build/configure.log"; echo "quickstart: configure failed without the test libraries" >&2; exit 1; }
grep -q "Tests not built: missing GoogleTest" "$build/configure.log" ||
    { echo "quickstart: configure did not say that the tests are left out" >&2; exit 1; }
cmake --build "$build" -j2 --target quorbel >/dev/null
"$build/tool/quorbel" examples/sample.txt >"$build/sample.csv" 2>"$build/sample.err"
head -1 "$build/sample.csv" | cmp -s - <(printf 'TEXT|LEN|MD5|SHA1\r\n') ||
    { echo "quickstart: the tool wrote no header" >&2; exit 1; }
records=$(($(wc -l <"$build/sample.csv") - 1))
((records > 0)) && grep -q "Final lines processed:= $records," "$build/sample.err" ||
    { echo "quickstart: $records records, totals: $(tr '\r' '\n' <"$build/sample.err" | tail -2)" >&2; exit 1; }

# Asked for, the tests are required: a missing dependency fails the configure step by name.
if cmake -S . -B "$build/required" -DQUORBEL_BUILD_TESTS=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    >"$build/required.log" 2>&1; then
    echo "quickstart: -DQUORBEL_BUILD_TESTS=ON configured without GoogleTest" >&2
    exit 1
fi
grep -q "GTest" "$build/required.log" ||
    { cat "$build/required.log"; echo "quickstart: the failure does not name GoogleTest" >&2; exit 1; }
echo "quickstart: the tool builds and runs without the test libraries ($records records)"
