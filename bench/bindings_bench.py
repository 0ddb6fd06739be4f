#!/usr/bin/env python3
"""quorbel's Python package and SQL extensions beside what people hash strings with today.

On the same random strings of 8-40 printable bytes (2,000,000 and 20,000,000 by default, drawn
from a fixed start of the generator), in interleaved rounds, it times:
  - the hashlib loop, md5(b).hexdigest() and sha1(b).hexdigest() for every string: the yardstick;
  - quorbel.md5_sha1 on a buffer and int64 offsets and on a NumPy S40 array, binary and hex, at 1
    and 2 threads, and quorbel.hex_digests on the list of bytes;
  - DuckDB's md5(s), sha1(s) and the quorbel extension's functions, at 1 and 2 threads, as an
    aggregate (min) and as a new table, in DuckDB from @duckdb/node-api (bench/duckdb_bindings.mjs);
  - SQLite's quorbel.so md5(s), sha1(s) through Python's sqlite3, as a new table and as an
    aggregate (max), beside the same hashlib calls made SQL functions with create_function, and
    the hashlib loop once more in the same rounds.
Every output is checked against hashlib's: the arrays and lists in full; the tables of DuckDB by
the MD5 of every run of 65,536 rows' digests; SQLite's tables row by row. It prints the medians,
the ratios and each ratio's target.

Usage: python3 bench/bindings_bench.py BUILD [COUNT...]
BUILD is a build folder configured with -DQUORBEL_BUILD_TESTS=ON and built: it holds the package
in tests/python/venv (this script runs itself there), the extensions and DuckDB's npm package.
ROUNDS (default 3) sets the rounds; the lines file for DuckDB goes to BUILD/bench.
"""
import gc
import hashlib
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import time

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else sys.exit(__doc__)
VENV_PYTHON = os.path.join(BUILD, "tests", "python", "venv", "bin", "python")
try:
    import numpy as np
    import quorbel
except ImportError:
    if sys.executable == VENV_PYTHON or not os.path.exists(VENV_PYTHON):
        raise
    os.execv(VENV_PYTHON, [VENV_PYTHON] + sys.argv)

COUNTS = [int(count) for count in sys.argv[2:]] or [2_000_000, 20_000_000]
ROUNDS = int(os.environ.get("ROUNDS", "3"))
HERE = os.path.dirname(os.path.abspath(__file__))
DUCKDB_EXTENSION = os.path.join(BUILD, "sql", "duckdb", "quorbel.duckdb_extension")
DUCKDB_MODULES = os.path.join(BUILD, "tests", "sql", "duckdb-host", "node_modules")
SQLITE_EXTENSION = os.path.join(BUILD, "sql", "sqlite", "quorbel")
GROUP = 65536  # rows per checksum of DuckDB's tables


def strings(count):
    """COUNT strings of 8-40 printable ASCII bytes: one buffer and its int64 offsets."""
    generator = np.random.default_rng(20240)
    lengths = generator.integers(8, 41, count)
    offsets = np.zeros(count + 1, np.int64)
    np.cumsum(lengths, out=offsets[1:])
    data = generator.integers(0x20, 0x7F, int(offsets[-1]), dtype=np.uint8).tobytes()
    return data, offsets


def hex_of(digests):
    """Binary digests (n x L uint8) as an S(2L) array of lowercase digits, written by NumPy alone."""
    digits = np.frombuffer(b"0123456789abcdef", np.uint8)
    text = np.empty((digests.shape[0], 2 * digests.shape[1]), np.uint8)
    text[:, 0::2] = digits[digests >> 4]
    text[:, 1::2] = digits[digests & 0x0F]
    return text.view(f"S{text.shape[1]}").reshape(-1)


def group_checksums(md5_text, sha1_text):
    """The MD5 of every GROUP rows' digests m || h, as DuckDB's side computes them."""
    rows = np.concatenate([md5_text.view(np.uint8).reshape(-1, 32),
                           sha1_text.view(np.uint8).reshape(-1, 40)], axis=1)
    return [hashlib.md5(rows[at:at + GROUP].tobytes()).hexdigest()
            for at in range(0, len(rows), GROUP)]


class Runs:
    """Interleaved rounds of named calls: every call once per round, medians at the end."""

    def __init__(self):
        self.times = {}
        self.checked = {}
        self.against = {}  # name: (the peer's name, the ratio's target or None)

    def time(self, name, call):
        gc.collect()
        started = time.perf_counter()
        result = call()
        self.times.setdefault(name, []).append(time.perf_counter() - started)
        return result

    def median(self, name):
        return statistics.median(self.times[name])


def python_side(count, data, offsets, runs):
    items = [data[offsets[k]:offsets[k + 1]] for k in range(count)]
    s40 = np.array(items, dtype="S40")
    md5, sha1 = hashlib.md5, hashlib.sha1

    def hashlib_loop():
        return ([md5(b).hexdigest() for b in items], [sha1(b).hexdigest() for b in items])

    calls = {}
    for threads in (1, 2):
        for form, args in (("offsets", (data, offsets)), ("S40 array", (s40,))):
            for hex in (False, True):
                name = f"quorbel.md5_sha1, {form}, {'hex' if hex else 'binary'}, {threads} thread"
                calls[name] = (lambda args=args, hex=hex, threads=threads:
                               quorbel.md5_sha1(*args, hex=hex, threads=threads))
                runs.against[name] = ("hashlib loop", 50 if threads == 2 else 20)
    calls["quorbel.hex_digests(list of bytes)"] = lambda: quorbel.hex_digests(items)
    runs.against["quorbel.hex_digests(list of bytes)"] = ("hashlib loop", 2)

    expected = None
    for _ in range(ROUNDS):
        hex_lists = runs.time("hashlib loop", hashlib_loop)
        if expected is None:
            expected = (np.array(hex_lists[0], dtype="S32"), np.array(hex_lists[1], dtype="S40"))
            expected_lists = hex_lists
        del hex_lists
        for name, call in calls.items():
            got = runs.time(name, call)
            if name.startswith("quorbel.hex_digests"):
                same = got[0] == expected_lists[0] and got[1] == expected_lists[1]
            else:
                texts = got if got[0].dtype.kind == "S" else (hex_of(got[0]), hex_of(got[1]))
                same = (np.array_equal(texts[0], expected[0])
                        and np.array_equal(texts[1], expected[1]))
            runs.checked[name] = runs.checked.get(name, True) and same
            del got
    return items, expected


def duckdb_side(count, data, offsets, expected, runs):
    folder = os.path.join(BUILD, "bench")
    os.makedirs(folder, exist_ok=True)
    lines = os.path.join(folder, f"bindings-{count}.txt")
    with open(lines, "wb") as f:
        for at in range(0, count, 100_000):
            f.write(b"".join(b"%d\x01%s\n" % (k, data[offsets[k]:offsets[k + 1]])
                             for k in range(at, min(count, at + 100_000))))
    result = subprocess.run(
        ["node", os.path.join(HERE, "duckdb_bindings.mjs"), lines, DUCKDB_EXTENSION,
         str(ROUNDS), "1", "2"],
        env=dict(os.environ, DUCKDB_MODULES=DUCKDB_MODULES), stdout=subprocess.PIPE, check=True)
    os.remove(lines)
    report = json.loads(result.stdout)
    checksums = group_checksums(*expected)
    peer_way = next(iter(report["checks"]))  # DuckDB's own functions come first
    for key, seconds in report["times"].items():
        way, threads, shape = key.split("|")
        name = f"DuckDB {report['version']}: {way}, {shape}, {threads} thread"
        runs.times[name] = seconds
        runs.checked[name] = report["checks"][way] == checksums
        if way != peer_way:
            peer = f"DuckDB {report['version']}: {peer_way}, {shape}, {threads} thread"
            runs.against[name] = (peer, 5)


def sqlite_side(items, expected, runs):
    connection = sqlite3.connect(":memory:")
    connection.enable_load_extension(True)
    connection.load_extension(SQLITE_EXTENSION)
    md5, sha1 = hashlib.md5, hashlib.sha1
    connection.create_function("py_md5", 1, lambda s: md5(s.encode()).hexdigest(),
                               deterministic=True)
    connection.create_function("py_sha1", 1, lambda s: sha1(s.encode()).hexdigest(),
                               deterministic=True)
    connection.execute("CREATE TABLE t (i INTEGER PRIMARY KEY, s TEXT)")
    connection.executemany("INSERT INTO t VALUES (?, ?)",
                           ((k, b.decode("ascii")) for k, b in enumerate(items)))
    connection.commit()
    ways = {"quorbel.so md5(s), sha1(s)": ("md5", "sha1"),
            "hashlib via create_function": ("py_md5", "py_sha1")}
    # The yardstick again, in the same rounds, so that the ratios compare times of one moment.
    yardstick = "hashlib loop, in SQLite's rounds"
    for way in ways:
        for shape in ("table", "aggregate"):
            runs.against[f"SQLite {sqlite3.sqlite_version}: {way}, {shape}"] = (
                yardstick, 4 if way.startswith("quorbel") else None)
    for round in range(ROUNDS):
        runs.time(yardstick, lambda: ([md5(b).hexdigest() for b in items],
                                      [sha1(b).hexdigest() for b in items]))
        for way, (m, h) in ways.items():
            connection.execute("DROP TABLE IF EXISTS out")
            runs.time(f"SQLite {sqlite3.sqlite_version}: {way}, table",
                      lambda: connection.execute(
                          f"CREATE TABLE out AS SELECT i, {m}(s) m, {h}(s) h FROM t"))
            runs.time(f"SQLite {sqlite3.sqlite_version}: {way}, aggregate",
                      lambda: connection.execute(
                          f"SELECT max({m}(s)), max({h}(s)) FROM t").fetchall())
            if round > 0:
                continue  # the first round's table is checked; the later ones time the same SQL
            same = True
            cursor = connection.execute("SELECT m, h FROM out ORDER BY i")
            at = 0
            while rows := cursor.fetchmany(200_000):
                got_md5 = np.array([r[0] for r in rows], dtype="S32")
                got_sha1 = np.array([r[1] for r in rows], dtype="S40")
                same = same and np.array_equal(got_md5, expected[0][at:at + len(rows)]) \
                    and np.array_equal(got_sha1, expected[1][at:at + len(rows)])
                at += len(rows)
            same = same and at == len(items)
            for shape in ("table", "aggregate"):
                name = f"SQLite {sqlite3.sqlite_version}: {way}, {shape}"
                runs.checked[name] = runs.checked.get(name, True) and same
    connection.close()


def report(count, runs):
    print(f"\n== {count:,} strings of 8-40 bytes, medians of {ROUNDS} rounds, "
          f"lane level {quorbel.lane_level()}")
    print(f"{'what':74} {'median':>9} {'best':>9} {'M/s':>7} {'ratio':>7} {'best':>7}  "
          f"{'target':>7}  ok   output")
    for name in runs.times:
        seconds, best = runs.median(name), min(runs.times[name])
        peer, target = runs.against.get(name, (None, None))
        ratio = runs.median(peer) / seconds if peer else None
        best_ratio = min(runs.times[peer]) / best if peer else None
        meets = "" if target is None else ("yes" if ratio >= target else "NO")
        checked = {True: "= hashlib", False: "DIFFERS"}.get(runs.checked.get(name), "")
        print(f"{name:74} {seconds:8.3f}s {best:8.3f}s {count / seconds / 1e6:7.2f} "
              f"{'' if ratio is None else f'{ratio:6.1f}x':>7} "
              f"{'' if best_ratio is None else f'{best_ratio:6.1f}x':>7}  "
              f"{'' if target is None else f'>= {target}x':>7}  {meets:4} {checked}")
    print("ratio: the peer's median time over this one's, and best over best; the peer of the "
          "Python and SQLite rows is the hashlib loop, of DuckDB's quorbel rows DuckDB's md5(s), "
          "sha1(s) in the same shape at the same thread count; ok: the median ratio meets the "
          "target")


def main():
    for count in COUNTS:
        runs = Runs()
        data, offsets = strings(count)
        items, expected = python_side(count, data, offsets, runs)
        duckdb_side(count, data, offsets, expected, runs)
        sqlite_side(items, expected, runs)
        del items
        report(count, runs)


if __name__ == "__main__":
    main()
