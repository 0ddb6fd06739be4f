// Generic7 — the floor of the utility library: ending the process with a numbered status,
// allocation that ends the program when memory runs out, the source-located diagnostic layout
// ("\n<source>\n<line>\n<message>") and the table of exit-status names.
#pragma once

#include <cstdint>

// The name under which the diagnostics of this library report their place.
inline constexpr const char* Generic7SourceName = "Generic7";

// Exit statuses with which the library ends the program.
inline constexpr std::int32_t ExitUserAborted = 1; // a file could not be opened (lines 392, 970)
inline constexpr std::int32_t ExitOutputFile = 3;  // abort at the overwrite prompt; free space
inline constexpr std::int32_t ExitNoMemory = 6;    // AllocBuffer could not get its block

// Line numbers and formats of the floor's own diagnostic.
inline constexpr int NotEnoughMemoryLine = 100;
inline constexpr const char* NotEnoughMemoryFormat = "\n%s\n%d\nnot enough memory for buffer\n";

struct ExitStatusName {
    std::int32_t status;
    const char* name;
};
// Names for the statuses 0-8, 10 and 12-15, in that order; offered to callers, looked up by none
// of the library's routines.
extern const ExitStatusName ExitStatusNames[14];

// Ends the process through the normal exit: exit handlers run, streams are flushed and closed.
[[noreturn]] void ExitProgram(std::int32_t status);

// A fresh, uninitialised block of 4 * units bytes that belongs to the caller. Never returns null:
// on failure (or a count below 0 or of 2^30 units and more, which 32 bits cannot hold) it writes
// the line-100 diagnostic and ends the program with status 6.
void* AllocBuffer(std::int32_t units);

// Writes a source-located diagnostic to stderr: `format` begins with "\n%s\n%d\n", and its first
// two arguments are the source name and the fixed line number, the rest the message's own.
void WriteDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));
