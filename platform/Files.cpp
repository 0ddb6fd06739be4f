// File handles with emulated share modes, the file-name code page and directory listings, on
// POSIX descriptors. See Files.h for the contracts.
#include "platform/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// --- The file-name code page ---

bool fileNamesAnsi = true;

// Unicode code points of the bytes 0x80-0xFF of code page 437; 0x00-0x7F are ASCII.
constexpr char16_t Cp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0, // 0xF8
};

// Encodes one 16-bit code point as UTF-8 in one to three bytes; no code point here needs four. For
// example, 0x0100 is below 0x800, so it becomes 0xC0|0x04 = 0xC4 and 0x80|0x00 = 0x80.
void AppendUtf8(std::string& out, char16_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// The name as the system must see it under the current code page.
std::string NativeName(const char* name) {
    // Under ANSI the caller's bytes pass through unchanged, so the conversion below costs nothing.
    if (fileNamesAnsi) {
        return name;
    }
    std::string native;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        // Bytes below 0x80 keep their value; each higher byte maps through the table at index
        // byte-0x80. So one name byte can grow to two or three UTF-8 bytes.
        AppendUtf8(native, byte < 0x80 ? char16_t{byte} : Cp437High[byte - 0x80]);
    }
    return native;
}

// A native (UTF-8) name as the caller reads it under the current code page.
std::string CallerName(const std::string& native) {
    // Mirrors NativeName: under ANSI a listed name is returned byte for byte.
    if (fileNamesAnsi) {
        return native;
    }
    std::string name;
    for (std::size_t i = 0; i < native.size();) {
        const auto lead = static_cast<unsigned char>(native[i]);
        // Length of the UTF-8 sequence and its code point; a malformed byte stands alone.
        std::size_t length = 1;
        char32_t codePoint = lead;
        // Lead bytes 0xC0-0xDF, 0xE0-0xEF and 0xF0-0xF7 start sequences of 2, 3 and 4 bytes. A
        // stray continuation byte (0x80-0xBF) or a lead of 0xF8 and above sets length 0.
        if (lead >= 0xC0 && lead < 0xE0) {
            length = 2;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead < 0xF8) {
            length = 4;
            codePoint = lead & 0x07;
        } else if (lead >= 0x80) {
            length = 0;
        }
        for (std::size_t k = 1; k < length; ++k) {
            // Past the end of the string, the missing byte reads as 0. That fails the continuation
            // test, so a sequence cut short at the end of the name becomes '?' for its first byte.
            const auto next = i + k < native.size() ? static_cast<unsigned char>(native[i + k]) : 0;
            if ((next & 0xC0) != 0x80) {
                length = 0;
                break;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // An overlong form is malformed too: read as it decodes, "\xC0\xAF" would be a '/'.
        constexpr char32_t Shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Shortest holds the smallest code point that each length may carry. A two-byte form
        // decoding below 0x80 is therefore rejected.
        if (length > 1 && codePoint < Shortest[length]) {
            length = 0;
        }
        if (length == 0) {
            // Only one byte is consumed, so the bytes after a malformed lead are decoded afresh on
            // the next pass.
            name += '?';
            ++i;
            continue;
        }
        i += length;
        if (codePoint < 0x80) {
            name += static_cast<char>(codePoint);
            continue;
        }
        const auto* found = std::find(std::begin(Cp437High), std::end(Cp437High), codePoint);
        // The table is searched linearly, and the match's index gives the byte 0x80+index. A code
        // point above 0xFFFF never matches a char16_t entry, so it becomes '?'.
        name += found == std::end(Cp437High) ? '?' : static_cast<char>(0x80 + (found - Cp437High));
    }
    return name;
}

// --- Handles ---

int Descriptor(FileHandle handle) {
    // The handle holds the descriptor's number itself, so no table maps one to the other.
    return static_cast<int>(handle);
}

// Takes the share lock that the open's access and share mode call for. False on a conflict.
bool TakeShareLock(int fd, std::uint32_t access, std::uint32_t shareMode) {
    short type = 0;
    // A writer always takes an exclusive lock, whatever its share mode. So two write opens
    // conflict even when both allow writing.
    if ((access & AccessWrite) != 0) {
        type = F_WRLCK;
    } else if ((shareMode & ShareWrite) == 0) {
        type = F_RDLCK;
    } else {
        return true;
    }
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0; // the whole file, however long it grows
    // F_OFD_SETLK does not wait. A conflict reports EACCES or EAGAIN, and both are folded into
    // EAGAIN. EINTR retries the same request.
    while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno != EINTR) {
            if (errno == EACCES) {
                errno = EAGAIN;
            }
            return false;
        }
    }
    return true;
}

// The error is set after close() so that a failure inside close cannot overwrite the errno that
// the caller is meant to see.
FileHandle Fail(int fd, int error) {
    if (fd >= 0) {
        close(fd);
    }
    errno = error;
    return InvalidFileHandle;
}

// --- Listings ---

struct Listing {
    std::vector<std::string> names; // matching names in the caller's code page, sorted
    std::size_t next;               // index of the entry that FindNextEntry reports
};

// Example: pattern "a*c" against "abxc". After 'a', the star records "c" and "bxc". Then 'c' fails
// against 'b' and against 'x'. Each failure restarts the pattern after the star, one name byte
// further on, until "c" matches "c".
bool Matches(const char* pattern, const char* name) {
    // Greedy matching with one point of return for the last '*' seen.
    const char* starPattern = nullptr;
    const char* starName = nullptr;
    while (true) {
        if (*pattern == '*') {
            starPattern = ++pattern;
            starName = name;
            continue;
        }
        if (*name == '\0') {
            // A final ".*" stands for "any extension, or none".
            if (pattern[0] == '.' && pattern[1] == '*' && pattern[2] == '\0') {
                // Example: "*.*" against "readme" keeps absorbing bytes into the star until the
                // name is used up, leaving ".*". That counts as a match although the name has no
                // dot.
                return true;
            }
            if (*pattern == '\0') {
                return true;
            }
        } else if (*pattern == '?' || *pattern == *name) {
            ++pattern;
            ++name;
            continue;
        }
        // The match fails when no star has been seen, or when the last star has already absorbed
        // the rest of the name.
        if (starPattern == nullptr || *starName == '\0') {
            return false;
        }
        pattern = starPattern;
        name = ++starName;
    }
}

void Fill(FindRecord* record, const std::string& name) {
    // FindFirstEntry keeps only names shorter than the field, so the name and its NUL always fit.
    std::memcpy(record->fileName, name.c_str(), name.size() + 1);
}

} // namespace

FileHandle OpenFileHandle(const char* name, std::uint32_t access, std::uint32_t shareMode,
                          std::uint32_t disposition, std::uint32_t flagsAndAttributes) {
    const bool reads = (access & AccessRead) != 0;
    const bool writes = (access & AccessWrite) != 0;
    // O_NOCTTY keeps an opened terminal device from becoming the process's controlling terminal.
    int flags = O_CLOEXEC | O_NOCTTY;
    flags |= writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
    if ((flagsAndAttributes & FlagWriteThrough) != 0) {
        flags |= O_SYNC;
    }
    // CreateAlways empties the file only once the lock is held, so that a file that another
    // opener holds is refused rather than emptied.
    switch (disposition) {
    case CreateNew:
        // Only CreateNew gets O_EXCL. CreateAlways creates without truncation here; emptying waits
        // for the lock further down.
        flags |= O_CREAT | O_EXCL;
        break;
    case CreateAlways:
        flags |= O_CREAT;
        break;
    case OpenExisting:
        break;
    default:
        return Fail(-1, EINVAL);
    }
    // The mode applies only when open creates the file, and the process umask still clears bits
    // from it.
    const mode_t mode = (flagsAndAttributes & AttributeReadOnly) != 0 ? 0444 : 0666;

    const std::string native = NativeName(name);
    int fd;
    do {
        fd = open(native.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return InvalidFileHandle;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return Fail(fd, errno);
    }
    // A directory opened for writing already fails in open() with EISDIR. This check refuses a
    // read-only directory open that lacks FlagOpenDirectory.
    if (S_ISDIR(status.st_mode) && (flagsAndAttributes & FlagOpenDirectory) == 0) {
        return Fail(fd, EISDIR);
    }
    if (!TakeShareLock(fd, access, shareMode)) {
        return Fail(fd, errno);
    }
    // The file is emptied only when it is a regular file with bytes in it, so no truncation is
    // attempted on a device, a FIFO or an empty file.
    if (disposition == CreateAlways && S_ISREG(status.st_mode) && status.st_size != 0 &&
        ftruncate(fd, 0) != 0) {
        return Fail(fd, errno);
    }
    return fd;
}

bool ReadFromHandle(FileHandle handle, void* buffer, std::uint32_t count,
                    std::uint32_t* bytesRead) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::uint32_t done = 0;
    bool ok = handle != InvalidFileHandle;
    while (ok && done < count) {
        // Short reads repeat until `count` bytes arrive or read returns 0 at the end of the file.
        // EINTR leaves ok true, so the loop simply retries.
        const ssize_t got = read(Descriptor(handle), bytes + done, count - done);
        if (got > 0) {
            done += static_cast<std::uint32_t>(got);
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
        }
    }
    *bytesRead = done;
    return ok;
}

bool WriteToHandle(FileHandle handle, const void* buffer, std::uint32_t count,
                   std::uint32_t* bytesWritten) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::uint32_t done = 0;
    bool ok = handle != InvalidFileHandle;
    while (ok && done < count) {
        // The loop keeps writing the remainder after a partial write. EINTR is retried, and any
        // other error stops with the partial count reported.
        const ssize_t put = write(Descriptor(handle), bytes + done, count - done);
        if (put >= 0) {
            done += static_cast<std::uint32_t>(put);
        } else if (errno != EINTR) {
            ok = false;
        }
    }
    *bytesWritten = done;
    return ok;
}

std::int64_t SetHandlePosition(FileHandle handle, std::uint32_t distanceLow,
                               std::uint32_t distanceHigh, std::uint32_t moveMethod) {
    // The halves join as one 64-bit bit pattern. For example, high 0xFFFFFFFF and low 0xFFFFFFFE
    // give -2, a move two bytes back.
    const auto distance =
        static_cast<std::int64_t>((std::uint64_t{distanceHigh} << 32) | distanceLow);
    int whence;
    switch (moveMethod) {
    case MoveFromStart:
        whence = SEEK_SET;
        break;
    case MoveFromCurrent:
        whence = SEEK_CUR;
        break;
    case MoveFromEnd:
        whence = SEEK_END;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    if (handle == InvalidFileHandle) {
        errno = EBADF;
        return -1;
    }
    // lseek refuses a resulting negative position with EINVAL and leaves the position where it
    // was.
    return lseek(Descriptor(handle), static_cast<off_t>(distance), whence);
}

bool SetEndOfHandle(FileHandle handle) {
    if (handle == InvalidFileHandle) {
        return false;
    }
    // The current position is found by a zero move from SEEK_CUR. ftruncate then cuts the file
    // there, or extends it with zeros.
    const off_t here = lseek(Descriptor(handle), 0, SEEK_CUR);
    return here >= 0 && ftruncate(Descriptor(handle), here) == 0;
}

bool CloseFileHandle(FileHandle handle) {
    // close() releases the descriptor even when it reports EINTR; retrying could close another.
    return handle != InvalidFileHandle && close(Descriptor(handle)) == 0;
}

bool FileNamesAreAnsi() {
    return fileNamesAnsi;
}

void SetFileNamesToAnsi() {
    fileNamesAnsi = true;
}

void SetFileNamesToOem() {
    fileNamesAnsi = false;
}

FindHandle FindFirstEntry(const char* pattern, FindRecord* record) {
    const std::string callerPattern = pattern;
    // Splitting at the last '/' turns "/x" into directory "/" with component "x". A pattern ending
    // in '/' leaves an empty component and fails with ENOENT.
    const std::size_t slash = callerPattern.rfind('/');
    std::string directory;
    std::string component;
    if (slash == std::string::npos) {
        directory = ".";
        component = callerPattern;
    } else {
        directory = slash == 0 ? "/" : callerPattern.substr(0, slash);
        component = callerPattern.substr(slash + 1);
    }
    if (component.empty()) {
        errno = ENOENT;
        return InvalidFindHandle;
    }
    // The directory part is converted to the native code page just as OpenFileHandle converts
    // names.
    DIR* dir = opendir(NativeName(directory.c_str()).c_str());
    if (dir == nullptr) {
        return InvalidFindHandle;
    }
    auto* listing = new Listing{{}, 0};
    int readError = 0;
    while (true) {
        errno = 0; // readdir tells its end from its failure only by errno
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            readError = errno;
            break;
        }
        std::string name = CallerName(entry->d_name);
        // Names are converted to the caller's code page before matching, so the pattern is
        // compared in the caller's bytes. Names of 260 bytes or more are skipped so that they
        // always fit the record.
        if (name.size() < sizeof record->fileName && Matches(component.c_str(), name.c_str())) {
            listing->names.push_back(std::move(name));
        }
    }
    closedir(dir);
    if (readError != 0 || listing->names.empty()) {
        delete listing;
        errno = readError != 0 ? readError : ENOENT;
        return InvalidFindHandle;
    }
    // std::string compares its chars as unsigned bytes, which gives the byte order that Files.h
    // promises.
    std::sort(listing->names.begin(), listing->names.end());
    Fill(record, listing->names[0]);
    listing->next = 1;
    // The handle is the Listing pointer itself. It stays allocated until CloseFind deletes it, so
    // each listing must be closed once and not used after that.
    return reinterpret_cast<FindHandle>(listing);
}

bool FindNextEntry(FindHandle listing, FindRecord* record) {
    if (listing == InvalidFindHandle) {
        return false;
    }
    auto* state = reinterpret_cast<Listing*>(listing);
    // Once every name has been reported, later calls keep failing with ENOENT and never wrap
    // around.
    if (state->next >= state->names.size()) {
        errno = ENOENT;
        return false;
    }
    Fill(record, state->names[state->next++]);
    return true;
}

bool CloseFind(FindHandle listing) {
    if (listing == InvalidFindHandle) {
        return false;
    }
    delete reinterpret_cast<Listing*>(listing);
    return true;
}

int OpenDescriptorForReading(const char* name) {
    int fd;
    do {
        fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::int32_t ReadDescriptor(int descriptor, void* buffer, std::uint32_t count) {
    // A read count that the result cannot hold is cut; the caller reads again for the rest.
    const std::uint32_t wanted = std::min<std::uint32_t>(count, 0x7FFFF000u);
    ssize_t got;
    do {
        got = read(descriptor, buffer, wanted);
    } while (got < 0 && errno == EINTR);
    return static_cast<std::int32_t>(got);
}

int CloseDescriptor(int descriptor) {
    // Any failure of close is reported as -1, with errno left as close set it.
    return close(descriptor) == 0 ? 0 : -1;
}

bool FileExists(const char* name) {
    // access() follows symbolic links, so a link whose target is missing reports false.
    return access(name, F_OK) == 0;
}

int QueryFileStatus(const char* name, FileStatus* status) {
    struct stat native {};
    // stat follows symbolic links, so the status describes the target.
    if (stat(name, &native) != 0) {
        return -1;
    }
    // Files over 2^31-1 bytes fail with *status left untouched, rather than returning a truncated
    // size.
    if (native.st_size > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    status->size = static_cast<std::int32_t>(native.st_size);
    status->isDirectory = S_ISDIR(native.st_mode);
    return 0;
}
