#include "tool/Record.h"

#include "digest/LaneDigest.h"

#include <array>
#include <cstring>

const RecordDigits& ChosenRecordDigits() {
    static constexpr RecordDigits Plain{WriteMd5Digits, WriteSha1Digits, WriteRecordsDigits};
    static constexpr RecordDigits Avx2{WriteMd5DigitsAvx2, WriteSha1DigitsAvx2,
                                       WriteRecordsDigitsAvx2};
    // Every level above the portable one has AVX2.
    return LaneLevelInUse() == LaneLevel::Portable ? Plain : Avx2;
}

void WriteRecordsDigits(char* output, const std::uint32_t* ends, std::size_t count,
                        const Md5Digest* md5, const Sha1Digest* sha1) {
    for (std::size_t k = 0; k < count; ++k) {
        char* const sha1Digits = output + ends[k] - RecordTailLength;
        char* const md5Digits = sha1Digits - 1 - Md5HexLength;
        // Each writer's NUL lands on the separator after its digits, which is put back.
        WriteMd5Digits(md5Digits, md5[k].data());
        sha1Digits[-1] = '|';
        WriteSha1Digits(sha1Digits, sha1[k].data());
        sha1Digits[Sha1HexLength] = '\r';
    }
}

std::size_t FormatDecimal(char* text, std::int64_t value) {
    std::array<char, MaxDecimalLength> digits;
    std::size_t count = 0;
    // Unsigned, so that the most negative value has a magnitude too.
    std::uint64_t magnitude =
        value < 0 ? 0u - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t length = 0;
    if (value < 0) {
        text[length++] = '-';
    }
    while (count > 0) {
        text[length++] = digits[--count];
    }
    return length;
}
