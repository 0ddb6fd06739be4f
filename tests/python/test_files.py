"""quorbel.md5_file and sha1_file: whole files and byte ranges, against hashlib."""
import os
import pathlib
import tempfile
import threading
import unittest

import quorbel
from support import md5_hex, pattern, sha1_hex

SIZE = 200_000  # more than three of the 64 KiB pieces the library reads


class FileDigestTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(dir=os.environ.get("QUORBEL_TEST_TMP"))
        self.addCleanup(self.folder.cleanup)
        self.content = pattern(SIZE, shift=9)
        self.path = os.path.join(self.folder.name, "dätä file.bin")
        with open(self.path, "wb") as f:
            f.write(self.content)

    def test_ranges(self):
        cases = [
            # (start, end): the bytes content[start:end] are digested
            (0, None),             # the whole file
            (7, None),             # from an offset to the end
            (0, 0),                # an end at the start: no bytes
            (10, 5),               # an end before the start: no bytes
            (65535, 65537),        # across the edge of the first piece
            (3, 150_000),          # across two piece edges
            (SIZE - 1, None),      # the last byte
            (150_000, 10**12),     # an end past the end of the file
            (10**12, None),        # a start past the end of the file
            (2**63, None),         # a start no file reaches
            (2**70, 2**71),        # offsets past 64 bits
        ]
        for start, end in cases:
            with self.subTest(start=start, end=end):
                expected = self.content[start:end] if start < SIZE else b""
                self.assertEqual(quorbel.md5_file(self.path, start, end), md5_hex(expected))
                self.assertEqual(quorbel.sha1_file(self.path, start, end), sha1_hex(expected))

    def test_names_and_empty_file(self):
        empty = os.path.join(self.folder.name, "empty")
        open(empty, "wb").close()
        self.assertEqual(quorbel.md5_file(empty), md5_hex(b""))
        for name in (self.path, os.fsencode(self.path), pathlib.Path(self.path)):
            with self.subTest(name=type(name).__name__):
                self.assertEqual(quorbel.sha1_file(name), sha1_hex(self.content))

    def test_threads_take_turns(self):
        # The library's routines keep module buffers: calls from many threads must not mix them.
        wrong = []

        def digest(worker):
            for k in range(20):
                start = (worker * 7919 + k * 104729) % SIZE
                if quorbel.md5_file(self.path, start) != md5_hex(self.content[start:]):
                    wrong.append((worker, k))

        workers = [threading.Thread(target=digest, args=(worker,)) for worker in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        self.assertEqual(wrong, [])

    def test_refused(self):
        fifo = os.path.join(self.folder.name, "fifo")
        os.mkfifo(fifo)
        cases = [
            # (path, start, end, exception, words of the message)
            (os.path.join(self.folder.name, "missing"), 0, None, FileNotFoundError, "missing"),
            (self.folder.name, 0, None, IsADirectoryError, "directory"),
            (fifo, 0, None, OSError, "not a regular file"),
            (self.path, -1, None, ValueError, "start must not be negative"),
            (self.path, 0, -5, ValueError, "end must not be negative"),
            (self.path, 1.0, None, TypeError, "start must be an int"),
            (self.path + "\0x", 0, None, ValueError, "null"),
        ]
        for path, start, end, exception, words in cases:
            for digest in (quorbel.md5_file, quorbel.sha1_file):
                with self.subTest(path=os.path.basename(path), start=start, end=end,
                                  digest=digest.__name__):
                    with self.assertRaisesRegex(exception, words):
                        digest(path, start, end)


if __name__ == "__main__":
    unittest.main()
