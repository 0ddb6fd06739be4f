/*
 * Wraps POSIX descriptor calls for the rest of the program: opening, stat snapshots, positional
 * and streaming reads and writes that retry on EINTR, range copies, an advisory-lock probe, and
 * whole-file read and replace. The functions share no state. Most report failure through their
 * return value and leave errno set for the caller, which ErrorText can turn into text. CopyRange
 * depends on IsRegularFile and CopiesOffloaded to pick a kernel copy, and on ReadAt and WriteAll
 * for its buffered fallback.
 */
#include "platform/FileRanges.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// This also caps the buffer, so a short copy allocates only its own length.
constexpr std::size_t CopyPiece = 1 << 20; // one read or write of a copy through a buffer

std::int64_t Nanoseconds(const timespec& time) {
    // tv_sec is widened before multiplying so the product stays 64-bit; 2 s and 500 ns give
    // 2,000,000,500.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Copies through a buffer, for descriptors that neither kernel copy takes.
std::uint64_t CopyThroughBuffer(int from, std::uint64_t offset, std::uint64_t length, int to) {
    // A 300-byte range gets a 300-byte buffer, while a 5 MiB range reuses one 1 MiB buffer five
    // times.
    std::vector<char> buffer(static_cast<std::size_t>(length < CopyPiece ? length : CopyPiece));
    std::uint64_t copied = 0;
    while (copied < length) {
        const std::size_t want =
            static_cast<std::size_t>(length - copied < CopyPiece ? length - copied : CopyPiece);
        // ReadAt returns short only at end of file, so 0 means the source ended inside the range.
        // EIO supplies the missing reason; a negative result keeps pread's own errno.
        const std::ptrdiff_t got = ReadAt(from, buffer.data(), want, offset + copied);
        if (got <= 0) {
            if (got == 0) {
                errno = EIO;
            }
            return copied;
        }
        const std::size_t written = WriteAll(to, buffer.data(), static_cast<std::size_t>(got));
        copied += written;
        // WriteAll stops short only on an error other than EINTR, so errno still holds write's
        // reason.
        if (written != static_cast<std::size_t>(got)) {
            return copied;
        }
    }
    return copied;
}

} // namespace

int OpenToRead(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int OpenToWrite(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CLOEXEC);
}

int CreateNewFile(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

bool CloseFile(int fd) {
    return close(fd) == 0;
}

bool IdentityOf(int fd, FileIdentity* identity) {
    struct stat status;
    // On failure the identity is left as it was, and errno holds fstat's reason.
    if (fstat(fd, &status) != 0) {
        return false;
    }
    identity->device = static_cast<std::uint64_t>(status.st_dev);
    identity->inode = static_cast<std::uint64_t>(status.st_ino);
    identity->size = static_cast<std::uint64_t>(status.st_size);
    identity->modifiedNs = Nanoseconds(status.st_mtim);
    identity->changedNs = Nanoseconds(status.st_ctim);
    identity->regular = S_ISREG(status.st_mode);
    return true;
}

// Loops until size bytes arrive or the file ends, so a short count means end of file. An error
// returns -1 and drops the count already read.
std::ptrdiff_t ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, static_cast<char*>(buffer) + done, size - done,
                                  static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::ptrdiff_t>(done);
}

// A single read, repeated only when interrupted, so it may return fewer bytes than asked. It
// returns 0 at end of input.
std::ptrdiff_t ReadSome(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

// Returns the bytes written; fewer than size means write failed with errno set.
std::size_t WriteAll(int fd, const void* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = write(fd, static_cast<const char*>(data) + done, size - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    return done;
}

// True when copy_file_range from a file on the file system of `fd` to a regular file need not
// move the bytes through the kernel's page cache page by page: the file system clones or copies
// them on its server (NFS 4.2, SMB, Ceph) or shares their blocks (Btrfs, XFS). Elsewhere (ext4,
// tmpfs) it copies a page at a time, several times slower than reads and writes of a megabyte.
bool CopiesOffloaded(int fd) {
    struct statfs where {};
    if (fstatfs(fd, &where) != 0) {
        return false;
    }
    constexpr unsigned long Offloading[] = {
        0x6969,     // NFS
        0xFE534D42, // SMB2
        0xFF534D42, // CIFS
        0x00C36400, // Ceph
        0x9123683E, // Btrfs
        0x58465342, // XFS
    };
    for (const unsigned long type : Offloading) {
        if (static_cast<unsigned long>(where.f_type) == type) {
            return true;
        }
    }
    return false;
}

std::uint64_t CopyRange(int from, std::uint64_t offset, std::uint64_t length, int to) {
    std::uint64_t copied = 0;
    // Into a regular file the kernel's copy pays only where it is offloaded; into a pipe or a
    // socket, sendfile spares the copy through this process.
    const bool toFile = IsRegularFile(to);
    // A regular destination on a file system outside the list leaves both flags false. That skips
    // the loop and goes straight to the buffered copy.
    bool kernelCopy = toFile && CopiesOffloaded(from);
    bool sendFile = !toFile;
    while (copied < length && (kernelCopy || sendFile)) {
        // Each call moves at most 1 GiB, so a 3 GiB range takes at least three calls.
        const std::size_t want =
            static_cast<std::size_t>(length - copied < (1u << 30) ? length - copied : (1u << 30));
        // The source offset is passed by pointer, so neither call moves from's file position. The
        // output is written at to's own position and advances it.
        off_t at = static_cast<off_t>(offset + copied);
        const ssize_t put = kernelCopy ? copy_file_range(from, &at, to, nullptr, want, 0)
                                       : sendfile(to, from, &at, want);
        if (put > 0) {
            copied += static_cast<std::uint64_t>(put);
            continue;
        }
        if (put == 0) {
            errno = EIO; // the source ended before the range did
            return copied;
        }
        if (errno == EINTR) {
            continue;
        }
        // Not between these two descriptors (another file system, a pipe, an old kernel): try
        // the next way. Any other error is the output's or the input's own.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
            errno != EBADF) {
            return copied;
        }
        // Each refusal drops one method. For a regular destination sendFile is already false, so
        // losing kernelCopy ends the loop. Bytes already copied stay counted, and the fallback
        // resumes at offset + copied.
        if (kernelCopy) {
            kernelCopy = false;
        } else {
            sendFile = false;
        }
    }
    if (copied < length) {
        copied += CopyThroughBuffer(from, offset + copied, length - copied, to);
    }
    return copied;
}

// Unlike ReadAt, this keeps the bytes read before an error and reports the error in *error. A zero
// error with a short count means end of file.
std::size_t ReadAvailableAt(int fd, void* buffer, std::size_t size, std::uint64_t offset,
                            int* error) {
    *error = 0;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, static_cast<char*>(buffer) + done, size - done,
                                  static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = errno;
            break;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// The same loop as WriteAll, but at a fixed offset, so the file position is not used or moved.
std::size_t WriteAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = pwrite(fd, static_cast<const char*>(data) + done, size - done,
                                     static_cast<off_t>(offset + done));
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (wrote == 0) {
            errno = EIO; // nothing taken and no reason given: not worth a busy loop
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return done;
}

bool MovePositionTo(int fd, std::uint64_t offset) {
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool IsRegularFile(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

std::int64_t SizeOfOpenFile(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(status.st_size);
}

std::int64_t PositionOf(int fd) {
    return static_cast<std::int64_t>(lseek(fd, 0, SEEK_CUR));
}

// The byte that is detected is also consumed. A hang-up with no data makes read return 0, so the
// result is false, as it is on a timeout.
bool ByteArrivesWithin(int fd, int milliseconds) {
    pollfd watched{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&watched, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    char byte;
    return ready > 0 && read(fd, &byte, 1) == 1;
}

// Only the first is checked for being regular; matching device and inode make the second the same
// file.
bool SameRegularFile(int a, int b) {
    struct stat first;
    struct stat second;
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && S_ISREG(first.st_mode) &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool CutFileTo(int fd, std::uint64_t size) {
    return ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// A file that cannot be opened counts as unlocked. flock locks belong to the open file
// description, so an exclusive lock this process holds through another descriptor also refuses.
bool LockedByAnother(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A shared lock is refused while an exclusive one is held; taken, it is let go at once.
    const bool refused = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return refused;
}

// With limit 100 and a 150-byte file, the first read overshoots and returns EFBIG with text left
// empty. Failure can leave part of the file in text.
bool ReadWholeFile(const std::string& path, std::string* text, std::size_t limit) {
    const int fd = OpenToRead(path);
    if (fd < 0) {
        return false;
    }
    text->clear();
    std::array<char, 65536> buffer;
    bool ok = true;
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (text->size() + static_cast<std::size_t>(got) > limit) {
            errno = EFBIG;
            ok = false;
            break;
        }
        text->append(buffer.data(), static_cast<std::size_t>(got));
    }
    // close could overwrite the read's errno, so it is saved and put back.
    const int error = errno;
    close(fd);
    errno = error;
    return ok;
}

bool ReplaceFileWith(const std::string& path, const std::string& text) {
    // The host name and pid keep writers on different machines or processes sharing the directory
    // from picking the same name. O_EXCL refuses a leftover with that name.
    const std::string temporary = path + ".partial-" + HostName() + "-" + std::to_string(getpid());
    const int fd = CreateNewFile(temporary);
    if (fd < 0) {
        return false;
    }
    const bool written = WriteAll(fd, text.data(), text.size()) == text.size();
    // The errno returned is the first failure: write's, then close's, then rename's.
    int error = errno;
    const bool closed = close(fd) == 0;
    if (!closed && written) {
        error = errno;
    }
    // rename replaces path in one step, so readers see either the old text or the new text in
    // full.
    if (written && closed && rename(temporary.c_str(), path.c_str()) == 0) {
        return true;
    }
    error = written && closed ? errno : error;
    unlink(temporary.c_str());
    errno = error;
    return false;
}

bool RenameFile(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string& path) {
    // A file that is already missing counts as removed.
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::string HostName() {
    std::array<char, 256> name{};
    // Passing one byte less than the buffer keeps the zeroed last byte as a terminator even when
    // the name is cut short.
    if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') {
        return "unknown";
    }
    return name.data();
}

bool RandomBytes(void* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // Flags 0 wait until the random pool is ready. A large request may be filled in parts,
        // hence the loop.
        const ssize_t got = getrandom(static_cast<char*>(buffer) + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::string ErrorText(int error) {
    return std::strerror(error);
}
