// The SHA-1 unit. The engine computes the SHA-1 digest of FIPS 180-1 over a message that arrives
// in pieces: Sha1Init, any number of Sha1Update calls, Sha1Final into a 20-byte buffer. Whole
// blocks are compressed where they lie in the caller's buffer, which is overwritten (see
// Sha1Update); Sha1Final wipes the record. The engine allocates nothing and cannot fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t Sha1DigestLength = 20;
inline constexpr std::size_t Sha1HexLength = 2 * Sha1DigestLength;

struct Sha1Context {
    std::array<std::uint32_t, 5> state;    // chaining words H0..H4
    std::array<std::uint32_t, 2> bitCount; // message bits so far, mod 2^64, low word first
    std::array<std::uint8_t, 64> block;    // (bitCount[0] >> 3) % 64 bytes wait here, never 64
};

void Sha1Init(Sha1Context* context);
// Appends `length` bytes (at most 2^32 - 64 per call). With j bytes waiting on entry, the first
// 64 - j bytes and the tail after the last whole block are copied and stay unchanged; every whole
// block in between is compressed in place and afterwards holds W[64..79] of its schedule.
void Sha1Update(Sha1Context* context, std::uint8_t* data, std::uint32_t length);
// Writes exactly 20 bytes to `digest`, then sets every byte of the record to zero.
void Sha1Final(std::uint8_t* digest, Sha1Context* context);
// The compression function. Works in place: afterwards slot k of `block` holds W[64 + k],
// little-endian.
void Sha1Transform(std::array<std::uint32_t, 5>& state, std::uint8_t* block);

// The compression function runs on the SHA extensions of x86-64 while this switch is on, and as
// plain C++ otherwise; both give the same state and leave the same words in the block. The switch
// is on from the start where the processor has the extensions; UseLaneLevel(LaneLevel::Portable)
// turns it off. Sha1UseShaNi sets it, on only where the processor has them, and returns what it
// set; meant for start-up, before threads digest.
bool Sha1UseShaNi(bool on);
bool Sha1ShaNiInUse();

// --- File and range digests ---

// The SHA-1 digest of the file `name`, or of a range of it, under the range rules of Md5OfFile.
// The file opens by handle under the ANSI file-name code page only, which stays set; when it
// cannot, the name is read as it is through a plain descriptor. Returns a module buffer, valid
// until the next call, holding the 40-digit text, or "-- ERROR - FILE POSSIBLY LOCKED BY OS --"
// when neither way opens the file or a read through the descriptor fails; `callerString` (at
// least 41 bytes), when given, receives a copy. When a module buffer cannot be obtained, writes
// "Memory allocation error" to stderr and returns null, leaving `callerString` untouched.
// As with Md5OfFile, a name that opens by handle always gives a digest: a directory gives the
// digest of no bytes, and a read that fails ends the digest as the end of the file does, leaving
// out the piece (of up to 65,536 bytes from the start offset) whose read failed. A caller who
// must tell an empty file from these checks the name first (stat: a regular file whose st_size
// covers the range).
char* Sha1OfFile(const char* name, char* callerString, std::uint32_t startLow,
                 std::uint32_t startHigh, std::uint32_t endLow, std::uint32_t endHigh);
