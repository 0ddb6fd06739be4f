#include "tool/Record.h"

#include "digest/LaneDigest.h"

#include <array>
#include <cstring>

const RecordDigits& ChosenRecordDigits() {
    static const RecordDigits chosen = LaneBackendInUse() == LaneBackend::Scalar
                                           ? RecordDigits{WriteMd5Digits, WriteSha1Digits}
                                           : RecordDigits{WriteMd5DigitsAvx2, WriteSha1DigitsAvx2};
    return chosen;
}

std::size_t FormatDecimal(char* text, std::int32_t value) {
    std::array<char, MaxDecimalLength> digits;
    std::size_t count = 0;
    // Unsigned, so that the most negative value has a magnitude too.
    std::uint32_t magnitude =
        value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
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
