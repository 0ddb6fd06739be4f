// Helpers shared by the engine checks: messages as byte vectors, digests as upper-case hex,
// generated messages and cuts, feeding a message in pieces, the textbook SHA-1 schedule that
// shows what Sha1Update leaves in the caller's blocks, and the textbook compression functions of
// both engines. It needs neither GoogleTest nor OpenSSL, so that the big-endian check and the
// fuzzers can use it as the unit tests do.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// Known messages are written as text.
inline Bytes FromText(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Digests are compared as the upper-case hex that the tool prints.
inline std::string Hex(const std::uint8_t* bytes, std::size_t length) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t k = 0; k < length; ++k) {
        text += digits[bytes[k] >> 4];
        text += digits[bytes[k] & 0x0F];
    }
    return text;
}

// Random messages come from the caller's generator, so that a run can be replayed.
inline Bytes RandomBytes(std::mt19937& generator, std::size_t length) {
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes bytes(length);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(byte(generator));
    }
    return bytes;
}

// Up to eight ascending offsets in [0, length], repeats allowed, to split a message anywhere.
inline std::vector<std::size_t> RandomCuts(std::mt19937& generator, std::size_t length) {
    std::uniform_int_distribution<std::size_t> count(0, 8);
    std::uniform_int_distribution<std::size_t> offset(0, length);
    std::vector<std::size_t> cuts(count(generator));
    for (auto& cut : cuts) {
        cut = offset(generator);
    }
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

// Hands `message` to `update(piece, length)` in pieces ending at the given offsets (ascending; a
// repeated offset gives a piece of length 0), then the rest: one split rule for both engines.
template<typename Message, typename Update>
void FeedInPieces(Message& message, const std::vector<std::size_t>& cuts, Update update) {
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        update(message.data() + from, static_cast<std::uint32_t>(cut - from));
        from = cut;
    }
    update(message.data() + from, static_cast<std::uint32_t>(message.size() - from));
}

// The full 80-word schedule of FIPS 180-1 for one block, computed the straightforward way:
// big-endian words and an 80-word array, sharing nothing with the engine's rolling schedule.
inline std::array<std::uint32_t, 80> ReferenceSha1Schedule(const std::uint8_t* block) {
    std::array<std::uint32_t, 80> w{};
    for (std::size_t t = 0; t < 16; ++t) {
        w[t] = std::uint32_t{block[4 * t]} << 24 | std::uint32_t{block[4 * t + 1]} << 16 |
               std::uint32_t{block[4 * t + 2]} << 8 | std::uint32_t{block[4 * t + 3]};
    }
    for (std::size_t t = 16; t < 80; ++t) {
        w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }
    return w;
}

// What a block compressed in place holds afterwards: W[64 + k] of its schedule in slot k,
// little-endian on every host.
inline Bytes Sha1ScheduleLeftInPlace(const std::uint8_t* block) {
    const auto w = ReferenceSha1Schedule(block);
    Bytes tail(64);
    for (std::size_t k = 0; k < 16; ++k) {
        for (std::size_t n = 0; n < 4; ++n) {
            tail[4 * k + n] = static_cast<std::uint8_t>(w[64 + k] >> (8 * n));
        }
    }
    return tail;
}

// Textbook MD5 compression, written from RFC 1321 as a loop with T computed from the sine, so
// it shares no table or unrolling with the engine.
inline std::array<std::uint32_t, 4> ReferenceMd5Transform(std::array<std::uint32_t, 4> state,
                                                          const std::uint8_t* block) {
    constexpr int shifts[4][4] = {
        {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    std::uint32_t x[16];
    for (int k = 0; k < 16; ++k) {
        x[k] = std::uint32_t{block[4 * k]} | std::uint32_t{block[4 * k + 1]} << 8 |
               std::uint32_t{block[4 * k + 2]} << 16 | std::uint32_t{block[4 * k + 3]} << 24;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f = 0;
        int g = 0;
        switch (i / 16) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            g = (1 + 5 * i) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (5 + 3 * i) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        const auto t =
            static_cast<std::uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
        const std::uint32_t rotated = b + std::rotl(a + f + x[g] + t, shifts[i / 16][i % 4]);
        a = d;
        d = c;
        c = b;
        b = rotated;
    }
    return {state[0] + a, state[1] + b, state[2] + c, state[3] + d};
}

// Textbook SHA-1 compression of FIPS 180-1: a loop over the 80 steps with an 80-word schedule.
inline std::array<std::uint32_t, 5> ReferenceSha1Transform(std::array<std::uint32_t, 5> state,
                                                           const std::uint8_t* block) {
    const auto w = ReferenceSha1Schedule(block);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f = 0, k = 0;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t temp = std::rotl(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = temp;
    }
    return {state[0] + a, state[1] + b, state[2] + c, state[3] + d, state[4] + e};
}
