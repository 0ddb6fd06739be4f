#include "util/Generic7Format.h"

#include "util/Generic7.h"
#include "util/Generic7Units.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace {

// The longest decimal whole part of a double (DBL_MAX has 309 digits) and its grouped text with
// a sign: every buffer below that can meet an arbitrary double is sized from these.
constexpr std::size_t MaxWholeDigits = std::numeric_limits<double>::max_exponent10 + 1;
constexpr std::size_t MaxGroupedDouble = 1 + MaxWholeDigits + (MaxWholeDigits - 1) / 3;

// The grouping rule, written once for every routine that groups.

// Length of `plain` once grouped: a comma after every third digit from the right while another
// digit follows; a leading minus sign is not a digit.
std::size_t GroupedLength(std::string_view plain) {
    const std::size_t digits = plain.size() - (plain.starts_with('-') ? 1 : 0);
    return plain.size() + (digits == 0 ? 0 : (digits - 1) / 3);
}

// Writes the grouped text of `plain` right to left so that it ends just before `terminator`,
// which becomes its NUL, and returns its first character. The caller has made room for
// GroupedLength(plain) characters in front of `terminator`.
char* GroupDigits(std::string_view plain, char* terminator) {
    const bool negative = plain.starts_with('-');
    if (negative) {
        plain.remove_prefix(1);
    }
    char* out = terminator;
    *out = '\0';
    for (std::size_t copied = 0; copied < plain.size(); ++copied) {
        if (copied != 0 && copied % 3 == 0) {
            *--out = ',';
        }
        *--out = plain[plain.size() - 1 - copied];
    }
    if (negative) {
        *--out = '-';
    }
    return out;
}

// PrintCentered
constexpr const char* CenteredFormat = "%.*s%s";

// WholePartWithCommas
constexpr std::size_t WholePartBlockBytes = 48;
constexpr std::string_view GroupingTemplate = "   ,   ,   ,   ,   ,   ";
constexpr int ConvertedDigits = 20; // significant digits kept of a whole part, rounded
constexpr const char* SignificantFormat = "%.*e";
// "d." and 19 more digits, "e+308" at the most, and the NUL; "inf" and "nan" fit too.
constexpr std::size_t ConvertedBytes = 32;
// Digits of the last whole part; the plain result and the "0" of zero point here.
char WholePartDigits[MaxWholeDigits + 1];

// LongWithCommas
constexpr std::size_t LongBlockBytes = 80;
constexpr std::size_t LongTerminatorIndex = 19;
constexpr const char* LongFormat = "%ld";

// IntWithCommas
constexpr std::int32_t IntBufferUnits = 64;
constexpr std::size_t IntTerminatorIndex = 31;
constexpr const char* IntFormat = "%d";
char* IntPlain = nullptr;
char* IntGrouped = nullptr;

// DoubleWithCommas
constexpr std::int32_t DoubleBufferUnits = 128;
constexpr const char* WholeNumberFormat = "%.0f";
constexpr std::size_t DoubleTerminatorIndex = 31;
static_assert(4 * DoubleBufferUnits > MaxGroupedDouble, "every double is grouped in full");
char* DoublePlain = nullptr;
char* DoubleGrouped = nullptr;

// SplitDouble
constexpr double TwoTo32 = 4294967296.0;
constexpr double StepLimit = 4294967295.0;    // 2^32 - 1: one step, and the largest remainder
constexpr double OneStepLimit = 8589934590.0; // 2^33 - 2: the largest value of a single step

// The low 32 bits of a whole number, two's complement for a negative one. fmod is exact.
std::uint32_t Low32Bits(double whole) {
    double low = std::fmod(whole, TwoTo32);
    if (low < 0) {
        low += TwoTo32;
    }
    return static_cast<std::uint32_t>(low);
}

} // namespace

std::int32_t PrintCentered(std::FILE* stream, const char* text, std::int32_t width) {
    const std::string spaces(static_cast<std::size_t>(std::max(width, std::int32_t{0})), ' ');
    const auto length = static_cast<std::int64_t>(std::strlen(text));
    // A negative precision would print the whole field; a text wider than the field gets none.
    const std::int64_t leading = std::max<std::int64_t>((width - length) / 2, 0);
    return std::fprintf(stream, CenteredFormat, static_cast<int>(leading), spaces.c_str(), text);
}

char* WholePartWithCommas(double value, std::int32_t group) {
    // "%.*e" gives the first 20 significant digits rounded to nearest (glibc converts exactly;
    // its ecvt would stop at 17 digits), and after the 'e' how many whole digits follow the
    // first. The whole part is written out from those: its digits, then zeros.
    char converted[ConvertedBytes];
    const int printed = std::snprintf(converted, sizeof converted, SignificantFormat,
                                      ConvertedDigits - 1, std::trunc(std::fabs(value)));
    const std::string_view text(converted, static_cast<std::size_t>(std::max(printed, 0)));
    const std::size_t mark = text.find('e');
    std::size_t wholeDigits = text.size(); // "inf" and "nan" stand as they are
    if (mark == std::string_view::npos) {
        std::memcpy(WholePartDigits, converted, wholeDigits);
    } else {
        wholeDigits = std::strtoul(converted + mark + 1, nullptr, 10) + 1;
        const std::size_t kept = std::min(wholeDigits, static_cast<std::size_t>(ConvertedDigits));
        WholePartDigits[0] = converted[0];
        std::memcpy(WholePartDigits + 1, converted + 2, kept - 1); // the digits after the point
        std::fill(WholePartDigits + kept, WholePartDigits + wholeDigits, '0');
    }
    WholePartDigits[wholeDigits] = '\0';
    const std::string_view digits(WholePartDigits, wholeDigits);
    if (value == 0 || group == 0) {
        return WholePartDigits;
    }
    const std::size_t length = GroupedLength(digits);
    char* block = nullptr;
    char* terminator = nullptr;
    if (length <= GroupingTemplate.size()) {
        block = static_cast<char*>(AllocBuffer(UnitsFor(WholePartBlockBytes)));
        std::memcpy(block, GroupingTemplate.data(), GroupingTemplate.size() + 1);
        terminator = block + GroupingTemplate.size();
    } else {
        block = static_cast<char*>(AllocBuffer(UnitsFor(length + 1)));
        terminator = block + length;
    }
    return GroupDigits(digits, terminator);
}

char* LongWithCommas(std::int32_t value, std::int32_t group) {
    // Only the returned block comes from the heap, so a grouped call leaves no lost plain block.
    char plain[LongBlockBytes];
    const int printed = std::snprintf(plain, sizeof plain, LongFormat, static_cast<long>(value));
    auto* block = static_cast<char*>(AllocBuffer(UnitsFor(LongBlockBytes)));
    if (group == 0) {
        std::memcpy(block, plain, static_cast<std::size_t>(printed) + 1);
        return block;
    }
    // -2,147,483,648, the longest grouped text, has 14 characters.
    std::memset(block, ' ', LongTerminatorIndex);
    return GroupDigits(std::string_view(plain, static_cast<std::size_t>(printed)),
                       block + LongTerminatorIndex);
}

char* IntWithCommas(std::int32_t value) {
    if (IntPlain == nullptr) {
        IntPlain = static_cast<char*>(AllocBuffer(IntBufferUnits));
        IntGrouped = static_cast<char*>(AllocBuffer(IntBufferUnits));
    }
    const int printed = std::snprintf(IntPlain, 4 * IntBufferUnits, IntFormat, int{value});
    return GroupDigits(std::string_view(IntPlain, static_cast<std::size_t>(printed)),
                       IntGrouped + IntTerminatorIndex);
}

char* DoubleWithCommas(double value, std::int32_t group) {
    if (DoublePlain == nullptr) {
        DoublePlain = static_cast<char*>(AllocBuffer(DoubleBufferUnits));
        DoubleGrouped = static_cast<char*>(AllocBuffer(DoubleBufferUnits));
    }
    // glibc's "%.0f" rounds an exact half to even; std::round takes it away from zero first.
    const int printed =
        std::snprintf(DoublePlain, 4 * DoubleBufferUnits, WholeNumberFormat, std::round(value));
    if (group == 0) {
        return DoublePlain;
    }
    const std::string_view plain(DoublePlain, static_cast<std::size_t>(printed));
    // Texts longer than the usual 31 characters end further right instead of running off the left.
    const std::size_t end = std::max(DoubleTerminatorIndex, GroupedLength(plain));
    return GroupDigits(plain, DoubleGrouped + end);
}

double HalvesToDouble(std::uint32_t high, std::uint32_t low) {
    return static_cast<double>(high) * TwoTo32 + static_cast<double>(low);
}

std::uint32_t SplitDouble(double value, std::int32_t* count) {
    if (!std::isfinite(value)) {
        *count = 0;
        return 0;
    }
    if (value <= StepLimit) {
        *count = 0;
        return Low32Bits(std::trunc(value));
    }
    if (value <= OneStepLimit) {
        // One step of 2^32 - 1 and one further unit; just above 2^32 - 1 this leaves 0.
        *count = 1;
        return Low32Bits(std::trunc(value - TwoTo32));
    }
    *count = static_cast<std::int32_t>(Low32Bits(std::floor(value / TwoTo32)));
    return Low32Bits(std::trunc(value));
}

std::int32_t TranslateRot13(const char* source, char* destination, std::int32_t count) {
    if (count <= 0) {
        return 0;
    }
    for (std::int32_t i = 0; i < count; ++i) {
        destination[i] = static_cast<char>(Rot13Table[static_cast<unsigned char>(source[i])]);
    }
    return count;
}

std::int32_t TrimSpaces(char* text, std::int32_t leading) {
    std::size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == ' ') {
        --length;
    }
    text[length] = '\0';
    if (leading != 0 && text[0] == ' ') {
        const std::size_t start = std::strspn(text, " ");
        std::memmove(text, text + start, length - start + 1);
        length -= start;
    }
    return static_cast<std::int32_t>(length);
}

const char* FindFirstOfSet(const char* text, const char* set) {
    for (; *set != '\0'; ++set) {
        if (const char* found = std::strchr(text, *set)) {
            return found;
        }
    }
    return nullptr;
}
