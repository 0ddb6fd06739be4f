#include "tool/LineTool.h"

#include "digest/HexText.h"
#include "digest/Sha1.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view HeaderText = "TEXT|LEN|MD5|SHA1\n";
constexpr std::string_view ProgressText = "\rLines Processed ";
constexpr int ProgressWidth = 10;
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
constexpr auto ProgressFlushInterval = std::chrono::milliseconds(100);

std::array<char, OutputBufferSize> OutputBuffer;
std::array<char, ErrorBufferSize> ErrorBuffer;

// What the input is decides when buffered progress goes out (ReadToolInput).
bool InputIsTerminal = false;
bool InputMayWait = false;
std::chrono::steady_clock::time_point LastProgressFlush;

constexpr std::size_t MaxDecimalLength = 11; // "-2147483648"
// "|%d|%s|" with LEN and the MD5 hex text.
constexpr std::size_t MaxFieldsLength = 1 + MaxDecimalLength + 1 + Md5HexLength + 1;
constexpr std::size_t LineEndLength = sizeof TextLineEnd - 1;

// "%d": writes the value's digits, with a minus sign when negative, and returns their count.
std::size_t FormatDecimal(char* text, std::int32_t value) {
    std::array<char, MaxDecimalLength> digits;
    std::size_t count = 0;
    // Unsigned, so that the most negative value has a magnitude too.
    std::uint32_t magnitude =
        value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t length = 0;
    if (value < 0) {
        text[length++] = '-';
    }
    while (count > 0) {
        text[length++] = digits[--count];
    }
    return length;
}

void Write(TextOutput* output, std::string_view text) {
    TextWrite(output, text.data(), text.size());
}

void WriteDecimal(TextOutput* output, std::int32_t value) {
    std::array<char, MaxDecimalLength> text;
    TextWrite(output, text.data(), FormatDecimal(text.data(), value));
}

// "\rLines Processed %10d"
void WriteProgress(std::int32_t records) {
    std::array<char, ProgressText.size() + MaxDecimalLength> text;
    std::memcpy(text.data(), ProgressText.data(), ProgressText.size());
    std::array<char, MaxDecimalLength> digits;
    const std::size_t length = FormatDecimal(digits.data(), records);
    std::size_t used = ProgressText.size();
    for (std::size_t pad = length; pad < ProgressWidth; ++pad) {
        text[used++] = ' ';
    }
    std::memcpy(text.data() + used, digits.data(), length);
    TextWrite(&ToolErrors, text.data(), used + length);
}

[[noreturn]] void ReportNoMemory() {
    Write(&ToolErrors, NoMemoryText);
    EndProgram(ExitNoMemory);
}

// Reads the tool's input, first writing out what a person waiting at the screen should see: all
// output before a terminal read, and progress before a read that may wait, or when it has been
// held back long enough.
std::ptrdiff_t ReadToolInput(int fd, void* buffer, std::size_t size) {
    if (InputIsTerminal) {
        TextFlush(&ToolOutput);
        TextFlush(&ToolErrors);
    } else if (ToolErrors.used > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (InputMayWait || now - LastProgressFlush >= ProgressFlushInterval) {
            TextFlush(&ToolErrors);
            LastProgressFlush = now;
        }
    }
    return ReadRetrying(fd, buffer, size);
}

} // namespace

TextOutput ToolOutput{STDOUT_FILENO, OutputBuffer.data(), OutputBuffer.size(), 0, 0};
TextOutput ToolErrors{STDERR_FILENO, ErrorBuffer.data(), ErrorBuffer.size(), 0, 0};

char* LineBuffer = nullptr;
char* Md5HexText = nullptr;
char* Sha1HexText = nullptr;
Md5Context* LineMd5Context = nullptr;
std::uint8_t* Sha1DigestBuffer = nullptr;
std::int32_t RecordCounter = 0;

bool IsUsageRequest(const char* argument) {
    return argument[0] == '-' || (argument[0] != '\0' && argument[1] == '?');
}

void PrintUsage(int status) {
    Write(&ToolOutput, UsageText);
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
    if (Md5HexText == nullptr) {
        Md5HexText = static_cast<char*>(AllocateBlock(Md5HexTextSize));
    }
    if (Sha1HexText == nullptr) {
        Sha1HexText = static_cast<char*>(AllocateBlock(Sha1HexTextSize));
    }
    if (LineMd5Context == nullptr) {
        LineMd5Context = static_cast<Md5Context*>(AllocateBlock(sizeof(Md5Context)));
    }
    if (Sha1DigestBuffer == nullptr) {
        Sha1DigestBuffer = static_cast<std::uint8_t*>(AllocateBlock(Sha1DigestBufferSize));
    }
}

void ResetLineMd5() {
    if (LineMd5Context == nullptr) {
        LineMd5Context = static_cast<Md5Context*>(AllocateBlock(sizeof(Md5Context)));
    }
    CurrentMd5Context = LineMd5Context;
    LineMd5Context->digest.fill(0);
    Md5Init(LineMd5Context);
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
    WriteHexDigest(Md5HexText, CurrentMd5Context->digest.data(), Md5DigestLength);

    // The text goes out before the SHA-1 update, which may overwrite it in the line buffer. A
    // line holds an LF only as its last byte, which is trimmed or lies past the first NUL, so
    // there is none to translate.
    TextWriteVerbatim(&ToolOutput, line, length);
    char* const fields = TextRoom(&ToolOutput, MaxFieldsLength);
    std::size_t used = 0;
    fields[used++] = '|';
    used += FormatDecimal(fields + used, static_cast<std::int32_t>(length));
    fields[used++] = '|';
    std::memcpy(fields + used, Md5HexText, Md5HexLength);
    used += Md5HexLength;
    fields[used++] = '|';
    TextAdvance(&ToolOutput, used);

    Sha1Context sha1;
    Sha1Init(&sha1);
    Sha1Update(&sha1, text, textLength);
    Sha1Final(Sha1DigestBuffer, &sha1);
    WriteHexDigest(Sha1HexText, Sha1DigestBuffer, Sha1DigestLength);
    char* const last = TextRoom(&ToolOutput, Sha1HexLength + LineEndLength);
    std::memcpy(last, Sha1HexText, Sha1HexLength);
    std::memcpy(last + Sha1HexLength, TextLineEnd, LineEndLength);
    TextAdvance(&ToolOutput, Sha1HexLength + LineEndLength);

    // Wraps like the 32-bit counter it is, without overflowing a signed type.
    RecordCounter = static_cast<std::int32_t>(static_cast<std::uint32_t>(RecordCounter) + 1);
    if (RecordCounter % ProgressInterval == 0) {
        WriteProgress(RecordCounter);
    }
    return RecordCounter;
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
    InputIsTerminal = ::isatty(fd) == 1;
    struct stat status;
    InputMayWait = ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode);
    LastProgressFlush = std::chrono::steady_clock::now();
    TextInput input = MakeTextInput(fd, InputIsTerminal, buffer, capacity);
    input.read = ReadToolInput;
    return input;
}

void WriteHeader() {
    Write(&ToolOutput, HeaderText);
}

void WriteCantOpen(const char* name) {
    Write(&ToolOutput, CantOpenText);
    TextWrite(&ToolOutput, name);
    Write(&ToolOutput, " ");
}

// "\rFinal lines processed:= %d, empty lines:= %d\n\n"
void WriteTotals(std::int32_t records, std::int32_t emptyLines) {
    Write(&ToolErrors, TotalsText);
    WriteDecimal(&ToolErrors, records);
    Write(&ToolErrors, TotalsEmptyText);
    WriteDecimal(&ToolErrors, emptyLines);
    Write(&ToolErrors, TotalsEndText);
}

void WriteReadError(int error) {
    Write(&ToolErrors, ReadErrorText);
    TextWrite(&ToolErrors, std::strerror(error));
    Write(&ToolErrors, "\n");
}

void EndProgram(int status) {
    if (TextFlush(&ToolOutput) && ::close(ToolOutput.fd) != 0) {
        ToolOutput.writeError = errno;
    }
    if (ToolOutput.writeError != 0) {
        Write(&ToolErrors, WriteErrorText);
        TextWrite(&ToolErrors, std::strerror(ToolOutput.writeError));
        Write(&ToolErrors, "\n");
        status = ExitWriteError;
    }
    TextFlush(&ToolErrors);
    std::exit(status);
}
