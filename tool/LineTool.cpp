/*
 * Turns each input line into a TEXT|LEN|MD5|SHA1 record on standard output, with progress lines,
 * messages and totals on standard error, and ends the process in the ways the tool needs. Both
 * streams are buffered in static arrays through StandardStreams. The line work buffers and record
 * counter live in LineState and are allocated before hashing. HashLine computes the MD5, writes
 * the record head into the output buffer, then computes the SHA-1 and writes the tail before
 * counting the record toward progress. EndProgram writes out standard output, closes it, reports
 * any write error on standard error and then writes that stream out. The *Bytes functions run the
 * same writers into a 256-byte local buffer to return the exact bytes.
 */
#include "tool/LineTool.h"

#include "digest/HexText.h"
#include "digest/Sha1.h"
#include "platform/Interrupts.h"
#include "tool/Record.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Shared by WriteHeader and HeaderBytes, so the header written and the header returned as bytes
// are the same.
constexpr std::string_view HeaderText = "TEXT|LEN|MD5|SHA1\n";
// Starts with CR and has no line end, so on a terminal each progress line overwrites the one
// before.
constexpr std::string_view ProgressText = "\rLines Processed ";
// A minimum width only: a count with more digits widens the field and is never cut.
constexpr std::size_t ProgressWidth = 10;
constexpr std::string_view TotalsText = "\rFinal lines processed:= ";
constexpr std::string_view TotalsEmptyText = ", empty lines:= ";
constexpr std::string_view TotalsEndText = "\n\n";
constexpr std::string_view CantOpenText = "\nCan't open input ";
constexpr std::string_view CantOpenReasonText = "quorbel: cannot open ";
constexpr std::string_view InputIsOutputText = ": input file is output file\n";
constexpr std::string_view CtrlZEndText = "quorbel: the input ended at a Ctrl-Z (0x1A) at byte ";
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

// Sizes of the blocks AllocateWorkBuffers makes; each is larger than its contents, e.g. 256 bytes
// for MD5's 32 digits and a NUL.
constexpr std::size_t Md5HexTextSize = 256;
constexpr std::size_t Sha1HexTextSize = 512;
constexpr std::size_t Sha1DigestBufferSize = 320;

// Output buffers are large so that a record costs a copy, not a system call. Standard error's
// mostly holds progress, which goes out on its own schedule (FlushPolicy) to a watching person;
// its size only sets how often a fast run writes the progress lines of millions of records.
constexpr std::size_t OutputBufferSize = 64 * 1024;
constexpr std::size_t ErrorBufferSize = 64 * 1024;

// Static storage, so PrintUsage and ReportNoMemory can write without allocating anything.
std::array<char, OutputBufferSize> OutputBuffer;
std::array<char, ErrorBufferSize> ErrorBuffer;

void Write(TextOutput* output, std::string_view text) {
    TextWrite(output, text.data(), text.size());
}

// MaxDecimalLength is 20, room for the longest value, "-9223372036854775808".
void WriteDecimal(TextOutput* output, std::int64_t value) {
    std::array<char, MaxDecimalLength> text;
    TextWrite(output, text.data(), FormatDecimal(text.data(), value));
}

} // namespace

ToolStreams StandardStreams{
    // Standard output holds records: a write error leaves no torn one at the end of a file.
    .output = {STDOUT_FILENO, OutputBuffer.data(), OutputBuffer.size(), 0, 0, 0, 0, true},
    .errors = {STDERR_FILENO, ErrorBuffer.data(), ErrorBuffer.size(), 0, 0, 0, 0, false},
    .showProgress = true,
    .flush = {},
};

// Zero-initialized, so every buffer pointer starts null; AllocateWorkBuffers and ResetLineMd5
// allocate only what is still null.
HashLineState LineState{};

void WriteProgress(TextOutput* errors, std::int64_t records) {
    // Millions of these for a large input: formatted in place, two digits per step.
    static constexpr std::array<char, 200> Pairs = [] {
        std::array<char, 200> pairs{};
        for (std::size_t k = 0; k < 100; ++k) {
            pairs[2 * k] = static_cast<char>('0' + k / 10);
            pairs[2 * k + 1] = static_cast<char>('0' + k % 10);
        }
        return pairs;
    }();
    // Example: -5 formats as "-5", length 2, so eight single-space writes come before it.
    if (records < 0) {
        // Not a count; written as printf would, for a caller that passes one anyway.
        std::array<char, MaxDecimalLength> digits;
        const std::size_t length = FormatDecimal(digits.data(), records);
        Write(errors, ProgressText);
        for (std::size_t pad = length; pad < ProgressWidth; ++pad) {
            Write(errors, " ");
        }
        TextWriteVerbatim(errors, digits.data(), length);
        return;
    }
    // Right-aligned in ProgressWidth columns, or as wide as the count needs.
    std::array<char, MaxDecimalLength> digits;
    // Digits fill from the array's end backwards. For 12345: "45", then "23", then the lone '1',
    // giving length 5, a field of 10 and 5 leading spaces.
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
    // Prefix, padding and digits go into one reserved run and are committed by a single
    // TextAdvance.
    char* const out = TextRoom(errors, ProgressText.size() + field);
    std::memcpy(out, ProgressText.data(), ProgressText.size());
    std::memset(out + ProgressText.size(), ' ', field - length);
    std::memcpy(out + ProgressText.size() + field - length, digit, length);
    TextAdvance(errors, ProgressText.size() + field);
}

void CountRecordsWritten(ToolStreams* streams, std::int64_t before, std::int64_t count) {
    if (!streams->showProgress) {
        return;
    }
    // Starts at the first multiple of ProgressInterval above `before`. With before = 19 and count
    // = 1, at = 20 ≤ 20, so 20 is written. With before = 20, at = 30 > 21, so nothing is.
    for (std::int64_t at = (before / ProgressInterval + 1) * ProgressInterval; at <= before + count;
         at += ProgressInterval) {
        WriteProgress(&streams->errors, at);
    }
}

bool IsUsageRequest(const char* argument) {
    // The second byte is read only when the first is not NUL, so an empty argument is never read
    // past its end.
    return argument[0] == '-' || (argument[0] != '\0' && argument[1] == '?');
}

// The usage text goes to standard output, not standard error, and EndProgram writes it out.
void PrintUsage(int status) {
    Write(&StandardStreams.output, UsageText);
    EndProgram(status);
}

void ReportNoMemory() {
    Write(&StandardStreams.errors, NoMemoryText);
    EndProgram(ExitNoMemory);
}

void* AllocateBlock(std::size_t size) {
    // The nothrow form returns null instead of throwing. ReportNoMemory does not return, so
    // callers only ever get a non-null block.
    void* block = ::operator new(size, std::nothrow);
    if (block == nullptr) {
        ReportNoMemory();
    }
    return block;
}

void AllocateWorkBuffers() {
    // Each buffer is allocated only while null, so a second call allocates nothing.
    if (LineState.md5HexText == nullptr) {
        LineState.md5HexText = static_cast<char*>(AllocateBlock(Md5HexTextSize));
    }
    if (LineState.sha1HexText == nullptr) {
        LineState.sha1HexText = static_cast<char*>(AllocateBlock(Sha1HexTextSize));
    }
    if (LineState.lineMd5Context == nullptr) {
        LineState.lineMd5Context = static_cast<Md5Context*>(AllocateBlock(sizeof(Md5Context)));
    }
    if (LineState.sha1DigestBuffer == nullptr) {
        LineState.sha1DigestBuffer =
            static_cast<std::uint8_t*>(AllocateBlock(Sha1DigestBufferSize));
    }
}

void ResetLineMd5() {
    // Allocates the context itself when AllocateWorkBuffers has not yet run.
    if (LineState.lineMd5Context == nullptr) {
        LineState.lineMd5Context = static_cast<Md5Context*>(AllocateBlock(sizeof(Md5Context)));
    }
    // Md5Update and Md5Final are called through CurrentMd5Context, and HashLine reads the digest
    // from it too.
    CurrentMd5Context = LineState.lineMd5Context;
    LineState.lineMd5Context->digest.fill(0);
    Md5Init(LineState.lineMd5Context);
}

int HashLine(char* line) {
    // The line must be NUL-terminated; its length comes from the first NUL.
    std::size_t length = std::strlen(line);
    // Only one final byte is trimmed: "ab\r\n" becomes "ab\r", length 3.
    if (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
        line[--length] = '\0';
    }
    auto* const text = reinterpret_cast<std::uint8_t*>(line);
    // Lines are bounded by LineReadCount, so the length fits 32 bits.
    const auto textLength = static_cast<std::uint32_t>(length);

    ResetLineMd5();
    Md5Update(CurrentMd5Context, text, textLength);
    Md5Final(CurrentMd5Context);
    WriteHexDigest(LineState.md5HexText, CurrentMd5Context->digest.data(), Md5DigestLength);

    // The head, with the text, goes out before the SHA-1 update, which may overwrite the text in
    // the line buffer.
    char* const head = TextRoom(&StandardStreams.output, RecordHeadRoom(length));
    TextAdvance(&StandardStreams.output,
                FormatRecordHead(head, line, length, CurrentMd5Context->digest.data()));

    // A fresh SHA-1 context on the stack for each line.
    Sha1Context sha1;
    Sha1Init(&sha1);
    Sha1Update(&sha1, text, textLength);
    // Sha1Final writes the 20-byte digest into the first bytes of sha1DigestBuffer.
    Sha1Final(LineState.sha1DigestBuffer, &sha1);
    WriteHexDigest(LineState.sha1HexText, LineState.sha1DigestBuffer, Sha1DigestLength);
    // The tail is always RecordTailLength bytes: 40 digits plus CR LF.
    FormatRecordTail(TextRoom(&StandardStreams.output, RecordTailLength),
                     LineState.sha1DigestBuffer);
    TextAdvance(&StandardStreams.output, RecordTailLength);

    // Incremented first, so the record just written is the single one counted after counter - 1.
    ++LineState.recordCounter;
    CountRecordsWritten(&StandardStreams, LineState.recordCounter - 1, 1);
    // Only the low 32 bits survive: a counter of 2^32 + 5 returns 5.
    return static_cast<int>(static_cast<std::uint32_t>(LineState.recordCounter));
}

bool OutputAndErrorsShareTerminal() {
    // Both descriptors must be terminals whose device numbers match.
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
    // Opening a directory read-only can succeed, so it is rejected here. errno is set after close
    // so close cannot change it.
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

bool ProgressWanted() {
    const char* wanted = std::getenv("QUORBEL_PROGRESS");
    // An unset, empty or "on" variable all mean progress is shown.
    if (wanted == nullptr || *wanted == '\0' || std::strcmp(wanted, "on") == 0) {
        return true;
    }
    if (std::strcmp(wanted, "off") == 0) {
        return false;
    }
    // Goes through C stdio rather than StandardStreams.errors, so it does not wait in the error
    // buffer.
    std::fprintf(stderr, "quorbel: QUORBEL_PROGRESS=%s is not on or off; using on\n", wanted);
    return true;
}

void NoteInputKind(int fd) {
    FlushPolicy& policy = StandardStreams.flush;
    policy.inputIsTerminal = ::isatty(fd) == 1;
    struct stat status;
    // An fstat failure counts as an input that may wait.
    policy.inputMayWait = ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode);
    // Starts the clock that ProgressFlushInterval is measured against.
    policy.lastProgressFlush = std::chrono::steady_clock::now();
}

void WriteHeader() {
    Write(&StandardStreams.output, HeaderText);
}

// Goes to standard output and ends with a space, not a line end; the reason follows on standard
// error through WriteCantOpenReason.
void WriteCantOpen(const char* name) {
    Write(&StandardStreams.output, CantOpenText);
    TextWrite(&StandardStreams.output, name);
    Write(&StandardStreams.output, " ");
}

void WriteCantOpenReason(const char* name, int error) {
    TextOutput* const errors = &StandardStreams.errors;
    Write(errors, CantOpenReasonText);
    // An empty name is shown as "" so the message does not read as if the name were missing.
    TextWrite(errors, *name == '\0' ? "\"\"" : name);
    Write(errors, ": ");
    TextWrite(errors, std::strerror(error));
    Write(errors, "\n");
}

void WriteInputIsOutput(const char* name) {
    TextOutput* const errors = &StandardStreams.errors;
    Write(errors, "quorbel: ");
    TextWrite(errors, name != nullptr ? name : "standard input");
    Write(errors, InputIsOutputText);
}

namespace {

// A byte count as a person reads it: exact below a megabyte, in megabytes above.
void WriteAmount(TextOutput* output, std::uint64_t bytes) {
    // Decimal megabytes: 10^6 bytes.
    constexpr std::uint64_t Megabyte = 1000000;
    if (bytes < Megabyte) {
        WriteDecimal(output, static_cast<std::int64_t>(bytes));
        Write(output, bytes == 1 ? " byte" : " bytes");
        return;
    }
    // Rounds to the nearest tenth: 1,234,567 plus 50,000, divided by 100,000, gives 12 tenths,
    // written "1.2 MB".
    const std::uint64_t tenths = (bytes + Megabyte / 20) / (Megabyte / 10);
    WriteDecimal(output, static_cast<std::int64_t>(tenths / 10));
    // From 100 tenths up, whole megabytes only: 9,960,000 rounds to 100 tenths and is written "10
    // MB".
    if (tenths < 100) {
        Write(output, ".");
        WriteDecimal(output, static_cast<std::int64_t>(tenths % 10));
    }
    Write(output, " MB");
}

void WriteCtrlZEndTo(TextOutput* output, std::uint64_t at, const std::uint64_t* after) {
    Write(output, CtrlZEndText);
    WriteDecimal(output, static_cast<std::int64_t>(at));
    Write(output, "; ");
    // When `after` is null the count is unknown, so only the fact that bytes followed is written.
    if (after != nullptr) {
        WriteAmount(output, *after);
        Write(output, " after it ");
        Write(output, *after == 1 ? "was" : "were");
        Write(output, " not read\n");
    } else {
        Write(output, "what followed it was not read\n");
    }
}

// "\rFinal lines processed:= %lld, empty lines:= %lld\n\n"
void WriteTotalsTo(TextOutput* output, std::int64_t records, std::int64_t emptyLines) {
    Write(output, TotalsText);
    WriteDecimal(output, records);
    Write(output, TotalsEmptyText);
    WriteDecimal(output, emptyLines);
    Write(output, TotalsEndText);
}

// What a writer puts in a text output's buffer, which is large enough to take it all.
template<class Writer>
std::string BytesWritten(Writer write) {
    std::array<char, 256> buffer;
    // Descriptor -1 and a 256-byte buffer; what the writer produces stays in the buffer, and
    // `used` counts it.
    TextOutput output{-1, buffer.data(), buffer.size(), 0, 0, 0, 0, false};
    write(&output);
    return std::string(buffer.data(), output.used);
}

} // namespace

void WriteTotals(std::int64_t records, std::int64_t emptyLines) {
    WriteTotalsTo(&StandardStreams.errors, records, emptyLines);
}

std::string HeaderBytes() {
    return BytesWritten([](TextOutput* output) { Write(output, HeaderText); });
}

// A progress line has no line end, so the newline moves this message onto a fresh line.
void WriteCtrlZEnd(std::uint64_t at, const std::uint64_t* after, bool newLineFirst) {
    if (newLineFirst) {
        Write(&StandardStreams.errors, "\n");
    }
    WriteCtrlZEndTo(&StandardStreams.errors, at, after);
}

std::string CtrlZEndBytes(std::uint64_t at, const std::uint64_t* after) {
    return BytesWritten([&](TextOutput* output) { WriteCtrlZEndTo(output, at, after); });
}

std::string TotalsBytes(std::int64_t records, std::int64_t emptyLines) {
    return BytesWritten([&](TextOutput* output) { WriteTotalsTo(output, records, emptyLines); });
}

void WriteReadError(int error) {
    Write(&StandardStreams.errors, ReadErrorText);
    TextWrite(&StandardStreams.errors, std::strerror(error));
    Write(&StandardStreams.errors, "\n");
}

void EndProgram(int status) {
    // Standard output is closed only when TextFlush returns true, and a close failure is recorded
    // as a write error.
    if (TextFlush(&StandardStreams.output) && ::close(StandardStreams.output.fd) != 0) {
        StandardStreams.output.writeError = errno;
    }
    if (StandardStreams.output.writeError != 0) {
        Write(&StandardStreams.errors, WriteErrorText);
        TextWrite(&StandardStreams.errors, std::strerror(StandardStreams.output.writeError));
        Write(&StandardStreams.errors, "\n");
        // A write error replaces whatever status the caller passed.
        status = ExitWriteError;
    }
    // Standard error is written out after the write-error message, so that message goes out too.
    TextFlush(&StandardStreams.errors);
    // A stop signal that came while the tool finished still ends it, as callers expect.
    if (const int signal = StopSignalCaught()) {
        EndByStopSignal(signal);
    }
    std::exit(status);
}

void EndByStopSignalCaught(int signal) {
    // Writes out both buffers without closing standard output or checking for write errors, then
    // lets the signal end the process.
    TextFlush(&StandardStreams.output);
    TextFlush(&StandardStreams.errors);
    EndByStopSignal(signal);
}
