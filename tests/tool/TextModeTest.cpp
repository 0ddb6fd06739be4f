// Tests of the tool's text-mode streams. The reader is fed by a scripted read function, so that
// each case decides exactly which bytes every read(2) returns: that is where CR LF pairs straddle
// reads and where a terminal read ends. The writer writes into real files and pipes.
#include "tool/TextMode.h"

#include "tests/tool/CapturedFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

// One scripted read: the bytes it returns, or a failure with the given errno.
struct ScriptedRead {
    std::string bytes;
    int error = 0;
};

std::vector<ScriptedRead> Script;
std::size_t NextRead = 0;
std::size_t ReadsMade = 0;

// Returns the next scripted read, cut to size; past the script, the end of the input.
std::ptrdiff_t ReadScript(int, void* buffer, std::size_t size) {
    ++ReadsMade;
    if (NextRead == Script.size()) {
        return 0;
    }
    ScriptedRead& next = Script[NextRead];
    if (next.error != 0) {
        ++NextRead;
        errno = next.error;
        return -1;
    }
    const std::size_t length = std::min(size, next.bytes.size());
    next.bytes.copy(static_cast<char*>(buffer), length);
    next.bytes.erase(0, length);
    if (next.bytes.empty()) {
        ++NextRead;
    }
    return static_cast<std::ptrdiff_t>(length);
}

struct ReadResult {
    std::vector<std::string> lines;
    int readError = 0;
};

// Reads lines of at most count - 1 characters until the reader delivers nothing.
ReadResult ReadAllLines(std::vector<ScriptedRead> script, bool terminal, std::size_t count = 64,
                        std::size_t capacity = 16) {
    Script = std::move(script);
    NextRead = 0;
    ReadsMade = 0;
    std::vector<char> buffer(capacity);
    TextInput input = MakeTextInput(0, terminal, buffer.data(), buffer.size());
    input.read = ReadScript;
    ReadResult result;
    std::vector<char> line(count + 8, 'Z');
    while (const std::size_t stored = TextReadLine(&input, line.data(), count)) {
        EXPECT_LT(stored, count);
        EXPECT_EQ(line[stored], '\0') << "the line ends in a NUL after its characters";
        result.lines.emplace_back(line.data(), stored);
        if (result.lines.size() > 1000) {
            ADD_FAILURE() << "the reader does not stop";
            break;
        }
    }
    result.readError = input.readError;
    return result;
}

struct ReaderCase {
    const char* name;
    std::vector<ScriptedRead> reads;
    bool terminal;
    std::vector<std::string> lines;
};

void PrintTo(const ReaderCase& c, std::ostream* out) {
    *out << c.name;
}

class ReaderTest : public testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTest, DeliversTheTranslatedLines) {
    const ReaderCase& c = GetParam();
    const ReadResult result = ReadAllLines(c.reads, c.terminal);
    EXPECT_EQ(result.lines, c.lines);
    EXPECT_EQ(result.readError, 0);
}

const ReaderCase ReaderCases[] = {
    {"CrLfBecomesLf", {{"ab\r\ncd\r\n"}}, false, {"ab\n", "cd\n"}},
    {"CrLfAcrossTwoReads", {{"ab\r"}, {"\ncd\r"}, {"\n"}}, false, {"ab\n", "cd\n"}},
    {"CrCrLfKeepsOneCr", {{"ab\r\r\n"}}, false, {"ab\r\n"}},
    {"CrCrAcrossReadsThenLf", {{"ab\r"}, {"\r"}, {"\nc"}}, false, {"ab\r\n", "c"}},
    {"LoneCrStays", {{"a\rb\n"}}, false, {"a\rb\n"}},
    {"CrBeforeOtherByteInNextRead", {{"a\r"}, {"b\n"}}, false, {"a\rb\n"}},
    {"LastByteCrStays", {{"ab\r"}}, false, {"ab\r"}},
    {"LastLineWithoutLineEnd", {{"ab\ncd"}}, false, {"ab\n", "cd"}},
    {"LfCrStaysAsItIs", {{"a\n\rb"}}, false, {"a\n", "\rb"}},
    {"NulIsStoredLikeAnyByte", {{"a\0b\n"s}}, false, {"a\0b\n"s}},
    {"HighBytesUnchanged", {{"\x80\xff\xc3\xa9\r\n"}}, false, {"\x80\xff\xc3\xa9\n"}},
    {"EmptyInput", {}, false, {}},
    {"CtrlZEndsFileInput",
     {{"ab\ncd\x1a"
       "ef\n"},
      {"gh\n"}},
     false,
     {"ab\n", "cd"}},
    {"CtrlZFirstByte",
     {{"\x1a"
       "ab\n"}},
     false,
     {}},
    {"CtrlZAfterCrKeepsCr", {{"ab\r\x1a\n"}}, false, {"ab\r"}},
    {"CtrlZAfterHeldCr", {{"ab\r"}, {"\x1a\n"}}, false, {"ab\r"}},
    {"TerminalDeliversCtrlZAndDropsRestOfRead",
     {{"ab\x1a"
       "cd\n"},
      {"ef\n"}},
     true,
     {"ab\x1a"
      "ef\n"}},
    {"TerminalCtrlZAloneOnItsRead",
     {{"\x1a"}, {"x\n"}},
     true,
     {"\x1a"
      "x\n"}},
    {"TerminalTranslatesCrLfBeforeCtrlZ",
     {{"a\r\nb\x1a\r\n"}, {"c\n"}},
     true,
     {"a\n", "b\x1a"
             "c\n"}},
};

INSTANTIATE_TEST_SUITE_P(TextMode, ReaderTest, testing::ValuesIn(ReaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextReader, CtrlZInAFileReadsNothingAfterIt) {
    ReadAllLines({{"ab\x1a"}, {"more\n"}, {"more\n"}}, false);
    EXPECT_EQ(ReadsMade, 1u);
}

// Where a Ctrl-Z ended the input is counted in raw bytes read (CR LF pairs count two), across
// reads and refills of a small buffer, and the bytes after it in its read are told; a terminal's
// Ctrl-Z ends nothing and is not reported.
TEST(TextReader, ReportsWhereACtrlZEndedTheInput) {
    struct {
        const char* name;
        std::vector<ScriptedRead> reads;
        bool terminal;
        bool ctrlZ;
        std::uint64_t at;
        std::size_t after;
    } const cases[] = {
        {"first byte",
         {{"\x1a"
           "abc"}},
         false,
         true,
         0,
         3},
        {"after CR LF lines over reads", {{"ab\r\ncd\r"}, {"\nefgh\x1a"}}, false, true, 12, 0},
        {"beyond the buffer", {{std::string(40, 'x') + "\n\x1a\n\n"}}, false, true, 41, 2},
        {"none", {{"ab\ncd\n"}}, false, false, 0, 0},
        {"from a terminal",
         {{"ab\x1a"
           "cd\n"}},
         true,
         false,
         0,
         0},
    };
    for (const auto& c : cases) {
        Script = c.reads;
        NextRead = 0;
        std::vector<char> buffer(16);
        TextInput input = MakeTextInput(0, c.terminal, buffer.data(), buffer.size());
        input.read = ReadScript;
        std::vector<char> line(64);
        while (TextReadLine(&input, line.data(), line.size()) > 0) {
        }
        EXPECT_EQ(input.ctrlZ, c.ctrlZ) << c.name;
        if (c.ctrlZ) {
            EXPECT_EQ(input.ctrlZAt, c.at) << c.name;
            EXPECT_EQ(input.afterCtrlZ, c.after) << c.name;
        }
    }
}

// Lines longer than count - 1 characters arrive in pieces; the LF of a line that fills a piece
// exactly arrives as a piece of its own.
TEST(TextReader, LongLinesArriveInPieces) {
    const std::size_t count = 5; // four characters and the NUL
    struct {
        std::string input;
        std::vector<std::string> lines;
    } const cases[] = {
        {"abc\n", {"abc\n"}},         {"abcd\n", {"abcd", "\n"}},
        {"abcde\n", {"abcd", "e\n"}}, {"abc\r\nd", {"abc\n", "d"}},
        {"abcd\r\n", {"abcd", "\n"}}, {"abcdefghij", {"abcd", "efgh", "ij"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadAllLines({{c.input}}, false, count).lines, c.lines) << c.input;
    }
}

// What was read before the failure is not lost: it arrives as a last line, a waiting CR too.
TEST(TextReader, ReadErrorKeepsThePartialLineAndEndsTheInput) {
    for (const char* partial : {"cd", "cd\r"}) {
        const ReadResult result =
            ReadAllLines({{std::string("ab\n") + partial}, {"", EIO}, {"ef\n"}}, false);
        EXPECT_EQ(result.lines, (std::vector<std::string>{"ab\n", partial}));
        EXPECT_EQ(result.readError, EIO);
        EXPECT_EQ(ReadsMade, 2u) << "nothing is read after the failure";
    }
}

TEST(TextReader, ReadErrorOnTheFirstRead) {
    const ReadResult result = ReadAllLines({{"", EISDIR}}, false);
    EXPECT_TRUE(result.lines.empty());
    EXPECT_EQ(result.readError, EISDIR);
}

// The reading rules stated plainly, over the whole input at once: the reference that the
// buffered reader must agree with however the reads cut the input.
std::vector<std::string> PlainTextModeLines(const std::string& raw, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < raw.size() && raw[i] != CtrlZ; ++i) {
        if (raw[i] != '\r' || i + 1 == raw.size() || raw[i + 1] != '\n') {
            text += raw[i];
        }
    }
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text) {
        line += c;
        if (c == '\n' || line.size() == count - 1) {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

TEST(TextReader, AgreesWithThePlainRulesWhereverReadsEnd) {
    std::mt19937 generator(1994);
    // Rich in the bytes that the rules look at.
    const std::string alphabet = "ab\r\r\r\n\n\x1a"s + '\0';
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int round = 0; round < 3000; ++round) {
        std::string input(std::uniform_int_distribution<std::size_t>(0, 60)(generator), ' ');
        for (char& byte : input) {
            byte = alphabet[pick(generator)];
        }
        const std::size_t count = std::uniform_int_distribution<std::size_t>(2, 7)(generator);
        const std::size_t capacity = std::uniform_int_distribution<std::size_t>(2, 9)(generator);
        std::vector<ScriptedRead> reads;
        for (std::size_t at = 0; at < input.size();) {
            const std::size_t length = std::uniform_int_distribution<std::size_t>(1, 6)(generator);
            reads.push_back({input.substr(at, length)});
            at += length;
        }
        EXPECT_EQ(ReadAllLines(reads, false, count, capacity).lines,
                  PlainTextModeLines(input, count))
            << testing::PrintToString(input) << " count " << count << " capacity " << capacity;
    }
}

// Every LF becomes CR LF and nothing else changes, whatever the buffer size and wherever a
// CR LF falls across a flush.
TEST(TextWriter, EveryLfBecomesCrLf) {
    struct {
        std::string written;
        std::string expected;
    } const cases[] = {
        {"abc", "abc"},     {"\n", "\r\n"},   {"a\nb\n\n", "a\r\nb\r\n\r\n"},
        {"\r\n", "\r\r\n"}, {"a\rb", "a\rb"}, {"\0\x1a\x80\xff\n"s, "\0\x1a\x80\xff\r\n"s},
    };
    for (const std::size_t capacity : {1u, 2u, 3u, 4096u}) {
        for (const auto& c : cases) {
            CapturedFile file;
            std::vector<char> buffer(capacity);
            TextOutput output = MakeTextOutput(file.fd(), buffer.data(), buffer.size());
            TextWrite(&output, c.written.data(), c.written.size());
            EXPECT_TRUE(TextFlush(&output));
            EXPECT_EQ(file.Contents(), c.expected)
                << "capacity " << capacity << ", " << testing::PrintToString(c.written);
        }
    }
}

TEST(TextWriter, KeepsBytesUntilFlushedOrFull) {
    CapturedFile file;
    std::vector<char> buffer(8);
    TextOutput output = MakeTextOutput(file.fd(), buffer.data(), buffer.size());
    TextWrite(&output, "abc\n");
    EXPECT_EQ(file.Contents(), "") << "a record costs a copy, not a system call";
    TextWrite(&output, "defg");
    EXPECT_EQ(file.Contents(), "abc\r\ndef");
    EXPECT_TRUE(TextFlush(&output));
    EXPECT_EQ(file.Contents(), "abc\r\ndefg");
}

TEST(TextWriter, LongTextsPassThroughWhole) {
    CapturedFile file;
    std::vector<char> buffer(64);
    TextOutput output = MakeTextOutput(file.fd(), buffer.data(), buffer.size());
    std::string text;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        const char byte = static_cast<char>(i % 251);
        text += byte;
        expected += byte == '\n' ? "\r\n" : std::string(1, byte);
    }
    TextWrite(&output, text.data(), text.size());
    EXPECT_TRUE(TextFlush(&output));
    EXPECT_EQ(file.Contents(), expected);
}

TEST(TextWriter, ReportsTheFirstFailedWrite) {
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    std::vector<char> buffer(4);
    TextOutput output = MakeTextOutput(full, buffer.data(), buffer.size());
    TextWrite(&output, "ab");
    EXPECT_EQ(output.writeError, 0) << "nothing has been written yet";
    TextWrite(&output, "cdef\n");
    EXPECT_EQ(output.writeError, ENOSPC) << "the buffer filled and its write failed";
    EXPECT_FALSE(TextFlush(&output));
    EXPECT_EQ(output.writeError, ENOSPC);
    ::close(full);

    TextOutput closed = MakeTextOutput(full, buffer.data(), buffer.size());
    TextWrite(&closed, "x");
    EXPECT_FALSE(TextFlush(&closed));
    EXPECT_EQ(closed.writeError, EBADF);
}

TEST(TextWriter, WritesEverythingIntoAPipeThatTakesItInParts) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    const std::string text(200000, 'q');
    std::string received;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ends[0]);
        std::vector<char> buffer(65536);
        TextOutput output = MakeTextOutput(ends[1], buffer.data(), buffer.size());
        TextWrite(&output, text.data(), text.size());
        std::_Exit(TextFlush(&output) ? 0 : 1);
    }
    ::close(ends[1]);
    char chunk[1000];
    ssize_t got;
    while ((got = ::read(ends[0], chunk, sizeof chunk)) > 0) {
        received.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(received, text);
}

} // namespace
