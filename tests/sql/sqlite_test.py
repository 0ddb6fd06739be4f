"""The SQLite extension quorbel.so: md5() and sha1() through Python's sqlite3 and through the
sqlite3 shell's .load, against hashlib.

QUORBEL_SQLITE_EXTENSION=FILE python3 -m unittest sqlite_test
"""
import hashlib
import os
import shutil
import sqlite3
import subprocess
import unittest

EXTENSION = os.path.splitext(os.environ["QUORBEL_SQLITE_EXTENSION"])[0]

if not hasattr(sqlite3.Connection, "enable_load_extension"):
    raise SystemExit("SQLite extension not testable: this Python's sqlite3 loads no extensions")


def pattern(length, shift=0):
    """LENGTH bytes of byte i = (7 * i + shift) % 251: NUL and high bytes among them."""
    return bytes((7 * i + shift) % 251 for i in range(length))


# The edges of MD5's and SHA-1's padding (55/56), of a block (63/64/65), and long values.
LENGTHS = [0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 70000]


def connect(encoding="UTF-8"):
    connection = sqlite3.connect(":memory:")
    connection.execute(f"PRAGMA encoding = '{encoding}'")
    connection.enable_load_extension(True)
    connection.load_extension(EXTENSION)
    connection.enable_load_extension(False)
    return connection


def digests(data):
    return hashlib.md5(data).hexdigest(), hashlib.sha1(data).hexdigest()


class SqliteExtensionTest(unittest.TestCase):
    def test_values_of_every_type(self):
        texts = ["", "abc", "héllo wörld", "\u20ac" * 30] + [
            pattern(n, shift=n).decode("latin-1") for n in LENGTHS]
        cases = [(t, t.encode()) for t in texts]  # TEXT: its UTF-8 bytes
        cases += [(pattern(n, shift=n), pattern(n, shift=n)) for n in LENGTHS]  # BLOB: as it is
        cases += [(12, b"12"), (-7, b"-7"), (1.5, b"1.5")]  # numbers: their text
        # A UTF-16 database stores text as UTF-16; SQLite hands the functions UTF-8 all the same.
        for encoding in ("UTF-8", "UTF-16le"):
            connection = connect(encoding)
            connection.execute("CREATE TABLE v (k INTEGER PRIMARY KEY, x)")
            connection.executemany("INSERT INTO v VALUES (?, ?)",
                                   enumerate(value for value, _ in cases))
            got = connection.execute("SELECT md5(x), sha1(x) FROM v ORDER BY k").fetchall()
            for (value, data), row in zip(cases, got, strict=True):
                with self.subTest(encoding=encoding, value=repr(value)[:30]):
                    self.assertEqual(row, digests(data))
            self.assertEqual(connection.execute("SELECT md5(NULL), sha1(NULL)").fetchone(),
                             (None, None))

    def test_a_table_and_an_index_on_the_digest(self):
        # Deterministic, so SQLite lets an index use it; a table of many rows, NULLs among them.
        connection = connect()
        values = [None if k % 5 == 0 else pattern(k % 150, shift=k) for k in range(3000)]
        connection.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)")
        connection.executemany("INSERT INTO t VALUES (?, ?)", enumerate(values))
        connection.execute("CREATE INDEX t_md5 ON t (md5(v))")
        got = connection.execute("SELECT md5(v), sha1(v) FROM t ORDER BY k").fetchall()
        self.assertEqual(got, [(None, None) if v is None else digests(v) for v in values])
        target = digests(values[1234])[0]
        plan = " ".join(row[-1] for row in connection.execute(
            "EXPLAIN QUERY PLAN SELECT k FROM t WHERE md5(v) = ?", (target,)))
        self.assertIn("t_md5", plan)
        self.assertEqual(connection.execute("SELECT k FROM t WHERE md5(v) = ?",
                                            (target,)).fetchall(), [(1234,)])

    def test_wrong_argument_counts_are_sql_errors(self):
        connection = connect()
        for sql in ("SELECT md5()", "SELECT sha1('a', 'b')"):
            with self.subTest(sql=sql):
                with self.assertRaisesRegex(sqlite3.OperationalError, "wrong number of arguments"):
                    connection.execute(sql)

    def test_the_shell_loads_it(self):
        shell = shutil.which("sqlite3")
        if shell is None:
            self.skipTest("no sqlite3 shell (Debian's sqlite3)")
        script = (f".load {EXTENSION}\n"
                  "SELECT md5('abc'), sha1(x'00ff'), md5(NULL) IS NULL;\n")
        out = subprocess.run([shell, ":memory:"], input=script.encode(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, check=True)
        self.assertEqual(out.stderr, b"")
        self.assertEqual(out.stdout.decode().strip(), "|".join(
            [digests(b"abc")[0], digests(b"\0\xff")[1], "1"]))


if __name__ == "__main__":
    unittest.main()
