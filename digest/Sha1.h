// The SHA-1 unit. The engine computes the SHA-1 digest of FIPS 180-1 over a message that arrives
// in pieces: Sha1Init, any number of Sha1Update calls, Sha1Final into a 20-byte buffer. Whole
// blocks are compressed where they lie in the caller's buffer, which is overwritten (see
// Sha1Update); Sha1Final wipes the record. The engine allocates nothing and cannot fail.
#pragma once

#include <array>
#include <cstdint>

inline constexpr std::size_t Sha1BlockLength = 64;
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
