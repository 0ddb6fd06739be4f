// The records' hexadecimal digits with AVX2: every byte of a digest becomes two nibbles in a
// 16-bit lane, and one byte shuffle looks all of them up in "0123456789ABCDEF". The file builds
// with the project's baseline flags; only the functions marked with the AVX2 target use the wide
// registers, and ChosenRecordDigits hands them out only where the lane digests run AVX2 or more.
#include "tool/Record.h"

#include "digest/CompilerHints.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <immintrin.h>

namespace {

// The 32 digits of the sixteen bytes at `bytes`, in order.
QUORBEL_ALWAYS_INLINE_FOR("avx2") inline __m256i DigitsOf16(const std::uint8_t* bytes) {
    const __m256i words =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
    // Low byte of each lane: the high nibble, which comes first; high byte: the low nibble.
    const __m256i nibbles =
        _mm256_or_si256(_mm256_srli_epi16(words, 4),
                        _mm256_slli_epi16(_mm256_and_si256(words, _mm256_set1_epi16(0x0F)), 8));
    const __m256i digits = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A',
                                            'B', 'C', 'D', 'E', 'F', '0', '1', '2', '3', '4', '5',
                                            '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F');
    return _mm256_shuffle_epi8(digits, nibbles);
}

QUORBEL_ALWAYS_INLINE_FOR("avx2") inline void Store(char* text, __m256i digits) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(text), digits);
}

} // namespace

__attribute__((target("avx2"))) void WriteMd5DigitsAvx2(char* text, const std::uint8_t* md5) {
    Store(text, DigitsOf16(md5));
}

// Twenty bytes: the first sixteen, then the last sixteen over the digits already written.
__attribute__((target("avx2"))) void WriteSha1DigitsAvx2(char* text, const std::uint8_t* sha1) {
    Store(text, DigitsOf16(sha1));
    Store(text + 2 * (Sha1DigestLength - 16), DigitsOf16(sha1 + Sha1DigestLength - 16));
}

__attribute__((target("avx2"))) void WriteRecordsDigitsAvx2(char* output, const std::uint32_t* ends,
                                                            std::size_t count, const Md5Digest* md5,
                                                            const Sha1Digest* sha1) {
    for (std::size_t k = 0; k < count; ++k) {
        char* const sha1Digits = output + ends[k] - RecordTailLength;
        Store(sha1Digits - 1 - Md5HexLength, DigitsOf16(md5[k].data()));
        Store(sha1Digits, DigitsOf16(sha1[k].data()));
        Store(sha1Digits + 2 * (Sha1DigestLength - 16),
              DigitsOf16(sha1[k].data() + Sha1DigestLength - 16));
    }
}

#else

// Never chosen: without x86-64 the lane digests run the portable level.
void WriteMd5DigitsAvx2(char* text, const std::uint8_t* md5) {
    WriteMd5Digits(text, md5);
}
void WriteSha1DigitsAvx2(char* text, const std::uint8_t* sha1) {
    WriteSha1Digits(text, sha1);
}
void WriteRecordsDigitsAvx2(char* output, const std::uint32_t* ends, std::size_t count,
                            const Md5Digest* md5, const Sha1Digest* sha1) {
    WriteRecordsDigits(output, ends, count, md5, sha1);
}

#endif
