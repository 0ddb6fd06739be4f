#!/usr/bin/env python3
"""A model of quorbel-cluster's run time against the node count, printed and drawn as an SVG.

Usage: bench/cluster_model.py [--input-gb G] [--records-factor F] [--rate R] [--count-rate C]
                              [--bandwidth B] [--stream S] [--svg FILE]

This is arithmetic on a few rates, not a measurement: it shows where each way of writing the
output stops gaining from more nodes, and why. It prints the time of each way for N = 1 to 256
nodes and draws the three curves (gnuplot, log scales) into FILE (default: cluster_model.svg
beside this script).

The work: I = G GB (default 100) of short lines, whose records are R = F x I (default 4: a
record of a line of 8-40 bytes adds its length, two hex digests and separators to the text).

The rates, and where each default comes from:
  r  --rate        record bytes per second that one node's quorbel writes on all its cores.
                   Measured: 2.7e9, one run on the 2-core machine this was written on (50 MB of
                   short lines in the page cache, records to a new file); a real node has more
                   cores: pass its figure (cluster_bench.py prints one and runs this with it).
  c  --count-rate  input bytes per second that one node counts in the size pass. Measured as r:
                   1.2e9, `quorbel-part range FILE 0 SIZE --size` on the same input.
  B  --bandwidth   the shared storage's aggregate bandwidth, reads and writes of all nodes
                   together. Assumed: 10 GB/s, a modest parallel file system.
  s  --stream      what one process copying records from that storage reaches. Assumed:
                   1.5 GB/s, one client's stream on such a system.

The three ways (T in seconds, N nodes):
  old merge  the nodes write part files in parallel, then the driver copies them out, one after
             another, once all are done:
                 T = max(R / (N r), (I + R) / B) + R / min(s, B)
  streaming  without --output: the driver copies each part out while the nodes digest the later
             ones, so the copy overlaps the compute; the storage carries the input, the part
             files and the copy's reads of them:
                 T = max(R / (N r), (I + 2 R) / B, R / min(s, B))
  placed     --output: one job per node, each on its share of the parts in order. Every job
             but the last counts its share (the size pass), for the jobs after it; each job then
             waits for the counts of the parts before its own and writes each record at its
             offset in OUT; nothing is copied. The wait is a barrier, so each pass is bound on
             its own; a single node counts nothing (each part goes where the one before ended):
                 T = max(I / (N c), I / B) [N > 1 only] + max(R / (N r), (I + R) / B)
             (at most as fast as max((I / c + R / r) / N, (2 I + R) / B), reached at both ends)

Assumptions, all of them flattering the cluster alike:
  - nodes are alike and each part takes the same time; no straggler, no retry;
  - starting the engine (ssh, Slurm scheduling) and the run folder's bookkeeping cost nothing:
    cluster_bench.py measures those on loopback;
  - a node's compute and its storage I/O overlap fully; reads and writes share B alike;
  - the driver's standard output goes to its own disk or a pipe, not to the shared storage;
  - streaming: many more parts than nodes, so the copy lags the nodes by about one part: its
    start (the first part) and its end (the last part's copy) are left out.
The floor of a curve is its time with unbounded N. A curve saturates at the smallest N whose time
is within 5 % of its floor: past it, no number of added nodes gains 5 %.
"""

import argparse
import os
import shutil
import subprocess
import sys

GB = 1e9
MB = 1e6
# Measured on the 2-core machine this was written on, on 50 MB of the bench's short lines
# (cluster-short-50MB.txt), medians of 30 hyperfine runs: `quorbel FILE > OUT` wrote its
# 205,891,875 record bytes in 0.077 s, `quorbel-part range FILE 0 SIZE --size` counted the
# 52,013,175 input bytes in 0.044 s. They only set where each curve stops being compute-bound.
MEASURED_RATE = 2.7e9
MEASURED_COUNT_RATE = 1.2e9
MAX_NODES = 256


def curves(input_bytes, records, rate, count_rate, bandwidth, stream):
    """{name: (time of N nodes, floor)} of the three ways of writing the output."""
    copy = records / min(stream, bandwidth)
    compute = records / rate
    count = input_bytes / count_rate
    return {
        "old merge": (lambda n: max(compute / n, (input_bytes + records) / bandwidth) + copy,
                      (input_bytes + records) / bandwidth + copy),
        "streaming": (lambda n: max(compute / n, (input_bytes + 2 * records) / bandwidth, copy),
                      max((input_bytes + 2 * records) / bandwidth, copy)),
        "placed": (lambda n: (max(count / n, input_bytes / bandwidth) if n > 1 else 0)
                   + max(compute / n, (input_bytes + records) / bandwidth),
                   (2 * input_bytes + records) / bandwidth),
    }


def saturation(time_of, floor):
    """The smallest N up to MAX_NODES within 5 % of FLOOR, or None."""
    for n in range(1, MAX_NODES + 1):
        if time_of(n) <= 1.05 * floor:
            return n
    return None


def draw(path, ways, marks, subtitle):
    if shutil.which("gnuplot") is None:
        sys.exit("gnuplot is missing: apt-get install gnuplot-nox")
    lines = ["$curves << EOD"]
    for n in range(1, MAX_NODES + 1):
        lines.append(f"{n} " + " ".join(f"{time_of(n):.3f}" for time_of, _ in ways.values()))
    lines.append("EOD")
    lines.append("$marks << EOD")
    for column, (name, n) in enumerate(marks.items(), start=2):
        if n is not None:
            lines.append(f'{n} {ways[name][0](n):.3f} {column - 1} "saturates at N = {n}"')
    lines.append("EOD")
    titles = {
        "old merge": "old merge: part files, then one copy",
        "streaming": "streaming to standard output",
        "placed": "--output: size pass, then placed",
    }
    script = "\n".join(lines + [
        'set terminal svg size 900,560 dynamic font "sans,12"',
        f'set output "{path}"',
        'set title "Model: time against node count\\n{/*0.8 ' + subtitle + '}"',
        'set xlabel "nodes N"',
        'set ylabel "seconds (model)"',
        "set logscale xy",
        f"set xrange [1:{MAX_NODES}]",
        "set xtics (1, 2, 4, 8, 16, 32, 64, 128, 256)",
        "set grid",
        "set key top right",
        "plot " + ", \\\n     ".join(
            [f'$curves using 1:{column} with lines lw 2 lc {column - 1} title "{titles[name]}"'
             for column, name in enumerate(ways, start=2)]
            + ['$marks using 1:2:3 with points pt 7 ps 1.2 lc variable notitle',
               '$marks using 1:2:4 with labels left offset 0.5,1 font ",10" notitle']),
    ]) + "\n"
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="quorbel-cluster's time against node count (a model)")
    parser.add_argument("--input-gb", type=float, default=100.0, help="input size, GB (default 100)")
    parser.add_argument("--records-factor", type=float, default=4.0,
                        help="record bytes per input byte (default 4, short lines)")
    parser.add_argument("--rate", type=float, default=MEASURED_RATE,
                        help="record bytes/s of one node (default: measured here, %(default).3g)")
    parser.add_argument("--count-rate", type=float, default=MEASURED_COUNT_RATE,
                        help="input bytes/s one node counts (default: measured here, %(default).3g)")
    parser.add_argument("--bandwidth", type=float, default=10 * GB,
                        help="shared storage, aggregate bytes/s (default 10e9, assumed)")
    parser.add_argument("--stream", type=float, default=1.5 * GB,
                        help="one copying process's bytes/s (default 1.5e9, assumed)")
    parser.add_argument("--svg", default=os.path.join(here, "cluster_model.svg"))
    options = parser.parse_args()
    for name in ("input_gb", "records_factor", "rate", "count_rate", "bandwidth", "stream"):
        if not getattr(options, name) > 0:
            parser.error(f"--{name.replace('_', '-')} must be above 0")

    input_bytes = options.input_gb * GB
    records = options.records_factor * input_bytes
    ways = curves(input_bytes, records, options.rate, options.count_rate, options.bandwidth,
                  options.stream)
    marks = {name: saturation(time_of, floor) for name, (time_of, floor) in ways.items()}

    print(f"model: {input_bytes / GB:g} GB of input, {records / GB:g} GB of records; per node "
          f"r = {options.rate / MB:.0f} MB/s of records, c = {options.count_rate / MB:.0f} MB/s "
          f"counted; storage B = {options.bandwidth / GB:g} GB/s, one stream "
          f"s = {options.stream / GB:g} GB/s")
    print(f"{'nodes':>6} " + " ".join(f"{name:>12}" for name in ways) + "   (seconds)")
    n = 1
    while n <= MAX_NODES:
        print(f"{n:>6} " + " ".join(f"{time_of(n):>12.1f}" for time_of, _ in ways.values()))
        n *= 2
    print(f"{'floor':>6} " + " ".join(f"{floor:>12.1f}" for _, floor in ways.values()))
    print(f"{'within 5 % from N =':>19} "
          + ", ".join(f"{name} {mark if mark else f'> {MAX_NODES}'}" for name, mark in marks.items()))

    subtitle = (f"{input_bytes / GB:g} GB of short lines, {records / GB:g} GB of records; "
                f"per node r = {options.rate / MB:.0f} MB/s, c = {options.count_rate / MB:.0f} MB/s; "
                f"storage B = {options.bandwidth / GB:g} GB/s, one stream s = {options.stream / GB:g} GB/s")
    draw(options.svg, ways, marks, subtitle)
    print(f"wrote {options.svg}")


if __name__ == "__main__":
    main()
