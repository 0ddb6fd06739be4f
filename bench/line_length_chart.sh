#!/usr/bin/env bash
# Lines per second against line length: quorbel (default backend, and QUORBEL_SIMD=portable), the
# OpenSSL peer (bench/openssl_peer.c) and md5sum+sha1sum (the whole file through md5sum, then
# sha1sum; their lines per second are the file's lines over that time, the bulk hashing limit).
# Writes line_length.dat (one row per length) and line_length.svg (gnuplot, both axes
# logarithmic) to FOLDER and prints the table.
#
# Usage: bench/line_length_chart.sh [FOLDER [QUORBEL [PEER]]]
#   FOLDER   where the inputs, the data file and the chart go (default: build/bench)
#   QUORBEL  the built executable (default: build/tool/quorbel)
#   PEER     the built OpenSSL peer (default: bench/openssl_peer beside QUORBEL's tool/ folder)
#   ROUNDS=n timed rounds (default 5, after one warm-up round)
#   LENGTH_BYTES=n, MIN_LINES=n  the size of each input (defaults 40000000 and 100000, below);
#            smaller ones make a quick trial run, best in a FOLDER of its own
#
# Each length L in 8 16 32 55 56 64 120 256 1000 4000 has its own input: lines of exactly L
# printable ASCII characters (0x20-0x7E) and CR LF, max(MIN_LINES, LENGTH_BYTES / (L + 2)) of
# them (about 40 MB, at least 100,000 lines), each a slice of a 1 MiB pool at a generated
# offset. The numbers come from bench/generated_lines.py, the generator of tool_bench.sh, so
# every machine gets the same bytes. 55 and 56 sit on
# either side of the largest message that fits in one 64-byte block with its padding. A quorbel
# older than the word "portable" is run with its former name, "scalar".
#
# hyperfine runs all runs of one command before the next, so each round is one hyperfine call
# with one run of every command in turn, and the figure is the median over the rounds. The timed
# commands' output goes to /dev/null (hyperfine --output null).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$root/build/bench}
quorbel=$(realpath "${2:-$root/build/tool/quorbel}")
peer=$(realpath "${3:-$(dirname "$quorbel")/../bench/openssl_peer}")
rounds=${ROUNDS:-5}
lengths=(8 16 32 55 56 64 120 256 1000 4000)
length_bytes=${LENGTH_BYTES:-40000000}
min_lines=${MIN_LINES:-100000}

[[ -x $quorbel ]] || { echo "no executable at $quorbel; build the project first" >&2; exit 1; }
[[ -x $peer ]] || { echo "no peer at $peer; build it (needs libssl-dev)" >&2; exit 1; }

install_missing() { # command package
    command -v "$1" >/dev/null && return
    [[ $(id -u) == 0 ]] || { echo "$1 is missing: apt-get install $2" >&2; exit 1; }
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >/dev/null
}
install_missing hyperfine hyperfine
install_missing gnuplot gnuplot-nox

# "default" is the backend a user gets: no cap from the caller's environment.
unset QUORBEL_SIMD
portable=portable
complaint=$(QUORBEL_SIMD=portable "$quorbel" </dev/null 2>&1 >/dev/null || true)
[[ $complaint != *QUORBEL_SIMD=portable* ]] || portable=scalar

mkdir -p "$data"
generator_version=1
# The default sizes keep the marker that earlier runs wrote, so their inputs are reused.
sizes=
[[ $length_bytes$min_lines == 40000000100000 ]] || sizes=" $length_bytes $min_lines"
marker="$generator_version ${lengths[*]}$sizes"
if [[ $(cat "$data/lengths.generated" 2>/dev/null) != "$marker" ]]; then
    echo "generating inputs in $data ..." >&2
    python3 - "$root/bench" "$data" "$length_bytes" "$min_lines" "${lengths[@]}" <<'EOF'
import sys

sys.path.insert(0, sys.argv[1])
from generated_lines import pool, write_lines

folder, length_bytes, min_lines = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
lengths = [int(a) for a in sys.argv[5:]]
characters = pool(bytes(range(0x20, 0x7F)))
for length in lengths:
    lines = max(min_lines, length_bytes // (length + 2))
    write_lines(f"{folder}/length{length}.txt", characters, lines, lambda: length)
EOF
    echo "$marker" >"$data/lengths.generated"
fi

for length in "${lengths[@]}"; do
    file=$data/length$length.txt
    rm -f "$data/length$length".round*.json
    for ((round = 0; round <= rounds; ++round)); do
        printf '\rlength %4d: round %d of %d ' "$length" "$round" "$rounds" >&2
        # Round 0 warms the page cache and the executables; it is not counted.
        hyperfine --runs 1 --output null --style none \
            --export-json "$data/length$length.round$round.json" \
            -n quorbel "$quorbel $file" \
            -n "quorbel portable" "QUORBEL_SIMD=$portable $quorbel $file" \
            -n peer "$peer $file" \
            -n md5sum+sha1sum "md5sum $file; sha1sum $file" >/dev/null 2>&1
    done
done
echo >&2

python3 - "$data" "$rounds" "${lengths[@]}" <<'EOF'
import json, statistics, sys

folder, rounds, lengths = sys.argv[1], int(sys.argv[2]), [int(a) for a in sys.argv[3:]]
commands = ["quorbel", "quorbel portable", "peer", "md5sum+sha1sum"]
rows = []
for length in lengths:
    with open(f"{folder}/length{length}.txt", "rb") as f:
        lines = sum(block.count(b"\n") for block in iter(lambda: f.read(1 << 20), b""))
    times = {}
    for round in range(1, rounds + 1):
        with open(f"{folder}/length{length}.round{round}.json") as f:
            for result in json.load(f)["results"]:
                times.setdefault(result["command"], []).append(result["times"][0])
    rows.append((length, lines, [lines / statistics.median(times[c]) for c in commands]))

with open(f"{folder}/line_length.dat", "w") as f:
    f.write("# length lines " + " ".join(c.replace(" ", "_") for c in commands)
            + "  (lines per second, medians of interleaved rounds)\n")
    for length, lines, rates in rows:
        f.write(f"{length} {lines} " + " ".join(f"{r:.0f}" for r in rates) + "\n")

print(f"lines per second (medians of {rounds} interleaved rounds)")
print(f"{'length':>6} {'lines':>9} " + " ".join(f"{c:>15}" for c in commands) + f" {'q/peer':>7}")
for length, lines, rates in rows:
    # Time ratio quorbel over peer: below 1 means quorbel is faster.
    print(f"{length:>6} {lines:>9} " + " ".join(f"{r:>15,.0f}" for r in rates)
          + f" {rates[2] / rates[0]:>7.3f}")
EOF

gnuplot <<EOF
set terminal svg size 900,560 dynamic font "sans,12"
set output "$data/line_length.svg"
set title "Lines per second against line length"
set xlabel "line length (bytes, without CR LF)"
set ylabel "lines per second"
set logscale xy
set xrange [6:5500]
set xtics (8, 16, 32, 55, 120, 256, 1000, 4000)
set format y "%.0s%c"
set grid
set key outside right top
plot "$data/line_length.dat" using 1:3 with linespoints lw 2 title "quorbel", \
     "" using 1:4 with linespoints lw 2 title "quorbel, portable", \
     "" using 1:5 with linespoints lw 2 title "OpenSSL peer", \
     "" using 1:6 with linespoints lw 2 title "md5sum+sha1sum (bulk)"
EOF
echo "wrote $data/line_length.dat and $data/line_length.svg"
