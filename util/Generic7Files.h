// Generic7 file routines — open an existing file for reading (trying the ANSI and then the OEM
// file-name code page), read and write blocks, choose an input or output file on the terminal,
// open an output file behind an overwrite/append/abort prompt, cut a file at its first
// end-of-file mark, query a file's status and look a name up in a directory listing.
// Handles come from platform/Files.h; the caller closes those that OpenForReading and
// OpenOutputFile return, with CloseFileHandle.
#pragma once

#include "platform/Files.h"

#include <cstdint>

// Opens `name` for reading, shared with other readers only (AccessRead, ShareRead,
// OpenExisting, FlagOpenDirectory so that a directory opens too). Tries the name under ANSI and
// then under OEM; afterwards the code page is what it was at entry, or ANSI when the first attempt
// succeeded. With `dialogFlag` 0 that is all. Otherwise, when both attempts fail, the input dialog
// offers another name and the attempts repeat; a cancelled or ended dialog gives
// InvalidFileHandle, and a third failed name ends the program with the line-1038 message and
// status 1. Returns the handle, or InvalidFileHandle.
FileHandle OpenForReading(const char* name, int dialogFlag);

// One read of up to `count` bytes. Returns the bytes read; 0 at the end of the file or when the
// read fails, so callers read in a loop until they get 0.
std::uint32_t ReadBlock(FileHandle handle, void* buffer, std::uint32_t count);

// One write of `count` bytes. Returns the bytes written, or 0 when the write fails.
std::uint32_t WriteBlock(FileHandle handle, const void* buffer, std::uint32_t count);

// The input-file dialog ("Input File Selection"; the name must exist; "DAT" is appended to a name
// without an extension). Returns the chosen full path in a module buffer that stays valid until
// the next ChooseInputFile, or null when the dialog was cancelled or failed. The next dialog
// offers the last chosen name as its default.
const char* ChooseInputFile();

// The output-file dialog ("Output File Selection"; any name). Same buffer rules as above, with a
// buffer of its own.
const char* ChooseOutputFile();

// Opens an output file for reading and writing, shared with readers only, and returns the
// handle, positioned at the end when appending. `name` must not be null; one that begins with
// '-' or '/' asks for the output dialog, and a chosen file that exists brings the overwrite (Y,
// O), abort (Q, N) or append (A) prompt on stderr unless `append` is nonzero. Sets the file-name
// code page to ANSI. Makes at most two attempts; ends the program with status 3 at the abort key,
// and with the line-970 message and status 1 when both attempts fail or the dialog's input has
// ended. Never returns InvalidFileHandle.
FileHandle OpenOutputFile(const char* name, int append);

// Cuts the file `name` at its first byte 0x1A or 0x00 when it holds 10 bytes or more; a missing
// file is created empty. Changes nothing when the status query or the read fails. Returns nonzero
// when the file was closed again; ends the program with the line-392 message and status 1 when
// the file can be neither opened nor created.
int TruncateAtEofMark(const char* name);

// The status of `name` (names as they are). 0 on success, -1 on failure.
int GetFileStatus(const char* name, FileStatus* status);

// Lists `pattern` (at most 1039 bytes; every byte above 0x80 becomes '?') with the file-name code
// page set to ANSI, and stops at the first entry named exactly `wanted`. Returns 1 when nothing
// matches the pattern (or it is too long), else 0 with *record holding the entry named `wanted`,
// or the last entry of the listing when none is.
int FindInListing(const char* pattern, FindRecord* record, const char* wanted);
