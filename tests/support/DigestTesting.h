// Helpers shared by the engine checks: messages as byte vectors, digests as upper-case hex,
// generated messages and cuts, feeding a message in pieces, and the textbook SHA-1 schedule that
// shows what Sha1Update leaves in the caller's blocks. It needs neither GoogleTest nor OpenSSL, so
// that the big-endian check and the fuzzers can use it as the unit tests do.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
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
