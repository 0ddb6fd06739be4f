#!/usr/bin/env python3
"""Whether counting a job's parts before placing them pays, against placing the jobs in order.

Usage: bench/place_order_bench.py [BUILD_FOLDER [INPUT [OUT_FOLDER]]]
  BUILD_FOLDER  the build tree (default: build)
  INPUT         a text file (default: BUILD_FOLDER/bench/short.txt, as cluster_bench.py makes it)
  OUT_FOLDER    where the records are written: a local disk (default: the input's folder)
  ROUNDS=n      timed rounds, interleaved (default 5)
  JOBS=n        jobs, each on a processor of its own (default: every processor, at most 8)

With --output, a job that places parts after another job's needs their record bytes before it
writes anything. Two ways to learn them, timed here with `quorbel-part range`, which counts or
places one byte range of the input, each job pinned to one processor with QUORBEL_THREADS=1 (a
node of one processor each; the jobs share nothing else):

  in order     job k places its range once job k-1 has placed its own and said how many record
               bytes it wrote: the jobs run one after another
  count first  every job but the last counts its range (`--size`, no digests); as each count
               arrives, the offsets of the ranges after it are known, and each job places its
               range as soon as its own offset is: the counts, then the jobs side by side

Both write the same records into one new file (removed, then sync, before each run, outside the
timing), which is checked against one quorbel run. Prints the median wall time of each, their
ratio, and the count's share.
"""

import concurrent.futures
import hashlib
import os
import statistics
import subprocess
import sys
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
source = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(build, "bench", "short.txt"))
folder = os.path.abspath(sys.argv[3] if len(sys.argv) > 3 else os.path.dirname(source))
rounds = int(os.environ.get("ROUNDS", "5"))
jobs = int(os.environ.get("JOBS", str(min(os.cpu_count() or 1, 8))))
part = os.path.join(build, "tool", "quorbel-part")
quorbel = os.path.join(build, "tool", "quorbel")
HEADER = b"TEXT|LEN|MD5|SHA1\r\n"
out = os.path.join(folder, "place-order.csv")


def ranges():
    """JOBS byte ranges of the input, each starting at a line start."""
    size = os.path.getsize(source)
    starts = [0]
    with open(source, "rb") as f:
        for k in range(1, jobs):
            f.seek(size * k // jobs)
            f.readline()
            starts.append(min(f.tell(), size))
    ends = starts[1:] + [size]
    return [(start, end - start) for start, end in zip(starts, ends)]


def range_command(cpu, start, length, *work):
    return ["taskset", "-c", str(cpu), part, "range", source, str(start), str(length), *work]


def run_range(cpu, start, length, *work):
    """Runs `quorbel-part range` on one processor; its record bytes."""
    result = subprocess.run(range_command(cpu, start, length, *work), capture_output=True, check=True,
                            env={**os.environ, "QUORBEL_THREADS": "1"})
    return int(result.stdout.split()[2])


def new_output():
    if os.path.exists(out):
        os.remove(out)
    with open(out, "wb") as f:
        f.write(HEADER)
    subprocess.run(["sync"], check=True)


def in_order(spans):
    offset = len(HEADER)
    for k, (start, length) in enumerate(spans):
        offset += run_range(k, start, length, "--place", str(offset), out)


def count_first(spans, count_times):
    # Job k's offset is known once the counts of the jobs before it have come: the driver's
    # publication, here a list that the counting threads fill.
    known = [None] * len(spans)
    known[0] = len(HEADER)
    ready = [threading.Event() for _ in spans]
    ready[0].set()
    counts = [None] * len(spans)
    lock = threading.Lock()
    started = time.monotonic()

    def job(k):
        start, length = spans[k]
        if k + 1 < len(spans):
            counts[k] = run_range(k, start, length, "--size")
            with lock:
                count_times.append(time.monotonic() - started)
                # Publish every offset that the counts in hand now give.
                for j in range(1, len(spans)):
                    if known[j] is None and known[j - 1] is not None and counts[j - 1] is not None:
                        known[j] = known[j - 1] + counts[j - 1]
                        ready[j].set()
        ready[k].wait()
        run_range(k, start, length, "--place", str(known[k]), out)

    with concurrent.futures.ThreadPoolExecutor(len(spans)) as pool:
        for future in [pool.submit(job, k) for k in range(len(spans))]:
            future.result()


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def main():
    spans = ranges()
    expected = hashlib.md5(subprocess.run([quorbel, source], stdout=subprocess.PIPE,
                                          stderr=subprocess.DEVNULL, check=True).stdout).hexdigest()
    print(f"input {source}: {os.path.getsize(source):,} bytes; {jobs} jobs, one processor each; "
          f"records to {out}; {rounds} rounds after a warm-up")
    times = {"in order": [], "count first": []}
    count_times = []
    for round_number in range(rounds + 1):
        for name in times:
            new_output()
            started = time.monotonic()
            if name == "in order":
                in_order(spans)
            else:
                count_first(spans, count_times if round_number else [])
            elapsed = time.monotonic() - started
            if round_number == 0:
                same = md5_of(out) == expected
                print(f"  warm-up {name}: {elapsed:.3f} s, output {'equals' if same else 'DIFFERS FROM'} one run")
                if not same:
                    sys.exit(1)
            else:
                times[name].append(elapsed)
    os.remove(out)
    order, first = (statistics.median(times[name]) for name in ("in order", "count first"))
    print(f"{'':12} {'median s':>9}  rounds")
    for name, values in times.items():
        print(f"{name:12} {statistics.median(values):9.3f}  {' '.join(f'{v:.3f}' for v in values)}")
    print(f"count first / in order: {first / order:.2f}")
    if count_times:
        print(f"the counts arrived after a median {statistics.median(count_times):.3f} s "
              f"({statistics.median(count_times) / first:.0%} of the count-first run)")


if __name__ == "__main__":
    main()
