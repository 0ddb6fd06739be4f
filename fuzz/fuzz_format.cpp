// The formatting routines against arithmetic references: every grouped text is its plain digits
// with a comma before each third digit from the right and nowhere else; the plain digits are
// those of std::to_string, of a rounding or truncation done here in integers, or, for doubles of
// 2^64 and more, of an exact decimal expansion computed here. SplitDouble gives the halves that
// HalvesToDouble joins back for every whole value below 2^53; ROT13 twice gives back its input;
// TrimSpaces and FindFirstOfSet against straightforward string code.
//
// The grouped texts of LongWithCommas and WholePartWithCommas lie in fresh blocks whose start is
// not the result. The block is released here from where the result must lie in it, so that a
// long run does not pile up memory, and the allocator checks that very place.
#include "util/Generic7Format.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr double TwoTo32 = 4294967296.0;
constexpr double TwoTo53 = 9007199254740992.0;
constexpr double TwoTo64 = 18446744073709551616.0;
constexpr std::size_t LongTerminatorIndex = 19;    // LongWithCommas: the grouped text ends here
constexpr std::size_t WholeTemplateLength = 23;    // WholePartWithCommas: "   ,   ,   ,   ,   ,   "
constexpr std::size_t WholeSignificantDigits = 20; // digits kept, rounded; then zeros

void Check(bool good, const char* what, std::string_view detail = {}) {
    if (!good) {
        std::fprintf(stderr, "mismatch: %s [%.*s]\n", what, static_cast<int>(detail.size()),
                     detail.data());
        std::abort();
    }
}

// The digits of `grouped` with its sign, checking that a comma stands before every third digit
// from the right and nowhere else.
std::string Ungroup(std::string_view grouped) {
    std::string plain;
    std::string_view digits = grouped;
    if (digits.starts_with('-')) {
        plain += '-';
        digits.remove_prefix(1);
    }
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const bool commaPlace = (digits.size() - i) % 4 == 0;
        Check((digits[i] == ',') == commaPlace, "a comma out of place", grouped);
        if (!commaPlace) {
            plain += digits[i];
        }
    }
    return plain;
}

void CheckGrouped(std::string_view grouped, const std::string& plain) {
    Check(Ungroup(grouped) == plain, "grouped text with other digits", grouped);
}

// Decimal digits of a whole double of 2^64 or more, exactly: its 53-bit significand doubled
// `exponent` times in base 10^9 limbs, least significant first.
std::string ExactDecimal(double whole) {
    int exponent = 0;
    const double fraction = std::frexp(whole, &exponent);
    auto significand = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    exponent -= 53;
    std::vector<std::uint32_t> limbs;
    for (; significand != 0; significand /= 1000000000) {
        limbs.push_back(static_cast<std::uint32_t>(significand % 1000000000));
    }
    for (; exponent > 0; --exponent) {
        std::uint32_t carry = 0;
        for (std::uint32_t& limb : limbs) {
            const std::uint32_t doubled = 2 * limb + carry;
            limb = doubled % 1000000000;
            carry = doubled / 1000000000;
        }
        if (carry != 0) {
            limbs.push_back(carry);
        }
    }
    std::string text = std::to_string(limbs.back());
    for (std::size_t i = limbs.size() - 1; i-- > 0;) {
        const std::string part = std::to_string(limbs[i]);
        text += std::string(9 - part.size(), '0') + part;
    }
    return text;
}

// The digits of a whole, non-negative double.
std::string WholeDigits(double whole) {
    return whole < TwoTo64 ? std::to_string(static_cast<std::uint64_t>(whole))
                           : ExactDecimal(whole);
}

// DoubleWithCommas' plain text: halves rounded away from zero, "-0" for a negative that rounds to
// zero.
std::string RoundedText(double value) {
    if (std::fabs(value) >= TwoTo53) { // every such double is whole
        return (value < 0 ? "-" : "") + WholeDigits(std::fabs(value));
    }
    const long long rounded = std::llround(value);
    return (rounded == 0 && std::signbit(value) ? "-" : "") + std::to_string(rounded);
}

// WholePartWithCommas' plain text: the whole part of the magnitude, "0" below 1, and past twenty
// digits its first twenty significant digits rounded to nearest, then zeros. A whole double of
// more than twenty digits is never halfway between two such roundings (it holds a higher power of
// two than any halfway value does), so a 21st digit of 5 or more rounds up.
std::string WholePartText(double value) {
    std::string digits = WholeDigits(std::trunc(std::fabs(value)));
    if (digits.size() > WholeSignificantDigits) {
        bool carry = digits[WholeSignificantDigits] >= '5';
        std::fill(digits.begin() + WholeSignificantDigits, digits.end(), '0');
        for (std::size_t at = WholeSignificantDigits; carry && at-- > 0;) {
            carry = digits[at] == '9';
            digits[at] = carry ? '0' : static_cast<char>(digits[at] + 1);
        }
        if (carry) {
            digits.insert(digits.begin(), '1'); // every kept digit was a nine
        }
    }
    return digits;
}

unsigned char Rot13(unsigned char byte) {
    if (byte >= 'A' && byte <= 'Z') {
        return static_cast<unsigned char>('A' + (byte - 'A' + 13) % 26);
    }
    if (byte >= 'a' && byte <= 'z') {
        return static_cast<unsigned char>('a' + (byte - 'a' + 13) % 26);
    }
    return byte;
}

void CheckIntegers(std::int32_t value, std::int32_t group) {
    const std::string plain = std::to_string(value);
    CheckGrouped(IntWithCommas(value), plain);

    char* text = LongWithCommas(value, group);
    if (group == 0) {
        Check(text == plain, "LongWithCommas plain", text);
        std::free(text);
    } else {
        CheckGrouped(text, plain);
        std::free(text + std::strlen(text) - LongTerminatorIndex);
    }
}

void CheckDoubles(double value, std::int32_t group) {
    const char* rounded = DoubleWithCommas(value, group);
    if (std::isfinite(value)) {
        const std::string plain = RoundedText(value);
        if (group == 0) {
            Check(rounded == plain, "DoubleWithCommas plain", rounded);
        } else {
            CheckGrouped(rounded, plain);
        }
    }

    char* whole = WholePartWithCommas(value, group);
    if (std::isfinite(value)) {
        const std::string plain = WholePartText(value);
        if (group == 0 || value == 0) {
            Check(whole == plain, "WholePartWithCommas plain", whole);
        } else {
            CheckGrouped(whole, plain);
        }
    }
    if (group != 0 && value != 0) {
        // A text that fits the template ends at its terminator; a longer one fills its own block.
        const std::size_t length = std::strlen(whole);
        std::free(length <= WholeTemplateLength ? whole + length - WholeTemplateLength : whole);
    }
}

void CheckHalves(std::uint64_t whole, double any, std::uint32_t high, std::uint32_t low) {
    // Whole values below 2^53 split into their exact halves, which join back to the value.
    std::int32_t count = -1;
    const auto value = static_cast<double>(whole);
    const std::uint32_t remainder = SplitDouble(value, &count);
    Check(count == static_cast<std::int32_t>(whole >> 32) &&
              remainder == static_cast<std::uint32_t>(whole),
          "SplitDouble of a whole value", std::to_string(whole));
    Check(HalvesToDouble(static_cast<std::uint32_t>(count), remainder) == value,
          "HalvesToDouble(SplitDouble(x)) differs from x", std::to_string(whole));

    // Any two halves: the one rounding of the exact 64-bit value.
    Check(HalvesToDouble(high, low) == static_cast<double>(std::uint64_t{high} << 32 | low),
          "HalvesToDouble", std::to_string(std::uint64_t{high} << 32 | low));

    // Any double: never undefined behaviour; below 2^64 the halves of its whole part, except
    // that just above 2^32 - 1 a value takes one step and its fraction-only rest truncates to 0.
    count = -1;
    const std::uint32_t anyRemainder = SplitDouble(any, &count);
    if (!std::isfinite(any)) {
        Check(count == 0 && anyRemainder == 0, "SplitDouble of a value that is not finite");
    } else if (any >= 0 && any < TwoTo64) {
        const auto truncated = static_cast<std::uint64_t>(any);
        const bool oneStepAndAFraction = any > TwoTo32 - 1 && any < TwoTo32;
        const std::int32_t expectedCount =
            oneStepAndAFraction ? 1 : static_cast<std::int32_t>(truncated >> 32);
        const std::uint32_t expectedRemainder =
            oneStepAndAFraction ? 0 : static_cast<std::uint32_t>(truncated);
        Check(count == expectedCount && anyRemainder == expectedRemainder,
              "SplitDouble of a value below 2^64");
    } else if (any < 0 && any > -TwoTo53) {
        // Negative values take no step and keep the low 32 bits of their whole part.
        const auto truncated = static_cast<std::int64_t>(any);
        Check(count == 0 && anyRemainder == static_cast<std::uint32_t>(truncated),
              "SplitDouble of a negative value");
    }
}

void CheckRot13(const std::string& bytes) {
    const auto count = static_cast<std::int32_t>(bytes.size());
    std::string once(bytes.size(), '\0');
    Check(TranslateRot13(bytes.data(), once.data(), count) == count, "TranslateRot13 count");
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        Check(static_cast<unsigned char>(once[i]) == Rot13(static_cast<unsigned char>(bytes[i])),
              "TranslateRot13 byte");
    }
    // The second pass in place, source and destination the same buffer.
    Check(TranslateRot13(once.data(), once.data(), count) == count, "TranslateRot13 count");
    Check(once == bytes, "ROT13 twice differs from its input");
    Check(TranslateRot13(bytes.data(), once.data(), -count - 1) == 0, "TranslateRot13 below 1");
    Check(once == bytes, "TranslateRot13 wrote for a count below 1");
}

void CheckTrim(const std::string& bytes, std::int32_t leading) {
    std::string expected = bytes.substr(0, bytes.find('\0'));
    expected.erase(expected.find_last_not_of(' ') + 1);
    if (leading != 0) {
        expected.erase(0, expected.find_first_not_of(' '));
    }
    std::string text = bytes + '\0';
    const std::int32_t length = TrimSpaces(text.data(), leading);
    Check(length == static_cast<std::int32_t>(expected.size()) && text.c_str() == expected,
          "TrimSpaces", expected);
}

void CheckFindFirstOfSet(const std::string& text, const std::string& set) {
    const std::string_view haystack(text.c_str());
    const char* expected = nullptr;
    for (const char c : std::string_view(set.c_str())) {
        if (const std::size_t at = haystack.find(c); at != std::string_view::npos) {
            expected = text.c_str() + at;
            break;
        }
    }
    Check(FindFirstOfSet(text.c_str(), set.c_str()) == expected, "FindFirstOfSet");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::int32_t group = input.ConsumeBool() ? input.ConsumeIntegral<std::int32_t>() : 0;
    CheckIntegers(input.ConsumeIntegral<std::int32_t>(), group);
    // Raw bit patterns reach every double: subnormals, the largest, infinities and NaNs.
    const double any = std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>());
    CheckDoubles(any, group);
    const auto whole = input.ConsumeIntegralInRange<std::uint64_t>(0, (std::uint64_t{1} << 53) - 1);
    CheckDoubles(static_cast<double>(whole) * (input.ConsumeBool() ? -1 : 1), group);
    const auto high = input.ConsumeIntegral<std::uint32_t>();
    const auto low = input.ConsumeIntegral<std::uint32_t>();
    CheckHalves(whole, any, high, low);

    const std::string text = input.ConsumeRandomLengthString(256);
    const std::string set = input.ConsumeRandomLengthString(16);
    CheckTrim(text, group);
    CheckFindFirstOfSet(text, set);
    CheckRot13(input.ConsumeRemainingBytesAsString());
    return 0;
}
