// Files — the file services of quorbel's platform layer on Linux: handles opened by access, share
// mode and disposition; reads, writes, two-half positioning and cutting through a handle; the
// process-wide file-name code page; directory listings with `*` and `?`; and the plain descriptor
// functions, existence test and status query of the runtime library.
//
// Share modes are emulated with open-file-description locks (F_OFD_SETLK) on the whole file:
// - an open with AccessWrite takes a write lock;
// - any other open whose share mode lacks ShareWrite takes a read lock;
// - a lock that conflicts makes the open fail as a sharing violation (errno EAGAIN).
// They are therefore seen only among processes (and separate opens within one process) that use
// this layer. Programs that open files otherwise, and the plain descriptor functions below, take
// no lock, are not refused by one and refuse nobody. Two opens that both ask for write access
// conflict even when each allows the other to write.
#pragma once

#include <cstdint>

// A file descriptor; InvalidFileHandle (all bits set) means that no file is open.
using FileHandle = std::intptr_t;
inline constexpr FileHandle InvalidFileHandle = -1;

// The values that OpenFileHandle and SetHandlePosition take, in one place. The numbers are part
// of the interface: callers may pass them as they are.

// Access: which of reading and writing the descriptor allows (O_RDONLY, O_WRONLY or O_RDWR).
inline constexpr std::uint32_t AccessRead = 0x80000000u;
inline constexpr std::uint32_t AccessWrite = 0x40000000u;

// Share modes: what other opens of the same file may do while this one is open, kept by the
// open-file-description locks described above.
inline constexpr std::uint32_t ShareRead = 0x1u;  // others may read
inline constexpr std::uint32_t ShareWrite = 0x2u; // others may write: a reader takes no lock

// Dispositions.
inline constexpr std::uint32_t CreateNew = 1;    // O_CREAT | O_EXCL: fail when the file exists
inline constexpr std::uint32_t CreateAlways = 2; // O_CREAT, then emptied once the lock is held
inline constexpr std::uint32_t OpenExisting = 3; // no O_CREAT: fail when the file is missing

// Flags and attributes. Attributes count only when a file is created.
inline constexpr std::uint32_t AttributeReadOnly = 0x1u; // created with mode 0444, not 0666
inline constexpr std::uint32_t AttributeHidden = 0x2u;   // no meaning here; accepted for callers
inline constexpr std::uint32_t AttributeSystem = 0x4u;   // no meaning here; accepted for callers
inline constexpr std::uint32_t AttributeNormal = 0x80u;  // none of the above
inline constexpr std::uint32_t FlagOpenDirectory = 0x02000000u; // a directory may open, to read
inline constexpr std::uint32_t FlagWriteThrough = 0x80000000u;  // O_SYNC: writes reach the disk

// Where a position is counted from.
inline constexpr std::uint32_t MoveFromStart = 0;   // SEEK_SET
inline constexpr std::uint32_t MoveFromCurrent = 1; // SEEK_CUR
inline constexpr std::uint32_t MoveFromEnd = 2;     // SEEK_END

// Opens `name` (read in the current file-name code page) with `access` (AccessRead and/or
// AccessWrite), `shareMode` (ShareRead and/or ShareWrite), `disposition` (CreateNew, CreateAlways,
// OpenExisting) and `flagsAndAttributes` (Attribute* and Flag*). A directory opens only for
// reading and only with FlagOpenDirectory; reads from it then fail. CreateAlways empties an
// existing file only after its lock is held. Returns the handle, or InvalidFileHandle with errno
// set.
FileHandle OpenFileHandle(const char* name, std::uint32_t access, std::uint32_t shareMode,
                          std::uint32_t disposition, std::uint32_t flagsAndAttributes);

// Reads up to `count` bytes, stopping early only at the end of the file. Returns true and the
// number read in *bytesRead (0 at the end of the file), or false when the read fails (for
// example on a directory), with *bytesRead the bytes read before the failure.
bool ReadFromHandle(FileHandle handle, void* buffer, std::uint32_t count, std::uint32_t* bytesRead);

// Writes all `count` bytes. Returns true and *bytesWritten == count, or false with the bytes
// written before the failure in *bytesWritten.
bool WriteToHandle(FileHandle handle, const void* buffer, std::uint32_t count,
                   std::uint32_t* bytesWritten);

// Moves the position by the signed 64-bit distance whose halves are `distanceLow` and
// `distanceHigh` (bit patterns; 2^63 and above are negative), counted from `moveMethod`
// (MoveFromStart, MoveFromCurrent, MoveFromEnd). Returns the new position from the start, or -1
// when the position would be negative or the handle cannot be positioned (the position is then
// unchanged).
std::int64_t SetHandlePosition(FileHandle handle, std::uint32_t distanceLow,
                               std::uint32_t distanceHigh, std::uint32_t moveMethod);

// Ends the file at the handle's current position, cutting or extending it. True on success.
bool SetEndOfHandle(FileHandle handle);

// Closes the handle and releases its share lock. True on success; false for InvalidFileHandle.
bool CloseFileHandle(FileHandle handle);

// The file-name code page of the whole process, ANSI at start. Under ANSI a name's bytes are
// used as they are (UTF-8 is the native encoding). Under OEM they are read as code page 437 and
// converted to UTF-8 before the system sees them, and listed names are converted back (a
// character that code page 437 lacks becomes '?'). ASCII names are the same under both. The
// setting governs OpenFileHandle and the listing functions; the plain functions at the end of
// this header use names as they are.
bool FileNamesAreAnsi();
void SetFileNamesToAnsi();
void SetFileNamesToOem();

// One entry of a directory listing.
struct FindRecord {
    char fileName[260]; // the entry's name, in the file-name code page, NUL-terminated
};

// A listing in progress; InvalidFindHandle (all bits set) means none.
using FindHandle = std::intptr_t;
inline constexpr FindHandle InvalidFindHandle = -1;

// Starts a listing of the directory named by `pattern` up to its last '/' (the current
// directory when there is none). The last component selects entries: `*` matches any run of
// bytes, `?` exactly one byte, a final ".*" also matches a name without a dot, and everything
// else matches itself, case-sensitively. "." and ".." are entries like any other. Entries come in
// byte order of their names. Fills *record with the first entry and returns the listing, or
// returns InvalidFindHandle (record untouched) when the directory cannot be read or no entry
// matches.
FindHandle FindFirstEntry(const char* pattern, FindRecord* record);

// Fills *record with the next entry and returns true, or returns false with *record untouched
// when the listing has no more entries.
bool FindNextEntry(FindHandle listing, FindRecord* record);

// Ends a listing. True on success; false for InvalidFindHandle.
bool CloseFind(FindHandle listing);

// --- The runtime library's plain functions: names as they are, no share locks. ---

// Opens `name` read-only, without translation and without any share lock. Returns a descriptor,
// or -1.
int OpenDescriptorForReading(const char* name);

// Reads up to `count` bytes. Returns the number read, 0 at the end of the file, or -1 on an
// error (a descriptor of a directory gives -1 here, not 0).
std::int32_t ReadDescriptor(int descriptor, void* buffer, std::uint32_t count);

// Closes the descriptor. 0 on success, -1 on failure.
int CloseDescriptor(int descriptor);

// True when something exists under `name` (a test for existence only).
bool FileExists(const char* name);

// What a status query reports of a file.
struct FileStatus {
    std::int32_t size; // bytes, for a regular file
    bool isDirectory;
};

// Fills *status for `name`. Returns 0 on success; -1 when the name cannot be queried or its size
// does not fit in a signed 32-bit count (errno EOVERFLOW).
int QueryFileStatus(const char* name, FileStatus* status);
