// The line pipeline run in the test's process on files of the test: every way of reading (at
// offsets by every thread, or in order by one reader), every way of writing (records placed at
// their offsets, or written in order), one to four threads and chunks from one byte up must give
// the records, progress lines and counts of the model reader, with OpenSSL's digests. Byte ranges
// and the size-only pass, which the cluster's nodes run, are checked the same way.
#include "tool/LinePipeline.h"

#include "tests/support/DigestOracle.h"
#include "tests/tool/CapturedFile.h"
#include "tests/tool/LineModel.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Expected {
    std::string records;
    std::string progress;
    LineTally tally;
};

Expected ExpectedOf(std::string_view bytes) {
    Expected expected{};
    for (const ModelLine& line : ModelLines(bytes)) {
        if (line.empty) {
            ++expected.tally.emptyLines;
            continue;
        }
        const std::string record = line.text + "|" + std::to_string(line.text.size()) + "|" +
                                   OracleHex(EVP_md5(), line.text.data(), line.text.size()) + "|" +
                                   OracleHex(EVP_sha1(), line.text.data(), line.text.size()) +
                                   "\r\n";
        expected.records += record;
        ++expected.tally.records;
        expected.tally.recordBytes += record.size();
        if (expected.tally.records % 10 == 0) {
            std::array<char, 64> text;
            const int length = std::snprintf(text.data(), text.size(), "\rLines Processed %10lld",
                                             static_cast<long long>(expected.tally.records));
            expected.progress.append(text.data(), static_cast<std::size_t>(length));
        }
    }
    return expected;
}

struct Mode {
    std::size_t threads;
    bool atOffsets;
    bool placed;
    std::size_t chunkBytes;
};

std::string Describe(const Mode& mode) {
    return std::to_string(mode.threads) + " threads, " +
           (mode.atOffsets ? "read at offsets" : "read in order") + ", " +
           (mode.placed ? "placed" : "written in order") + ", chunks of " +
           (mode.chunkBytes == 0 ? std::string("any size") : std::to_string(mode.chunkBytes));
}

constexpr std::string_view OutputBefore = "before"; // placed records go after what was there

// Runs the pipeline on the bytes in `input` from `start` to `end`, and checks what it wrote.
struct PipelineRun {
    LineJobResult result;
    std::string output;
    std::string errors;
};

PipelineRun RunPipeline(const CapturedFile& input, const Mode& mode, std::uint64_t start = 0,
                        std::uint64_t end = ToFileEnd, bool sizeOnly = false) {
    CapturedFile output;
    CapturedFile errors;
    std::vector<char> outputBuffer(64 * 1024);
    std::vector<char> errorBuffer(8 * 1024);
    ToolStreams streams{};
    streams.output = MakeTextOutput(output.fd(), outputBuffer.data(), outputBuffer.size());
    streams.output.wholeLines = true;
    streams.errors = MakeTextOutput(errors.fd(), errorBuffer.data(), errorBuffer.size());
    streams.showProgress = true;
    EXPECT_EQ(::pwrite(output.fd(), OutputBefore.data(), OutputBefore.size(), 0),
              static_cast<ssize_t>(OutputBefore.size()));
    EXPECT_EQ(::lseek(output.fd(), static_cast<off_t>(OutputBefore.size()), SEEK_SET),
              static_cast<off_t>(OutputBefore.size()));
    EXPECT_EQ(::lseek(input.fd(), static_cast<off_t>(start), SEEK_SET), static_cast<off_t>(start));

    LineJob job{};
    job.input = input.fd();
    job.inputAtOffsets = mode.atOffsets;
    job.inputStart = start;
    job.inputEnd = end;
    job.sizeOnly = sizeOnly;
    job.placed = mode.placed;
    job.output = output.fd();
    job.outputStart = OutputBefore.size();
    job.threads = mode.threads;
    job.chunkBytes = mode.chunkBytes;
    PipelineRun run;
    run.result = RunLinePipeline(job, &streams);
    EXPECT_TRUE(TextFlush(&streams.output));
    EXPECT_TRUE(TextFlush(&streams.errors));
    run.output = output.Contents();
    run.errors = errors.Contents();
    EXPECT_EQ(run.output.substr(0, OutputBefore.size()), OutputBefore);
    run.output.erase(0, OutputBefore.size());
    return run;
}

void WriteInput(const CapturedFile& file, std::string_view bytes) {
    ASSERT_EQ(::pwrite(file.fd(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
}

void ExpectRun(const PipelineRun& run, const Expected& expected, const std::string& what) {
    EXPECT_EQ(run.output, expected.records) << what;
    EXPECT_EQ(run.errors, expected.progress) << what;
    EXPECT_EQ(run.result.tally.records, expected.tally.records) << what;
    EXPECT_EQ(run.result.tally.emptyLines, expected.tally.emptyLines) << what;
    EXPECT_EQ(run.result.tally.recordBytes, expected.tally.recordBytes) << what;
    EXPECT_EQ(run.result.readError, 0) << what;
    EXPECT_EQ(run.result.writeError, 0) << what;
}

std::vector<Mode> EveryMode(const std::vector<std::size_t>& chunkSizes) {
    std::vector<Mode> modes;
    for (const std::size_t threads : {1, 2, 4}) {
        for (const bool atOffsets : {true, false}) {
            for (const bool placed : {true, false}) {
                for (const std::size_t chunkBytes : chunkSizes) {
                    modes.push_back({threads, atOffsets, placed, chunkBytes});
                }
            }
        }
    }
    return modes;
}

TEST(LinePipelineTest, EveryWayGivesTheModelsRecordsProgressAndCounts) {
    for (const ModelCase& c : ModelCases()) {
        CapturedFile input;
        WriteInput(input, c.bytes);
        const Expected expected = ExpectedOf(c.bytes);
        const bool large = c.bytes.size() > 50000;
        for (const Mode& mode : EveryMode(large ? std::vector<std::size_t>{0, 700}
                                                : std::vector<std::size_t>{0, 1, 3, 64})) {
            const PipelineRun run = RunPipeline(input, mode);
            ExpectRun(run, expected, std::string(c.name) + ": " + Describe(mode));
            // Both readers report the Ctrl-Z that ended the input, and where it lies.
            const std::size_t ctrlZ = c.bytes.find('\x1A');
            EXPECT_EQ(run.result.ctrlZ, ctrlZ != std::string::npos) << c.name << Describe(mode);
            if (run.result.ctrlZ) {
                EXPECT_EQ(run.result.ctrlZAt, ctrlZ) << c.name << Describe(mode);
            }
            if (mode.atOffsets) {
                EXPECT_EQ(run.result.inputEnd, std::min(ctrlZ, c.bytes.size())) << c.name;
            }
        }
    }
}

// Many lines of every kind, chunk ends falling everywhere among them; and a Ctrl-Z early in such
// an input, with chunks after it already claimed by other threads when it is found.
TEST(LinePipelineTest, MixedLinesInChunksOfEverySize) {
    const std::string mixed = ModelMixedInput(500, 3) + std::string(100000, 'x') + "\n" +
                              ModelMixedInput(20000, 5).substr(0, 300000);
    const std::string early = ModelMixedInput(300, 4);
    for (const std::string& bytes : {mixed, early + "\x1A" + mixed}) {
        CapturedFile input;
        WriteInput(input, bytes);
        const Expected expected = ExpectedOf(bytes);
        const std::size_t ctrlZ = bytes.find('\x1A');
        for (const Mode& mode : EveryMode({0, 1000, 40000})) {
            const PipelineRun run = RunPipeline(input, mode);
            ExpectRun(run, expected, Describe(mode));
            EXPECT_EQ(run.result.ctrlZ, ctrlZ != std::string::npos) << Describe(mode);
            if (run.result.ctrlZ) {
                EXPECT_EQ(run.result.ctrlZAt, ctrlZ) << Describe(mode);
            }
            if (mode.atOffsets) {
                EXPECT_EQ(run.result.inputEnd, std::min(ctrlZ, bytes.size())) << Describe(mode);
            }
        }
    }
}

// Threads claim the chunks after a Ctrl-Z while the chunk holding it is still being read; none of
// their records may reach the output. The race is narrow, so it is run many times, at many places.
TEST(LinePipelineTest, NothingAfterTheFirstCtrlZIsPlaced) {
    const std::string lines = ModelMixedInput(200, 12);
    for (std::size_t at = 100; at < lines.size(); at += lines.size() / 40) {
        const std::string bytes = lines.substr(0, at) + "\x1A" + lines;
        CapturedFile input;
        WriteInput(input, bytes);
        const Expected expected = ExpectedOf(bytes);
        for (const std::size_t chunkBytes : {16, 64, 256}) {
            const Mode mode{4, true, true, chunkBytes};
            for (int round = 0; round < 4; ++round) {
                const PipelineRun run = RunPipeline(input, mode);
                ExpectRun(run, expected, "Ctrl-Z at " + std::to_string(at) + ", " + Describe(mode));
                EXPECT_TRUE(run.result.ctrlZ);
                EXPECT_EQ(run.result.inputEnd, at);
            }
        }
    }
}

// A byte range of a file that starts and ends at line starts, as the cluster's nodes read it: its
// records, or, size only, just their counts.
TEST(LinePipelineTest, AByteRangeAndItsSizeOnlyPass) {
    const std::string bytes = ModelMixedInput(3000, 9);
    CapturedFile input;
    WriteInput(input, bytes);
    const std::size_t start = bytes.find('\n', bytes.size() / 3) + 1;
    const std::size_t end = bytes.find('\n', 2 * bytes.size() / 3) + 1;
    const Expected expected = ExpectedOf(std::string_view(bytes).substr(start, end - start));
    for (const Mode& mode : EveryMode({0, 5000})) {
        if (!mode.atOffsets) {
            continue;
        }
        ExpectRun(RunPipeline(input, mode, start, end), expected, "range, " + Describe(mode));
        const PipelineRun sized = RunPipeline(input, mode, start, end, true);
        EXPECT_EQ(sized.output, "") << Describe(mode);
        EXPECT_EQ(sized.result.tally.records, expected.tally.records) << Describe(mode);
        EXPECT_EQ(sized.result.tally.emptyLines, expected.tally.emptyLines) << Describe(mode);
        EXPECT_EQ(sized.result.tally.recordBytes, expected.tally.recordBytes) << Describe(mode);
        EXPECT_EQ(sized.result.inputEnd, end) << Describe(mode);
    }
}

} // namespace
