"""quorbel.record: the tool's record of a line, byte for byte, with the tool as the oracle."""
import os
import subprocess
import tempfile
import unittest

import quorbel
from support import pattern

TOOL = os.environ.get("QUORBEL_TOOL", "")


class RecordTest(unittest.TestCase):
    def test_the_tools_bytes(self):
        if not os.access(TOOL, os.X_OK):
            self.skipTest("the tool is not built (QUORBEL_TOOL)")
        # TEXT as the tool makes it from each line: a "|" or a CR inside, a CR that the tool
        # keeps at the end (it takes off only the one before the LF), bytes 0x80 and above, the
        # padding edges and the longest TEXT the tool writes.
        texts = [b"ABCD", b"hello world", b"a|b|c", b"|||", b"x\ry", b"ab\r", b"\x80\xff\xfe",
                 "héllo".encode(), b"a"]
        # Generated texts without the bytes that end a line or the input (LF, NUL, Ctrl-Z).
        texts += [pattern(n, shift=1).translate(bytes.maketrans(b"\n\0\x1a", b"nNZ"))
                  for n in (55, 56, 63, 64, 65, 119, 120, 32764)]
        with tempfile.TemporaryDirectory(dir=os.environ.get("QUORBEL_TEST_TMP")) as folder:
            lines = os.path.join(folder, "lines.txt")
            with open(lines, "wb") as f:
                # Both line ends; a TEXT that ends in CR keeps it only before CR LF.
                f.write(b"".join(text + (b"\r\n" if k % 2 or text.endswith(b"\r") else b"\n")
                                 for k, text in enumerate(texts)))
            written = subprocess.run([TOOL, lines], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, check=True).stdout
        expected = quorbel.RECORD_HEADER + b"".join(quorbel.record(text) for text in texts)
        self.assertEqual(written.split(b"\r\n"), expected.split(b"\r\n"))

    def test_str_is_its_utf8_bytes(self):
        self.assertEqual(quorbel.record("héllo"), quorbel.record("héllo".encode()))
        self.assertTrue(quorbel.record("héllo").startswith("héllo|6|".encode()))

    def test_text_the_tool_never_writes_raises(self):
        cases = [
            # (text, exception, words of the message)
            (b"", ValueError, "empty line has no record"),
            (b"a\nb", ValueError, "an LF"),
            (b"a\0b", ValueError, "a NUL byte"),
            (b"x" * 32765, ValueError, "32,764"),
            (3, TypeError, "text is int"),
            ("\udc80", ValueError, "UTF-8"),
        ]
        for text, exception, words in cases:
            with self.subTest(text=repr(text)[:20]):
                with self.assertRaisesRegex(exception, words):
                    quorbel.record(text)


if __name__ == "__main__":
    unittest.main()
