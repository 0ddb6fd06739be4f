#!/usr/bin/env bash
# The engines promise the same results on any byte order. Builds bigendian/engines_check.cpp with
# the engines natively and for s390x (big-endian, a static executable), and runs both: here and
# under qemu-s390x. Each run must report its byte order and end with no failed check.
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install.sh g++ g++-s390x-linux-gnu qemu-user

out=build-bigendian
mkdir -p "$out"
sources=(bigendian/engines_check.cpp digest/Md5func7.cpp digest/Sha1.cpp digest/Sha1ShaNi.cpp
    digest/LaneDispatch.cpp digest/LaneScheduler.cpp digest/LanePortable.cpp digest/LaneAvx2.cpp
    digest/LaneAvx512.cpp digest/CpuFeatures.cpp)
flags=(-std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -I.)

g++ "${flags[@]}" "${sources[@]}" -o "$out/engines_check"
s390x-linux-gnu-g++ "${flags[@]}" -static "${sources[@]}" -o "$out/engines_check.s390x"

# run ORDER COMMAND...: the program must say that nothing failed, and that it ran on ORDER (a
# byte order, or "any" for the machine this script runs on).
run() {
    local order=$1
    shift
    local output status=0
    output=$("$@") || status=$?
    echo "$output"
    if ((status != 0)) ||
        { [[ $order != any ]] && ! grep -qx "host byte order: $order" <<<"$output"; } ||
        ! grep -qE '^[0-9]+ passed, 0 failed$' <<<"$output"; then
        echo "engine checks failed on a $order host" >&2
        return 1
    fi
}

run any "$out/engines_check"
run big-endian qemu-s390x "$out/engines_check.s390x"
