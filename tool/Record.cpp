#include "tool/Record.h"

#include "digest/HexText.h"

#include <array>
#include <cstring>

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

std::size_t FormatRecordHead(char* out, const char* text, std::size_t length,
                             const std::uint8_t* md5) {
    std::memcpy(out, text, length);
    std::size_t used = length;
    out[used++] = '|';
    used += FormatDecimal(out + used, static_cast<std::int32_t>(length));
    out[used++] = '|';
    WriteHexDigest(out + used, md5, Md5DigestLength); // its NUL gives way to the '|'
    used += Md5HexLength;
    out[used++] = '|';
    return used;
}

void FormatRecordTail(char* out, const std::uint8_t* sha1) {
    WriteHexDigest(out, sha1, Sha1DigestLength); // its NUL gives way to the CR
    out[Sha1HexLength] = '\r';
    out[Sha1HexLength + 1] = '\n';
}

void WriteRecord(TextOutput* output, const char* text, std::size_t length, const std::uint8_t* md5,
                 const std::uint8_t* sha1) {
    char* const head = TextRoom(output, RecordHeadRoom(length));
    TextAdvance(output, FormatRecordHead(head, text, length, md5));
    FormatRecordTail(TextRoom(output, RecordTailLength), sha1);
    TextAdvance(output, RecordTailLength);
}
