"""quorbel.hex_digests: lists of bytes and str in, lists of hex str out, against hashlib."""
import unittest

import quorbel
from support import edge_messages, md5_hex, mixed_messages, sha1_hex


class HexDigestsTest(unittest.TestCase):
    def check(self, items, messages):
        md5, sha1 = quorbel.hex_digests(items)
        self.assertEqual(md5, [md5_hex(m) for m in messages])
        self.assertEqual(sha1, [sha1_hex(m) for m in messages])
        self.assertTrue(all(type(text) is str for text in md5 + sha1))

    def test_counts_around_the_lanes_and_chunks(self):
        # One-message engines below 16; lanes from 16; 2,500 spans three chunks of 1,024.
        for count in (0, 1, 15, 16, 17, 2500):
            with self.subTest(count=count):
                messages = mixed_messages(count)
                self.check(messages, messages)

    def test_edge_lengths(self):
        self.check(edge_messages(), edge_messages())

    def test_kinds_of_items(self):
        # A str stands for its UTF-8 bytes; any contiguous buffer is read as it is.
        items = ["", "abc", "héllo wörld", "\u20ac" * 30, b"\0a\0", bytearray(b"xyz"),
                 memoryview(b"0123456789")[2:7]] * 3
        messages = [item.encode() if isinstance(item, str) else bytes(item) for item in items]
        self.check(items, messages)
        self.check(tuple(items), messages)
        self.check((item for item in items), messages)

    def test_bad_items_raise_with_their_index(self):
        cases = [
            # (items, exception, words of the message)
            ([b"a", b"b", b"c", 3], TypeError, "item 3 is int, not bytes or str"),
            ([b"a"] * 20 + [None], TypeError, "item 20 is NoneType"),
            (["a", "b", "\ud800"], ValueError, "item 2 cannot be encoded as UTF-8"),
            ([memoryview(b"abcd")[::2]], ValueError, "item 0 is not one contiguous buffer"),
            (42, TypeError, "iterable"),
        ]
        for items, exception, words in cases:
            with self.subTest(items=repr(items)[-30:]):
                with self.assertRaisesRegex(exception, words):
                    quorbel.hex_digests(items)


if __name__ == "__main__":
    unittest.main()
