// The line record, TEXT|LEN|MD5|SHA1 and the line end, as standard output receives it: written
// here once for HashLine and for the batch path. A record goes out in two parts, the head
// (TEXT|LEN|MD5|) and the tail (SHA1 and CR LF), since HashLine writes the head before its SHA-1
// update may overwrite the text. TEXT holds no LF, so the bytes are stored as they are. The
// batch path writes millions of these, so they are inline.
#pragma once

#include "digest/HexText.h"
#include "digest/LaneDigest.h"
#include "digest/Md5func7.h"
#include "digest/Sha1.h"
#include "tool/TextMode.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr std::size_t MaxDecimalLength = 20; // "-9223372036854775808"

// "%lld": writes the value's digits, with a minus sign when negative, and returns their count.
std::size_t FormatDecimal(char* text, std::int64_t value);

// LEN is a line's length, at most 32,764: a 32-bit number.
inline constexpr std::size_t MaxLengthDigits = 11; // "-2147483648"

// The most bytes FormatRecordHead writes for a text of `length` bytes.
constexpr std::size_t RecordHeadRoom(std::size_t length) {
    return length + 1 + MaxLengthDigits + 1 + Md5HexLength + 1;
}
static_assert(RecordHeadRoom(0) >= 32, "a padded text's fixed moves fit in any head's room");
inline constexpr std::size_t RecordTailLength = Sha1HexLength + 2;

// LEN: most lines are shorter than 100 bytes, which take one or two digit lookups.
inline std::size_t FormatLength(char* text, std::size_t length) {
    if (length < 10) {
        text[0] = static_cast<char>('0' + length);
        return 1;
    }
    if (length < 100) {
        text[0] = static_cast<char>('0' + length / 10);
        text[1] = static_cast<char>('0' + length % 10);
        return 2;
    }
    return FormatDecimal(text, static_cast<std::int64_t>(length));
}

// Bytes that may be read past the end of a text whose caller says it is padded.
inline constexpr std::size_t TextPadding = 32;

// Writes a digest's hexadecimal digits, "%02X" for each byte, at `text`; may also write the byte
// after them.
using DigitsWriter = void (*)(char* text, const std::uint8_t* digest);

inline void WriteMd5Digits(char* text, const std::uint8_t* md5) {
    WriteHexDigest(text, md5, Md5DigestLength);
}
inline void WriteSha1Digits(char* text, const std::uint8_t* sha1) {
    WriteHexDigest(text, sha1, Sha1DigestLength);
}

// Writes the digits of `count` records framed by FormatRecordFrame, the record k ending at
// output + ends[k], from the digests md5[k] and sha1[k].
using RecordsDigitsWriter = void (*)(char* output, const std::uint32_t* ends, std::size_t count,
                                     const Md5Digest* md5, const Sha1Digest* sha1);
void WriteRecordsDigits(char* output, const std::uint32_t* ends, std::size_t count,
                        const Md5Digest* md5, const Sha1Digest* sha1);

// The same with AVX2, a digest's sixteen bytes to 32 digits in one table lookup; only where the
// processor runs AVX2 (RecordAvx2.cpp).
void WriteMd5DigitsAvx2(char* text, const std::uint8_t* md5);
void WriteSha1DigitsAvx2(char* text, const std::uint8_t* sha1);
void WriteRecordsDigitsAvx2(char* output, const std::uint32_t* ends, std::size_t count,
                            const Md5Digest* md5, const Sha1Digest* sha1);

// The digit writers of the batch paths: those of AVX2 while the lane digests' level is AVX2 or
// above, the plain ones at the portable level, so that QUORBEL_SIMD=portable rules AVX2 out here
// too. Cheap enough to call per batch.
struct RecordDigits {
    DigitsWriter md5;
    DigitsWriter sha1;
    RecordsDigitsWriter records;
};
const RecordDigits& ChosenRecordDigits();

// "TEXT|LEN|" with LEN the text's length; returns the bytes written. A padded text is followed
// by TextPadding readable bytes, so a short one is copied in two fixed moves instead of a
// library call; `out` always has room for more than that.
template<bool Padded>
inline std::size_t FormatTextAndLength(char* out, const char* text, std::size_t length) {
    if (Padded && length <= TextPadding) {
        char moved[TextPadding];
        std::memcpy(moved, text, TextPadding);
        std::memcpy(out, moved, TextPadding);
    } else {
        std::memcpy(out, text, length);
    }
    std::size_t used = length;
    out[used++] = '|';
    used += FormatLength(out + used, length);
    out[used++] = '|';
    return used;
}

// "TEXT|LEN|MD5|"; returns the bytes written.
template<bool Padded = false>
inline std::size_t FormatRecordHead(char* out, const char* text, std::size_t length,
                                    const std::uint8_t* md5,
                                    DigitsWriter md5Digits = WriteMd5Digits) {
    std::size_t used = FormatTextAndLength<Padded>(out, text, length);
    md5Digits(out + used, md5); // a byte written after the digits gives way to the '|'
    used += Md5HexLength;
    out[used++] = '|';
    return used;
}

// "SHA1" and CR LF: exactly RecordTailLength bytes.
inline void FormatRecordTail(char* out, const std::uint8_t* sha1,
                             DigitsWriter sha1Digits = WriteSha1Digits) {
    sha1Digits(out, sha1); // a byte written after the digits gives way to the CR
    out[Sha1HexLength] = '\r';
    out[Sha1HexLength + 1] = '\n';
}

// "TEXT|LEN|", room for the MD5 digits, "|", room for the SHA-1 digits, and CR LF; returns the
// bytes of the record. The digits are written later, by a RecordsDigitsWriter for many records
// at once. `out` must have RecordHeadRoom(length) + RecordTailLength bytes of room.
template<bool Padded = false>
inline std::size_t FormatRecordFrame(char* out, const char* text, std::size_t length) {
    std::size_t used = FormatTextAndLength<Padded>(out, text, length);
    used += Md5HexLength;
    out[used++] = '|';
    used += Sha1HexLength;
    out[used++] = '\r';
    out[used++] = '\n';
    return used;
}

// Appends a whole record to the output: the head, then the tail, each in room of its own, so that
// the output is written out at the same places as HashLine's.
template<bool Padded = false>
inline void WriteRecord(TextOutput* output, const char* text, std::size_t length,
                        const std::uint8_t* md5, const std::uint8_t* sha1,
                        const RecordDigits& digits = {WriteMd5Digits, WriteSha1Digits,
                                                      WriteRecordsDigits}) {
    char* const head = TextRoom(output, RecordHeadRoom(length));
    TextAdvance(output, FormatRecordHead<Padded>(head, text, length, md5, digits.md5));
    FormatRecordTail(TextRoom(output, RecordTailLength), sha1, digits.sha1);
    TextAdvance(output, RecordTailLength);
}
