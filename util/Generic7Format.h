// Generic7 number and text formatting: numbers with thousands separators, 64-bit quantities
// joined from and split into 32-bit halves, centred output, ROT13, trimming and set search.
// A text result lies where each routine says: in a module buffer that the next call of the same
// routine overwrites, in a fresh block that the caller keeps (never frees through the result), or
// in the caller's own storage. Not safe for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Writes `text` after (width - length) / 2 spaces, nothing after it; a text wider than the field
// is written alone. Returns what the formatted output returns: characters written, or negative.
std::int32_t PrintCentered(std::FILE* stream, const char* text, std::int32_t width);

// The whole part of |value|, the fraction cut off; "0" for a zero or a magnitude below 1.
// Plain (group == 0): a module buffer that the next call overwrites. Grouped: a fresh block.
// A whole part of more than 20 digits keeps 20 significant digits, rounded to nearest as
// "%.20g" rounds them, and continues in zeros.
char* WholePartWithCommas(double value, std::int32_t group);

// Decimal text of `value`, grouped unless group == 0; always a fresh block.
char* LongWithCommas(std::int32_t value, std::int32_t group);

// Decimal text of `value`, always grouped; a module buffer that the next call overwrites.
char* IntWithCommas(std::int32_t value);

// `value` rounded to a whole number, halves away from zero (-0.4 gives "-0"), grouped unless
// group == 0; a module buffer that the next call overwrites.
char* DoubleWithCommas(double value, std::int32_t group);

// high * 2^32 + low in double precision: exact below 2^53.
double HalvesToDouble(std::uint32_t high, std::uint32_t low);

// Splits `value` into *count steps and the returned remainder, both truncated toward zero. Up to
// 2^32 - 1 the count is 0 and the remainder the whole value (its low 32 bits when negative); up to
// 2^33 - 2 the count is 1 and the remainder the whole part of value - 2^32; above that the exact
// halves, value / 2^32 and value mod 2^32 (a count past 32 bits keeps its low 32 bits). A value
// that is not finite gives 0 and 0.
std::uint32_t SplitDouble(double value, std::int32_t* count);

// Maps every letter 13 places on in its alphabet, wrapping round; every other byte to itself.
inline constexpr std::array<unsigned char, 256> Rot13Table = [] {
    std::array<unsigned char, 256> table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte) {
        table[byte] = static_cast<unsigned char>(byte);
    }
    for (std::size_t letter = 0; letter < 26; ++letter) {
        table['A' + letter] = static_cast<unsigned char>('A' + (letter + 13) % 26);
        table['a' + letter] = static_cast<unsigned char>('a' + (letter + 13) % 26);
    }
    return table;
}();

// Copies `count` bytes through Rot13Table, NULs included; source and destination may be the same
// buffer. Returns count, or 0 when count is not positive.
std::int32_t TranslateRot13(const char* source, char* destination, std::int32_t count);

// Removes trailing spaces in place, and leading ones too when leading != 0; other white space
// stays. Returns the length of what is left.
std::int32_t TrimSpaces(char* text, std::int32_t leading);

// The first occurrence in `text` of the first character of `set` that occurs there at all: the
// order of `set` decides, not the position in `text`. Null when none occurs or `set` is empty.
const char* FindFirstOfSet(const char* text, const char* set);
inline char* FindFirstOfSet(char* text, const char* set) {
    return const_cast<char*>(FindFirstOfSet(static_cast<const char*>(text), set));
}
