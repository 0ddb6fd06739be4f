// Generic7 number and text formatting: grouping, rounding, centring, 64-bit halves, ROT13,
// trimming and set search. Values past the usual capacities (19 and more digits, the largest
// doubles) run here too, so that the AddressSanitizer build checks every buffer they touch.
#include "util/Generic7Format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// The library never releases its fresh blocks and its callers keep them; so does this test, in a
// list that stays reachable to the end of the process (the leak checker sees them as kept).
const char* Kept(const char* text) {
    static auto* kept = new std::vector<const char*>;
    kept->push_back(text);
    return text;
}

std::string Repeat(const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += part;
    }
    return out;
}

// Removes the commas and checks that one stands before every third digit from the right, and
// nowhere else; returns the digits with their sign.
std::string Ungroup(const std::string& grouped) {
    std::string plain;
    const std::size_t start = grouped.starts_with('-') ? 1 : 0;
    for (std::size_t i = start; i < grouped.size(); ++i) {
        const bool commaPlace = (grouped.size() - i) % 4 == 0;
        EXPECT_EQ(grouped[i] == ',', commaPlace) << "at " << i << " of " << grouped;
        if (grouped[i] != ',') {
            plain += grouped[i];
        }
    }
    EXPECT_NE(grouped[start], ',') << grouped;
    return grouped.substr(0, start) + plain;
}

struct IntCase {
    std::int32_t value;
    const char* grouped;
};

TEST(IntWithCommas, GroupsEveryThirdDigitFromTheRight) {
    const IntCase cases[] = {
        {0, "0"},                      // one digit
        {12, "12"},                    // fewer than three
        {123, "123"},                  // exactly three: no comma in front
        {1234, "1,234"},               // first comma
        {100000, "100,000"},           // six digits: still no leading comma
        {1234567, "1,234,567"},        // two commas
        {-100, "-100"},                // sign never gets a comma after it
        {-1000, "-1,000"},             // sign in front of the first digit
        {-123456, "-123,456"},         // sign with a full first group
        {INT32_MAX, "2,147,483,647"},  // widest positive
        {INT32_MIN, "-2,147,483,648"}, // widest text of all
    };
    for (const IntCase& c : cases) {
        EXPECT_STREQ(IntWithCommas(c.value), c.grouped) << c.value;
    }
}

TEST(IntWithCommas, ReusesOneBufferWhoseTextEndsInTheSamePlace) {
    const char* wide = IntWithCommas(INT32_MIN);
    const char* wideEnd = wide + std::strlen(wide);
    const char* narrow = IntWithCommas(7);
    EXPECT_STREQ(narrow, "7");
    EXPECT_EQ(narrow + 1, wideEnd); // the same module buffer, overwritten
}

struct LongCase {
    std::int32_t value;
    std::int32_t group;
    const char* expected;
};

TEST(LongWithCommas, GivesPlainOrGroupedDecimalText) {
    const LongCase cases[] = {
        {-1234567890, 0, "-1234567890"},    // plain mode keeps every digit
        {-1234567890, 1, "-1,234,567,890"}, // any nonzero flag groups
        {1234567890, 7, "1,234,567,890"},   // the flag is not just 1
        {0, 1, "0"},                        //
        {999, 1, "999"},                    //
        {1000, 1, "1,000"},                 //
        {-1000, 1, "-1,000"},               //
        {INT32_MIN, 1, "-2,147,483,648"},   // the longest grouped text
        {INT32_MIN, 0, "-2147483648"},      //
        {INT32_MAX, 1, "2,147,483,647"},    //
    };
    for (const LongCase& c : cases) {
        EXPECT_STREQ(Kept(LongWithCommas(c.value, c.group)), c.expected)
            << c.value << " group " << c.group;
    }
}

TEST(LongWithCommas, GivesAFreshBlockPerCall) {
    for (const std::int32_t group : {0, 1}) {
        const char* first = Kept(LongWithCommas(1234, group));
        const char* second = Kept(LongWithCommas(-98765, group));
        EXPECT_STREQ(first, group != 0 ? "1,234" : "1234");
        EXPECT_STREQ(second, group != 0 ? "-98,765" : "-98765");
    }
}

struct WholePartCase {
    double value;
    std::int32_t group;
    std::string expected;
};

TEST(WholePartWithCommas, CutsTheFractionAndDropsTheSign) {
    const WholePartCase cases[] = {
        {1234.99, 1, "1,234"}, // cut, not rounded
        {999.9, 1, "999"},     // rounding would carry to 1,000
        {-1234.0, 0, "1234"},  // magnitude, plain
        {-1234567.8, 1, "1,234,567"},
        {0.0, 1, "0"},     // zero whatever the flag
        {-0.0, 1, "0"},    //
        {0.0, 0, "0"},     //
        {0.99, 1, "0"},    // below 1: no whole digits, still "0"
        {0.5, 0, "0"},     //
        {-1e-300, 1, "0"}, // far below 1
        {1.0, 1, "1"},     //
        // 18 digits fill the 23-character template exactly.
        {123456789012345678.0, 1, "123,456,789,012,345,680"},
        // 19 and 20 digits: glibc's ecvt would round these to 17 digits.
        {1152921504606846976.0, 1, "1,152,921,504,606,846,976"}, // 2^60
        {1152921504606846976.0, 0, "1152921504606846976"},
        {18446744073709551616.0, 1, "18,446,744,073,709,551,616"}, // 2^64
        // Past 20 digits: 20 significant digits rounded to nearest, then zeros to the full
        // length. Cutting instead of rounding gives ...920 and ...600 for the first two.
        {147573952589676412928.0, 1, "147,573,952,589,676,412,930"}, // 2^67: 21 digits
        {147573952589676412928.0, 0, "147573952589676412930"},
        {4722366482869645213696.0, 1, "4,722,366,482,869,645,213,700"}, // 2^72
        {-4722366482869645213696.0, 0, "4722366482869645213700"},
        // The double nearest 1.399e31 is 13989999999999999999525674549248: its 21st digit, a 5,
        // carries up through sixteen nines.
        {1.399e31, 1, "13,990,000,000,000,000,000,000,000,000,000"},
        {1.399e31, 0, "13990000000000000000000000000000"},
        // The double nearest 1e23 is 99999999999999991611392: its 21st digit, a 3, rounds down.
        {1e23, 1, "99,999,999,999,999,991,611,000"},
        {-1e23, 0, "99999999999999991611000"},
        // The largest double: 309 digits, 102 commas; its 21st digit, a 4, rounds down.
        {DBL_MAX, 1, "179,769,313,486,231,570,810" + Repeat(",000", 96)},
        {-DBL_MAX, 0, "17976931348623157081" + std::string(289, '0')},
    };
    for (const WholePartCase& c : cases) {
        const char* text = WholePartWithCommas(c.value, c.group);
        if (c.group != 0 && c.value != 0) {
            Kept(text);
        }
        EXPECT_EQ(text, c.expected) << c.value << " group " << c.group;
    }
}

TEST(WholePartWithCommas, GroupedTextsLastWhilePlainTextsShareTheConversion) {
    const char* grouped = Kept(WholePartWithCommas(1234.0, 1));
    const char* otherGrouped = Kept(WholePartWithCommas(5678.0, 1));
    EXPECT_STREQ(grouped, "1,234");
    EXPECT_STREQ(otherGrouped, "5,678");

    const char* plain = WholePartWithCommas(42.0, 0);
    const char* zero = WholePartWithCommas(0.0, 1);
    EXPECT_EQ(plain, zero); // the next call overwrote it
    EXPECT_STREQ(plain, "0");
}

struct DoubleCase {
    double value;
    std::int32_t group;
    const char* expected;
};

TEST(DoubleWithCommas, RoundsHalvesAwayFromZero) {
    const DoubleCase cases[] = {
        {1234.5, 1, "1,235"},                             // glibc's "%.0f" alone gives 1,234
        {999999.5, 1, "1,000,000"},                       // the carry adds a group
        {0.5, 0, "1"},                                    // "%.0f" alone gives 0
        {1.5, 0, "2"},                                    //
        {2.5, 0, "3"},                                    // "%.0f" alone gives 2
        {-2.5, 1, "-3"},                                  //
        {-0.5, 0, "-1"},                                  //
        {-0.4, 0, "-0"},                                  // the sign of a negative zero stays
        {0.49999999999999994, 0, "0"},                    // adding 0.5 first would give 1
        {-1234567.5, 1, "-1,234,568"},                    //
        {123456789.4, 1, "123,456,789"},                  //
        {0.0, 1, "0"},                                    //
        {4503599627370495.5, 1, "4,503,599,627,370,496"}, // 2^52 - 0.5
        {1e24, 1, "999,999,999,999,999,983,222,784"},     // 24 digits: 31 characters
        {-1e23, 1, "-99,999,999,999,999,991,611,392"},    // 23 digits and a sign: 31
        // Longer than 31 characters: grouped in full.
        {1e25, 1, "10,000,000,000,000,000,905,969,664"},
        {1e30, 1, "1,000,000,000,000,000,019,884,624,838,656"},
        {1e30, 0, "1000000000000000019884624838656"},
    };
    for (const DoubleCase& c : cases) {
        EXPECT_STREQ(DoubleWithCommas(c.value, c.group), c.expected)
            << c.value << " group " << c.group;
    }
}

TEST(DoubleWithCommas, GroupsTheLargestDoublesInFull) {
    for (const double value : {DBL_MAX, -DBL_MAX}) {
        const std::string plain = DoubleWithCommas(value, 0);
        const std::string sign = value < 0 ? "-" : "";
        ASSERT_EQ(plain.size(), sign.size() + 309);
        EXPECT_TRUE(plain.starts_with(sign + "179769313486231570814527")) << plain;
        const std::string grouped = DoubleWithCommas(value, 1);
        EXPECT_EQ(grouped.size(), plain.size() + 102);
        EXPECT_EQ(Ungroup(grouped), plain);
    }
}

struct CenteredCase {
    const char* text;
    std::int32_t width;
    const char* written;
};

std::string ReadBack(std::FILE* file) {
    std::rewind(file);
    std::string text;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        text += static_cast<char>(c);
    }
    return text;
}

TEST(PrintCentered, WritesHalfTheSlackInFrontAndNothingBehind) {
    const CenteredCase cases[] = {
        {"abcd", 10, "   abcd"},     // (10 - 4) / 2 = 3
        {"abcd", 11, "   abcd"},     // odd slack: the half is truncated
        {"abcd", 5, "abcd"},         // slack 1
        {"abcd", 4, "abcd"},         // exact fit
        {"abcde", 4, "abcde"},       // one too long: (-1) / 2 is 0
        {"abcdefgh", 4, "abcdefgh"}, // two or more too long: no spaces at all
        {"abcd", 0, "abcd"},         //
        {"", 5, "  "},               //
        {"", 0, ""},                 //
        {"ab", 7, "  ab"},           //
    };
    for (const CenteredCase& c : cases) {
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        const std::int32_t result = PrintCentered(file, c.text, c.width);
        EXPECT_EQ(ReadBack(file), c.written) << '"' << c.text << "\" in " << c.width;
        EXPECT_EQ(result, static_cast<std::int32_t>(std::strlen(c.written)));
        std::fclose(file);
    }
}

TEST(PrintCentered, ReportsAnOutputErrorAsNegative) {
    const std::string path = testing::TempDir() + "print_centered_read_only.txt";
    std::FILE* create = std::fopen(path.c_str(), "w");
    ASSERT_NE(create, nullptr);
    std::fclose(create);
    std::FILE* readOnly = std::fopen(path.c_str(), "r");
    ASSERT_NE(readOnly, nullptr);
    EXPECT_LT(PrintCentered(readOnly, "abcd", 10), 0);
    std::fclose(readOnly);
    std::remove(path.c_str());
}

struct SplitCase {
    double value;
    std::int32_t count;
    std::uint32_t remainder;
};

TEST(SplitDouble, TakesStepsAndTruncatesTheRemainder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const SplitCase cases[] = {
        {0.0, 0, 0},                      //
        {1234.9, 0, 1234},                // truncated, not rounded
        {4294967295.0, 0, 4294967295u},   // the largest value without a step
        {4294967295.5, 1, 0},             // a step and a unit leave -0.5, truncated to 0
        {4294967296.0, 1, 0},             //
        {4294967297.75, 1, 1},            //
        {8589934590.0, 1, 4294967294u},   // the largest value of one step
        {8589934591.0, 1, 4294967295u},   // exact halves from here on
        {8589934592.0, 2, 0},             // 2 * 2^32
        {4503599627370501.0, 1048576, 5}, // 2^52 + 5
        {9223372036854773760.0, INT32_MAX, 4294965248u}, // the largest double below 2^63
        {-1.5, 0, 4294967295u}, // a negative whole part keeps its low 32 bits
        {nan, 0, 0},            //
        {inf, 0, 0},            //
    };
    for (const SplitCase& c : cases) {
        std::int32_t count = -7;
        EXPECT_EQ(SplitDouble(c.value, &count), c.remainder) << std::to_string(c.value);
        EXPECT_EQ(count, c.count) << std::to_string(c.value);
    }
}

TEST(HalvesToDouble, JoinsUnsignedHalvesThatSplitDoubleGivesBack) {
    struct Halves {
        std::uint32_t high;
        std::uint32_t low;
        double joined;
    };
    const Halves cases[] = {
        {0, 0, 0.0},
        {0, 0xFFFFFFFFu, 4294967295.0}, // low half taken as unsigned
        {1, 0, 4294967296.0},
        {1, 0xFFFFFFFEu, 8589934590.0},
        {1, 0xFFFFFFFFu, 8589934591.0},
        {2, 0, 8589934592.0},
        {0x1FFFFFu, 0xFFFFFFFFu, 9007199254740991.0}, // 2^53 - 1, the last exact odd value
        {0x7FFFFFFFu, 0xFFFFF800u, 9223372036854773760.0},
    };
    for (const Halves& c : cases) {
        const double joined = HalvesToDouble(c.high, c.low);
        EXPECT_EQ(joined, c.joined) << c.high << ':' << c.low;
        std::int32_t count = -1;
        EXPECT_EQ(SplitDouble(joined, &count), c.low) << c.high << ':' << c.low;
        EXPECT_EQ(static_cast<std::uint32_t>(count), c.high) << c.high << ':' << c.low;
    }
    // Both halves unsigned: all bits set is 2^64 - 1, which rounds to 2^64.
    EXPECT_EQ(HalvesToDouble(0xFFFFFFFFu, 0xFFFFFFFFu), 18446744073709551616.0);
}

static_assert(Rot13Table['A'] == 'N' && Rot13Table['n'] == 'a' && Rot13Table['z'] == 'm');
static_assert(Rot13Table[0] == 0 && Rot13Table[0xFF] == 0xFF);

TEST(Rot13Table, SwapsLettersInPairsAndLeavesEveryOtherByte) {
    for (int byte = 0; byte < 256; ++byte) {
        const unsigned char mapped = Rot13Table[byte];
        EXPECT_EQ(Rot13Table[mapped], byte) << byte;
        const bool upper = byte >= 'A' && byte <= 'Z';
        const bool lower = byte >= 'a' && byte <= 'z';
        if (upper || lower) {
            const int first = upper ? 'A' : 'a';
            EXPECT_EQ(mapped, first + (byte - first + 13) % 26) << byte;
        } else {
            EXPECT_EQ(mapped, byte) << byte;
        }
    }
}

TEST(TranslateRot13, CopiesCountBytesThroughTheTable) {
    struct Case {
        std::string source;
        std::string translated;
    };
    const Case cases[] = {
        {"ANaz", "NAnm"},
        {"Hello, World! 123", "Uryyb, Jbeyq! 123"},
        {std::string("a\0b", 3), std::string("n\0o", 3)}, // NUL does not stop it
        {"\x80\xC4\xFF~", "\x80\xC4\xFF~"},               // high bytes pass unchanged
    };
    for (const Case& c : cases) {
        std::string destination(c.source.size() + 1, '#');
        const auto count = static_cast<std::int32_t>(c.source.size());
        EXPECT_EQ(TranslateRot13(c.source.data(), destination.data(), count), count);
        EXPECT_EQ(destination.substr(0, c.source.size()), c.translated);
        EXPECT_EQ(destination.back(), '#') << "wrote past count";

        std::string inPlace = c.source;
        TranslateRot13(inPlace.data(), inPlace.data(), count);
        TranslateRot13(inPlace.data(), inPlace.data(), count);
        EXPECT_EQ(inPlace, c.source) << "twice in place";
    }
}

TEST(TranslateRot13, CopiesNothingForACountBelowOne) {
    const char source[] = "abc";
    for (const std::int32_t count : {0, -1, INT32_MIN}) {
        char destination[] = "xyz";
        EXPECT_EQ(TranslateRot13(source, destination, count), 0) << count;
        EXPECT_STREQ(destination, "xyz") << count;
    }
}

struct TrimCase {
    const char* text;
    std::int32_t leading;
    const char* trimmed;
};

TEST(TrimSpaces, CutsTrailingAndOptionallyLeadingSpaces) {
    const TrimCase cases[] = {
        {"   ", 0, ""},            // only spaces
        {"   ", 1, ""},            //
        {"", 0, ""},               //
        {"", 1, ""},               //
        {"  ab  ", 0, "  ab"},     // leading spaces stay without the flag
        {"  ab  ", 1, "ab"},       //
        {"ab", 1, "ab"},           // nothing to do
        {"a b  ", 1, "a b"},       // inner spaces stay
        {" \tab\t ", 1, "\tab\t"}, // only the space counts
        {"     x", 5, "x"},        // any nonzero flag, no trailing spaces
    };
    for (const TrimCase& c : cases) {
        std::string text = c.text;
        text += "??"; // bytes past the terminator: trimming must not move them in
        text[std::strlen(c.text)] = '\0';
        const std::int32_t length = TrimSpaces(text.data(), c.leading);
        EXPECT_STREQ(text.c_str(), c.trimmed) << '"' << c.text << "\" " << c.leading;
        EXPECT_EQ(length, static_cast<std::int32_t>(std::strlen(c.trimmed))) << '"' << c.text;
    }
}

struct FindCase {
    const char* text;
    const char* set;
    int index; // -1: null
};

TEST(FindFirstOfSet, TheOrderOfTheSetDecides) {
    const FindCase cases[] = {
        {"abc", "ca", 2},   // c is asked for first, though a comes first in the text
        {"abc", "ac", 0},   //
        {"abcabc", "c", 2}, // the first occurrence
        {"abc", "xb", 1},   // characters absent from the text are passed over
        {"abc", "xyz", -1}, //
        {"abc", "", -1},    // empty set
        {"", "abc", -1},    // empty text
        {"", "", -1},       //
    };
    for (const FindCase& c : cases) {
        const char* found = FindFirstOfSet(c.text, c.set);
        if (c.index < 0) {
            EXPECT_EQ(found, nullptr) << c.text << " / " << c.set;
        } else {
            EXPECT_EQ(found, c.text + c.index) << c.text << " / " << c.set;
        }
    }
}

TEST(FindFirstOfSet, GivesAWritablePointerIntoAWritableText) {
    char text[] = "key=value";
    char* equals = FindFirstOfSet(text, "=");
    ASSERT_EQ(equals, text + 3);
    *equals = '\0';
    EXPECT_STREQ(text, "key");
}

} // namespace
