// Dialogs — the terminal's stand-in for the desktop's Open dialog, and one key without echo.
// Both talk to the controlling terminal (/dev/tty) when the process has one; otherwise they read
// standard input and the dialog writes to standard error. End of input is the terminal's cancel.
#pragma once

#include <cstdint>

// The name must be that of an existing file; the dialog asks again until it is.
inline constexpr std::uint32_t OFN_FILEMUSTEXIST = 0x1000u;

// What the caller hands the dialog and what the dialog hands back. The caller owns every buffer.
struct FileDialogRecord {
    const char* filter;           // description, pattern, description, pattern..., then ""
    std::uint32_t filterIndex;    // the pair shown as selected, from 1; 0 shows none
    char* fileName;               // in: the default name, may be empty; out: the full path
    std::uint32_t fileNameSize;   // bytes of fileName, the NUL included
    char* fileTitle;              // out: the last component of the path; may be null
    std::uint32_t fileTitleSize;  // bytes of fileTitle, the NUL included
    const char* initialDirectory; // where relative names start; null: the current directory
    const char* title;            // shown first
    const char* defaultExtension; // appended after a '.' to a name without one; null: none
    std::uint32_t flags;          // OFN_FILEMUSTEXIST or 0
};

// Shows the title and the selected filter's description, then reads one line as the file's name;
// an empty line takes the default, and with OFN_FILEMUSTEXIST a name that is not an existing file
// is asked for again, as is a relative name when the current directory cannot be had. Returns true
// with the full path (lexically normalised) in fileName and its last component in fileTitle.
// Returns false, buffers untouched, when input ends (the cancel) or the path does not fit the
// caller's buffers.
bool ShowOpenDialog(FileDialogRecord* record);

// True when the last read of ShowOpenDialog or ReadKeyWithoutEcho found input that can never
// give anything again: standard input at its end with no terminal, or a terminal that hung up.
bool DialogInputHasEnded();

// Reads one key without echo and returns it as 0-255, or -1 when input has ended.
int ReadKeyWithoutEcho();
