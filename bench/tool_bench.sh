#!/usr/bin/env bash
# Times the quorbel tool against a Perl one-liner that writes the same records and against
# md5sum + sha1sum over the same bytes (the bulk hashing limit), on two generated inputs, and
# prints the medians, the ratios and quorbel's peak resident memory.
#
# Usage: bench/tool_bench.sh [QUORBEL [DATA_FOLDER]]
#   QUORBEL      the built executable (default: build/tool/quorbel)
#   DATA_FOLDER  where the inputs are generated and kept between runs (default: build/bench)
#   RUNS=n       timed runs per command (default 5, after one warm-up run)
#
# The inputs come from a 64-bit linear congruential generator (Knuth's MMIX constants:
# x = x * 6364136223846793005 + 1442695040888963407 mod 2^64, start value 1, using bits 33..63),
# so every machine gets the same bytes:
#   short.txt  2,000,000 lines of 8-40 printable ASCII characters (0x20-0x7E), CR LF  (~52 MB)
#   long.txt      20,000 lines of 1,000-8,000 letters (A-Z, a-z), CR LF               (~91 MB)
# Each line is a slice of a 1 MiB pool of generated characters, at a generated offset and length.
#
# Targets: short lines <= 0.15 x the Perl peer; long lines <= 1.0 x md5sum+sha1sum; peak RSS
# <= 4 MiB on both inputs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
quorbel=$(realpath "${1:-$root/build/tool/quorbel}")
data=${2:-$root/build/bench}
runs=${RUNS:-5}

[[ -x $quorbel ]] || { echo "no executable at $quorbel; build the project first" >&2; exit 1; }

install_missing() { # command package
    command -v "$1" >/dev/null && return
    [[ $(id -u) == 0 ]] || { echo "$1 is missing: apt-get install $2" >&2; exit 1; }
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >/dev/null
}
install_missing hyperfine hyperfine
install_missing /usr/bin/time time
perl -MDigest::MD5 -MDigest::SHA -e1

mkdir -p "$data"
generator_version=1
if [[ $(cat "$data/generated" 2>/dev/null) != "$generator_version" ]]; then
    echo "generating inputs in $data ..."
    python3 - "$data" <<'EOF'
import sys

MASK = (1 << 64) - 1
state = 1

def draw(limit):
    """The next generated number in 0..limit-1 (bits 33..63 of the generator)."""
    global state
    state = (state * 6364136223846793005 + 1442695040888963407) & MASK
    return (state >> 33) % limit

def pool(alphabet, size=1 << 20):
    return bytes(alphabet[draw(len(alphabet))] for _ in range(size))

def write(path, alphabet, lines, shortest, longest):
    characters = pool(alphabet)
    with open(path, "wb") as f:
        chunk = []
        for i in range(lines):
            length = shortest + draw(longest - shortest + 1)
            at = draw(len(characters) - length)
            chunk.append(characters[at:at + length] + b"\r\n")
            if len(chunk) == 10000:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk))

folder = sys.argv[1]
printable = bytes(range(0x20, 0x7F))
letters = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
write(folder + "/short.txt", printable, 2_000_000, 8, 40)
write(folder + "/long.txt", letters, 20_000, 1000, 8000)
EOF
    echo "$generator_version" >"$data/generated"
fi

perl_peer='perl -MDigest::MD5=md5_hex -MDigest::SHA=sha1_hex -ne '\''s/\r?\n$//; next if length($_)<1; print "$_|",length($_),"|",uc(md5_hex($_)),"|",uc(sha1_hex($_)),"\r\n"'\'''

for input in short long; do
    file=$data/$input.txt
    echo
    echo "== $input.txt: $(wc -l <"$file") lines, $(stat -c %s "$file") bytes"
    hyperfine --warmup 1 --runs "$runs" --style basic --export-json "$data/$input.json" \
        -n quorbel "$quorbel $file" \
        -n perl "$perl_peer $file" \
        -n md5sum+sha1sum "md5sum $file; sha1sum $file" >/dev/null
    /usr/bin/time -f %M -o "$data/$input.rss" "$quorbel" "$file" >/dev/null 2>&1
done

echo
python3 - "$data" <<'EOF'
import json, sys

folder = sys.argv[1]
print(f"{'input':<6} {'quorbel':>9} {'perl':>9} {'md5+sha1':>9} {'q/perl':>7} {'q/md5+sha1':>10} {'RSS KiB':>8}")
verdicts = []
for name in ("short", "long"):
    with open(f"{folder}/{name}.json") as f:
        medians = {r["command"]: r["median"] for r in json.load(f)["results"]}
    with open(f"{folder}/{name}.rss") as f:
        rss = int(f.read().split()[-1])
    q, p, b = medians["quorbel"], medians["perl"], medians["md5sum+sha1sum"]
    print(f"{name:<6} {q:>8.3f}s {p:>8.3f}s {b:>8.3f}s {q / p:>7.3f} {q / b:>10.3f} {rss:>8}")
    if name == "short":
        verdicts.append(("short lines <= 0.15 x perl", q / p <= 0.15))
    else:
        verdicts.append(("long lines <= 1.0 x md5sum+sha1sum", q / b <= 1.0))
    verdicts.append((f"{name} peak RSS <= 4096 KiB", rss <= 4096))
print()
for what, met in verdicts:
    print(f"{'met   ' if met else 'MISSED'} {what}")
EOF
