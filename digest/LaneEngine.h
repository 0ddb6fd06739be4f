// The inside of the lane digests, for their backends, tests and benchmarks. A backend supplies
// one compression kernel per algorithm over all its lanes; the scheduler (LaneScheduler.cpp) feeds
// every lane its message block by block and describes each block instead of building it, so a
// backend with masked loads reads the bytes where they lie and only the padding is made up. The
// dispatch (LaneDispatch.cpp) picks a backend's kernels by level: LanePortable.cpp, LaneAvx2.cpp,
// LaneAvx512.cpp.
#pragma once

#include "digest/LaneDigest.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

// One 64-byte block of one lane's message: `size` bytes from `bytes`, then, if `mark`, the byte
// 0x80, then zeros; if `last`, bytes 56..63 hold `bitCount` (little-endian for MD5, big-endian
// for SHA-1), and then size <= 55. A kernel reads no byte beyond bytes + size - 1; `bytes` is a
// valid pointer even when size is 0.
struct LaneBlock {
    const std::uint8_t* bytes;
    std::uint32_t size; // 0..64; 64 means a whole block of message and neither mark nor length
    bool mark;
    bool last;
    std::uint64_t bitCount; // the message's length in bits, mod 2^64
};

// Compresses `repeat` blocks in every lane. With repeat 1 each lane's block is as described;
// with more, every description is a whole block (size 64) and the lane's next repeat - 1 blocks
// follow it in memory. `state` holds the chaining words word by word, lane within word:
// state[w * lanes + lane] (4 words for MD5, 5 for SHA-1). Lanes without a message get some
// readable block; their state is garbage that nobody reads.
using LaneCompress = void (*)(std::uint32_t* state, const LaneBlock* blocks, std::size_t repeat);

// Digests one message of at most 55 bytes in every lane: one block each, from the initial
// state. Writes the `lanes` digests one after the other, in message order, at `digests`.
using LaneShort = void (*)(const LaneMessage* messages, std::uint8_t* digests);
inline constexpr std::size_t ShortMessageLimit = 55;

// Both digests of messages of at most LaneKernels::bothLimit bytes at once, `lanes` MD5 digests
// to one place and `lanes` SHA-1 digests to the other.
using LaneShortBoth = void (*)(const LaneMessage* messages, std::uint8_t* md5Digests,
                               std::uint8_t* sha1Digests);

struct LaneKernels {
    std::size_t lanes; // 1, 8 or 16
    LaneCompress md5;
    LaneCompress sha1;
    LaneShort md5Short; // null where the general path is as fast
    LaneShort sha1Short;
    LaneShortBoth md5Sha1Short; // null where it gains nothing over the two apart
    // Both algorithms over the same blocks, interleaved; its state holds MD5's four words, then
    // SHA-1's five. Null where the two run apart.
    LaneCompress md5Sha1;
    std::size_t bothLimit; // the longest message md5Sha1Short takes: 55, or 119 (two blocks)
};

// True when this build has the level and this processor and its OS can run it. Portable always.
bool LaneLevelAvailable(LaneLevel level);

// The kernels of a level; only for an available one.
LaneKernels LaneKernelsOf(LaneLevel level);

// The scheduler: Md5Many, Sha1Many and Md5Sha1Many on the given kernels.
void Md5ManyWith(const LaneKernels& kernels, std::span<const LaneMessage> messages,
                 std::span<Md5Digest> digests);
void Sha1ManyWith(const LaneKernels& kernels, std::span<const LaneMessage> messages,
                  std::span<Sha1Digest> digests);
void Md5Sha1ManyWith(const LaneKernels& kernels, std::span<const LaneMessage> messages,
                     std::span<Md5Digest> md5Digests, std::span<Sha1Digest> sha1Digests);

// Md5Many, Sha1Many and Md5Sha1Many on a given level, which must be available, whatever the level
// in use: for tests and benchmarks, which compare the levels in one process.
void Md5ManyOn(LaneLevel level, std::span<const LaneMessage> messages,
               std::span<Md5Digest> digests);
void Sha1ManyOn(LaneLevel level, std::span<const LaneMessage> messages,
                std::span<Sha1Digest> digests);
void Md5Sha1ManyOn(LaneLevel level, std::span<const LaneMessage> messages,
                   std::span<Md5Digest> md5Digests, std::span<Sha1Digest> sha1Digests);

// The 64 bytes that a block description stands for, with the length in the given byte order.
// For backends that load whole blocks.
inline void BuildLaneBlock(const LaneBlock& block, std::uint8_t* out, bool bigEndianLength) {
    std::memset(out, 0, 64);
    std::memcpy(out, block.bytes, block.size);
    if (block.mark) {
        out[block.size] = 0x80;
    }
    if (block.last) {
        for (int k = 0; k < 8; ++k) {
            const int shift = bigEndianLength ? 56 - 8 * k : 8 * k;
            out[56 + k] = static_cast<std::uint8_t>(block.bitCount >> shift);
        }
    }
}

// The kernels of each backend. Call them only through LaneKernelsOf on an available level. The
// portable ones run one lane with the one-message transforms.
void Md5CompressPortable(std::uint32_t* state, const LaneBlock* blocks, std::size_t repeat);
void Sha1CompressPortable(std::uint32_t* state, const LaneBlock* blocks, std::size_t repeat);
void Md5CompressAvx2(std::uint32_t* state, const LaneBlock* blocks, std::size_t repeat);
void Sha1CompressAvx2(std::uint32_t* state, const LaneBlock* blocks, std::size_t repeat);
void Md5ShortAvx2(const LaneMessage* messages, std::uint8_t* digests);
void Sha1ShortAvx2(const LaneMessage* messages, std::uint8_t* digests);
void Md5CompressAvx512(std::uint32_t* state, const LaneBlock* blocks, std::size_t repeat);
void Sha1CompressAvx512(std::uint32_t* state, const LaneBlock* blocks, std::size_t repeat);
void Md5ShortAvx512(const LaneMessage* messages, std::uint8_t* digests);
void Sha1ShortAvx512(const LaneMessage* messages, std::uint8_t* digests);
void Md5Sha1ShortAvx512(const LaneMessage* messages, std::uint8_t* md5Digests,
                        std::uint8_t* sha1Digests);
void Md5Sha1CompressAvx512(std::uint32_t* state, const LaneBlock* blocks, std::size_t repeat);
void Md5Sha1ShortAvx2(const LaneMessage* messages, std::uint8_t* md5Digests,
                      std::uint8_t* sha1Digests);

// The names before LaneLevel, which the benchmarks still use; they go once bench/ has moved.
enum class LaneBackend { Scalar, Avx2, Avx512 };
inline LaneLevel LaneLevelOf(LaneBackend backend) {
    return static_cast<LaneLevel>(backend);
}
inline bool LaneBackendAvailable(LaneBackend backend) {
    return LaneLevelAvailable(LaneLevelOf(backend));
}
inline std::string_view LaneBackendName(LaneBackend backend) {
    return backend == LaneBackend::Scalar ? "scalar" : LaneLevelName(LaneLevelOf(backend));
}
inline void Md5ManyOn(LaneBackend backend, std::span<const LaneMessage> messages,
                      std::span<Md5Digest> digests) {
    Md5ManyOn(LaneLevelOf(backend), messages, digests);
}
inline void Sha1ManyOn(LaneBackend backend, std::span<const LaneMessage> messages,
                       std::span<Sha1Digest> digests) {
    Sha1ManyOn(LaneLevelOf(backend), messages, digests);
}
inline void Md5Sha1ManyOn(LaneBackend backend, std::span<const LaneMessage> messages,
                          std::span<Md5Digest> md5Digests, std::span<Sha1Digest> sha1Digests) {
    Md5Sha1ManyOn(LaneLevelOf(backend), messages, md5Digests, sha1Digests);
}
