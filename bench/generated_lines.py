"""The benchmarks' generated inputs, the same bytes on every machine.

Numbers come from a 64-bit linear congruential generator (Knuth's MMIX constants:
x = x * 6364136223846793005 + 1442695040888963407 mod 2^64, start value 1, using bits 33..63).
A script imports this module once and draws in a fixed order, so its files never change.

Run as a program it writes the inputs of the bench scripts:
  python3 generated_lines.py tool FOLDER        short.txt and long.txt, as tool_bench.sh times them
  python3 generated_lines.py mixed FILE COUNT   COUNT lines of 8-40 printable characters, each
                                                ending in CR LF or LF as drawn
"""
import sys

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


def write_lines(path, characters, count, length, ending=None):
    """COUNT lines, each a slice of CHARACTERS at a generated offset, of LENGTH() bytes, ending in
    ENDING() drawn after the offset, or in CR LF without a draw when ENDING is None."""
    with open(path, "wb") as f:
        chunk = []
        for _ in range(count):
            size = length()
            at = draw(len(characters) - size)
            end = b"\r\n" if ending is None else ending()
            chunk.append(characters[at:at + size] + end)
            if len(chunk) == 10000:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk))


PRINTABLE = bytes(range(0x20, 0x7F))
LETTERS = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def tool_inputs(folder):
    """short.txt (2,000,000 lines of 8-40 printable characters) and long.txt (20,000 lines of
    1,000-8,000 letters), both CR LF. long.txt's draws follow short.txt's, so the two are always
    written together, in this order, from a fresh generator."""
    write_lines(folder + "/short.txt", pool(PRINTABLE), 2_000_000, lambda: 8 + draw(33))
    write_lines(folder + "/long.txt", pool(LETTERS), 20_000, lambda: 1000 + draw(7001))


def mixed_lines(path, count):
    """COUNT lines of 8-40 printable characters, about half ending in CR LF and half in LF."""
    write_lines(path, pool(PRINTABLE), count, lambda: 8 + draw(33),
                lambda: b"\r\n" if draw(2) else b"\n")


if __name__ == "__main__":
    if sys.argv[1:2] == ["tool"] and len(sys.argv) == 3:
        tool_inputs(sys.argv[2])
    elif sys.argv[1:2] == ["mixed"] and len(sys.argv) == 4:
        mixed_lines(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit("usage: generated_lines.py tool FOLDER | mixed FILE COUNT")
