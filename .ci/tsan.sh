#!/usr/bin/env bash
# Builds the tool with ThreadSanitizer (the tsan preset) and runs it with 2 threads and with 8
# (more than CI's processors, so that threads queue for each other): the black-box and robustness
# tests, then its failure paths one by one. Any report fails the step: a report ends the process
# that made it with a status of its own, and in the tests it is also written to a file, so that one
# from a run whose status no test looks at is not lost either. Every run of its own has a time
# limit, so that a deadlock fails the step instead of hanging it.
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install.sh cmake g++ make libgtest-dev libgmock-dev python3 libssl-dev

# The tests below run only the executable: the test binaries need not be built.
cmake --preset tsan
cmake --build --preset tsan --target quorbel
tool=$(pwd)/build-tsan/tool/quorbel

# A build without the runtime would pass every check below without looking at anything. The help
# goes to a file first: grep -q in a pipe may end before the tool has written it all, and the
# SIGPIPE that follows would fail the pipe under pipefail.
flags=$(mktemp)
TSAN_OPTIONS=help=1 "$tool" --help 2>"$flags" >/dev/null || true
if ! grep -q "flags for ThreadSanitizer" "$flags"; then
    echo "$tool does not run under ThreadSanitizer:" >&2
    head -20 "$flags" >&2
    rm -f "$flags"
    exit 1
fi
rm -f "$flags"

reports=build-tsan/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
reports=$(cd "$reports" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# About 20 MB of lines of many lengths, so that every thread has chunks when a failure comes.
python3 - "$work/big.txt" <<'EOF'
import sys
with open(sys.argv[1], "wb") as out:
    for i in range(400000):
        out.write(b"line %d " % i + b"abcdefghijklmnopqrstuvwxyz" * (i % 5) + b"\n")
EOF

# The tests that take the thread count from the environment: those that pin a count of their own
# (.threadsN) would run alike in both passes, and the lane levels (.portable, .avx2, .avx512) change
# only the digests, which each thread computes on its own lines; every one of them would double
# the step's time.
tests='^tool_(blackbox|robustness)'
same_in_both='\.(portable|avx2|avx512|threads[0-9]+)$'

failures=0
for threads in 2 8; do
    echo "== QUORBEL_THREADS=$threads: black-box and robustness tests"
    # The preset's options come first; this is appended to them.
    status=0
    QUORBEL_THREADS=$threads TSAN_OPTIONS="log_path=$reports/tsan" \
        ctest --preset tsan -R "$tests" -E "$same_in_both" || status=$?
    if ((status != 0)); then
        echo "FAIL tests with QUORBEL_THREADS=$threads"
        failures=$((failures + 1))
    fi
done

# Runs of the tool itself report on standard error, where each case looks for them; the options
# are the test preset's.
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"

# verdict NAME STATUS EXPECTED_STATUS ERRFILE MESSAGE: the run ended with the expected status,
# said MESSAGE on standard error and ThreadSanitizer said nothing there.
verdict() {
    local name=$1 status=$2 expected=$3 err=$4 message=$5
    local problem=""
    if grep -q "ThreadSanitizer" "$err"; then
        problem="ThreadSanitizer reported (status $status)"
    elif [[ $status == 124 || $status == 137 ]]; then
        problem="no end within 20 s (a deadlock?)"
    elif [[ $status != "$expected" ]]; then
        problem="status $status, expected $expected"
    elif [[ -n $message ]] && ! grep -qF "$message" "$err"; then
        problem="no \"$message\" on standard error"
    fi
    if [[ -n $problem ]]; then
        echo "FAIL $name: $problem"
        cat "$err"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

limit() {
    timeout -k 5 20 "$@"
}

# A record: TEXT|LEN|MD5|SHA1 and a CR LF.
record='^[^|]*\|[0-9]+\|[0-9A-F]{32}\|[0-9A-F]{40}'$'\r''$'

for threads in 2 8; do
    export QUORBEL_THREADS=$threads
    echo "== QUORBEL_THREADS=$threads: failure paths"
    err=$work/err.txt

    status=0
    limit "$tool" "$work/big.txt" >/dev/full 2>"$err" || status=$?
    verdict "full disk ($threads threads)" "$status" 8 "$err" \
        "Error writing output: No space left on device"

    status=0
    limit "$tool" "$work/big.txt" >&- 2>"$err" || status=$?
    verdict "closed standard output ($threads threads)" "$status" 8 "$err" \
        "Error writing output: Bad file descriptor"

    status=0
    limit "$tool" </ >"$work/out.txt" 2>"$err" || status=$?
    verdict "input that is a folder ($threads threads)" "$status" 10 "$err" \
        "Error reading input: Is a directory"

    # The reader goes away after 1000 bytes: the tool must end by SIGPIPE, as any filter.
    limit "$tool" "$work/big.txt" 2>"$err" | head -c 1000 >/dev/null &&
        codes=("${PIPESTATUS[@]}") || codes=("${PIPESTATUS[@]}")
    verdict "reader that goes away ($threads threads)" "${codes[0]}" 141 "$err" ""

    # Lines that come a second apart: both records, as one thread writes them.
    status=0
    (printf 'a1\n'; sleep 1; printf 'b2\n') | limit "$tool" >"$work/out.txt" 2>"$err" || status=$?
    verdict "slow producer ($threads threads)" "$status" 0 "$err" ""
    printf 'a1\nb2\n' | QUORBEL_THREADS=1 "$tool" >"$work/one-thread.out" 2>"$work/one-thread.err"
    count=$(grep -cE "$record" "$work/out.txt" || true)
    if ((count != 2)) || ! cmp -s "$work/out.txt" "$work/one-thread.out" ||
        ! cmp -s "$err" "$work/one-thread.err"; then
        echo "FAIL slow producer ($threads threads): $count records, or not what one thread writes"
        cat -A "$work/out.txt" "$err"
        failures=$((failures + 1))
    fi
done

shopt -s nullglob
found=("$reports"/*)
if ((${#found[@]})); then
    # One race fails many runs alike: the first few reports show it.
    for report in "${found[@]:0:5}"; do
        echo "==== $report"
        cat "$report"
    done
    echo "ThreadSanitizer reports in the tests: ${#found[@]}" >&2
    failures=$((failures + 1))
fi
if ((failures)); then
    echo "$failures ThreadSanitizer check(s) failed" >&2
    exit 1
fi
echo "tsan: all checks passed"
