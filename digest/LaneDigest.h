// Lane digests: the MD5 and SHA-1 digests of many independent messages in one call. Where the
// processor has AVX-512 or AVX2, the messages are hashed side by side, one per 32-bit SIMD lane
// (16 or 8 lanes); a lane whose message ends takes the next one, so short and long messages mix
// freely. Elsewhere the one-message transforms run, SHA-1 on the SHA extensions where they exist.
// Every digest equals the one Md5Init/Update/Final or Sha1Init/Update/Final give for the same
// bytes. The backend is chosen once per process, at the first call; the environment variable
// QUORBEL_SIMD=scalar|avx2|avx512 caps it (a word the processor cannot honour, or an unknown
// one, gets a one-line warning on standard error and the best backend instead). The calls keep
// no state between them, allocate nothing, never write their input and may run on several
// threads at once.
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

// The ways of digesting, slowest first.
enum class LaneBackend { Scalar, Avx2, Avx512 };

// The backend that Md5Many and Sha1Many use in this process (chosen on the first call of any).
LaneBackend LaneBackendInUse();

// "scalar", "avx2" or "avx512": the words QUORBEL_SIMD takes.
std::string_view LaneBackendName(LaneBackend backend);
