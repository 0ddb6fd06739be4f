// The portable backend of the lane digests: one lane, compressed by the one-message transforms.
// It needs nothing of the processor, so it runs on any host and is what the SIMD backends are
// checked against.
#include "digest/LaneEngine.h"

#include "digest/ByteOrder.h"

#include <array>
#include <cstdint>
#include <cstring>

void Md5CompressPortable(std::uint32_t* state, const LaneBlock* blocks, std::size_t repeat) {
    std::array<std::uint32_t, 4> chain = {state[0], state[1], state[2], state[3]};
    std::array<std::uint32_t, 16> words;
    if (repeat == 1 && blocks[0].size < 64) {
        alignas(16) std::uint8_t bytes[64];
        BuildLaneBlock(blocks[0], bytes, false);
        for (std::size_t k = 0; k < 16; ++k) {
            words[k] = Load32Le(bytes + 4 * k);
        }
        Md5Transform(chain, words);
    } else {
        for (const std::uint8_t* block = blocks[0].bytes; repeat > 0; --repeat, block += 64) {
            for (std::size_t k = 0; k < 16; ++k) {
                words[k] = Load32Le(block + 4 * k);
            }
            Md5Transform(chain, words);
        }
    }
    std::memcpy(state, chain.data(), sizeof chain);
}

// Sha1Transform takes the SHA extensions only while Sha1ShaNiInUse() says so. It works in place,
// so every block goes through a copy: the messages are the caller's, read only.
void Sha1CompressPortable(std::uint32_t* state, const LaneBlock* blocks, std::size_t repeat) {
    std::array<std::uint32_t, 5> chain = {state[0], state[1], state[2], state[3], state[4]};
    alignas(16) std::uint8_t bytes[64];
    if (repeat == 1 && blocks[0].size < 64) {
        BuildLaneBlock(blocks[0], bytes, true);
        Sha1Transform(chain, bytes);
    } else {
        for (const std::uint8_t* block = blocks[0].bytes; repeat > 0; --repeat, block += 64) {
            std::memcpy(bytes, block, 64);
            Sha1Transform(chain, bytes);
        }
    }
    std::memcpy(state, chain.data(), sizeof chain);
}
