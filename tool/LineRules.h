// How raw input becomes lines and records: the rules of the text-mode line reader, kept here
// once for every path of the tool. A stretch of input that starts where a line or a piece of
// one starts, and holds no Ctrl-Z (the reader ends the input there), is cut into the lines that
// reading it with TextReadLine and a 32,765-byte line buffer delivers:
// - an LF ends a line, and a CR right before it goes with it (CR LF is read as LF);
// - a line of more than PieceLength characters, its LF counted, arrives in pieces of PieceLength;
// - a line ends at its first NUL for all purposes;
// - a line of 0 or 1 bytes is an empty line: counted, no record;
// - the record's text is the line less one final LF or CR.
// Since a chunk of the input that ends after an LF, or after a whole piece, gives the same lines
// alone as in the whole input, these rules also say where the input may be cut into chunks.
#pragma once

#include "tool/Record.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

inline constexpr std::size_t PieceLength = 32764; // characters a line read stores at most
// Bytes readable after a stretch's end: the LF search reads whole 64-byte blocks, and a record's
// text is copied with TextPadding bytes after it.
inline constexpr std::size_t InputPadding = 64;
static_assert(InputPadding >= TextPadding);

// The digits of LEN, at most 5 since a text holds at most PieceLength bytes.
constexpr std::size_t LengthDigits(std::size_t length) {
    // Comparisons added, not branched on: lengths of 9 and 10 come mixed in real text.
    return 1 + std::size_t{length >= 10} + std::size_t{length >= 100} +
           std::size_t{length >= 1000} + std::size_t{length >= 10000};
}

// The bytes of a record, TEXT|LEN|MD5|SHA1 and CR LF, for a text of `length` bytes.
constexpr std::uint64_t RecordLength(std::size_t length) {
    return length + 1 + LengthDigits(length) + 1 + Md5HexLength + 1 + Sha1HexLength + 2;
}
static_assert(RecordLength(4) == 4 + 1 + 1 + 1 + 32 + 1 + 40 + 2);

// What the lines of a stretch come to, without digesting any of them.
struct LineTally {
    std::int64_t records;
    std::int64_t emptyLines;
    std::uint64_t recordBytes;
};

// The longest start of `size` bytes that can be cut off without the bytes after it, given the
// position after the last LF among them (0 if none): whole lines, or, when none ended, the whole
// pieces that a byte after them shows to be complete. 0 when there is neither.
constexpr std::size_t WholeCut(std::size_t lastLineEnd, std::size_t size) {
    if (lastLineEnd > 0) {
        return lastLineEnd;
    }
    return size > PieceLength ? (size - 1) / PieceLength * PieceLength : 0;
}

// The LFs among 64 bytes, bit k for byte k.
inline std::uint64_t LineFeedMask(const char* bytes) {
    std::uint64_t mask = 0;
#ifdef __SSE2__
    const __m128i lf = _mm_set1_epi8('\n');
    for (int k = 0; k < 4; ++k) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * k));
        mask |=
            std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, lf)))}
            << (16 * k);
    }
#else
    for (int k = 0; k < 64; ++k) {
        mask |= std::uint64_t{bytes[k] == '\n'} << k;
    }
#endif
    return mask;
}

// The LFs among the first `valid` of the 64 bytes at `bytes` (all 64 readable), bit k for byte k.
inline std::uint64_t LineFeedMaskOf(const char* bytes, std::size_t valid) {
    const std::uint64_t mask = LineFeedMask(bytes);
    return valid >= 64 ? mask : mask & ((std::uint64_t{1} << valid) - 1);
}

// Cuts `bytes[0, size)`, which starts a line or a piece, into lines and calls, in input order,
// `visit.Line(text, length)` for each record's text (it returns false to stop before the line)
// and `visit.Empty()` for each empty line. `ended`: nothing follows, so the last line needs no LF;
// otherwise a line or piece whose end lies beyond `size` is left. `mayHoldNul`: a NUL may lie in
// the bytes. InputPadding bytes after `size` must be readable. Returns the bytes used: the lines
// visited, or up to the line that stopped the visit.
template<class Visitor>
std::size_t CutLines(const char* bytes, std::size_t size, bool ended, bool mayHoldNul,
                     Visitor& visit) {
    std::size_t begin = 0;
    if (!mayHoldNul) {
        // Millions of short lines: one bit scan per line.
        for (std::size_t block = 0; block < size; block += 64) {
            for (std::uint64_t mask = LineFeedMaskOf(bytes + block, size - block); mask != 0;
                 mask &= mask - 1) {
                const std::size_t lineFeed =
                    block + static_cast<std::size_t>(__builtin_ctzll(mask));
                // A CR before the LF goes with it. Lines with and without one come mixed, so it
                // is subtracted, not branched on; the byte before an LF that starts the line is
                // the LF before it (or, at the stretch's start, the LF itself).
                const std::size_t before = lineFeed - begin;
                const std::size_t text =
                    before - std::size_t{bytes[lineFeed - (lineFeed != 0)] == '\r'};
                if (text >= PieceLength) {
                    goto pieces; // NOLINT: the rest is the general case, from this line on
                }
                if (text == 0) {
                    visit.Empty();
                } else if (!visit.Line(bytes + begin, text)) {
                    return begin;
                }
                begin = lineFeed + 1;
            }
        }
    }
pieces:
    // Lines with NULs, in pieces, or without an LF.
    while (begin < size) {
        const char* const line = bytes + begin;
        const std::size_t waiting = size - begin;
        // A CR LF pair delivers one character, so the LF may lie one byte beyond a piece.
        const std::size_t window = waiting < PieceLength + 1 ? waiting : PieceLength + 1;
        const auto* lineFeed = static_cast<const char*>(std::memchr(line, '\n', window));
        std::size_t kept = 0; // the characters before the LF, a CR before it left out
        if (lineFeed != nullptr) {
            const auto before = static_cast<std::size_t>(lineFeed - line);
            kept = before > 0 && lineFeed[-1] == '\r' ? before - 1 : before;
        }
        const bool ends = lineFeed != nullptr && kept < PieceLength;
        if (!ends && !ended && waiting <= PieceLength) {
            break; // a byte to come decides where this line or piece ends
        }
        const std::size_t taken = ends ? kept : (waiting < PieceLength ? waiting : PieceLength);
        // The characters delivered: the taken bytes and, if the line ends here, its LF.
        std::size_t length = taken + (ends ? 1 : 0);
        if (mayHoldNul) {
            if (const void* nul = std::memchr(line, '\0', taken)) {
                length = static_cast<std::size_t>(static_cast<const char*>(nul) - line);
            }
        }
        if (length < 2) {
            visit.Empty();
        } else {
            // One final LF or CR goes; the LF is the one a line that ends here delivers.
            if (length > taken || line[length - 1] == '\r') {
                --length;
            }
            if (!visit.Line(line, length)) {
                return begin;
            }
        }
        begin = ends ? static_cast<std::size_t>(lineFeed - bytes) + 1 : begin + taken;
    }
    return begin;
}

// Counts the records, empty lines and record bytes of a stretch, as CutLines finds them.
struct LineCounter {
    LineTally tally{};
    bool Line(const char*, std::size_t length) {
        ++tally.records;
        tally.recordBytes += RecordLength(length);
        return true;
    }
    void Empty() { ++tally.emptyLines; }
};

// The records of a stretch that end within its first `limit` record bytes, and the empty lines
// before the first record that does not: what a write that stopped there got out whole.
struct WholeRecordCounter {
    std::uint64_t limit;
    LineTally tally{};
    bool Line(const char*, std::size_t length) {
        const std::uint64_t end = tally.recordBytes + RecordLength(length);
        if (end > limit) {
            return false;
        }
        ++tally.records;
        tally.recordBytes = end;
        return true;
    }
    void Empty() { ++tally.emptyLines; }
};
