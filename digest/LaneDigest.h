// Lane digests: the MD5 and SHA-1 digests of many independent messages in one call. At the AVX-512
// or AVX2 level the messages are hashed side by side, one per 32-bit SIMD lane (16 or 8 lanes); a
// lane whose message ends takes the next one, so short and long messages mix freely. At the
// portable level the one-message transforms run, SHA-1 on the SHA extensions only while
// Sha1ShaNiInUse() says so. Every digest equals the one
// Md5Init/Update/Final or Sha1Init/Update/Final give for the same bytes. The level is the best the
// processor offers unless the program sets another with UseLaneLevel; the library reads no
// environment and writes no diagnostics. The calls keep no state between them, allocate nothing,
// never write their input and may run on several threads at once.
#pragma once

#include "digest/Md5func7.h"
#include "digest/Sha1.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

using Md5Digest = std::array<std::uint8_t, Md5DigestLength>;
using Sha1Digest = std::array<std::uint8_t, Sha1DigestLength>;

// One message: its bytes, any length, read only.
using LaneMessage = std::span<const std::uint8_t>;

// Writes the digest of messages[k] to digests[k]. `digests` must hold at least as many entries
// as `messages`; messages beyond its size are not digested.
void Md5Many(std::span<const LaneMessage> messages, std::span<Md5Digest> digests);
void Sha1Many(std::span<const LaneMessage> messages, std::span<Sha1Digest> digests);

// Both digests of every message, as Md5Many and Sha1Many give them, in one pass where the backend
// can interleave the two: faster than the two calls. Messages beyond the size of either digest
// span are not digested.
void Md5Sha1Many(std::span<const LaneMessage> messages, std::span<Md5Digest> md5Digests,
                 std::span<Sha1Digest> sha1Digests);

// The ways of digesting, slowest first. Portable needs no vector registers and runs on any host;
// set with UseLaneLevel, it runs nothing but plain C++.
enum class LaneLevel { Portable, Avx2, Avx512 };

// The best level this build, the processor and its operating system run. The processor is asked
// once per process.
LaneLevel LaneLevelBest();

// Sets the level of Md5Many, Sha1Many and Md5Sha1Many, lowered to LaneLevelBest(), and returns
// the level set. It also sets the SHA extensions of the one-message SHA-1 transform
// (Sha1UseShaNi): off when `wanted` is Portable, so that nothing but plain C++ runs, and on where
// the processor has them otherwise. Meant for start-up, before threads digest; a digest running on
// another thread meanwhile ends on the level it began with, or on either transform, which agree.
LaneLevel UseLaneLevel(LaneLevel wanted);

// The level the lane digests use: the last one UseLaneLevel set, else LaneLevelBest().
LaneLevel LaneLevelInUse();

// "portable", "avx2" or "avx512".
std::string_view LaneLevelName(LaneLevel level);
