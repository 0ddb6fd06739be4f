#!/usr/bin/env bash
# Times the file digests against coreutils on a 1 GiB file with the page cache warm, in one
# hyperfine run: Md5OfFile and Sha1OfFile (through file_digest_run) on the whole file beside
# md5sum and sha1sum, and on the range 100 MiB .. 612 MiB beside dd cutting that range into the
# same tools. Prints each routine's time over the tool's (target: at most 1.05) and the peak
# resident size of file_digest_run (target: at most 4 MiB beyond the module buffers).
#
# Usage: bench/file_digest_bench.sh [BUILD_DIR]    (default: build)
# Build first: cmake --build BUILD_DIR --target file_digest_run
# The data file is kept in BUILD_DIR/bench for the next run; FILE_DIGEST_BENCH_FILE names
# another place, RUNS the timed runs per command (default 5). Needs hyperfine and /usr/bin/time.
set -euo pipefail

build=${1:-build}
run=$build/bench/file_digest_run
runs=${RUNS:-5}
data=${FILE_DIGEST_BENCH_FILE:-$build/bench/file_digest_1GiB.bin}
size=$((1 << 30))
mib=$((1 << 20))
# The range: bytes 100 MiB (included) to 612 MiB (excluded), 512 MiB in all.
range_start=$((100 * mib))
range_end=$((612 * mib))

for tool in hyperfine /usr/bin/time python3 md5sum sha1sum dd; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done
[[ -x $run ]] || { echo "missing $run; build the file_digest_run target first" >&2; exit 2; }

if [[ ! -f $data || $(stat -c %s "$data") -ne $size ]]; then
    echo "writing $data (1 GiB of random bytes)"
    head -c "$size" /dev/urandom >"$data"
fi
# Read it twice so that every timed run finds it in the page cache.
cat "$data" >/dev/null
cat "$data" >/dev/null

cut_range="dd if='$data' bs=1M skip=100 count=512 iflag=fullblock status=none"

# Each routine must agree with its tool before its time means anything.
upper() { tr 'a-f' 'A-F' | cut -d' ' -f1; }
check() {
    local label=$1 ours=$2 theirs=$3
    if [[ $ours != "$theirs" ]]; then
        echo "MISMATCH $label: file_digest_run $ours, coreutils $theirs" >&2
        exit 1
    fi
}
check "md5 whole" "$("$run" md5 "$data")" "$(md5sum "$data" | upper)"
check "sha1 whole" "$("$run" sha1 "$data")" "$(sha1sum "$data" | upper)"
check "md5 range" "$("$run" md5 "$data" $range_start $range_end)" "$(eval "$cut_range" | md5sum | upper)"
check "sha1 range" "$("$run" sha1 "$data" $range_start $range_end)" "$(eval "$cut_range" | sha1sum | upper)"
echo "digests agree with coreutils"

echo "load average before timing: $(cut -d" " -f1-3 /proc/loadavg) (on $(nproc) CPUs)"
json=$(mktemp)
trap 'rm -f "$json"' EXIT
hyperfine --warmup 1 --runs "$runs" --export-json "$json" --style basic \
    -n "Md5OfFile whole" "'$run' md5 '$data'" \
    -n "md5sum whole" "md5sum '$data'" \
    -n "Sha1OfFile whole" "'$run' sha1 '$data'" \
    -n "sha1sum whole" "sha1sum '$data'" \
    -n "Md5OfFile range" "'$run' md5 '$data' $range_start $range_end" \
    -n "dd | md5sum range" "$cut_range | md5sum" \
    -n "Sha1OfFile range" "'$run' sha1 '$data' $range_start $range_end" \
    -n "dd | sha1sum range" "$cut_range | sha1sum"

echo
python3 - "$json" <<'EOF'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
pairs = [("Md5OfFile whole", "md5sum whole"), ("Sha1OfFile whole", "sha1sum whole"),
         ("Md5OfFile range", "dd | md5sum range"), ("Sha1OfFile range", "dd | sha1sum range")]
# Wall time is the target; CPU time (user + system, the whole pipeline for dd) is shown beside
# it because it stays meaningful when other work shares the machine.
def cpu(r):
    return r["user"] + r["system"]
print(f"{'routine':<18}{'wall s':>8}{'tool':>20}{'wall s':>8}{'ratio':>7}"
      f"{'cpu ratio':>11}  target: wall ratio <= 1.05")
for ours, theirs in pairs:
    a, b = results[ours], results[theirs]
    ratio = a["mean"] / b["mean"]
    verdict = "met" if ratio <= 1.05 else "MISSED"
    print(f"{ours:<18}{a['mean']:>8.3f}{theirs:>20}{b['mean']:>8.3f}{ratio:>7.3f}"
          f"{cpu(a) / cpu(b):>11.3f}  {verdict}")
EOF

echo
# The module buffers of one routine: MD5 text 256 + read 262,152 + context 104 bytes; SHA-1
# digest 160 + read 262,144 + text 164 bytes. Both are 257 KiB rounded up.
buffers_kib=257
limit_kib=$((4096 + buffers_kib))
for algorithm in md5 sha1; do
    peak=$(/usr/bin/time -f %M "$run" "$algorithm" "$data" 2>&1 >/dev/null | tail -n 1)
    verdict=$([[ $peak -le $limit_kib ]] && echo met || echo MISSED)
    echo "peak RSS file_digest_run $algorithm: $peak KiB (limit $limit_kib KiB:" \
        "4 MiB beyond $buffers_kib KiB of module buffers) $verdict"
done
