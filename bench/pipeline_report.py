"""The report of bench/pipeline_bench.sh: median wall times over the interleaved rounds, ratios,
scaling, peak memory, output checks and a verdict per target, and the threads chart's data and
gnuplot script.

Usage: pipeline_report.py DATA_FOLDER ROUNDS "THREADS" BINARY...
Reads DATA_FOLDER/pipeline.{short,long}.{roundN.json,checks,rss,records} as the bench wrote them.
"""
import json
import statistics
import sys

folder, rounds, threads, binaries = (sys.argv[1], int(sys.argv[2]),
                                     [int(n) for n in sys.argv[3].split()], sys.argv[4:])
KIB = 1024
PEERS = ["C peer", "DuckDB", "datamash", "Miller"]


def read_input(name):
    times = {}
    for round in range(1, rounds + 1):
        with open(f"{folder}/pipeline.{name}.round{round}.json") as f:
            for result in json.load(f)["results"]:
                times.setdefault(result["command"], []).append(result["times"][0])
    checks = {}
    with open(f"{folder}/pipeline.{name}.checks") as f:
        for line in f:
            variant, streamed, written = line.rstrip("\n").split("|")
            checks[variant] = (streamed, written)
    rss = {}
    with open(f"{folder}/pipeline.{name}.rss") as f:
        for line in f:
            binary, n, kind, kib = line.rstrip("\n").split("|")
            rss[binary, int(n), kind] = int(kib)
    with open(f"{folder}/pipeline.{name}.records") as f:
        records, record_bytes = (int(word) for word in f.read().split())
    return times, checks, rss, records, record_bytes


def spread(values):
    """The range over the rounds, as a share of the median."""
    return (max(values) - min(values)) / statistics.median(values)


results = {name: read_input(name) for name in ("short", "long")}
medians = {name: {command: statistics.median(t) for command, t in r[0].items()}
           for name, r in results.items()}

for name, (times, checks, rss, records, record_bytes) in results.items():
    median = medians[name]
    bulk, floor = median["md5sum+sha1sum"], median["write floor >file"]
    print(f"{name} lines: {records:,} records, {record_bytes:,} bytes of them"
          f" (medians of {rounds} interleaved rounds; 'spread' is max-min over the median)")
    print(f"  {'command':<20} {'>/dev/null':>9} {'/C peer':>7} {'/md5+sha1':>9} {'spread':>6}   "
          f"{'>file':>9} {'/C peer':>7} {'/floor':>7} {'spread':>6}")
    rows = [c[:-len(" >null")] for c in median if c.endswith(" >null")]
    for row in rows:
        null, file = f"{row} >null", f"{row} >file"
        print(f"  {row:<20} {median[null]:>8.3f}s {median[null] / median['C peer >null']:>7.3f}"
              f" {median[null] / bulk:>9.3f} {spread(times[null]):>6.1%}   "
              f"{median[file]:>8.3f}s {median[file] / median['C peer >file']:>7.3f}"
              f" {median[file] / floor:>7.3f} {spread(times[file]):>6.1%}")
    print(f"  {'md5sum+sha1sum':<20} {bulk:>8.3f}s {bulk / median['C peer >null']:>7.3f}"
          f" {1:>9.3f} {spread(times['md5sum+sha1sum']):>6.1%}")
    print(f"  {'write floor':<20} {'':>45} {floor:>8.3f}s {floor / median['C peer >file']:>7.3f}"
          f" {1:>7.3f} {spread(times['write floor >file']):>6.1%}")
    for binary in binaries:
        scaling = [median[f"{binary} 1t >{kind}"] / median[f"{binary} 2t >{kind}"]
                   for kind in ("null", "file")]
        print(f"  {binary}: 2 threads are {scaling[0]:.2f} x as fast as 1 thread to /dev/null,"
              f" {scaling[1]:.2f} x to a file")
    print("  peak RSS (KiB):  " + "   ".join(
        f"{binary} {n}t {kind} {rss[binary, n, kind]}"
        for binary in binaries for n in (2, 64) for kind in ("null", "file")))
    for variant, (streamed, written) in checks.items():
        if streamed != "identical" or written != "identical":
            print(f"  output of {variant}: pipe {streamed}, file {written}")
    same = all(c == ("identical", "identical") for c in checks.values())
    print(f"  outputs checked against the C peer: {len(checks)} variants, through a pipe and to a"
          f" file; {'all identical' if same else 'SOME DIFFER'}")
    print()

short, long = medians["short"], medians["long"]
for binary in binaries:
    verdicts = []
    one, two = short[f"{binary} 1t >null"], short[f"{binary} 2t >null"]
    peer = short["C peer >null"]
    verdicts.append((f"short to /dev/null: 1 thread {one / peer:.3f} x the C peer <= 0.13",
                     one / peer <= 0.13))
    verdicts.append((f"short to /dev/null: 2 threads {two / peer:.3f} x the C peer <= 0.075",
                     two / peer <= 0.075))
    verdicts.append((f"short to /dev/null: 2 threads {one / two:.2f} x as fast as 1 thread >= 1.85",
                     one / two >= 1.85))
    file_two, floor = short[f"{binary} 2t >file"], short["write floor >file"]
    verdicts.append((f"short to a file: 2 threads {file_two / floor:.3f} x the write floor <= 1.2",
                     file_two / floor <= 1.2))
    long_two, bulk = long[f"{binary} 2t >null"], long["md5sum+sha1sum"]
    verdicts.append((f"long to /dev/null: 2 threads {long_two / bulk:.3f} x md5sum+sha1sum <= 0.10",
                     long_two / bulk <= 0.10))
    if f"{binary} avx2 1t >null" in short:
        avx2 = short[f"{binary} avx2 1t >null"]
        verdicts.append((f"short to /dev/null: AVX2 forced, 1 thread {avx2 / peer:.3f} x the C peer"
                         " <= 0.22", avx2 / peer <= 0.22))
    else:
        verdicts.append(("short to /dev/null: AVX2 forced: not run, the processor lacks AVX2",
                         None))
    for n, limit in ((2, 16), (64, 64)):
        peak = max(r[2][binary, n, kind] for r in results.values() for kind in ("null", "file"))
        verdicts.append((f"peak RSS with {n} threads {peak / KIB:.1f} MiB <= {limit} MiB",
                         peak <= limit * KIB))
    differing = sorted({variant for r in results.values() for variant, c in r[1].items()
                        if variant.startswith(binary + " ") and c != ("identical", "identical")})
    verdicts.append(("every output identical to the C peer's, through a pipe and to a file"
                     + (f" (DIFFERS: {', '.join(differing)})" if differing else ""), not differing))
    print(f"verdicts for {binary}:")
    for what, met in verdicts:
        print(f"  {'skip  ' if met is None else 'met   ' if met else 'MISSED'} {what}")

# The chart: short-line records per second against threads.
records = results["short"][3]
columns = [(binary, kind) for binary in binaries for kind in ("null", "file")]
with open(f"{folder}/pipeline_threads.dat", "w") as f:
    f.write("# threads " + " ".join(f"{b}_{k}" for b, k in columns)
            + "  (short-line records per second, medians of interleaved rounds)\n")
    for n in threads:
        f.write(f"{n} " + " ".join(f"{records / short[f'{b} {n}t >{k}']:.0f}" for b, k in columns)
                + "\n")
references = [(f"{peer} to /dev/null", short[f"{peer} >null"]) for peer in PEERS]
references += [("md5sum+sha1sum (bulk)", short["md5sum+sha1sum"]),
               ("write floor (file)", short["write floor >file"])]
titles = {("quorbel", "null"): "quorbel to /dev/null", ("quorbel", "file"): "quorbel to a file",
          ("baseline", "null"): "baseline to /dev/null", ("baseline", "file"): "baseline to a file"}
# One colour per output; the baseline's lines are dotted in the same colour.
colours = {"null": "#9400d3", "file": "#009e73"}
plots = [f'"{folder}/pipeline_threads.dat" using 1:{2 + i} with linespoints lw 2'
         f' lc rgb "{colours[kind]}"' + (" dt 3 pt 6" if binary == "baseline" else "")
         + f' title "{titles[binary, kind]}"' for i, (binary, kind) in enumerate(columns)]
reference_colours = ["#e69f00", "#56b4e9", "#d55e00", "#000000", "#808080", "#0072b2"]
plots += [f'{records / seconds:.0f} with lines dt 2 lw 1.5 lc rgb "{colour}" title "{title}"'
          for (title, seconds), colour in zip(references, reference_colours)]
with open(f"{folder}/pipeline_threads.gp", "w") as f:
    f.write(f"""set terminal svg size 900,560 dynamic font "sans,12"
set output "{folder}/pipeline_threads.svg"
set title "Short-line records per second against threads"
set xlabel "threads (QUORBEL_THREADS)" noenhanced
set ylabel "records per second"
set logscale xy
set xrange [{min(threads) * 0.8}:{max(threads) * 1.25}]
set xtics ({", ".join(str(n) for n in threads)})
set format y "%.0s%c"
set grid
set key outside right top
plot {", ".join(plots)}
""")
