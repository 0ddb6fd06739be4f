"""The benchmarks' generated inputs, the same bytes on every machine.

Numbers come from a 64-bit linear congruential generator (Knuth's MMIX constants:
x = x * 6364136223846793005 + 1442695040888963407 mod 2^64, start value 1, using bits 33..63).
A script imports this module once and draws in a fixed order, so its files never change.
"""

MASK = (1 << 64) - 1
_state = 1


def draw(limit):
    """The next generated number in 0..limit-1 (bits 33..63 of the generator)."""
    global _state
    _state = (_state * 6364136223846793005 + 1442695040888963407) & MASK
    return (_state >> 33) % limit


def pool(alphabet, size=1 << 20):
    """SIZE generated characters of ALPHABET, from which lines are sliced."""
    return bytes(alphabet[draw(len(alphabet))] for _ in range(size))


def write_lines(path, characters, count, length):
    """COUNT lines, each a slice of CHARACTERS at a generated offset, of LENGTH() bytes, CR LF."""
    with open(path, "wb") as f:
        chunk = []
        for _ in range(count):
            size = length()
            at = draw(len(characters) - size)
            chunk.append(characters[at:at + size] + b"\r\n")
            if len(chunk) == 10000:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk))
