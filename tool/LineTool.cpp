#include "tool/LineTool.h"

#include "digest/HexText.h"
#include "digest/Sha1.h"
#include "platform/Interrupts.h"
#include "tool/LineBatch.h"
#include "tool/Record.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view HeaderText = "TEXT|LEN|MD5|SHA1\n";
constexpr std::string_view ProgressText = "\rLines Processed ";
constexpr std::size_t ProgressWidth = 10;
constexpr std::string_view TotalsText = "\rFinal lines processed:= ";
constexpr std::string_view TotalsEmptyText = ", empty lines:= ";
constexpr std::string_view TotalsEndText = "\n\n";
constexpr std::string_view CantOpenText = "\nCan't open input ";
constexpr std::string_view NoMemoryText = "Memory allocation error\n";
constexpr std::string_view ReadErrorText = "Error reading input: ";
constexpr std::string_view WriteErrorText = "Error writing output: ";
constexpr std::string_view UsageText =
    "\n\n"
    "QUORBEL\n"
    "A simple program to hash lines of text\n"
    "The program takes a text file containine lines of text\n"
    "It calculates the MD5 and SHA1 of each line (excluding the CR/LF)\n"
    "Prints to the screen, original line, line length, MD5, SHA1\n"
    "The fields are pipe delimeted to it can be easily imported to Excel\n"
    "\nCommand line is:  quorbel   inputfilename\n"
    "\n\nSample output\n"
    "TEXT|LEN|MD5|SHA1\n"
    "ABCD|4|CB08CA4A7BB5F9683C19133A84872CA7|FB2F85C88567F3C8CE9B799C7C54642D0C7B41F6\n"
    "\nInput can be redirected     quorbel         < input_file\n"
    "Output can be redirected    quorbel input   > output_file\n"
    "redirect in and out         quorbel < input > output_file \n";

constexpr std::size_t Md5HexTextSize = 256;
constexpr std::size_t Sha1HexTextSize = 512;
constexpr std::size_t Sha1DigestBufferSize = 320;

// Output buffers are large so that a record costs a copy, not a system call. Standard error's is
// smaller: it mostly holds progress, which must reach a watching person soon.
constexpr std::size_t OutputBufferSize = 64 * 1024;
constexpr std::size_t ErrorBufferSize = 8 * 1024;

std::array<char, OutputBufferSize> OutputBuffer;
std::array<char, ErrorBufferSize> ErrorBuffer;

void Write(TextOutput* output, std::string_view text) {
    TextWrite(output, text.data(), text.size());
}

void WriteDecimal(TextOutput* output, std::int64_t value) {
    std::array<char, MaxDecimalLength> text;
    TextWrite(output, text.data(), FormatDecimal(text.data(), value));
}

[[noreturn]] void ReportNoMemory() {
    Write(&Tool.errors, NoMemoryText);
    EndProgram(ExitNoMemory);
}

// True when a read of the descriptor would return at once: bytes, the end or an error wait.
bool InputReady(int fd) {
    pollfd query{fd, POLLIN, 0};
    return ::poll(&query, 1, 0) > 0;
}

// Waits until the input can be read or a stop signal is caught; false for the signal.
bool WaitForInput(int fd) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {StopSignalWakeFd(), POLLIN, 0}};
    while (StopSignalCaught() == 0) {
        // A descriptor that poll cannot judge is read as it is.
        if (::poll(watched, 2, -1) >= 0 || errno != EINTR) {
            break;
        }
    }
    return StopSignalCaught() == 0;
}

// Reads the tool's input. Lines of the batch path that are waiting go out first when the read
// may wait for more input, so that a person typing, or a slow producer, sees the record of every
// line it has sent; before a terminal read they always do, as all output does. A stop signal ends
// the input: the read returns nothing.
std::ptrdiff_t ReadToolInput(int fd, void* buffer, std::size_t size) {
    const FlushPolicy& policy = Tool.flush;
    LineBatch* const batch = Tool.batch;
    const bool waiting = batch != nullptr && batch->written < batch->count;
    const bool showRecords =
        waiting && (policy.inputIsTerminal || (policy.inputMayWait && !InputReady(fd)));
    if (showRecords) {
        WriteBatchRecords(batch);
    }
    FlushBeforeRead(showRecords);
    if (policy.inputMayWait && !WaitForInput(fd)) {
        return 0;
    }
    while (StopSignalCaught() == 0) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
    return 0;
}

} // namespace

LineToolState Tool{
    // Standard output holds records: a write error leaves no torn one at the end of a file.
    .output = {STDOUT_FILENO, OutputBuffer.data(), OutputBuffer.size(), 0, 0, 0, 0, true},
    .errors = {STDERR_FILENO, ErrorBuffer.data(), ErrorBuffer.size(), 0, 0, 0, 0, false},
    .lineBuffer = nullptr,
    .md5HexText = nullptr,
    .sha1HexText = nullptr,
    .lineMd5Context = nullptr,
    .sha1DigestBuffer = nullptr,
    .recordCounter = 0,
    .showProgress = true,
    .flush = {},
    .batch = nullptr,
};

void WriteProgress(std::int64_t records) {
    // Millions of these for a large input: formatted in place, two digits per step.
    static constexpr std::array<char, 200> Pairs = [] {
        std::array<char, 200> pairs{};
        for (std::size_t k = 0; k < 100; ++k) {
            pairs[2 * k] = static_cast<char>('0' + k / 10);
            pairs[2 * k + 1] = static_cast<char>('0' + k % 10);
        }
        return pairs;
    }();
    if (records < 0) {
        // Not a count; written as printf would, for a caller that passes one anyway.
        std::array<char, MaxDecimalLength> digits;
        const std::size_t length = FormatDecimal(digits.data(), records);
        Write(&Tool.errors, ProgressText);
        for (std::size_t pad = length; pad < ProgressWidth; ++pad) {
            Write(&Tool.errors, " ");
        }
        TextWriteVerbatim(&Tool.errors, digits.data(), length);
        return;
    }
    // Right-aligned in ProgressWidth columns, or as wide as the count needs.
    std::array<char, MaxDecimalLength> digits;
    char* digit = digits.data() + digits.size();
    auto value = static_cast<std::uint64_t>(records);
    while (value >= 100) {
        digit -= 2;
        std::memcpy(digit, &Pairs[2 * (value % 100)], 2);
        value /= 100;
    }
    if (value >= 10) {
        digit -= 2;
        std::memcpy(digit, &Pairs[2 * value], 2);
    } else {
        *--digit = static_cast<char>('0' + value);
    }
    const auto length = static_cast<std::size_t>(digits.data() + digits.size() - digit);
    const std::size_t field = std::max(length, ProgressWidth);
    char* const out = TextRoom(&Tool.errors, ProgressText.size() + field);
    std::memcpy(out, ProgressText.data(), ProgressText.size());
    std::memset(out + ProgressText.size(), ' ', field - length);
    std::memcpy(out + ProgressText.size() + field - length, digit, length);
    TextAdvance(&Tool.errors, ProgressText.size() + field);
}

void CountRecordsWritten(std::int64_t before, std::int64_t count) {
    if (!Tool.showProgress) {
        return;
    }
    for (std::int64_t at = (before / ProgressInterval + 1) * ProgressInterval; at <= before + count;
         at += ProgressInterval) {
        WriteProgress(at);
    }
}

void FlushBeforeRead(bool showRecords) {
    FlushPolicy& policy = Tool.flush;
    if (policy.inputIsTerminal || showRecords) {
        TextFlush(&Tool.output);
    }
    if (policy.inputIsTerminal) {
        TextFlush(&Tool.errors);
    } else if (Tool.errors.used > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (policy.inputMayWait || now - policy.lastProgressFlush >= ProgressFlushInterval) {
            TextFlush(&Tool.errors);
            policy.lastProgressFlush = now;
        }
    }
}

bool IsUsageRequest(const char* argument) {
    return argument[0] == '-' || (argument[0] != '\0' && argument[1] == '?');
}

void PrintUsage(int status) {
    Write(&Tool.output, UsageText);
    EndProgram(status);
}

void* AllocateBlock(std::size_t size) {
    void* block = ::operator new(size, std::nothrow);
    if (block == nullptr) {
        ReportNoMemory();
    }
    return block;
}

void AllocateWorkBuffers() {
    if (Tool.md5HexText == nullptr) {
        Tool.md5HexText = static_cast<char*>(AllocateBlock(Md5HexTextSize));
    }
    if (Tool.sha1HexText == nullptr) {
        Tool.sha1HexText = static_cast<char*>(AllocateBlock(Sha1HexTextSize));
    }
    if (Tool.lineMd5Context == nullptr) {
        Tool.lineMd5Context = static_cast<Md5Context*>(AllocateBlock(sizeof(Md5Context)));
    }
    if (Tool.sha1DigestBuffer == nullptr) {
        Tool.sha1DigestBuffer = static_cast<std::uint8_t*>(AllocateBlock(Sha1DigestBufferSize));
    }
}

void ResetLineMd5() {
    if (Tool.lineMd5Context == nullptr) {
        Tool.lineMd5Context = static_cast<Md5Context*>(AllocateBlock(sizeof(Md5Context)));
    }
    CurrentMd5Context = Tool.lineMd5Context;
    Tool.lineMd5Context->digest.fill(0);
    Md5Init(Tool.lineMd5Context);
}

int HashLine(char* line) {
    std::size_t length = std::strlen(line);
    if (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
        line[--length] = '\0';
    }
    auto* const text = reinterpret_cast<std::uint8_t*>(line);
    const auto textLength = static_cast<std::uint32_t>(length);

    ResetLineMd5();
    Md5Update(CurrentMd5Context, text, textLength);
    Md5Final(CurrentMd5Context);
    WriteHexDigest(Tool.md5HexText, CurrentMd5Context->digest.data(), Md5DigestLength);

    // The head, with the text, goes out before the SHA-1 update, which may overwrite the text in
    // the line buffer.
    char* const head = TextRoom(&Tool.output, RecordHeadRoom(length));
    TextAdvance(&Tool.output,
                FormatRecordHead(head, line, length, CurrentMd5Context->digest.data()));

    Sha1Context sha1;
    Sha1Init(&sha1);
    Sha1Update(&sha1, text, textLength);
    Sha1Final(Tool.sha1DigestBuffer, &sha1);
    WriteHexDigest(Tool.sha1HexText, Tool.sha1DigestBuffer, Sha1DigestLength);
    FormatRecordTail(TextRoom(&Tool.output, RecordTailLength), Tool.sha1DigestBuffer);
    TextAdvance(&Tool.output, RecordTailLength);

    CountRecord();
    return static_cast<int>(static_cast<std::uint32_t>(Tool.recordCounter));
}

bool OutputAndErrorsShareTerminal() {
    struct stat output;
    struct stat errors;
    // A terminal is known by its device number, whichever name or descriptor reaches it.
    return ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1 &&
           ::fstat(STDOUT_FILENO, &output) == 0 && ::fstat(STDERR_FILENO, &errors) == 0 &&
           output.st_rdev == errors.st_rdev;
}

int OpenInput(const char* name) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TextInput MakeToolInput(int fd, char* buffer, std::size_t capacity) {
    FlushPolicy& policy = Tool.flush;
    policy.inputIsTerminal = ::isatty(fd) == 1;
    struct stat status;
    policy.inputMayWait = ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode);
    policy.lastProgressFlush = std::chrono::steady_clock::now();
    TextInput input = MakeTextInput(fd, policy.inputIsTerminal, buffer, capacity);
    input.read = ReadToolInput;
    return input;
}

void WriteHeader() {
    Write(&Tool.output, HeaderText);
}

void WriteCantOpen(const char* name) {
    Write(&Tool.output, CantOpenText);
    TextWrite(&Tool.output, name);
    Write(&Tool.output, " ");
}

// "\rFinal lines processed:= %lld, empty lines:= %lld\n\n"
void WriteTotals(std::int64_t records, std::int64_t emptyLines) {
    Write(&Tool.errors, TotalsText);
    WriteDecimal(&Tool.errors, records);
    Write(&Tool.errors, TotalsEmptyText);
    WriteDecimal(&Tool.errors, emptyLines);
    Write(&Tool.errors, TotalsEndText);
}

void WriteReadError(int error) {
    Write(&Tool.errors, ReadErrorText);
    TextWrite(&Tool.errors, std::strerror(error));
    Write(&Tool.errors, "\n");
}

void EndProgram(int status) {
    if (TextFlush(&Tool.output) && ::close(Tool.output.fd) != 0) {
        Tool.output.writeError = errno;
    }
    if (Tool.output.writeError != 0) {
        Write(&Tool.errors, WriteErrorText);
        TextWrite(&Tool.errors, std::strerror(Tool.output.writeError));
        Write(&Tool.errors, "\n");
        status = ExitWriteError;
    }
    TextFlush(&Tool.errors);
    // A stop signal that came while the tool finished still ends it, as callers expect.
    if (const int signal = StopSignalCaught()) {
        EndByStopSignal(signal);
    }
    std::exit(status);
}

void EndByStopSignalCaught(int signal) {
    TextFlush(&Tool.output);
    TextFlush(&Tool.errors);
    EndByStopSignal(signal);
}
