// The line digest tool. For every line of its input that is at least two bytes long it writes
// the record TEXT|LEN|MD5|SHA1 to standard output; a running count and the totals go to standard
// error. The entry point (main.cpp) runs the line loop; this unit holds the work buffers,
// HashLine, the exact texts and the ways the process ends.
#pragma once

#include "digest/Md5func7.h"
#include "tool/TextMode.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t LineBufferSize = 32768;
inline constexpr std::size_t LineReadCount = 32765;  // at most 32,764 characters and their NUL
inline constexpr std::int32_t ProgressInterval = 10; // records between progress lines
// Progress held back in the error buffer goes out at least this often.
inline constexpr auto ProgressFlushInterval = std::chrono::milliseconds(100);

// Exit statuses a script can test.
inline constexpr int ExitSuccess = 0;
inline constexpr int ExitCantOpen = 2; // also: the input is standard output's own file
inline constexpr int ExitNoMemory = 6;
inline constexpr int ExitWriteError = 8;
inline constexpr int ExitReadError = 10;

// When buffered output goes out before a read: all of it before a terminal read, progress before
// any read that may wait or once it has been held back long enough (ProgressFlushInterval).
struct FlushPolicy {
    bool inputIsTerminal;
    bool inputMayWait; // not a regular file: a pipe, FIFO, socket or terminal
    std::chrono::steady_clock::time_point lastProgressFlush;
};

// The standard streams as the tool writes them. The main thread owns them; while the line pipeline
// runs, it lends them to the pipeline, whose thread with the write turn alone touches them.
struct ToolStreams {
    // Buffered, in text mode; EndProgram writes them out.
    TextOutput output;
    TextOutput errors;
    // False when standard output and standard error are one terminal: a progress line has no line
    // end, so the next record would start on it. There the records scrolling by are the progress.
    bool showProgress;
    FlushPolicy flush;
};
extern ToolStreams StandardStreams;

// The one-line path, HashLine: its work buffers, allocated before the input is opened, reused for
// every line, never freed, and its record counter. Only the thread that calls HashLine uses them.
struct HashLineState {
    char* lineBuffer;               // LineBufferSize bytes: one line or piece per read
    char* md5HexText;               // 256 bytes: 32 hexadecimal digits and a NUL
    char* sha1HexText;              // 512 bytes: 40 hexadecimal digits and a NUL
    Md5Context* lineMd5Context;     // reset before every line
    std::uint8_t* sha1DigestBuffer; // 320 bytes; Sha1Final writes the first 20
    std::int64_t recordCounter;     // records HashLine wrote since the process started
};
extern HashLineState LineState;

// "-" as first character or "?" as second asks for the usage text; an empty argument does not.
bool IsUsageRequest(const char* argument);

// Writes the usage text to standard output and ends the process with the status.
[[noreturn]] void PrintUsage(int status);

// Writes "Memory allocation error" and ends the process with ExitNoMemory.
[[noreturn]] void ReportNoMemory();

// Allocates a block or ends the process with "Memory allocation error" and ExitNoMemory.
void* AllocateBlock(std::size_t size);

// Allocates each work buffer that does not exist yet.
void AllocateWorkBuffers();

// Makes the line MD5 context ready for a new line and points CurrentMd5Context at it.
void ResetLineMd5();

// Writes "\rLines Processed %10lld" with the record count.
void WriteProgress(TextOutput* errors, std::int64_t records);

// Counts `count` records written whole after the `before` counted so far and writes the progress
// line of every ProgressInterval-th of them when progress is shown.
void CountRecordsWritten(ToolStreams* streams, std::int64_t before, std::int64_t count);

// True when standard output and standard error are the same terminal.
bool OutputAndErrorsShareTerminal();

// Writes the record of the NUL-terminated line (2 bytes or more, an LF at most as its last byte,
// as TextReadLine delivers it) and, every tenth record, the progress line. Trims one final LF or CR
// in place, and the SHA-1 update may overwrite the line beyond its first 64 bytes. Returns the
// record counter, as the 32-bit number it has always been (it wraps past 2^31 - 1).
int HashLine(char* line);

// Opens the named input for reading; -1 with errno set if it cannot be opened (a directory:
// EISDIR).
int OpenInput(const char* name);

// QUORBEL_PROGRESS: "off" shows no progress lines, "on" (or unset or empty) shows them; any other
// value gets a one-line warning on standard error and means "on".
bool ProgressWanted();

// Remembers what kind of input the descriptor is, so that records and progress are written out
// before a read that may wait.
void NoteInputKind(int fd);

void WriteHeader();
void WriteCantOpen(const char* name);
// One line on standard error with the reason the named input could not be opened.
void WriteCantOpenReason(const char* name, int error);
// One line on standard error: the input (named, or standard input when null) is the very file
// standard output writes to.
void WriteInputIsOutput(const char* name);
// The line that says a Ctrl-Z ended the input while bytes followed it: at byte `at` (counted from
// 0), `after` bytes after it when known (a regular file), else only that some followed.
// `newLineFirst` starts it on a line of its own after a progress line.
void WriteCtrlZEnd(std::uint64_t at, const std::uint64_t* after, bool newLineFirst);
std::string CtrlZEndBytes(std::uint64_t at, const std::uint64_t* after);
void WriteTotals(std::int64_t records, std::int64_t emptyLines);
// The header's and the totals' bytes as the tool writes them, line ends and all: what a program
// needs that puts one run's output together from runs over parts of the input.
std::string HeaderBytes();
std::string TotalsBytes(std::int64_t records, std::int64_t emptyLines);
void WriteReadError(int error);

// Writes out standard output and standard error and ends the process with the status, or with
// ExitWriteError and a message if standard output could not be written or closed.
[[noreturn]] void EndProgram(int status);

// After a stop signal: writes out what the records and progress lines completed so far left in
// the buffers, no totals, and ends the process by the signal.
[[noreturn]] void EndByStopSignalCaught(int signal);
