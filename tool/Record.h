// The line record, TEXT|LEN|MD5|SHA1 and the line end, as standard output receives it: written
// here once for HashLine and for the batch path. A record goes out in two parts, the head
// (TEXT|LEN|MD5|) and the tail (SHA1 and CR LF), since HashLine writes the head before its SHA-1
// update may overwrite the text. TEXT holds no LF, so the bytes are stored as they are.
#pragma once

#include "digest/Md5func7.h"
#include "digest/Sha1.h"
#include "tool/TextMode.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t MaxDecimalLength = 11; // "-2147483648"

// "%d": writes the value's digits, with a minus sign when negative, and returns their count.
std::size_t FormatDecimal(char* text, std::int32_t value);

// The most bytes FormatRecordHead writes for a text of `length` bytes.
constexpr std::size_t RecordHeadRoom(std::size_t length) {
    return length + 1 + MaxDecimalLength + 1 + Md5HexLength + 1;
}
inline constexpr std::size_t RecordTailLength = Sha1HexLength + 2;

// "TEXT|LEN|MD5|" with LEN the text's length; returns the bytes written.
std::size_t FormatRecordHead(char* out, const char* text, std::size_t length,
                             const std::uint8_t* md5);

// "SHA1" and CR LF: exactly RecordTailLength bytes.
void FormatRecordTail(char* out, const std::uint8_t* sha1);

// Appends a whole record to the output: the head, then the tail, each in room of its own, so that
// the output is written out at the same places as HashLine's.
void WriteRecord(TextOutput* output, const char* text, std::size_t length, const std::uint8_t* md5,
                 const std::uint8_t* sha1);
