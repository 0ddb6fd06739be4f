// Folders — a folder opened once and used through its descriptor: the files in it are made, read,
// replaced, renamed and removed by their names relative to it, never through a symbolic link, so
// that a folder renamed away or swapped after it was opened is never reached through its old
// path. Also what tells whether a folder is safe to keep one's files in (its owner, its mode),
// flock(2) locks, and a descriptor that closes itself. Every function answers through its result
// and errno; nothing prints and nothing ends the process.
#pragma once

#include "platform/FileRanges.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A descriptor owned: closed when its owner goes or takes another.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes it now; false with errno set when the close reports an error.
    bool Close();

private:
    int fd_ = -1;
};

enum class EntryKind { File, Folder, Link, Other };

// What a folder entry is and who may change it.
struct EntryStatus {
    FileIdentity identity;
    EntryKind kind;
    std::uint32_t owner; // user id
    std::uint32_t mode;  // permission bits, set-id and sticky bits included (07777)
};

// The user whose rights this process has (its effective user id).
std::uint32_t EffectiveUser();

// True when the descriptor is a terminal.
bool IsTerminal(int fd);

// Opens the folder `path`, or the folder `name` in `folder`, to use through its descriptor; -1
// with errno set (ELOOP or ENOTDIR when the last name is a symbolic link, ENOTDIR when it is no
// folder).
int OpenFolder(const std::string& path);
int OpenFolderIn(int folder, const std::string& name);

// Makes the folder `path` with `mode`; false with errno set (EEXIST when taken).
bool MakeFolder(const std::string& path, unsigned mode);

// Removes the empty folder `path`.
bool RemoveEmptyFolder(const std::string& path);

// The status of the open file, of the entry `name` in `folder` (a link is reported as a link,
// not followed), or of `path` (followed through links or not).
bool StatusOfOpen(int fd, EntryStatus* status);
bool StatusIn(int folder, const std::string& name, EntryStatus* status);
bool StatusOfPath(const std::string& path, bool followLinks, EntryStatus* status);

// Opens the existing regular file `name` in `folder` for reading, or for writing at offsets
// too, without following a link and without waiting on a FIFO. -1 with errno set: ELOOP for a
// link, EINVAL for anything but a regular file.
int OpenFileIn(int folder, const std::string& name, bool write);

// Opens the regular file `path` for reading, through links, without waiting on a FIFO: -1 with
// errno set, EINVAL for anything but a regular file.
int OpenRegularToRead(const std::string& path);

// Opens the regular file `path` for reading, or for writing at offsets too, when its last name
// is not a link, without waiting on a FIFO: -1 with errno set (ELOOP for a link, EINVAL for
// anything but a regular file).
int OpenRegularNoLink(const std::string& path, bool write);

// Creates the file `name` in `folder`, which must not exist, for writing with `mode`
// (close-on-exec, no link followed). -1 with errno set (EEXIST when something has the name).
int CreateFileIn(int folder, const std::string& name, unsigned mode);

// Reads the whole regular file `name` in `folder`, failing (errno EFBIG) beyond `limit` bytes.
bool ReadFileIn(int folder, const std::string& name, std::string* text, std::size_t limit);

// Writes `text` to a file of its own beside `name` in `folder` and renames it to `name`: a
// reader finds the old file or the whole new one. False with errno set (the temporary removed).
bool ReplaceFileIn(int folder, const std::string& name, const std::string& text);

// Renames the entry `from` of `folder` to `to` in the same folder, replacing a file `to`.
bool RenameIn(int folder, const std::string& from, const std::string& to);

// Renames the entry `from` of `folder` to `to` only while nothing has the name `to` (EEXIST).
bool RenameInNoReplace(int folder, const std::string& from, const std::string& to);

// Removes the file or link `name` in `folder`; true when it is gone (also when it was not there).
bool RemoveFileIn(int folder, const std::string& name);

// Removes the empty folder `name` in `folder`.
bool RemoveEmptyFolderIn(int folder, const std::string& name);

// Removes `name` in `folder` and, when it is a folder, all it holds; links are removed, never
// followed. True when it is gone.
bool RemoveTreeIn(int folder, const std::string& name);

// Makes the folder `name` in `folder` with `mode`; false with errno set (EEXIST when taken).
bool MakeFolderIn(int folder, const std::string& name, unsigned mode);

// Makes a folder of mode 0700 with a fresh name in `folder`: `prefix` and six random characters.
// Its name, or nothing with errno set.
std::optional<std::string> MakeFreshFolderIn(int folder, const std::string& prefix);

// The names in the open folder, "." and ".." left out; nothing with errno set.
std::optional<std::vector<std::string>> EntriesOf(int folder);

// Takes an exclusive flock(2) lock on the open file, trying for up to `waitMilliseconds`; false
// when another open file description holds a lock on it all that time.
bool LockExclusive(int fd, int waitMilliseconds);

// True when another open file description holds an exclusive lock on `name` in `folder`.
bool LockedByAnotherIn(int folder, const std::string& name);

// The path with every symbolic link and "." or ".." resolved, relative to the current folder; the
// names after the first that does not exist are taken as they are (realpath -m). A link in a
// sticky folder that anyone can write is followed only when it is this user's or the folder
// owner's, as the kernel's protected_symlinks rule follows it for a shell. Nothing, with errno
// set (EACCES for such a link), when a name on the way cannot be looked at or followed.
std::optional<std::string> ResolvedPath(const std::string& path);
