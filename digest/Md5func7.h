// Md5func7 — the MD5 unit. The engine computes the MD5 digest of RFC 1321 over a message that
// arrives in pieces: Md5Init, any number of Md5Update calls, Md5Final, then read `digest`.
// The engine allocates nothing, prints nothing and cannot fail; the caller owns the record.
#pragma once

#include <array>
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
