#!/usr/bin/env bash
# Times the quorbel tool's whole line pipeline, reading a file and writing its records either to
# /dev/null or to a new regular file on the data folder's disk, side by side with peers that do
# the same job in other ways, and draws records per second against threads.
#
# Usage: bench/pipeline_bench.sh [QUORBEL [DATA_FOLDER [PEER]]]
#   QUORBEL        the built executable (default: build/tool/quorbel)
#   DATA_FOLDER    inputs, outputs, DuckDB's npm package and the results (default: build/bench);
#                  it must be on a disk, not tmpfs, since the file outputs are timed there
#   PEER           the built OpenSSL peer (default: bench/openssl_peer beside QUORBEL's tool/)
#   BASELINE=path  a second quorbel executable (say, a build of an earlier commit), timed and
#                  checked in the same rounds as QUORBEL, so before and after share the machine's
#                  state; its rows are labelled "baseline"
#   ROUNDS=n       timed rounds (default 5, after one warm-up round)
#   SHORT_LINES=n  lines of the short-line input (default 20000000; a smaller count makes a
#                  quick trial run on an input of its own)
#   THREADS="..."  the thread counts timed and charted (default "1 2 4 8"; must hold 1 and 2)
#
# Inputs (bench/generated_lines.py, kept in DATA_FOLDER between runs, the same bytes everywhere):
#   mixedN.txt  N lines of 8-40 printable ASCII characters (0x20-0x7E), each ending in CR LF or LF
#               as drawn, about half of each (20,000,000 lines: ~510 MB)
#   long.txt    20,000 lines of 1,000-8,000 letters, CR LF (~91 MB), shared with tool_bench.sh
#
# Commands, each once to /dev/null (">null") and once to a new file (">file"):
#   quorbel Nt        QUORBEL_THREADS=N for each N of THREADS
#   quorbel default   no setting: every processor, the best lane backend
#   quorbel avx2 1t   QUORBEL_SIMD=avx2 QUORBEL_THREADS=1 (where the processor has AVX2)
#   C peer            build/bench/openssl_peer (bench/openssl_peer.c): OpenSSL per line
#   DuckDB            bench/duckdb_peer.mjs: read_csv, md5 and sha1 in SQL, COPY ... TO
#   datamash          GNU datamash --full md5 1 sha1 1, one field per line (separator 0x01)
#   Miller            mlr put: strlen, md5 and sha1 of the one field per line (separator 0x01)
# and once each:
#   md5sum+sha1sum    the whole file through md5sum, then sha1sum: the bulk hashing limit
#   write floor       dd writing as many bytes as quorbel's records into a new file in 64 KiB
#                     blocks: the cost of the output alone
# The peers' outputs are not quorbel's byte for byte, and are not checked: DuckDB and Miller
# write LF line ends and no header; datamash writes lowercase hex, separates with 0x01, and
# hashes the CR of a CR LF line with the text (it splits at LF only). quorbel's output is
# checked: every variant (also QUORBEL_SIMD=portable and avx512 on one thread, and 64 threads)
# must equal the C peer's byte for byte, both through a pipe (the same streaming path as
# /dev/null) and to a regular file. An older quorbel that does not know the word "portable" is
# run with its former name, "scalar".
#
# Interleaving: hyperfine runs all runs of one command before the next one, so a machine whose
# speed drifts would favour whichever command ran in the fast phase. The script therefore calls
# hyperfine once per round with one run of every command, in turn, and takes each command's
# median over the rounds. Round 0 warms the page cache and is not counted.
# File outputs: every command writes to the same path in DATA_FOLDER. Outside the timing,
# hyperfine's cleanup removes the file after each command and its prepare step runs sync before
# each, so a command neither pays for the previous one's write-back nor finds a file to
# overwrite. The timing ends when the process exits, with its data in the page cache (no fsync,
# as a user's shell redirection), so file figures vary more from run to run than /dev/null ones.
#
# It prints the versions of everything timed, the median wall times, the ratios to the C peer,
# to md5sum+sha1sum and to the write floor, the scaling from 1 to 2 threads, quorbel's peak
# resident memory (/usr/bin/time, not timed) at 2 and 64 threads, whether each output is the C
# peer's, and a verdict for each target:
#   short lines to /dev/null: 1 thread <= 0.13 x the C peer, 2 threads <= 0.075 x, and 2 threads
#                             >= 1.85 x as fast as 1 thread
#   short lines to a file:    2 threads <= 1.2 x the write floor
#   long lines to /dev/null:  2 threads <= 0.10 x md5sum+sha1sum
#   short lines to /dev/null: AVX2 forced on 1 thread <= 0.22 x the C peer
#   peak RSS:                 <= 16 MiB with 2 threads, <= 64 MiB with 64 threads
# The chart pipeline_threads.svg (gnuplot) in DATA_FOLDER plots the short-line records per
# second against threads, to /dev/null and to a file, with the peers to /dev/null, md5sum+sha1sum
# and the write floor as horizontal lines. The thread targets assume a machine with nothing else
# running.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
quorbel=$(realpath "${1:-$root/build/tool/quorbel}")
data=$(realpath -m "${2:-$root/build/bench}")
peer=$(realpath "${3:-$(dirname "$quorbel")/../bench/openssl_peer}")
baseline=${BASELINE:+$(realpath "$BASELINE")}
rounds=${ROUNDS:-5}
short_lines=${SHORT_LINES:-20000000}
read -ra threads <<<"${THREADS:-1 2 4 8}"
# DuckDB's Node package, pinned so that later runs time the same engine.
duckdb_package=@duckdb/node-api@1.5.6-r.1

[[ -x $quorbel ]] || { echo "no executable at $quorbel; build the project first" >&2; exit 1; }
[[ -x $peer ]] || { echo "no peer at $peer; build it (needs libssl-dev)" >&2; exit 1; }
[[ -z $baseline || -x $baseline ]] || { echo "no executable at BASELINE=$baseline" >&2; exit 1; }
[[ " ${threads[*]} " == *" 1 "* && " ${threads[*]} " == *" 2 "* ]] ||
    { echo "THREADS must hold 1 and 2 for the scaling and the targets" >&2; exit 1; }

install_missing() { # file-or-command package
    command -v "$1" >/dev/null || [[ -e $1 ]] && return
    [[ $(id -u) == 0 ]] || { echo "$1 is missing: apt-get install $2" >&2; exit 1; }
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >/dev/null
}
install_missing hyperfine hyperfine
install_missing /usr/bin/time time
install_missing datamash datamash
install_missing mlr miller
install_missing node nodejs
install_missing npm npm
install_missing gnuplot gnuplot-nox

mkdir -p "$data"
filesystem=$(stat -f -c %T "$data")
if [[ $filesystem == tmpfs || $filesystem == ramfs ]]; then
    echo "$data is on $filesystem: the file outputs are timed there; give a folder on a disk" >&2
    exit 1
fi

modules=$data/node/node_modules
duckdb_installed=$(node -p 'require(process.argv[1]).version' \
    "$modules/@duckdb/node-api/package.json" 2>/dev/null || true)
if [[ $duckdb_installed != "${duckdb_package##*@}" ]]; then
    echo "installing $duckdb_package in $data/node ..." >&2
    npm install --prefix "$data/node" --no-audit --no-fund --silent "$duckdb_package"
fi
export DUCKDB_MODULES=$modules

# Inputs: a partly written file is never taken for a whole one.
short=$data/mixed$short_lines.txt
if [[ ! -s $short ]]; then
    echo "generating $short ..." >&2
    python3 "$root/bench/generated_lines.py" mixed "$short.part" "$short_lines"
    mv "$short.part" "$short"
fi
generator_version=1 # the marker tool_bench.sh keeps for short.txt and long.txt
if [[ $(cat "$data/generated" 2>/dev/null) != "$generator_version" ]]; then
    echo "generating inputs in $data ..." >&2
    python3 "$root/bench/generated_lines.py" tool "$data"
    echo "$generator_version" >"$data/generated"
fi

q() { printf '%q' "$1"; }

# The defaults are what a user gets: no cap from the caller's environment.
unset QUORBEL_SIMD QUORBEL_THREADS
# The portable backend's word, for a binary that may predate it.
portable_word() { # binary
    local complaint
    complaint=$(QUORBEL_SIMD=portable "$1" </dev/null 2>&1 >/dev/null || true)
    if [[ $complaint == *QUORBEL_SIMD=portable* ]]; then echo scalar; else echo portable; fi
}
has_avx2=0 has_avx512=0
grep -qw avx2 /proc/cpuinfo && has_avx2=1
grep -qw avx512f /proc/cpuinfo && grep -qw avx512bw /proc/cpuinfo && has_avx512=1

# Each variant's binary and environment; the timed ones in the order of the table.
binaries=(quorbel)
declare -A binary_path=([quorbel]=$quorbel)
if [[ -n $baseline ]]; then
    binaries+=(baseline)
    binary_path[baseline]=$baseline
fi
declare -A binary_of settings_of
timed=() checked=()
add_variant() { # binary name settings timed|checked
    binary_of[$2]=${binary_path[$1]}
    settings_of[$2]=$3
    if [[ $4 == timed ]]; then timed+=("$2"); else checked+=("$2"); fi
}
for binary in "${binaries[@]}"; do
    add_variant "$binary" "$binary default" "" timed
    for n in "${threads[@]}"; do
        add_variant "$binary" "$binary ${n}t" "QUORBEL_THREADS=$n" timed
    done
    if ((has_avx2)); then
        add_variant "$binary" "$binary avx2 1t" "QUORBEL_SIMD=avx2 QUORBEL_THREADS=1" timed
    fi
    word=$(portable_word "${binary_path[$binary]}")
    add_variant "$binary" "$binary $word 1t" "QUORBEL_SIMD=$word QUORBEL_THREADS=1" checked
    if ((has_avx512)); then
        add_variant "$binary" "$binary avx512 1t" "QUORBEL_SIMD=avx512 QUORBEL_THREADS=1" checked
    fi
    add_variant "$binary" "$binary 64t" "QUORBEL_THREADS=64" checked
done

out=$data/pipeline.out
declare -A target_of=([null]=/dev/null [file]=$out)
reference=$data/pipeline.reference.out
version_of() { "$@" 2>&1 | head -1; }
openssl_version=OpenSSL
command -v openssl >/dev/null && openssl_version=$(version_of openssl version)
commit=$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)
echo "quorbel:  $quorbel (scripts from commit $commit)"
[[ -n $baseline ]] && echo "baseline: $baseline" \
    "($(git -C "$(dirname "$baseline")" describe --always --dirty 2>/dev/null || echo "no git"))"
echo "C peer:   $peer, $openssl_version"
echo "DuckDB:   $(node "$root/bench/duckdb_peer.mjs" --version)" \
    "($duckdb_package, Node $(node --version))"
echo "datamash: $(version_of datamash --version)"
echo "Miller:   $(version_of mlr --version)"
echo "md5sum:   $(version_of md5sum --version); dd: $(version_of dd --version)"
echo "timing:   $(hyperfine --version), $rounds rounds after one warm-up; processors: $(nproc);" \
    "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "outputs:  $out on $filesystem ($(df --output=source "$data" | tail -1))"
echo "quorbel variants only checked: ${checked[*]}"

inputs=(short long)
declare -A input_file=([short]=$short [long]=$data/long.txt)
for input in "${inputs[@]}"; do
    file=${input_file[$input]}
    echo
    echo "== $input: $(basename "$file"), $(wc -l <"$file") lines, $(stat -c %s "$file") bytes"

    # The C peer's records are the reference; their size is the write floor's.
    "$peer" "$file" >"$reference"
    record_bytes=$(stat -c %s "$reference")
    records=$(($(wc -l <"$reference") - 1))
    echo "$records $record_bytes" >"$data/pipeline.$input.records"

    # Every quorbel variant against the reference, through a pipe and to a file.
    : >"$data/pipeline.$input.checks"
    for variant in "${timed[@]}" "${checked[@]}"; do
        read -ra settings <<<"${settings_of[$variant]}"
        streamed=DIFFERS written=DIFFERS
        cmp -s "$reference" <(env "${settings[@]}" "${binary_of[$variant]}" "$file" 2>/dev/null) &&
            streamed=identical
        env "${settings[@]}" "${binary_of[$variant]}" "$file" >"$out" 2>/dev/null &&
            cmp -s "$reference" "$out" && written=identical
        rm -f "$out"
        echo "$variant|$streamed|$written" >>"$data/pipeline.$input.checks"
    done
    rm -f "$reference"

    # Peak resident memory, untimed.
    : >"$data/pipeline.$input.rss"
    for binary in "${binaries[@]}"; do
        for n in 2 64; do
            for kind in null file; do
                QUORBEL_THREADS=$n /usr/bin/time -f %M -o "$data/pipeline.rss.tmp" \
                    "${binary_path[$binary]}" "$file" >"${target_of[$kind]}" 2>/dev/null
                echo "$binary|$n|$kind|$(tail -1 "$data/pipeline.rss.tmp")" \
                    >>"$data/pipeline.$input.rss"
                rm -f "$out"
            done
        done
    done
    rm -f "$data/pipeline.rss.tmp"

    # The timed commands, each with its own prepare step (hyperfine pairs them in order).
    commands=() prepares=()
    add_command() { # name command
        commands+=(-n "$1" "$2")
        prepares+=(--prepare sync)
    }
    for variant in "${timed[@]}"; do
        command="env ${settings_of[$variant]} $(q "${binary_of[$variant]}") $(q "$file")"
        add_command "$variant >null" "$command >/dev/null"
        add_command "$variant >file" "$command >$(q "$out")"
    done
    # shellcheck disable=SC2016  # Miller's $1 and $2 are its fields, not the shell's
    miller_program='$2=strlen($1);$3=toupper(md5($1));$4=toupper(sha1($1))'
    for kind in null file; do
        target=${target_of[$kind]}
        add_command "C peer >$kind" "$(q "$peer") $(q "$file") >$(q "$target")"
        add_command "DuckDB >$kind" \
            "node $(q "$root/bench/duckdb_peer.mjs") $(q "$file") $(q "$target")"
        add_command "datamash >$kind" \
            "datamash -t $(q $'\x01') --full md5 1 sha1 1 <$(q "$file") >$(q "$target")"
        add_command "Miller >$kind" "mlr --inidx --ifs $(q $'\x01') --onidx --ofs '|' put \
$(q "$miller_program") $(q "$file") >$(q "$target")"
    done
    add_command md5sum+sha1sum "md5sum $(q "$file") >/dev/null; sha1sum $(q "$file") >/dev/null"
    add_command "write floor >file" \
        "dd if=/dev/zero of=$(q "$out") bs=64K count=$record_bytes iflag=count_bytes status=none"

    rm -f "$data/pipeline.$input".round*.json
    for ((round = 0; round <= rounds; ++round)); do
        printf '\rround %d of %d ' "$round" "$rounds" >&2
        if ! hyperfine --runs 1 --shell bash --output null --style none \
            --cleanup "rm -f $(q "$out")" "${prepares[@]}" \
            --export-json "$data/pipeline.$input.round$round.json" \
            "${commands[@]}" >"$data/pipeline.hyperfine.log" 2>&1; then
            echo >&2
            cat "$data/pipeline.hyperfine.log" >&2
            exit 1
        fi
    done
    echo >&2
done
rm -f "$out" "$data/pipeline.hyperfine.log"

echo
python3 "$root/bench/pipeline_report.py" "$data" "$rounds" "${threads[*]}" "${binaries[@]}"
gnuplot "$data/pipeline_threads.gp"
echo "wrote $data/pipeline_threads.dat and $data/pipeline_threads.svg"
