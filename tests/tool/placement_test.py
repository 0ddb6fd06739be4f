#!/usr/bin/env python3
"""Black-box tests of where quorbel's records land when standard output is a regular file.

Usage: placement_test.py PATH_TO_QUORBEL [unittest arguments]

Threads digest chunks side by side, and their records go out in input order at the file's shared
offset. Whatever the thread count, the file must hold exactly what one thread writing in
order would have left in it: after what the shell wrote before, with what it writes after, over
a longer file opened without truncating, appended to one opened for appending. Expected bytes
come from the black-box script's own record builder (Python's hashlib) or from a one-thread run
to a pipe, never from a placed run.
"""

import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox_test as blackbox  # noqa: E402  (its record builder and chunk-edge inputs)

THREAD_COUNTS = (1, 2, 8)


def many_lines(count, start=0):
    return b"".join(b"line %d of the input, %s\r\n" % (i, b"x" * (i % 37)) for i in range(start, start + count))


class PlacementTest(blackbox.ToolTest):
    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def to_pipe(self, input_path):
        """One thread writing to a pipe: records in order, the reference of every placed run."""
        return subprocess.run([blackbox.BINARY, input_path], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=blackbox.with_threads(1), timeout=120)

    def shell(self, script, threads, **arguments):
        """Runs SCRIPT under sh with $Q the binary and $1.. the ARGUMENTS' values, in the folder."""
        names = list(arguments)
        return subprocess.run(["sh", "-c", script, "sh", *[arguments[n] for n in names]],
                              env={**blackbox.with_threads(threads), "Q": blackbox.BINARY},
                              stderr=subprocess.PIPE, cwd=self.folder.name, timeout=120)

    def test_every_chunk_edge_input_to_a_file_is_the_pipes_bytes(self):
        for name, data in blackbox.CHUNK_EDGES.items():
            path = self.write("input.txt", data)
            reference = self.to_pipe(path)
            for threads in THREAD_COUNTS:
                with self.subTest(name, threads=threads):
                    with open(self.path("out.csv"), "wb") as out:
                        result = subprocess.run([blackbox.BINARY, path], stdout=out,
                                                stderr=subprocess.PIPE, env=blackbox.with_threads(threads),
                                                timeout=120)
                    self.assertEqual(self.read("out.csv"), reference.stdout)
                    self.assertEqual(result.stderr, reference.stderr)
                    self.assertEqual(result.returncode, reference.returncode)

    def test_the_shell_writes_before_and_after_the_records(self):
        path = self.write("input.txt", many_lines(40000))
        records = self.to_pipe(path).stdout
        for threads in THREAD_COUNTS:
            with self.subTest(threads=threads):
                result = self.shell('{ echo before; "$Q" "$1"; echo after; } > out.csv', threads, input=path)
                self.assertEqual(result.returncode, 0, result.stderr[-200:])
                self.assertEqual(self.read("out.csv"), b"before\n" + records + b"after\n")

    def test_appending_keeps_what_the_file_held(self):
        path = self.write("input.txt", many_lines(40000))
        records = self.to_pipe(path).stdout
        for threads in THREAD_COUNTS:
            with self.subTest(threads=threads):
                self.write("out.csv", b"kept from before\n")
                result = self.shell('"$Q" "$1" >> out.csv && echo after >> out.csv', threads, input=path)
                self.assertEqual(result.returncode, 0, result.stderr[-200:])
                self.assertEqual(self.read("out.csv"), b"kept from before\n" + records + b"after\n")

    def test_a_longer_file_opened_without_truncating_keeps_its_tail(self):
        """1<> opens at offset 0 and truncates nothing: the records overwrite the start, the shell's
        next write follows them, and the old bytes after that stay."""
        path = self.write("input.txt", many_lines(20000))
        records = self.to_pipe(path).stdout
        old = bytes(range(256)) * ((len(records) + 100000) // 256)
        for threads in THREAD_COUNTS:
            with self.subTest(threads=threads):
                self.write("out.csv", old)
                result = self.shell('{ "$Q" "$1"; printf "|"; } 1<> out.csv', threads, input=path)
                self.assertEqual(result.returncode, 0, result.stderr[-200:])
                self.assertEqual(self.read("out.csv"), records + b"|" + old[len(records) + 1:])

    def test_standard_input_read_from_where_it_stands(self):
        """A file handed over as standard input after some of it was read: the tool starts where
        the descriptor stands, at a line start or inside a line."""
        data = many_lines(30000)
        path = self.write("input.txt", data)
        for offset in (0, data.index(b"\n", len(data) // 3) + 1, len(data) // 2 + 3, len(data)):
            reference = subprocess.run([blackbox.BINARY], input=data[offset:], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, env=blackbox.with_threads(1), timeout=120)
            for threads in THREAD_COUNTS:
                with self.subTest(offset=offset, threads=threads):
                    with open(path, "rb") as stdin, open(self.path("out.csv"), "wb") as out:
                        os.lseek(stdin.fileno(), offset, os.SEEK_SET)
                        result = subprocess.run([blackbox.BINARY], stdin=stdin, stdout=out,
                                                stderr=subprocess.PIPE, env=blackbox.with_threads(threads),
                                                timeout=120)
                    self.assertEqual(self.read("out.csv"), reference.stdout)
                    self.assertEqual(result.stderr, reference.stderr)

    def test_a_file_size_limit_on_a_file_with_bytes_before(self):
        """The records start after what the shell wrote; a limit cuts the file back to the last
        whole record, counted from where the tool started."""
        path = self.write("input.txt", many_lines(30000))
        records = self.to_pipe(path).stdout
        before = b"x" * 1000 + b"\n"
        for limit in (len(before) + 70000, len(before) + len(records) // 2 + 5):
            for threads in THREAD_COUNTS:
                with self.subTest(limit=limit, threads=threads):
                    self.write("out.csv", before)
                    with open(self.path("out.csv"), "r+b") as out:
                        out.seek(len(before))
                        result = subprocess.run([blackbox.BINARY, path], stdout=out, stderr=subprocess.PIPE,
                                                env=blackbox.with_threads(threads),
                                                preexec_fn=blackbox.limit_file_size(limit), timeout=120)
                    got = self.read("out.csv")
                    kept = records[:records.rfind(b"\n", 0, limit - len(before)) + 1]
                    self.assertEqual(result.returncode, 8)
                    self.assertEqual(got, before + kept)
                    whole = kept.count(b"\n") - 1
                    self.assertIn(blackbox.totals(whole, 0), result.stderr)

    def test_a_stop_signal_leaves_whole_records_without_holes(self):
        """Threads place chunks ahead of earlier ones; a signal must still leave the file a prefix
        of the records made of whole records, with no gap before its end."""
        count = 2000000
        path = self.write("input.txt", many_lines(count))
        for threads in (2, 8):
            for stop in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(threads=threads, signal=stop.name):
                    with open(self.path("out.csv"), "wb") as out, open(self.path("err.txt"), "wb") as err:
                        process = subprocess.Popen([blackbox.BINARY, path], stdout=out, stderr=err,
                                                   env=blackbox.with_threads(threads))
                        # Stop once some records are out, long before the end.
                        deadline = time.monotonic() + 30
                        while os.path.getsize(self.path("out.csv")) < 1000000 and time.monotonic() < deadline:
                            time.sleep(0.002)
                        process.send_signal(stop)
                        status = process.wait(timeout=30)
                    got = self.read("out.csv")
                    self.assertEqual(status, -stop)
                    self.assertTrue(got.endswith(b"\r\n"), got[-100:])
                    # The records of the first lines, as many as the file holds.
                    expected = [blackbox.HEADER]
                    length = len(blackbox.HEADER)
                    for i in range(count):
                        if length >= len(got):
                            break
                        expected.append(blackbox.record(b"line %d of the input, %s" % (i, b"x" * (i % 37))))
                        length += len(expected[-1])
                    self.assertEqual(got, b"".join(expected))
                    self.assertNotIn(b"Final", self.read("err.txt"))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    blackbox.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
