#!/usr/bin/env bash
# Runs the built tool under Valgrind's memcheck: on the bundled sample, on a larger generated
# input, from standard input and on its error paths (a missing file, a full disk, an input that
# cannot be read). Every run must end with the tool's own status, the same output as without
# Valgrind, and no memory error. Memory still held at the end is judged by comparison: the tool's
# buffers exist once for the run, so what is lost or still reachable after the large input must
# equal what it is after the sample; anything kept per line or per piece would grow.
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install.sh cmake g++ make valgrind python3

build=${QUORBEL_VALGRIND_BUILD:-build-valgrind}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBEL_BUILD_TESTS=OFF \
    -DQUORBEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target quorbel
tool=$(pwd)/$build/tool/quorbel

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Lines of many lengths with mixed line ends, empty lines, a line long enough to arrive in
# pieces and one of lone CRs.
python3 - "$work/large.txt" <<'EOF'
import sys
with open(sys.argv[1], "wb") as out:
    for i in range(20000):
        out.write(b"line %d " % i + b"abcdefghij"[: i % 11] + (b"\r\n" if i % 3 else b"\n"))
        if i % 7 == 0:
            out.write(b"\r\n")
    out.write(b"x" * 100000 + b"\n" + b"a\rb\r" * 20000 + b"\n")
EOF

failures=0
# The runs redirect standard output and error; the verdicts go to the script's own through fd 3.
exec 3>&1

# memcheck NAME EXPECTED_STATUS ARGS...: the tool under memcheck, with the caller's redirections.
# Leaks count as no error here; they are compared below.
memcheck() {
    local name=$1 expected=$2 status=0
    shift 2
    valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=all \
        --errors-for-leak-kinds=none --log-file="$work/$name.log" "$tool" "$@" || status=$?
    if [[ $status != "$expected" ]] || ! grep -q "ERROR SUMMARY: 0 errors" "$work/$name.log"; then
        echo "FAIL $name: status $status (expected $expected)" >&3
        cat "$work/$name.log" >&3
        failures=$((failures + 1))
    else
        echo "ok   $name: status $status" >&3
    fi
}

# same NAME: the run under memcheck wrote what a plain run writes.
same() {
    local name=$1
    if ! cmp -s "$work/$name.out" "$work/$name.plain.out" ||
        ! cmp -s "$work/$name.err" "$work/$name.plain.err"; then
        echo "FAIL $name: output under valgrind differs from a plain run"
        failures=$((failures + 1))
    fi
}

"$tool" examples/sample.txt >"$work/sample.plain.out" 2>"$work/sample.plain.err"
memcheck sample 0 examples/sample.txt >"$work/sample.out" 2>"$work/sample.err"
same sample

"$tool" "$work/large.txt" >"$work/large.plain.out" 2>"$work/large.plain.err"
memcheck large 0 "$work/large.txt" >"$work/large.out" 2>"$work/large.err"
same large

memcheck stdin 0 <examples/sample.txt >"$work/stdin.out" 2>"$work/stdin.err"
cmp -s "$work/stdin.out" "$work/sample.plain.out" || {
    echo "FAIL stdin: records differ from the named file's"
    failures=$((failures + 1))
}

memcheck missing 2 "$work/no such file" >"$work/missing.out" 2>"$work/missing.err"
grep -q "Can't open input $work/no such file" "$work/missing.out" || {
    echo "FAIL missing: no can't-open message"
    failures=$((failures + 1))
}

memcheck full 8 "$work/large.txt" >/dev/full 2>"$work/full.err"
grep -q "Error writing output: No space left on device" "$work/full.err" || {
    echo "FAIL full: no write error message"
    failures=$((failures + 1))
}

memcheck unreadable 10 /proc/self/mem >"$work/unreadable.out" 2>"$work/unreadable.err"
grep -q "Error reading input: " "$work/unreadable.err" || {
    echo "FAIL unreadable: no read error message"
    failures=$((failures + 1))
}

# "definitely lost: 32,768 bytes in 1 blocks" -> 32768; absent (no leak at all) -> 0.
leaked() {
    local bytes
    bytes=$(grep -o "$1: [0-9,]* bytes" "$2" | tr -dc '0-9' || true)
    echo "${bytes:-0}"
}

for kind in "definitely lost" "indirectly lost" "possibly lost" "still reachable"; do
    small=$(leaked "$kind" "$work/sample.log")
    large=$(leaked "$kind" "$work/large.log")
    echo "     $kind: $small bytes after the sample, $large after the large input"
    if [[ $small != "$large" ]]; then
        echo "FAIL memory $kind grows with the input"
        failures=$((failures + 1))
    fi
done

if ((failures)); then
    echo "$failures valgrind check(s) failed" >&2
    exit 1
fi
echo "valgrind: all checks passed"
