// Md5func7 — the MD5 unit. The engine computes the MD5 digest of RFC 1321 over a message that
// arrives in pieces: Md5Init, any number of Md5Update calls, Md5Final, then read `digest`.
// The engine allocates nothing, prints nothing and cannot fail; the caller owns the record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t Md5BlockLength = 64;
inline constexpr std::size_t Md5DigestLength = 16;
inline constexpr std::size_t Md5HexLength = 2 * Md5DigestLength;

struct Md5Context {
    std::array<std::uint32_t, 2> bitCount; // message bits so far, mod 2^64, low word first
    std::array<std::uint32_t, 4> state;    // chaining words A, B, C, D
    std::array<std::uint8_t, 64> block;    // (bitCount[0] >> 3) % 64 bytes wait here, never 64
    std::array<std::uint8_t, 16> digest;   // written by the last Md5Final; Md5Init leaves it
};

// One 0x80 byte and 63 zero bytes: the most padding any message needs.
extern const std::array<std::uint8_t, 64> Md5Padding;

// The context in use. Whoever digests through it (the line tool, Md5OfFile) points it at its
// own context first; nobody relies on where it pointed before.
extern Md5Context* CurrentMd5Context;

void Md5Init(Md5Context* context);
// Copies the data byte by byte into `block`; the caller's bytes are only read.
void Md5Update(Md5Context* context, const std::uint8_t* data, std::uint32_t length);
// Pads, compresses and writes `digest`. Clears nothing: call Md5Init before the next message.
void Md5Final(Md5Context* context);
// The compression function over sixteen little-endian message words.
void Md5Transform(std::array<std::uint32_t, 4>& state, const std::array<std::uint32_t, 16>& words);

// --- File and range digests ---

// The name under which the diagnostics of this unit report their place.
inline constexpr const char* Md5func7SourceName = "Md5func7";

// The MD5 digest of the file `name`, or of its bytes from the start offset (included) to the end
// offset (excluded), each a 64-bit offset in two 32-bit halves; an end of 0 runs to the end of
// the file, and an end at or before the start, or a start of 2^63 or more, selects no bytes. The
// file opens through OpenForReading(name, 0), under ANSI and then OEM (the file-name code page is
// left as that leaves it); when it cannot, the name is read as it is through a plain descriptor.
// Writes the 32-digit text, or "- ERROR - FILE POSSIBLY LOCKED -" when neither way opens the
// file or a read through the descriptor fails, into `callerString` (at least 33 bytes) and
// returns it, or, when it is null, into a module buffer that stays valid until the next call and
// reads as empty once that call begins. Points CurrentMd5Context at the module's own context and
// digests through it. When a module buffer cannot be obtained, writes the line-101 diagnostic
// and returns null.
// A name that opens by handle always gives a digest: a directory gives the digest of no bytes,
// and a read that fails ends the digest as the end of the file does, leaving out the piece (of
// up to 65,536 bytes from the start offset) whose read failed; /proc/self/mem gives the digest
// of no bytes. A caller who must tell an empty file from these checks the name first (stat: a
// regular file whose st_size covers the range).
char* Md5OfFile(const char* name, char* callerString, std::uint32_t startLow,
                std::uint32_t startHigh, std::uint32_t endLow, std::uint32_t endHigh);
