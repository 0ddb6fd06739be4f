// The line rules (CutLines) against a model of the reader written from the rules alone: on whole
// inputs, fed a window at a time as a reader fills its buffer, and cut into chunks where WholeCut
// allows; and the record lengths that place records against the records the formatter writes.
#include "tool/LineRules.h"

#include "tests/tool/LineModel.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The lines CutLines visits, as the model writes them.
struct Collector {
    std::vector<ModelLine> lines;
    bool Line(const char* text, std::size_t length) {
        lines.push_back({false, std::string(text, length)});
        return true;
    }
    void Empty() { lines.push_back({true, {}}); }
};

// The bytes with the padding CutLines may read after them.
std::string Padded(std::string_view bytes) {
    std::string padded(bytes);
    padded.append(InputPadding, 'P');
    return padded;
}

bool HoldsNul(std::string_view bytes) {
    return bytes.find('\0') != std::string_view::npos;
}

std::vector<ModelLine> CutWhole(std::string_view bytes) {
    const std::string padded = Padded(bytes);
    Collector collector;
    const std::size_t used =
        CutLines(padded.data(), bytes.size(), true, HoldsNul(bytes), collector);
    EXPECT_EQ(used, bytes.size());
    return collector.lines;
}

// As a reader cuts: bytes arrive `window` at a time; after each arrival the lines whose end is
// known are taken, and the rest waits for more.
std::vector<ModelLine> CutInWindows(std::string_view bytes, std::size_t window) {
    Collector collector;
    std::size_t taken = 0;
    for (std::size_t arrived = 0; arrived < bytes.size();) {
        arrived = std::min(bytes.size(), arrived + window);
        const std::string waiting = Padded(bytes.substr(taken, arrived - taken));
        taken += CutLines(waiting.data(), arrived - taken, false, HoldsNul(bytes), collector);
    }
    const std::string rest = Padded(bytes.substr(taken));
    CutLines(rest.data(), rest.size() - InputPadding, true, HoldsNul(bytes), collector);
    return collector.lines;
}

std::string BeforeCtrlZ(const std::string& bytes) {
    return bytes.substr(0, bytes.find('\x1A'));
}

TEST(LineRulesTest, CutsTheLinesTheReaderDelivers) {
    std::vector<ModelCase> cases = ModelCases();
    cases.push_back({"mixed", ModelMixedInput(400, 7)});
    for (const ModelCase& c : cases) {
        const std::string bytes = BeforeCtrlZ(c.bytes);
        const std::vector<ModelLine> expected = ModelLines(bytes);
        EXPECT_EQ(CutWhole(bytes), expected) << c.name;
        for (const std::size_t window : {1, 2, 3, 64, 65, 4096, 32764, 32765, 32766, 100000}) {
            if (window < 64 && bytes.size() > 200000) {
                continue; // byte by byte through a long input proves nothing more
            }
            EXPECT_EQ(CutInWindows(bytes, window), expected) << c.name << ", window " << window;
        }
    }
}

// Wherever a reader stops filling a chunk, cutting it at WholeCut leaves two stretches that give,
// one after the other, exactly the lines of the whole.
TEST(LineRulesTest, ChunksCutWhereWholeCutSaysGiveTheLinesOfTheWhole) {
    std::vector<ModelCase> cases = ModelCases();
    cases.push_back({"mixed", ModelMixedInput(60, 11)});
    for (const ModelCase& c : cases) {
        const std::string bytes = BeforeCtrlZ(c.bytes);
        const std::vector<ModelLine> whole = ModelLines(bytes);
        // Every small fill, then ever sparser, and every fill beside a whole number of pieces,
        // where a stretch without an LF may hold a piece that the next byte still changes.
        std::set<std::size_t> fills;
        for (std::size_t filled = 1; filled <= bytes.size(); filled += 1 + filled / 7) {
            fills.insert(filled);
        }
        for (std::size_t pieces = PieceLength; pieces <= bytes.size() + 1; pieces += PieceLength) {
            for (const std::size_t filled : {pieces - 1, pieces, pieces + 1}) {
                if (filled <= bytes.size()) {
                    fills.insert(filled);
                }
            }
        }
        for (const std::size_t filled : fills) {
            const std::size_t lineEnd = bytes.rfind('\n', filled - 1);
            const std::size_t cut =
                WholeCut(lineEnd == std::string::npos ? 0 : lineEnd + 1, filled);
            ASSERT_LE(cut, filled);
            if (cut == 0) {
                continue;
            }
            std::vector<ModelLine> lines = CutWhole(std::string_view(bytes).substr(0, cut));
            const std::vector<ModelLine> after = CutWhole(std::string_view(bytes).substr(cut));
            lines.insert(lines.end(), after.begin(), after.end());
            ASSERT_EQ(lines, whole) << c.name << ", filled " << filled << ", cut at " << cut;
        }
    }
}

// Records are placed by RecordLength before they are formatted: it must be the formatter's count.
TEST(LineRulesTest, RecordLengthIsWhatTheFormatterWrites) {
    for (const std::size_t length : {1, 2, 9, 10, 99, 100, 999, 1000, 9999, 10000, 32763, 32764}) {
        const std::string text(length, 'r');
        std::string out(RecordHeadRoom(length) + RecordTailLength, '\0');
        EXPECT_EQ(FormatRecordFrame(out.data(), text.data(), length), RecordLength(length))
            << length;
    }
}

// After a failed write, the records wholly among the bytes written and the empty lines before the
// first that is not.
TEST(LineRulesTest, WholeRecordsAreThoseThatEndWithinTheBytesWritten) {
    const std::string bytes = "\nab\n\n\ncdef\n\n" + std::string(40000, 'g') + "\nhi\n\n";
    const std::vector<ModelLine> lines = ModelLines(bytes);
    std::vector<std::uint64_t> ends; // each record's end among the record bytes
    std::vector<std::int64_t> emptiesBefore;
    std::int64_t empties = 0;
    for (const ModelLine& line : lines) {
        if (line.empty) {
            ++empties;
            continue;
        }
        ends.push_back((ends.empty() ? 0 : ends.back()) + RecordLength(line.text.size()));
        emptiesBefore.push_back(empties);
    }
    const std::string padded = Padded(bytes);
    for (std::uint64_t limit = 0; limit <= ends.back() + 1; ++limit) {
        const auto whole = static_cast<std::size_t>(
            std::upper_bound(ends.begin(), ends.end(), limit) - ends.begin());
        WholeRecordCounter counter{limit};
        CutLines(padded.data(), bytes.size(), true, false, counter);
        ASSERT_EQ(counter.tally.records, static_cast<std::int64_t>(whole)) << limit;
        ASSERT_EQ(counter.tally.recordBytes, whole == 0 ? 0 : ends[whole - 1]) << limit;
        ASSERT_EQ(counter.tally.emptyLines, whole < ends.size() ? emptiesBefore[whole] : empties)
            << limit;
        if (limit > 200 && limit + 200 < ends.back()) {
            limit += 97; // the long record's middle holds no boundary
        }
    }
}

} // namespace
