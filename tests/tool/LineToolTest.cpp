// Tests of the tool's pieces: the record HashLine writes for a line as the reader delivers it,
// progress and totals, the usage test, opening the input and the allocation failures. OpenSSL's
// libcrypto is the independent oracle for the digests.
#include "tool/LineTool.h"

#include "tests/support/DigestOracle.h"
#include "tests/tool/CapturedFile.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

// Product code allocates through the nothrow operator new; replacing it here lets a test make
// those allocations fail. Everything else (GoogleTest included) allocates as usual.
namespace {
bool FailNothrowAllocations = false;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (FailNothrowAllocations) {
        return nullptr;
    }
    // Through the plain operator new, as the library's own version does: the product frees
    // these blocks with operator delete, and a sanitizer checks that the two match.
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

using namespace std::string_literals;

// The record for TEXT as standard output receives it, CR LF and all.
std::string ExpectedRecord(std::string_view text) {
    return std::string(text) + "|" + std::to_string(text.size()) + "|" +
           OracleHex(EVP_md5(), text.data(), text.size()) + "|" +
           OracleHex(EVP_sha1(), text.data(), text.size()) + "\r\n";
}

// Standard output and standard error go into files of the test; the record counter starts at 0.
class LineToolTest : public testing::Test {
protected:
    void SetUp() override {
        AllocateWorkBuffers();
        LineState.recordCounter = 0;
        StandardStreams.output.fd = output_.fd();
        StandardStreams.errors.fd = errors_.fd();
    }
    void TearDown() override {
        EXPECT_TRUE(TextFlush(&StandardStreams.output));
        EXPECT_TRUE(TextFlush(&StandardStreams.errors));
        StandardStreams.output.fd = 1;
        StandardStreams.errors.fd = 2;
    }
    std::string Output() {
        TextFlush(&StandardStreams.output);
        return output_.Contents();
    }
    std::string Errors() {
        TextFlush(&StandardStreams.errors);
        return errors_.Contents();
    }
    // HashLine on a copy of the line in a buffer of the tool's size; returns that buffer.
    std::vector<char> Hash(const std::string& line) {
        std::vector<char> buffer(LineBufferSize, '\0');
        line.copy(buffer.data(), line.size());
        HashLine(buffer.data());
        return buffer;
    }

    CapturedFile output_;
    CapturedFile errors_;
};

TEST_F(LineToolTest, RecordOfTheUsageTextSample) {
    Hash("ABCD\n");
    EXPECT_EQ(
        Output(),
        "ABCD|4|CB08CA4A7BB5F9683C19133A84872CA7|FB2F85C88567F3C8CE9B799C7C54642D0C7B41F6\r\n");
    EXPECT_EQ(Errors(), "");
}

std::string Letters(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += static_cast<char>('a' + i % 26);
    }
    return text;
}

TEST_F(LineToolTest, RecordTextIsTheLineUpToItsNulLessOneFinalLineEnd) {
    struct {
        std::string line; // as the reader delivers it
        std::string text;
    } const cases[] = {
        {"ab\n", "ab"},
        {"ab\r", "ab"},                                       // a lone CR at the end of a piece
        {"ab\r\n", "ab\r"},                                   // from CR CR LF: one CR stays
        {"abcd", "abcd"},                                     // a last line without its line end
        {"ab\0cd\n"s, "ab"},                                  // the NUL ends everything
        {"a|b|\n", "a|b|"},                                   // no quoting
        {"\xc3\xa9t\xc3\xa9\xff\n", "\xc3\xa9t\xc3\xa9\xff"}, // bytes, not characters
        {"\x1a\x1a\n", "\x1a\x1a"},                           // a terminal's Ctrl-Z is text
        {Letters(63) + "\n", Letters(63)},
        {Letters(200) + "\n", Letters(200)},
        {Letters(32764), Letters(32764)}, // the longest piece
    };
    std::string expected;
    for (const auto& c : cases) {
        Hash(c.line);
        expected += ExpectedRecord(c.text);
    }
    EXPECT_EQ(Output(), expected);
}

// The SHA-1 update compresses whole blocks in the line buffer itself; the record must show the
// line as read all the same.
TEST_F(LineToolTest, RecordShowsTheLineAlthoughSha1OverwritesIt) {
    const std::string line = Letters(200) + "\n";
    const std::vector<char> after = Hash(line);
    EXPECT_NE(std::string(after.data() + 64, 64), line.substr(64, 64))
        << "this line is long enough to have a block compressed in place";
    EXPECT_EQ(Output(), ExpectedRecord(Letters(200)));
}

TEST_F(LineToolTest, ReturnsTheRecordCounterAndWritesProgressEveryTenthRecord) {
    for (int record = 1; record <= 25; ++record) {
        EXPECT_EQ(HashLine(std::string("line\n").data()), record);
        if (record == 9) {
            EXPECT_EQ(Errors(), "") << "nine records give no progress";
        }
    }
    EXPECT_EQ(Errors(), "\rLines Processed         10\rLines Processed         20");
}

TEST_F(LineToolTest, ProgressRightAlignsInTenColumnsAndNeverTruncates) {
    LineState.recordCounter = 999999999;
    EXPECT_EQ(HashLine(std::string("xy").data()), 1000000000);
    LineState.recordCounter = 2147483639;
    EXPECT_EQ(HashLine(std::string("xy").data()), 2147483640);
    EXPECT_EQ(Errors(), "\rLines Processed 1000000000\rLines Processed 2147483640");
}

TEST_F(LineToolTest, TheRecordCounterGoesPast32BitsAndHashLineStillReturns32) {
    LineState.recordCounter = 2147483646;
    EXPECT_EQ(HashLine(std::string("xy").data()), 2147483647);
    // The counter counts on; the library's result is its low 32 bits, as it always was.
    EXPECT_EQ(HashLine(std::string("xy").data()), -2147483647 - 1);
    EXPECT_EQ(LineState.recordCounter, 2147483648);
    LineState.recordCounter = 4294967299;
    EXPECT_EQ(HashLine(std::string("xy").data()), 4);
    EXPECT_EQ(LineState.recordCounter, 4294967300);
    EXPECT_EQ(Errors(), "\rLines Processed 4294967300");
}

TEST_F(LineToolTest, ProgressIsTheCountAsPrintfWritesItInTenColumns) {
    std::string expected;
    for (const long long count : {0LL,
                                  7LL,
                                  10LL,
                                  99LL,
                                  100LL,
                                  101LL,
                                  65536LL,
                                  99999999LL,
                                  123456789LL,
                                  1000000000LL,
                                  2147483647LL,
                                  2147483648LL,
                                  4294967296LL,
                                  9999999999LL,
                                  10000000000LL,
                                  123456789012345LL,
                                  9223372036854775807LL,
                                  -6LL,
                                  -10LL,
                                  -9223372036854775807LL - 1}) {
        WriteProgress(&StandardStreams.errors, count);
        std::array<char, 64> text;
        const int length =
            std::snprintf(text.data(), text.size(), "\rLines Processed %10lld", count);
        expected.append(text.data(), static_cast<std::size_t>(length));
    }
    EXPECT_EQ(Errors(), expected);
}

TEST_F(LineToolTest, CountRecordsWrittenShowsEveryTenthOfThem) {
    struct {
        std::int64_t before;
        std::int64_t count;
        std::vector<std::int64_t> shown;
    } const cases[] = {
        {0, 0, {}},
        {0, 9, {}},
        {0, 10, {10}},
        {9, 1, {10}},
        {10, 9, {}},
        {5, 26, {10, 20, 30}},
        // Across 2^31 and 2^32, where a 32-bit counter would wrap.
        {2147483640, 20, {2147483650, 2147483660}},
        {4294967290, 10, {4294967300}},
    };
    std::string expected; // standard error keeps what each case wrote
    for (const auto& c : cases) {
        CountRecordsWritten(&StandardStreams, c.before, c.count);
        for (const std::int64_t at : c.shown) {
            std::array<char, 64> text;
            const int length = std::snprintf(text.data(), text.size(), "\rLines Processed %10lld",
                                             static_cast<long long>(at));
            expected.append(text.data(), static_cast<std::size_t>(length));
        }
        EXPECT_EQ(Errors(), expected) << c.before << " + " << c.count;
    }
}

TEST_F(LineToolTest, TotalsAndCantOpenTexts) {
    WriteTotals(0, 0);
    WriteTotals(2147483647, 12);
    WriteTotals(2147483649, 4294967296);
    EXPECT_EQ(Errors(), "\rFinal lines processed:= 0, empty lines:= 0\r\n\r\n"
                        "\rFinal lines processed:= 2147483647, empty lines:= 12\r\n\r\n"
                        "\rFinal lines processed:= 2147483649, empty lines:= 4294967296\r\n\r\n");
    WriteCantOpen("no such.txt");
    WriteHeader();
    EXPECT_EQ(Output(), "\r\nCan't open input no such.txt TEXT|LEN|MD5|SHA1\r\n");
}

TEST_F(LineToolTest, ResetLineMd5PointsTheCurrentContextAtTheLineContext) {
    Md5Context other{};
    CurrentMd5Context = &other;
    LineState.lineMd5Context->digest.fill(0xAB);
    ResetLineMd5();
    EXPECT_EQ(CurrentMd5Context, LineState.lineMd5Context);
    for (const std::uint8_t byte : LineState.lineMd5Context->digest) {
        EXPECT_EQ(byte, 0);
    }
    // Another user of the pointer in between does not disturb the next record.
    Hash("abc\n");
    CurrentMd5Context = &other;
    Hash("abc\n");
    EXPECT_EQ(Output(), ExpectedRecord("abc") + ExpectedRecord("abc"));
}

TEST(UsageRequest, FirstCharacterHyphenOrSecondQuestionMark) {
    struct {
        const char* argument;
        bool request;
    } const cases[] = {
        {"-?", true}, {"-", true},         {"-h", true},  {"--help", true},
        {"/?", true}, {"??", true},        {"a?b", true}, {"?", false},
        {"", false},  {"file.txt", false}, {"a", false},  {"x-?", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsUsageRequest(c.argument), c.request) << '"' << c.argument << '"';
    }
}

TEST(OpenInput, RefusesWhatCannotBeReadAsAFile) {
    const std::string folder = testing::TempDir();
    EXPECT_EQ(OpenInput(""), -1);
    EXPECT_EQ(OpenInput((folder + "quorbel_no_such_file").c_str()), -1);
    EXPECT_EQ(OpenInput(folder.c_str()), -1) << "a directory";
    const int fd = OpenInput("/dev/null");
    EXPECT_GE(fd, 0);
    ::close(fd);
}

// Where a death test keeps the buffer it forgets, so that a leak checker sees it still reachable.
void* KeptBuffer = nullptr;

// Every allocation is checked: whichever fails, the process ends with the message and status 6.
TEST(AllocationDeathTest, EveryFailedAllocationEndsWithStatus6) {
    AllocateWorkBuffers(); // so that each case below has exactly one buffer to allocate
    const auto failOne = [](auto*& buffer, auto allocate) {
        KeptBuffer = buffer;
        buffer = nullptr;
        FailNothrowAllocations = true;
        allocate();
    };
    const auto exited = testing::ExitedWithCode(ExitNoMemory);
    const char* const message = "^Memory allocation error\r\n$";
    EXPECT_EXIT(failOne(LineState.md5HexText, AllocateWorkBuffers), exited, message);
    EXPECT_EXIT(failOne(LineState.sha1HexText, AllocateWorkBuffers), exited, message);
    EXPECT_EXIT(failOne(LineState.lineMd5Context, AllocateWorkBuffers), exited, message);
    EXPECT_EXIT(failOne(LineState.sha1DigestBuffer, AllocateWorkBuffers), exited, message);
    EXPECT_EXIT(failOne(LineState.lineMd5Context, ResetLineMd5), exited, message);
    EXPECT_EXIT(
        {
            FailNothrowAllocations = true;
            AllocateBlock(LineBufferSize);
        },
        exited, message);
}

} // namespace
