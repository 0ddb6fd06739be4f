#!/usr/bin/env bash
# Times the quorbel tool with its defaults (every processor, the best backend), with 1 and 2
# threads (QUORBEL_THREADS), and with each lane backend forced on one thread
# (QUORBEL_SIMD=scalar|avx2|avx512), side by side with three peers that write the same records or
# hash the same bytes:
#   peer            bench/openssl_peer.c: one large buffer, OpenSSL's MD5 and SHA-1 per line
#   perl            a Perl one-liner with Digest::MD5 and Digest::SHA
#   md5sum+sha1sum  the whole file through md5sum, then sha1sum (the bulk hashing limit)
# on three inputs, and prints the median wall times, the ratios, the scaling from 1 to 2 threads,
# quorbel's peak resident memory (also with 8 threads, not timed), whether each quorbel output is
# byte for byte the peer's, and a verdict for each target.
#
# Usage: bench/tool_bench.sh [QUORBEL [DATA_FOLDER [PEER]]]
#   QUORBEL      the built executable (default: build/tool/quorbel)
#   DATA_FOLDER  where the inputs are generated and kept between runs (default: build/bench)
#   PEER         the built OpenSSL peer (default: bench/openssl_peer beside QUORBEL's tool/ folder)
#   ROUNDS=n     timed rounds (default 5, after one warm-up round)
#
# Interleaving: hyperfine runs all runs of one command before the next one, so a machine whose
# speed drifts would favour whichever command ran in the fast phase. The script therefore calls
# hyperfine once per round with one run of every command, in turn, and takes each command's
# median over the rounds. The timed commands' standard output and standard error go to
# /dev/null (hyperfine --output null), so no terminal or disk write is timed. A backend that the
# processor lacks (per /proc/cpuinfo: avx2; avx512f and avx512bw) is not run. The thread targets
# assume the second processor is free: nothing else should run meanwhile.
#
# The generated inputs come from bench/generated_lines.py (a 64-bit linear congruential
# generator with Knuth's MMIX constants, start value 1, bits 33..63), so every machine gets the
# same bytes:
#   short.txt  2,000,000 lines of 8-40 printable ASCII characters (0x20-0x7E), CR LF  (~52 MB)
#   long.txt      20,000 lines of 1,000-8,000 letters (A-Z, a-z), CR LF               (~91 MB)
# Each line is a slice of a 1 MiB pool of generated characters, at a generated offset and length.
# The third input is real text:
#   words.txt  Debian's wamerican word list (/usr/share/dict/american-english) in its order,
#              repeated until it has at least 2,000,000 lines, with CR LF (~21 MB); its bytes
#              follow the installed wamerican version, which the script prints.
#
# Targets: short lines, 2 threads <= 0.12 x the peer and >= 1.6 x as fast as 1 thread, 1 thread
# <= 0.20 x the peer, AVX2 forced on 1 thread <= 0.45 x the peer; long lines, 2 threads <= 0.20 x
# md5sum+sha1sum and 1 thread <= 0.35 x; peak RSS <= 16 MiB with up to 8 threads; every quorbel
# output identical to the peer's.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
quorbel=$(realpath "${1:-$root/build/tool/quorbel}")
data=${2:-$root/build/bench}
peer=$(realpath "${3:-$(dirname "$quorbel")/../bench/openssl_peer}")
rounds=${ROUNDS:-5}
words_source=/usr/share/dict/american-english

[[ -x $quorbel ]] || { echo "no executable at $quorbel; build the project first" >&2; exit 1; }
[[ -x $peer ]] || { echo "no peer at $peer; build it (needs libssl-dev)" >&2; exit 1; }

install_missing() { # file-or-command package
    command -v "$1" >/dev/null || [[ -e $1 ]] && return
    [[ $(id -u) == 0 ]] || { echo "$1 is missing: apt-get install $2" >&2; exit 1; }
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >/dev/null
}
install_missing hyperfine hyperfine
install_missing /usr/bin/time time
install_missing "$words_source" wamerican
perl -MDigest::MD5 -MDigest::SHA -e1

# The defaults are what a user gets: no cap from the caller's environment.
unset QUORBEL_SIMD QUORBEL_THREADS
backends=(scalar)
grep -qw avx2 /proc/cpuinfo && backends+=(avx2)
grep -qw avx512f /proc/cpuinfo && grep -qw avx512bw /proc/cpuinfo && backends+=(avx512)
# Each variant's environment, and the timed ones in the order of the table. The 8-thread run is
# only checked for its output and measured for its memory.
declare -A variants=([quorbel]="" [quorbel 1 thread]="QUORBEL_THREADS=1"
    [quorbel 2 threads]="QUORBEL_THREADS=2" [quorbel 8 threads]="QUORBEL_THREADS=8")
timed=(quorbel "quorbel 1 thread" "quorbel 2 threads")
for backend in "${backends[@]}"; do
    variants["quorbel $backend 1t"]="QUORBEL_SIMD=$backend QUORBEL_THREADS=1"
    timed+=("quorbel $backend 1t")
done

mkdir -p "$data"
generator_version=1
if [[ $(cat "$data/generated" 2>/dev/null) != "$generator_version" ]]; then
    echo "generating inputs in $data ..."
    python3 "$root/bench/generated_lines.py" tool "$data"
    echo "$generator_version" >"$data/generated"
fi

# The word list is rebuilt whenever the installed one changes.
words_key=$(md5sum <"$words_source")
if [[ $(cat "$data/words.key" 2>/dev/null) != "$words_key" ]]; then
    python3 - "$words_source" "$data/words.txt" <<'EOF'
import sys

words = open(sys.argv[1], "rb").read().splitlines()
copies = -(-2_000_000 // len(words))
with open(sys.argv[2], "wb") as f:
    f.write(b"".join(word + b"\r\n" for word in words) * copies)
EOF
    echo "$words_key" >"$data/words.key"
fi
words_version=$(dpkg-query -W -f '${Version}' wamerican 2>/dev/null || echo unknown)

# shellcheck disable=SC2016  # the Perl program's $_ is Perl's, not the shell's
perl_peer='perl -MDigest::MD5=md5_hex -MDigest::SHA=sha1_hex -ne '\''s/\r?\n$//; next if length($_)<1; print "$_|",length($_),"|",uc(md5_hex($_)),"|",uc(sha1_hex($_)),"\r\n"'\'''

commit=$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)
echo "quorbel: $quorbel (scripts from commit $commit)"
echo "backends run: ${backends[*]}; processors: $(nproc); rounds: $rounds after one warm-up;" \
    "wamerican $words_version"
for input in short long words; do
    file=$data/$input.txt
    echo
    echo "== $input.txt: $(wc -l <"$file") lines, $(stat -c %s "$file") bytes"

    # Output: every quorbel variant against the peer, byte for byte, and its peak memory.
    "$peer" "$file" >"$data/$input.peer.out"
    : >"$data/$input.same"
    for variant in "${!variants[@]}"; do
        read -ra settings <<<"${variants[$variant]}"
        same=DIFFERS
        cmp -s "$data/$input.peer.out" <(env "${settings[@]}" "$quorbel" "$file" 2>/dev/null) &&
            same=identical
        env "${settings[@]}" /usr/bin/time -f %M -o "$data/$input.rss" \
            "$quorbel" "$file" >/dev/null 2>&1
        echo "$variant|$same|$(tail -1 "$data/$input.rss")" >>"$data/$input.same"
    done
    rm -f "$data/$input.peer.out" "$data/$input.rss"

    commands=()
    for variant in "${timed[@]}"; do
        commands+=(-n "$variant" "env ${variants[$variant]} $quorbel $file")
    done
    commands+=(-n peer "$peer $file" -n perl "$perl_peer $file"
        -n md5sum+sha1sum "md5sum $file; sha1sum $file")
    rm -f "$data/$input".round*.json
    for ((round = 0; round <= rounds; ++round)); do
        printf '\rround %d of %d ' "$round" "$rounds" >&2
        # Round 0 warms the page cache and the executables; it is not counted.
        hyperfine --runs 1 --output null --style none \
            --export-json "$data/$input.round$round.json" \
            "${commands[@]}" >/dev/null 2>&1
    done
    echo >&2
done

echo
python3 - "$data" "$rounds" "${timed[@]}" <<'EOF'
import json, statistics, sys

folder, rounds, variants = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
verdicts = []
for name in ("short", "long", "words"):
    times = {}
    for round in range(1, rounds + 1):
        with open(f"{folder}/{name}.round{round}.json") as f:
            for result in json.load(f)["results"]:
                times.setdefault(result["command"], []).append(result["times"][0])
    median = {command: statistics.median(t) for command, t in times.items()}
    same, rss = {}, {}
    with open(f"{folder}/{name}.same") as f:
        for line in f:
            variant, verdict, kib = line.rstrip("\n").split("|")
            same[variant], rss[variant] = verdict, int(kib)
    best = min(variants, key=median.get)
    peer, perl, bulk = median["peer"], median["perl"], median["md5sum+sha1sum"]

    print(f"{name}.txt (medians of {rounds} interleaved rounds)")
    print(f"  {'command':<20} {'median':>9} {'min':>9} {'max':>9} {'/peer':>7} {'/perl':>7}"
          f" {'/md5+sha1':>9} {'RSS KiB':>8}  output")
    for command in variants + ["peer", "perl", "md5sum+sha1sum"]:
        m = median[command]
        row = (f"  {command:<20} {m:>8.3f}s {min(times[command]):>8.3f}s"
               f" {max(times[command]):>8.3f}s {m / peer:>7.3f} {m / perl:>7.3f} {m / bulk:>9.3f}")
        if command in variants:
            row += f" {rss[command]:>8}  {same[command]}" + ("  (best)" if command == best else "")
        print(row)
    for variant in sorted(same):
        if variant not in variants:
            print(f"  {variant:<20} {'(not timed)':>58} {rss[variant]:>8}  {same[variant]}")
    one, two = median["quorbel 1 thread"], median["quorbel 2 threads"]
    print(f"  scaling: 2 threads are {one / two:.2f} x as fast as 1 thread")
    print()

    if name == "short":
        verdicts.append((f"short lines: 2 threads {two / peer:.3f} x the peer <= 0.12", two / peer <= 0.12))
        verdicts.append((f"short lines: 2 threads {one / two:.2f} x as fast as 1 thread >= 1.6",
                         one / two >= 1.6))
        verdicts.append((f"short lines: 1 thread {one / peer:.3f} x the peer <= 0.20", one / peer <= 0.20))
        if "quorbel avx2 1t" in median:
            a = median["quorbel avx2 1t"]
            verdicts.append((f"short lines: AVX2 forced, 1 thread {a / peer:.3f} x the peer <= 0.45",
                             a / peer <= 0.45))
        else:
            verdicts.append(("short lines: AVX2 forced: not run, the processor lacks AVX2", None))
    if name == "long":
        verdicts.append((f"long lines: 2 threads {two / bulk:.3f} x md5sum+sha1sum <= 0.20",
                         two / bulk <= 0.20))
        verdicts.append((f"long lines: 1 thread {one / bulk:.3f} x md5sum+sha1sum <= 0.35",
                         one / bulk <= 0.35))
    peak = max(rss.values())
    verdicts.append((f"{name}: peak RSS {peak} KiB <= 16384 KiB (up to 8 threads)", peak <= 16384))
    differing = [v for v in same if same[v] != "identical"]
    verdicts.append((f"{name}: output identical to the peer's"
                     + (f" (DIFFERS: {', '.join(differing)})" if differing else ""), not differing))

for what, met in verdicts:
    print(f"{'skip  ' if met is None else 'met   ' if met else 'MISSED'} {what}")
EOF
