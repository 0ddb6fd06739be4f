// The digits of a digest as the records and the file digests show them: "%02X" for every byte,
// then a NUL. One lookup per byte, since the line tool writes two of these texts for every line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
    std::size_t k = 0;
#ifdef __SSE2__
    // Sixteen bytes at a time: split the nibbles, interleave them in digit order and add '0',
    // and 7 more to the ones above 9. SSE2 is part of every x86-64.
    const __m128i low = _mm_set1_epi8(0x0F);
    const __m128i nine = _mm_set1_epi8(9);
    const auto digits = [&](__m128i nibbles) {
        const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), _mm_set1_epi8(7));
        return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
    };
    const auto sixteen = [&](std::size_t at) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digest + at));
        const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low);
        const __m128i rest = _mm_and_si128(bytes, low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 2 * at),
                         digits(_mm_unpacklo_epi8(high, rest)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 2 * at + 16),
                         digits(_mm_unpackhi_epi8(high, rest)));
    };
    for (; k + 16 <= length; k += 16) {
        sixteen(k);
    }
    // A SHA-1 digest's last four bytes: the last sixteen again, overlapping what is done.
    if (k < length && length >= 16) {
        sixteen(length - 16);
        k = length;
    }
#endif
    for (; k < length; ++k) {
        std::memcpy(text + 2 * k, &HexDigitPairs[2 * std::size_t{digest[k]}], 2);
    }
    text[2 * length] = '\0';
}
