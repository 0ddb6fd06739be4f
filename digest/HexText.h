// The digits of a digest as the records and the file digests show them: "%02X" for every byte,
// then a NUL. One lookup per byte, since the line tool writes two of these texts for every line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr std::array<char, 512> HexDigitPairs = [] {
    constexpr char digits[] = "0123456789ABCDEF";
    std::array<char, 512> pairs{};
    for (std::size_t byte = 0; byte < 256; ++byte) {
        pairs[2 * byte] = digits[byte >> 4];
        pairs[2 * byte + 1] = digits[byte & 0x0F];
    }
    return pairs;
}();

// Writes 2 * length digits and a NUL.
inline void WriteHexDigest(char* text, const std::uint8_t* digest, std::size_t length) {
    for (std::size_t k = 0; k < length; ++k) {
        std::memcpy(text + 2 * k, &HexDigitPairs[2 * std::size_t{digest[k]}], 2);
    }
    text[2 * length] = '\0';
}
