// FileRanges — plain descriptor services for programs that work on byte ranges of large files:
// reads at an offset, whole writes, copies from one file to another inside the kernel, a file's
// identity, files created beside their final name and renamed into place. Names are used as they
// are (bytes, no translation, no share locks). Every function answers through its result and
// errno; nothing prints and nothing ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What tells one version of a file from another: a change to its bytes moves the change time,
// which no user can set back (unlike the modification time).
struct FileIdentity {
    std::uint64_t device;
    std::uint64_t inode;
    std::uint64_t size;
    std::int64_t modifiedNs; // modification time, nanoseconds since the epoch
    std::int64_t changedNs;  // status change time, nanoseconds since the epoch
    bool regular;            // a regular file, the only kind with stable offsets
};

// Opens `path` for reading (close-on-exec). Returns the descriptor, or -1 with errno set.
int OpenToRead(const std::string& path);

// Creates `path`, which must not exist, for writing with mode 0600 (close-on-exec). Returns the
// descriptor, or -1 with errno set (EEXIST when something has the name).
int CreateNewFile(const std::string& path);

// Opens the existing file `path` for writing at offsets, keeping its bytes (close-on-exec).
// Returns the descriptor, or -1 with errno set.
int OpenToWrite(const std::string& path);

// Closes the descriptor; false with errno set when the close reports an error.
bool CloseFile(int fd);

// The identity of the open file; false with errno set when it cannot be queried.
bool IdentityOf(int fd, FileIdentity* identity);

// Reads up to `size` bytes at `offset` without moving the descriptor's position, retrying when a
// signal interrupts. Returns the count (short only at the end of the file), or -1 with errno set.
std::ptrdiff_t ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset);

// Reads up to `size` bytes at `offset` like ReadAt, but keeps what a failed read follows: returns
// the bytes read, short at the end of the file or when a read fails, and then sets *error to its
// errno (0 otherwise).
std::size_t ReadAvailableAt(int fd, void* buffer, std::size_t size, std::uint64_t offset,
                            int* error);

// Reads up to `size` bytes at the descriptor's position, retrying when a signal interrupts.
// Returns the count, 0 at the end, or -1 with errno set.
std::ptrdiff_t ReadSome(int fd, void* buffer, std::size_t size);

// Writes all `size` bytes at the descriptor's position. Returns the bytes written: `size`, or
// fewer with errno set when a write fails. A signal that interrupts a write does not stop it.
std::size_t WriteAll(int fd, const void* data, std::size_t size);

// Copies `length` bytes of `from` starting at `offset` to `to` at its position, inside the kernel
// where that pays (copy_file_range into a regular file on file systems that offload it, sendfile
// into a pipe or socket), else through a buffer. Returns the bytes written to
// `to`: `length`, or fewer with errno set when the copy fails (also when `from` ends early: EIO).
std::uint64_t CopyRange(int from, std::uint64_t offset, std::uint64_t length, int to);

// Writes all `size` bytes at `offset` without moving the descriptor's position. Returns the bytes
// written: `size`, or fewer with errno set when a write fails.
std::size_t WriteAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset);

// Moves the descriptor's position to `offset`; false with errno set when it cannot.
bool MovePositionTo(int fd, std::uint64_t offset);

// True when the descriptor is open on a regular file.
bool IsRegularFile(int fd);

// The size of the open file, or -1 with errno set.
std::int64_t SizeOfOpenFile(int fd);

// The descriptor's position, or -1 when it has none (a pipe, a terminal).
std::int64_t PositionOf(int fd);

// True when one more byte arrives on the descriptor (a pipe, socket or FIFO) within the wait;
// that byte is taken from it.
bool ByteArrivesWithin(int fd, int milliseconds);

// True when both descriptors are open on one regular file (the same device and inode, whichever
// names, links or opens reach it).
bool SameRegularFile(int a, int b);

// Cuts the open file to `size` bytes, or extends it with zeros; false with errno set when it
// cannot.
bool CutFileTo(int fd, std::uint64_t size);

// True when another open file description holds an exclusive flock(2) lock on the file at
// `path` (as quorbel-cluster holds its run folder's for as long as it runs).
bool LockedByAnother(const std::string& path);

// Reads the whole file into *text, failing (errno EFBIG) when it holds more than `limit` bytes.
bool ReadWholeFile(const std::string& path, std::string* text, std::size_t limit);

// Writes `text` to a file of its own beside `path` and renames it to `path`, so that a reader
// finds the old file or the whole new one, never a part of it. False with errno set on failure
// (the temporary file is then removed).
bool ReplaceFileWith(const std::string& path, const std::string& text);

// Renames `from` to `to`, replacing a file that `to` names. False with errno set on failure.
bool RenameFile(const std::string& from, const std::string& to);

// Removes the file; true when it is gone (also when it was not there).
bool RemoveFile(const std::string& path);

// This machine's host name, "unknown" when it has none.
std::string HostName();

// Fills `buffer` with bytes from the kernel's random source; false when it cannot.
bool RandomBytes(void* buffer, std::size_t size);

// The system's text for an errno value.
std::string ErrorText(int error);
