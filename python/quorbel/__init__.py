"""MD5 and SHA-1 of many strings at once, on quorbel's digest engines.

The fast path takes a whole column, one buffer with offsets (Arrow's binary layout) or a NumPy
bytes array, and gives NumPy arrays of digests, computed with the GIL released, on several threads
if asked:

    >>> import numpy as np, quorbel
    >>> md5, sha1 = quorbel.md5_sha1(np.array([b"abc", b"hello"]), hex=True)
    >>> md5[0]
    b'900150983cd24fb0d6963f7d28e17f72'

Functions:
    md5_sha1, md5, sha1   digests of a column: NumPy arrays in, NumPy arrays out
    hex_digests           hexadecimal digests of a list of bytes or str, as lists of str
    record                the quorbel tool's record TEXT|LEN|MD5|SHA1 of one line
    md5_file, sha1_file   the digest of a file, or of a byte range of it
    lane_level            the SIMD level the engines run at

Hexadecimal digits are lowercase, as hashlib's hexdigest() writes them, everywhere except in
record(), which gives the tool's own bytes and so its uppercase digits. Up to 15 messages go
through the one-message engines, more through the lane engines, which hash 16 (AVX-512) or 8
(AVX2) messages side by side; both give the same digests.
"""
from __future__ import annotations

import errno
import os
import stat
from typing import Iterable, List, Optional, Tuple, Union

import numpy as np

from . import _native

__all__ = [
    "RECORD_HEADER",
    "hex_digests",
    "lane_level",
    "md5",
    "md5_file",
    "md5_sha1",
    "record",
    "sha1",
    "sha1_file",
]

BytesLike = Union[bytes, bytearray, memoryview, np.ndarray]
"""What data may be: a NumPy bytes array alone, or any contiguous bytes with offsets."""

RECORD_HEADER: bytes = b"TEXT|LEN|MD5|SHA1\r\n"
"""The first line the quorbel tool writes, before its records."""


def _thread_count(threads: int) -> int:
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int, not {type(threads).__name__}")
    if threads < 0:
        raise ValueError(f"threads must be 0 (one per processor) or more, not {threads}")
    if threads == 0:
        try:
            return max(1, len(os.sched_getaffinity(0)))
        except AttributeError:
            return os.cpu_count() or 1
    # No call starts more than one thread per 16,384 messages anyway.
    return min(threads, 1 << 16)


def md5_sha1(
    data: BytesLike,
    offsets: Optional[np.ndarray] = None,
    *,
    hex: bool = False,
    threads: int = 1,
    out: Optional[Tuple[Optional[np.ndarray], Optional[np.ndarray]]] = None,
) -> Tuple[np.ndarray, np.ndarray]:
    """The MD5 and SHA-1 digests of every message of a column, in one pass.

    One pass over both digests is faster than md5() and sha1() one after the other.

    The messages come in one of two forms:

    - offsets given: a 1-D NumPy array of n + 1 int64 (or int32) entries, and data any
      contiguous bytes (bytes, bytearray, memoryview, a NumPy uint8 array, an mmap); message k
      is data[offsets[k]:offsets[k + 1]]. This is Arrow's layout of binary and string columns:
      pass its data buffer and its offsets as they are (int64 for large_binary and large_string,
      int32 for binary and string). Offsets must not decrease and must stay within data; they
      need not start at 0.
    - no offsets: data is a 1-D NumPy bytes array (dtype 'S'), of any strides; message k is
      data[k] as NumPy gives it back. NumPy drops trailing NUL bytes (b"a\\0" is stored and read
      back as b"a"), so strings that may end in NUL bytes need the offsets form.

    Returns (md5, sha1): NumPy uint8 arrays of shape (n, 16) and (n, 20), or, with hex=True,
    arrays of dtype S32 and S40 of lowercase hexadecimal digits.

    threads: the number of threads that hash, the calling one among them; 0 means one per
    processor this process may run on. A small column takes fewer. The GIL is released while
    they hash, so other Python threads run meanwhile: do not change data, offsets or out
    before the call returns.

    out: a pair (md5, sha1) of arrays to write the digests into instead of new ones, each of
    exactly the shape and dtype that would be returned, C-contiguous and writeable; either may
    be None.

    Raises TypeError for data, offsets or out of the wrong kind or dtype, and ValueError for
    offsets that are negative, decrease or run past the end of data, and for out of the wrong
    shape.
    """
    md5_out, sha1_out = (None, None) if out is None else out
    return _native.digest_arrays(
        data, offsets, True, True, bool(hex), _thread_count(threads), md5_out, sha1_out
    )


def md5(
    data: BytesLike,
    offsets: Optional[np.ndarray] = None,
    *,
    hex: bool = False,
    threads: int = 1,
    out: Optional[np.ndarray] = None,
) -> np.ndarray:
    """The MD5 digest of every message of a column.

    The arguments are those of md5_sha1(), with out a single array. Returns a NumPy uint8
    array of shape (n, 16), or, with hex=True, an array of dtype S32 of lowercase digits.
    """
    return _native.digest_arrays(
        data, offsets, True, False, bool(hex), _thread_count(threads), out, None
    )[0]


def sha1(
    data: BytesLike,
    offsets: Optional[np.ndarray] = None,
    *,
    hex: bool = False,
    threads: int = 1,
    out: Optional[np.ndarray] = None,
) -> np.ndarray:
    """The SHA-1 digest of every message of a column.

    The arguments are those of md5_sha1(), with out a single array. Returns a NumPy uint8
    array of shape (n, 20), or, with hex=True, an array of dtype S40 of lowercase digits.
    """
    return _native.digest_arrays(
        data, offsets, False, True, bool(hex), _thread_count(threads), None, out
    )[1]


def hex_digests(items: Iterable[Union[bytes, str]]) -> Tuple[List[str], List[str]]:
    """The MD5 and SHA-1 digests of every item, as two lists of lowercase hexadecimal str.

    items: an iterable of bytes (or bytearray, memoryview) and str, a str standing for its
    UTF-8 bytes. The lists equal [hashlib.md5(b).hexdigest() for b in items] and its SHA-1
    twin, at several times their speed. For millions of items the arrays of md5_sha1() are
    much faster still: there, no Python object is made per item.

    Raises TypeError naming the index of an item that is neither bytes nor str, and ValueError
    for a str that has no UTF-8 form (a lone surrogate).
    """
    return _native.hex_digests(items)


def record(text: Union[bytes, str]) -> bytes:
    """The record the quorbel tool writes for a line whose TEXT is text, byte for byte.

    That is b"TEXT|LEN|MD5|SHA1\\r\\n": the text, its length in bytes, its MD5 and SHA-1 digests
    in UPPERCASE hexadecimal, separated by "|" and ended by CR LF. RECORD_HEADER is the line the
    tool writes before its records.

        >>> quorbel.record(b"ABCD")
        b'ABCD|4|CB08CA4A7BB5F9683C19133A84872CA7|FB2F85C88567F3C8CE9B799C7C54642D0C7B41F6\\r\\n'

    text: bytes, or str taken as its UTF-8 bytes. It is TEXT as the tool makes it from a line
    of its input: without the line end, which the tool takes off (a CR before the LF too), and
    so without LF; without NUL, where the tool ends a line; and of 1 to 32,764 bytes, since an
    empty line has no record and a longer line is cut into pieces of 32,764 bytes, each a record
    of its own. Any other text raises ValueError. A CR in text is kept, as the tool keeps it.
    """
    return _native.record(text)


def _range_digest(path, start: int, end: Optional[int], sha1: bool) -> str:
    for name, value in (("start", start), ("end", end)):
        if value is not None and (isinstance(value, bool) or not isinstance(value, int)):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
        if value is not None and value < 0:
            raise ValueError(f"{name} must not be negative, not {value}")
    name = os.fsencode(path)
    status = os.stat(path)
    if stat.S_ISDIR(status.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not stat.S_ISREG(status.st_mode):
        raise OSError(f"not a regular file: {path!r}")
    # The library's ranges: an end of 0 runs to the end of the file, and a start of 2^63 or more
    # selects no bytes at all.
    nothing = 1 << 63
    if start >= nothing or (end is not None and end <= start):
        start, end = nothing, 0
    elif end is None:
        end = 0
    end = min(end, (1 << 64) - 1)
    return _native.file_digest(name, start, end, sha1)


def md5_file(path: Union[str, bytes, os.PathLike], start: int = 0, end: Optional[int] = None) -> str:
    """The lowercase hexadecimal MD5 digest of a file, or of its bytes from start to end.

    start is the first byte's offset, end the offset after the last; None runs to the end of
    the file, a range past its end stops there, and an end at or before start selects no bytes
    (the digest of no bytes). The file is read in pieces of 64 KiB by the digest library's
    Md5OfFile, with the GIL released; one file digest runs at a time.

    Raises what os.stat raises (FileNotFoundError, PermissionError, ...), IsADirectoryError for
    a directory, and OSError for anything but a regular file and for a file that cannot be read.
    """
    return _range_digest(path, start, end, sha1=False)


def sha1_file(
    path: Union[str, bytes, os.PathLike], start: int = 0, end: Optional[int] = None
) -> str:
    """The lowercase hexadecimal SHA-1 digest of a file, or of its bytes from start to end.

    The arguments, the range and the errors are those of md5_file(); the file is read by the
    digest library's Sha1OfFile.
    """
    return _range_digest(path, start, end, sha1=True)


def lane_level() -> str:
    """The SIMD level of the lane engines: "avx512", "avx2" or "portable".

    It is the best this processor and its operating system run, found once per process.
    """
    return _native.lane_level()
