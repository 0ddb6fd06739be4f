// QUORBEL_SIMD as the tool reads it: each word against each best level a processor may offer,
// with the warning it gives; then the choice made in this process, with the SHA extensions and
// the record digit writers that must follow it.
#include "tool/SimdChoice.h"

#include "digest/Sha1Backends.h"
#include "tool/Record.h"

#include "tests/support/DigestTesting.h"
#include "tests/support/Scoped.h"
#include "tests/support/ScopedLevel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr LaneLevel Portable = LaneLevel::Portable;
constexpr LaneLevel Avx2 = LaneLevel::Avx2;
constexpr LaneLevel Avx512 = LaneLevel::Avx512;

struct WordCase {
    const char* value; // null: the variable is not set
    LaneLevel best;    // what the processor offers
    std::optional<LaneLevel> level;
    const char* warning;
};

const WordCase WordCases[] = {
    {nullptr, Avx512, std::nullopt, ""},
    {"", Avx2, std::nullopt, ""},
    {"portable", Avx512, Portable, ""},
    {"portable", Portable, Portable, ""},
    {"scalar", Avx512, Portable, ""}, // the older name of portable
    {"scalar", Portable, Portable, ""},
    {"avx2", Avx512, Avx2, ""},
    {"avx2", Avx2, Avx2, ""},
    {"avx512", Avx512, Avx512, ""},
    // Asked for above the processor: UseLaneLevel lowers it, and the line names what is used.
    {"avx512", Avx2, Avx512, "quorbel: QUORBEL_SIMD=avx512 is not supported here; using avx2\n"},
    {"avx512", Portable, Avx512,
     "quorbel: QUORBEL_SIMD=avx512 is not supported here; using portable\n"},
    {"avx2", Portable, Avx2, "quorbel: QUORBEL_SIMD=avx2 is not supported here; using portable\n"},
    // Words are whole and exact.
    {"AVX2", Avx512, std::nullopt,
     "quorbel: QUORBEL_SIMD=AVX2 is not one of portable, avx2, avx512; using avx512\n"},
    {"avx", Avx2, std::nullopt,
     "quorbel: QUORBEL_SIMD=avx is not one of portable, avx2, avx512; using avx2\n"},
    {"portable ", Portable, std::nullopt,
     "quorbel: QUORBEL_SIMD=portable  is not one of portable, avx2, avx512; using portable\n"},
    {"scalar,avx2", Avx512, std::nullopt,
     "quorbel: QUORBEL_SIMD=scalar,avx2 is not one of portable, avx2, avx512; using avx512\n"},
};

TEST(SimdChoiceTest, EveryWordOnEveryProcessorGivesItsLevelAndWarning) {
    for (const WordCase& c : WordCases) {
        SCOPED_TRACE(std::string(c.value != nullptr ? c.value : "(unset)") + " where the best is " +
                     std::string(LaneLevelName(c.best)));
        const SimdChoice choice = ReadSimdChoice(c.value, c.best);
        EXPECT_EQ(choice.level, c.level);
        EXPECT_EQ(choice.warning, c.warning);
    }
}

// The digits of the records framed in `output`, as the chosen writers put them in, must be those
// of the digests: each writer on its own, and the records writer over many records at once.
void ExpectChosenWritersWriteTheDigests(std::mt19937& generator) {
    const RecordDigits& digits = ChosenRecordDigits();
    std::vector<Md5Digest> md5(20);
    std::vector<Sha1Digest> sha1(20);
    for (std::size_t k = 0; k < md5.size(); ++k) {
        const Bytes md5Bytes = RandomBytes(generator, md5[k].size());
        const Bytes sha1Bytes = RandomBytes(generator, sha1[k].size());
        std::copy(md5Bytes.begin(), md5Bytes.end(), md5[k].begin());
        std::copy(sha1Bytes.begin(), sha1Bytes.end(), sha1[k].begin());
    }

    std::string text(Sha1HexLength + 1, '.');
    digits.md5(text.data(), md5[0].data());
    EXPECT_EQ(text.substr(0, Md5HexLength), Hex(md5[0].data(), md5[0].size()));
    digits.sha1(text.data(), sha1[0].data());
    EXPECT_EQ(text.substr(0, Sha1HexLength), Hex(sha1[0].data(), sha1[0].size()));

    std::string output;
    std::string expected;
    std::vector<std::uint32_t> ends;
    for (std::size_t k = 0; k < md5.size(); ++k) {
        const std::string line(k * 7, static_cast<char>('a' + k));
        std::string frame(RecordHeadRoom(line.size()) + RecordTailLength, '\0');
        frame.resize(FormatRecordFrame(frame.data(), line.data(), line.size()));
        output += frame;
        ends.push_back(static_cast<std::uint32_t>(output.size()));
        expected += line + "|" + std::to_string(line.size()) + "|" +
                    Hex(md5[k].data(), md5[k].size()) + "|" + Hex(sha1[k].data(), sha1[k].size()) +
                    "\r\n";
    }
    digits.records(output.data(), ends.data(), ends.size(), md5.data(), sha1.data());
    EXPECT_EQ(output, expected);
}

// The words a script may set, each chosen in this process as the tool chooses at start-up.
TEST(SimdChoiceTest, TheChosenLevelSetsTheShaExtensionsAndTheRecordDigitWriters) {
    struct Chosen {
        const char* value;
        LaneLevel level;
    };
    const Chosen cases[] = {{nullptr, LaneLevelBest()},
                            {"portable", Portable},
                            {"scalar", Portable},
                            {"avx2", Avx2},
                            {"avx512", Avx512}};
    std::mt19937 generator(1321);
    for (const Chosen& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        if (c.level > LaneLevelBest()) {
            std::printf("skipped on this processor: %s\n", c.value);
            continue;
        }
        const ScopedLaneLevel restore(LaneLevelInUse());
        const ScopedEnv word("QUORBEL_SIMD", c.value);
        EXPECT_EQ(ChooseSimdLevel(), c.level);
        EXPECT_EQ(LaneLevelInUse(), c.level);
        const bool portable = c.level == Portable;
        EXPECT_EQ(Sha1ShaNiInUse(), !portable && Sha1ShaNiAvailable());
        // No AVX2 at the portable level, not even for the digits.
        if (portable) {
            EXPECT_EQ(ChosenRecordDigits().md5, WriteMd5Digits);
            EXPECT_EQ(ChosenRecordDigits().sha1, WriteSha1Digits);
            EXPECT_EQ(ChosenRecordDigits().records, WriteRecordsDigits);
        }
        ExpectChosenWritersWriteTheDigests(generator);
    }
}

} // namespace
