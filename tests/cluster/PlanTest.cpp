// The cut of a file into parts and the records that carry a run's state: cuts fall on line
// starts and cover the file, and a plan or done mark that is damaged or forged reads as nothing.
#include "cluster/Plan.h"

#include "platform/FileRanges.h"

#include "tests/support/WorkingFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class CutTest : public WorkingFolderTest {
protected:
    CutTest() : WorkingFolderTest("quorbel_plan_") {}

    // The parts of `bytes` cut into `count`, through a file as the driver reads it.
    std::vector<PartRange> Cut(const std::string& bytes, std::uint32_t count) {
        Write("input", bytes);
        const int fd = OpenToRead("input");
        EXPECT_GE(fd, 0);
        const auto parts = CutAtLineStarts(fd, bytes.size(), count);
        CloseFile(fd);
        EXPECT_TRUE(parts.has_value());
        return parts.value_or(std::vector<PartRange>{});
    }
};

// Every cut is a line start, the parts follow one another over the whole file, none is empty,
// and indices rise.
void ExpectWholeCover(const std::string& bytes, const std::vector<PartRange>& parts) {
    std::uint64_t next = 0;
    std::uint32_t index = 0;
    for (const PartRange& part : parts) {
        EXPECT_EQ(part.start, next);
        EXPECT_GT(part.length, 0u);
        EXPECT_GT(part.index, index);
        EXPECT_TRUE(part.start == 0 || bytes[part.start - 1] == '\n') << "cut at " << part.start;
        next = part.start + part.length;
        index = part.index;
    }
    EXPECT_EQ(next, bytes.size());
}

TEST_F(CutTest, CutsFallOnLineStartsAndCoverTheFile) {
    struct Case {
        const char* what;
        std::string bytes;
        std::uint32_t count;
        std::size_t parts; // parts that hold bytes
    } cases[] = {
        {"empty file: no part", "", 4, 0},
        {"one part is the file", "ab\ncd\n", 1, 1},
        {"a cut at every line start", "a\nb\nc\nd\n", 4, 4},
        {"more parts than lines: the empty ones are left out", "a\nb\n", 50, 2},
        {"one long line: one part", std::string(1000, 'z'), 8, 1},
        {"CR LF kept whole: a cut follows the LF", "ab\r\ncd\r\r\nef\rgh\r\n", 5, 3},
        {"no line end at the end", "first\nsecond\nthird", 3, 3},
        {"a cut right on an LF moves past it", "aaaa\nbbbb\n", 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<PartRange> parts = Cut(c.bytes, c.count);
        EXPECT_EQ(parts.size(), c.parts);
        ExpectWholeCover(c.bytes, parts);
    }
}

TEST_F(CutTest, LargeFileInManyParts) {
    // Lines of 0 to 99 bytes from a fixed generator, cut in counts that put cuts inside lines.
    std::string bytes;
    for (std::uint32_t i = 0; bytes.size() < 300000; ++i) {
        bytes.append(i * 7919 % 100, static_cast<char>('a' + i % 26));
        bytes += i % 3 == 0 ? "\r\n" : "\n";
    }
    for (const std::uint32_t count : {2u, 7u, 64u, 1000u}) {
        SCOPED_TRACE(count);
        const std::vector<PartRange> parts = Cut(bytes, count);
        ExpectWholeCover(bytes, parts);
        EXPECT_GE(parts.size(), count * 9 / 10); // nearly every part holds a line start
    }
}

TEST(PartsToPlanTest, AtMostOnePartPer64KiBAndAtLeastOne) {
    struct Case {
        std::uint64_t size, wanted;
        std::uint32_t planned;
    } cases[] = {
        {0, 5, 1},                            // an empty file: one (empty) plan
        {10, 20000, 1},                       // a tiny file is one part, whatever is asked
        {10 * MinimumPartBytes, 1000000, 10}, // the floor caps a large count
        {10 * MinimumPartBytes - 1, 1000000, 9},
        {std::uint64_t{1} << 40, 64, 64}, // a large file gets what is asked
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PartsToPlan(c.size, c.wanted), c.planned) << c.size << " " << c.wanted;
    }
}

const std::string Token = "0123456789abcdef0123456789abcdef";

RunPlan SamplePlan() {
    return {Token, 30, 77, -5, 1765700000123456789, 4, {{1, 0, 10}, {3, 10, 15}, {4, 25, 5}}};
}

TEST(PlanTextTest, ReadsBackWhatItWrites) {
    const std::optional<RunPlan> plan = ParsePlan(PlanText(SamplePlan()));
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->token, Token);
    EXPECT_EQ(plan->inputSize, 30u);
    EXPECT_EQ(plan->inputInode, 77u);
    EXPECT_EQ(plan->inputModifiedNs, -5);
    EXPECT_EQ(plan->inputChangedNs, 1765700000123456789);
    EXPECT_EQ(plan->partCount, 4u);
    ASSERT_EQ(plan->parts.size(), 3u);
    EXPECT_EQ(plan->parts[1].index, 3u);
    EXPECT_EQ(plan->parts[1].start, 10u);
    EXPECT_EQ(plan->parts[1].length, 15u);
}

TEST(PlanTextTest, DamagedOrForgedPlansReadAsNothing) {
    const std::string good = PlanText(SamplePlan());
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"no final line end", good.substr(0, good.size() - 1)},
        {"cut short: parts end before the file does", good.substr(0, good.rfind("part 4"))},
        {"a gap between parts", replaced("part 3 10 15", "part 3 11 14")},
        {"overlapping parts", replaced("part 3 10 15", "part 3 9 16")},
        {"indices out of order", replaced("part 3 10 15", "part 1 10 15")},
        {"an index past the part count", replaced("part 4 25 5", "part 5 25 5")},
        {"an empty part", replaced("part 4 25 5\n", "part 4 25 5\npart 4 30 0\n")},
        {"a number with a sign", replaced("part 3 10 15", "part 3 +10 15")},
        {"a number with a leading zero", replaced("part 3 10 15", "part 3 010 15")},
        {"arithmetic in a number", replaced("part 3 10 15", "part 3 a[$(touch x)] 15")},
        {"a short token", replaced(Token, Token.substr(1))},
        {"a token in capitals", replaced(Token, "0123456789ABCDEF0123456789ABCDEF")},
        {"a tab for a blank", replaced("part 3 10", "part\t3 10")},
        {"a byte above 0x7E", replaced("part 3", "part\xe9 3")},
        {"another version", replaced("plan 2", "plan 1")},
        {"the input without its change time", replaced(" -5 1765700000123456789\n", " -5\n")},
    };
    for (const auto& [what, text] : cases) {
        EXPECT_FALSE(ParsePlan(text).has_value()) << what;
    }
}

TEST(PartDoneTest, ReadsBackAndRefusesForgeries) {
    const std::string good =
        PartDoneText({Token, 123456789012ull, 7, 98765432109ull, true, "node-1"});
    const std::optional<PartDone> done = ParsePartDone(good);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->token, Token);
    EXPECT_EQ(done->records, 123456789012ull);
    EXPECT_EQ(done->emptyLines, 7u);
    EXPECT_EQ(done->recordBytes, 98765432109ull);
    EXPECT_TRUE(done->ctrlZ);
    EXPECT_EQ(done->node, "node-1");

    const std::pair<const char*, std::string> cases[] = {
        {"no heading", "1 0 0 0 node\n"},
        {"no token", "quorbel-cluster part 2\n1 0 0 0 node\n"},
        {"a Ctrl-Z flag of 2", "quorbel-cluster part 2\n" + Token + " 1 0 0 2 node\n"},
        {"arithmetic for a count", "quorbel-cluster part 2\n" + Token + " a[$(x)] 0 0 0 node\n"},
        // A mark of the version before, which had no record bytes: its part is done again.
        {"the mark without record bytes", "quorbel-cluster part 1\n" + Token + " 1 0 0 node\n"},
        {"a second line", good + "more\n"},
    };
    for (const auto& [what, text] : cases) {
        EXPECT_FALSE(ParsePartDone(text).has_value()) << what;
    }
}

TEST(HexTest, EveryByteRoundTripsAndOnlyLowercaseDigitsDecode) {
    std::string all;
    for (int byte = 1; byte < 256; ++byte) {
        all += static_cast<char>(byte);
    }
    const std::string hex = EncodeHex(all);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(DecodeHex(hex), all);
    EXPECT_EQ(DecodeHex("2f746d70"), "/tmp");
    for (const char* bad : {"2", "2F", "zz", "2f 74"}) {
        EXPECT_FALSE(DecodeHex(bad).has_value()) << bad;
    }
}

} // namespace
