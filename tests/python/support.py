"""What the Python package's tests share: messages of the lengths where digests go wrong, built
by a documented generator, and hashlib (OpenSSL) as the oracle."""
import hashlib

import numpy as np

# Lengths at the edges of MD5's and SHA-1's padding: 55 bytes is the longest message whose length
# still fits its last block, 56 the first that needs one more; 63, 64 and 65 lie around a block's
# end; 119 and 120 around the end of the two-block messages the lanes digest together; the long
# ones run through many blocks and, past 4,096, through more than one copy piece.
EDGE_LENGTHS = [0, 1, 2, 31, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4097, 65537]


def pattern(length, shift=0):
    """LENGTH bytes of byte i = (7 * i + shift) % 251: NUL and high bytes among them."""
    return bytes((7 * i + shift) % 251 for i in range(length))


def edge_messages():
    """One message of every edge length, each with its own bytes."""
    return [pattern(length, shift=length) for length in EDGE_LENGTHS]


def mixed_messages(count):
    """COUNT messages of 0 to 140 bytes, cut from one pattern: short ones, as a column holds."""
    pool = pattern(1 << 16, shift=3)
    return [pool[k % 997:k % 997 + k % 141] for k in range(count)]


def md5_hex(message):
    return hashlib.md5(message).hexdigest()


def sha1_hex(message):
    return hashlib.sha1(message).hexdigest()


def oracle(messages, hex):
    """The MD5 and SHA-1 arrays that quorbel.md5_sha1 should return for MESSAGES."""
    if hex:
        return (np.array([md5_hex(m).encode() for m in messages], dtype="S32").reshape(-1),
                np.array([sha1_hex(m).encode() for m in messages], dtype="S40").reshape(-1))
    md5 = [np.frombuffer(hashlib.md5(m).digest(), np.uint8) for m in messages]
    sha1 = [np.frombuffer(hashlib.sha1(m).digest(), np.uint8) for m in messages]
    return (np.array(md5, dtype=np.uint8).reshape(-1, 16),
            np.array(sha1, dtype=np.uint8).reshape(-1, 20))


def buffer_and_offsets(messages, dtype=np.int64, start=0):
    """MESSAGES as Arrow lays out a binary column: one buffer, and n + 1 offsets from START."""
    data = bytes(start) + b"".join(messages)
    offsets = np.zeros(len(messages) + 1, dtype=dtype)
    offsets[0] = start
    np.cumsum([len(m) for m in messages], out=offsets[1:])
    offsets[1:] += start
    return data, offsets
