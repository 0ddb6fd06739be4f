"""quorbel.md5_sha1, md5 and sha1: the array path, against hashlib."""
import threading
import time
import unittest

import numpy as np

import quorbel
from support import buffer_and_offsets, edge_messages, mixed_messages, oracle


def forms(messages):
    """The ways a caller hands MESSAGES over, each as (name, data, offsets, what NumPy holds)."""
    data, offsets = buffer_and_offsets(messages)
    yield "offsets int64", data, offsets, messages
    data32, offsets32 = buffer_and_offsets(messages, dtype=np.int32)
    yield "offsets int32", bytearray(data32), offsets32, messages
    # A slice of an Arrow column: offsets that start past 0, in a strided view.
    shifted, offsets_from = buffer_and_offsets(messages, start=5)
    strided = np.repeat(offsets_from, 2)[::2]
    yield "offsets from 5, strided", np.frombuffer(shifted, np.uint8), strided, messages
    yield "memoryview", memoryview(data), offsets, messages
    if messages:
        width = max(len(m) for m in messages) or 1
        items = np.array(messages, dtype=f"S{width}")
        # NumPy gives an item back without its trailing NUL bytes, and so it is digested.
        yield "bytes array", items, None, [bytes(item) for item in items]
        doubled = np.repeat(items, 2)[::2]
        yield "bytes array, strided", doubled, None, [bytes(item) for item in doubled]
        yield "bytes array, reversed", items[::-1], None, [bytes(item) for item in items[::-1]]


class DigestsTest(unittest.TestCase):
    def check(self, messages, **options):
        for name, data, offsets, held in forms(messages):
            for hex in (False, True):
                with self.subTest(form=name, count=len(messages), hex=hex, **options):
                    md5, sha1 = oracle(held, hex)
                    got_md5, got_sha1 = quorbel.md5_sha1(data, offsets, hex=hex, **options)
                    np.testing.assert_array_equal(got_md5, md5)
                    np.testing.assert_array_equal(got_sha1, sha1)
                    np.testing.assert_array_equal(quorbel.md5(data, offsets, hex=hex), md5)
                    np.testing.assert_array_equal(quorbel.sha1(data, offsets, hex=hex), sha1)

    def test_edge_lengths(self):
        # 18 messages: the first 16 through the lanes, the last 2 one by one.
        self.check(edge_messages())

    def test_counts_around_the_lanes(self):
        # Below 16 messages the one-message engines run, from 16 on the lane engines; 1,040 is
        # a full chunk of 1,024 and a tail of 16.
        for count in (0, 1, 15, 16, 17, 1040):
            self.check(mixed_messages(count))

    def test_shapes_and_dtypes(self):
        md5, sha1 = quorbel.md5_sha1(np.array([b"abc"] * 3))
        self.assertEqual((md5.shape, md5.dtype, sha1.shape, sha1.dtype),
                         ((3, 16), np.uint8, (3, 20), np.uint8))
        md5, sha1 = quorbel.md5_sha1(np.array([], dtype="S1"), hex=True)
        self.assertEqual((md5.shape, md5.dtype, sha1.shape, sha1.dtype),
                         ((0,), np.dtype("S32"), (0,), np.dtype("S40")))

    def test_trailing_nul_bytes(self):
        messages = [b"ab\0", b"\0", b"a\0b", b"\0\0c"]
        items = np.array(messages, dtype="S4")
        data, offsets = buffer_and_offsets(messages)
        # The bytes array holds b"ab", b"", b"a\0b", b"\0\0c": NumPy drops trailing NULs only.
        held = [b"ab", b"", b"a\0b", b"\0\0c"]
        np.testing.assert_array_equal(quorbel.md5(items, hex=True), oracle(held, True)[0])
        np.testing.assert_array_equal(quorbel.md5(data, offsets, hex=True),
                                      oracle(messages, True)[0])

    def test_threads_agree(self):
        # Enough messages that 2 and 3 threads each get a share, of lengths that vary.
        messages = mixed_messages(70_000)
        data, offsets = buffer_and_offsets(messages)
        md5, sha1 = oracle(messages, hex=False)
        items = np.array(messages, dtype="S140")
        items_sha1 = oracle([bytes(item) for item in items], hex=False)[1]
        for threads in (1, 2, 3, 0, 64):
            with self.subTest(threads=threads):
                got = quorbel.md5_sha1(data, offsets, threads=threads)
                np.testing.assert_array_equal(got[0], md5)
                np.testing.assert_array_equal(got[1], sha1)
                np.testing.assert_array_equal(quorbel.sha1(items, threads=threads), items_sha1)


class OutTest(unittest.TestCase):
    messages = mixed_messages(40)

    def test_written_in_place(self):
        data, offsets = buffer_and_offsets(self.messages)
        for hex, md5_dtype, sha1_dtype, md5_shape, sha1_shape in (
                (False, np.uint8, np.uint8, (40, 16), (40, 20)),
                (True, "S32", "S40", (40,), (40,))):
            with self.subTest(hex=hex):
                md5, sha1 = oracle(self.messages, hex)
                md5_out = np.zeros(md5_shape, md5_dtype)
                sha1_out = np.zeros(sha1_shape, sha1_dtype)
                got = quorbel.md5_sha1(data, offsets, hex=hex, out=(md5_out, sha1_out))
                self.assertIs(got[0], md5_out)
                self.assertIs(got[1], sha1_out)
                np.testing.assert_array_equal(md5_out, md5)
                np.testing.assert_array_equal(sha1_out, sha1)
                # Either of the pair may be left for the call to make.
                got = quorbel.md5_sha1(data, offsets, hex=hex, out=(None, np.zeros_like(sha1)))
                np.testing.assert_array_equal(got[0], md5)
                single = np.zeros(md5_shape, md5_dtype)
                self.assertIs(quorbel.md5(data, offsets, hex=hex, out=single), single)
                np.testing.assert_array_equal(single, md5)

    def test_refused(self):
        data, offsets = buffer_and_offsets(self.messages)
        read_only = np.zeros((40, 16), np.uint8)
        read_only.flags.writeable = False
        cases = [
            # (out, hex, exception, words of the message)
            (np.zeros((39, 16), np.uint8), False, ValueError, r"shape \(40, 16\), not shape \(39, 16\)"),
            (np.zeros((40, 20), np.uint8), False, ValueError, r"shape \(40, 16\), not shape \(40, 20\)"),
            (np.zeros((40, 16), np.int8), False, TypeError, "dtype uint8"),
            (np.zeros((40, 16), np.uint8), True, TypeError, "dtype S32"),
            (np.zeros(40, "S40"), True, TypeError, "dtype S32"),
            (np.zeros((16, 40), np.uint8).T, False, ValueError, "C-contiguous"),
            (read_only, False, ValueError, "writeable"),
            ([[0] * 16] * 40, False, TypeError, "NumPy array"),
        ]
        for out, hex, exception, words in cases:
            with self.subTest(out=repr(out)[:40], hex=hex):
                with self.assertRaisesRegex(exception, words):
                    quorbel.md5(data, offsets, hex=hex, out=out)


class RefusedTest(unittest.TestCase):
    def test_bad_input_raises(self):
        data = b"abcdefgh"
        cases = [
            # (data, offsets, exception, words of the message)
            (data, np.array([0, 5, 3, 8]), ValueError, r"offsets\[2\] = 3 is less than offsets\[1\] = 5"),
            (data, np.array([0, 3, 9]), ValueError, r"offsets\[2\] = 9 runs past the end of the buffer \(8 bytes\)"),
            (data, np.array([-1, 3]), ValueError, r"offsets\[0\] = -1 is negative"),
            (data, np.array([9, 9]), ValueError, "runs past the end"),
            (data, np.array([0.0, 3.0]), TypeError, "int64.*not float64"),
            (data, np.array([0, 3], np.uint64), TypeError, "int64"),
            (data, np.array([0, 3], ">i8"), TypeError, "int64"),
            (data, [0, 3], TypeError, "NumPy array.*not list"),
            (data, np.zeros((2, 2), np.int64), ValueError, "1-dimensional"),
            (data, np.zeros(0, np.int64), ValueError, "n \\+ 1 entries"),
            (42, np.array([0, 0]), TypeError, "bytes-like"),
            (memoryview(data)[::2], np.array([0, 1]), ValueError, "contiguous"),
            ([b"a", b"b"], None, TypeError, "hex_digests"),
            (data, None, TypeError, "needs offsets"),
            (np.array(["a"]), None, TypeError, "<U1.*encode"),
            (np.array([b"a", 1], dtype=object), None, TypeError, "object"),
            (np.frombuffer(data, np.uint8), None, TypeError, "uint8 buffer needs offsets"),
            (np.array([[b"a"]]), None, ValueError, "1-dimensional"),
        ]
        for data, offsets, exception, words in cases:
            with self.subTest(data=repr(data)[:30], offsets=repr(offsets)):
                with self.assertRaisesRegex(exception, words):
                    quorbel.md5_sha1(data, offsets)

    def test_bad_threads_raise(self):
        items = np.array([b"a"])
        for threads, exception in ((-1, ValueError), (1.5, TypeError), (True, TypeError)):
            with self.subTest(threads=threads):
                with self.assertRaises(exception):
                    quorbel.md5_sha1(items, threads=threads)


class ConcurrencyTest(unittest.TestCase):
    def test_the_gil_is_released_while_hashing(self):
        # While another thread hashes, this one keeps waking from short sleeps, which it could not
        # do if the hashing thread held the GIL for the whole call.
        data, offsets = buffer_and_offsets(mixed_messages(100_000) * 20)
        started = threading.Event()
        done = threading.Event()

        def hash_once():
            started.set()
            quorbel.md5_sha1(data, offsets)
            done.set()

        worker = threading.Thread(target=hash_once)
        began = time.monotonic()
        worker.start()
        started.wait()
        wakes = 0
        while not done.is_set():
            time.sleep(0.001)
            wakes += 1
        worker.join()
        took = time.monotonic() - began
        self.assertGreater(wakes, 5, f"{wakes} wakes during a call of {took:.3f} s")

    def test_offsets_changed_while_hashing_never_crash(self):
        # Offsets that another thread scribbles on once they are checked give wrong digests, or
        # an error when the scribbling comes first, but every read stays inside the buffer.
        messages = mixed_messages(50_000)
        data, offsets = buffer_and_offsets(messages)
        valid = offsets.copy()
        go = threading.Event()
        stop = threading.Event()

        def scribble():
            generator = np.random.default_rng(7)
            while not stop.is_set():
                if go.wait(0.01):
                    # Offsets moved near their places, and one far outside the buffer.
                    at = generator.integers(0, len(offsets), 8)
                    offsets[at] = valid[at] + generator.integers(-300, 300, 8)
                    offsets[at[0]] = generator.choice([-2**40, 2**40])
                    time.sleep(0.0005)

        scribbler = threading.Thread(target=scribble)
        scribbler.start()
        try:
            for _ in range(10):
                offsets[:] = valid
                go.set()
                try:
                    md5, _ = quorbel.md5_sha1(data, offsets, threads=2)
                    self.assertEqual(md5.shape, (len(messages), 16))
                except ValueError:
                    pass  # the scribbling came before the check
                go.clear()
        finally:
            stop.set()
            scribbler.join()

if __name__ == "__main__":
    unittest.main()
