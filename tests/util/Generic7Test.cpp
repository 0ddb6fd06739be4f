// The floor of Generic7: exit statuses, allocation in four-byte units, the diagnostic layout.
#include "util/Generic7.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(AllocBuffer, GivesDistinctWritableBlocksOfFourByteUnits) {
    struct Case {
        std::int32_t units;
        std::size_t bytes;
    };
    // 0 units is a valid block with no usable bytes; 3 and 260 check the unit size.
    for (const Case c : {Case{0, 0}, Case{3, 12}, Case{64, 256}, Case{260, 1040}}) {
        auto* a = static_cast<unsigned char*>(AllocBuffer(c.units));
        auto* b = static_cast<unsigned char*>(AllocBuffer(c.units));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(a, b) << c.units;
        std::memset(a, 0xA5, c.bytes); // AddressSanitizer catches a short block here
        std::free(a);
        std::free(b);
    }
}

// The four lines of the line-100 diagnostic and status 6, for every count that cannot be met.
TEST(AllocBufferDeathTest, EndsWithStatusSixWhenTheBlockCannotBeHad) {
    const char* expected = "\nGeneric7\n100\nnot enough memory for buffer\n";
    // 2^30 units and negative counts do not fit a 32-bit byte count; 2^30 - 1 units is ~4 GiB,
    // which a small address-space limit refuses.
    for (const std::int32_t units : {std::int32_t{1} << 30, std::int32_t{-1}, INT32_MIN}) {
        EXPECT_EXIT(AllocBuffer(units), testing::ExitedWithCode(6),
                    "^" + std::string(expected) + "$")
            << units;
    }
}

TEST(ExitProgramDeathTest, FlushesStdoutAndEndsWithTheStatus) {
    const std::string path = testing::TempDir() + "exit_program_stdout.txt";
    for (const std::int32_t status : {0, 1, 3, 6}) {
        std::remove(path.c_str());
        EXPECT_EXIT(
            {
                if (std::freopen(path.c_str(), "w", stdout) == nullptr) {
                    std::abort();
                }
                std::fputs("pending", stdout); // still buffered when ExitProgram runs
                ExitProgram(status);
            },
            testing::ExitedWithCode(status), "");
        std::FILE* written = std::fopen(path.c_str(), "r");
        ASSERT_NE(written, nullptr);
        char text[16] = {};
        EXPECT_EQ(std::fread(text, 1, sizeof text - 1, written), 7u);
        std::fclose(written);
        EXPECT_STREQ(text, "pending") << status;
    }
}

TEST(WriteDiagnostic, LaysOutSourceLineAndMessage) {
    testing::internal::CaptureStderr();
    WriteDiagnostic("\n%s\n%d\nerror opening %s\n", Generic7SourceName, 392, "x.dat");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nGeneric7\n392\nerror opening x.dat\n");
}

TEST(ExitStatusNames, SpellsEveryStatusAsGiven) {
    const std::string blanks(38, ' ');
    const ExitStatusName expected[] = {
        {0, "NORMAL_EXIT"},         {1, "USER_ABORTED"},        {2, "INPUT_FILE"},
        {3, "OUTPUT_FILE"},         {4, "PARAMATER_FILE"},      {5, "ILLEGAL or INCOMPLETE OPTION"},
        {6, "INSUFFICIENT MEMORY"}, {7, "OTHER_EXIT"},          {8, "WRITE_ERROR"},
        {10, "READ_ERROR"},         {12, "NON_SPECIFIC ERROR"}, {13, blanks.c_str()},
        {14, blanks.c_str()},       {15, blanks.c_str()},
    };
    ASSERT_EQ(std::size(ExitStatusNames), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(ExitStatusNames[i].status, expected[i].status) << i;
        EXPECT_STREQ(ExitStatusNames[i].name, expected[i].name) << i;
    }
}

} // namespace
