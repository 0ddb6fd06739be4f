/*
 * Wraps the POSIX calls that work on folders through an open descriptor: entries are opened,
 * created, read, replaced, renamed and removed by names relative to that descriptor, with
 * O_NOFOLLOW or AT_SYMLINK_NOFOLLOW keeping the last name from being a followed link. Fill turns a
 * struct stat into an EntryStatus for the three status queries. OpenRegular is the shared path by
 * which the file-opening functions check that a regular file was reached. Results come back as
 * bool, -1 or an empty optional with errno set, and CloseKeepingError keeps a failure's errno
 * across the close after it. ResolvedPath walks a path name by name against the live file system,
 * following links itself.
 */
#include "platform/Folders.h"

#include "platform/Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <thread>

namespace {

// Whole seconds are scaled to nanoseconds and the fraction added: 2 s and 5 ns give 2000000005.
std::int64_t Nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Serves StatusOfOpen, StatusIn and StatusOfPath alike; kind can be Link only when the stat call
// did not follow the last name.
void Fill(const struct stat& from, EntryStatus* status) {
    status->identity.device = static_cast<std::uint64_t>(from.st_dev);
    status->identity.inode = static_cast<std::uint64_t>(from.st_ino);
    status->identity.size = static_cast<std::uint64_t>(from.st_size);
    status->identity.modifiedNs = Nanoseconds(from.st_mtim);
    status->identity.changedNs = Nanoseconds(from.st_ctim);
    status->identity.regular = S_ISREG(from.st_mode);
    status->kind = S_ISREG(from.st_mode)   ? EntryKind::File
                   : S_ISDIR(from.st_mode) ? EntryKind::Folder
                   : S_ISLNK(from.st_mode) ? EntryKind::Link
                                           : EntryKind::Other;
    status->owner = static_cast<std::uint32_t>(from.st_uid);
    // 07777 keeps the permission bits with set-user-id, set-group-id and sticky, and drops the
    // file type bits: 0100644 becomes 0644.
    status->mode = static_cast<std::uint32_t>(from.st_mode & 07777);
}

// Closes the descriptor keeping the errno of what failed before.
void CloseKeepingError(int fd) {
    const int error = errno;
    close(fd);
    errno = error;
}

} // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    // Without the self check, assigning a descriptor to itself would close the number it then
    // keeps.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Descriptor::~Descriptor() {
    Close();
}

bool Descriptor::Close() {
    if (fd_ < 0) {
        return true;
    }
    // fd_ becomes -1 before the close, so the destructor never closes the number again, even when
    // this close reports an error.
    const bool closed = close(std::exchange(fd_, -1)) == 0;
    return closed;
}

std::uint32_t EffectiveUser() {
    return static_cast<std::uint32_t>(geteuid());
}

bool IsTerminal(int fd) {
    return isatty(fd) == 1;
}

int OpenFolder(const std::string& path) {
    // O_NOFOLLOW makes a link in the last place fail instead of being followed, and O_DIRECTORY
    // turns away anything but a folder.
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int OpenFolderIn(int folder, const std::string& name) {
    return openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool MakeFolder(const std::string& path, unsigned mode) {
    return mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool RemoveEmptyFolder(const std::string& path) {
    return rmdir(path.c_str()) == 0;
}

bool StatusOfOpen(int fd, EntryStatus* status) {
    struct stat found {};
    if (fstat(fd, &found) != 0) {
        return false;
    }
    Fill(found, status);
    return true;
}

bool StatusIn(int folder, const std::string& name, EntryStatus* status) {
    struct stat found {};
    // AT_SYMLINK_NOFOLLOW reports a link itself instead of its target, so kind can be Link here.
    if (fstatat(folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    Fill(found, status);
    return true;
}

bool StatusOfPath(const std::string& path, bool followLinks, EntryStatus* status) {
    struct stat found {};
    // lstat describes the link itself, stat what it leads to.
    if ((followLinks ? stat(path.c_str(), &found) : lstat(path.c_str(), &found)) != 0) {
        return false;
    }
    Fill(found, status);
    return true;
}

namespace {

// Opens a regular file, without waiting on a FIFO put in its place until a writer comes.
int OpenRegular(int folder, const std::string& name, int flags) {
    // O_NONBLOCK lets the open of a FIFO with no writer return at once, so the type check below
    // can turn it away instead of the call hanging.
    const int fd = openat(folder, name.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EISDIR) {
            errno = EINVAL; // a folder opened for writing: no file either
        }
        return -1;
    }
    struct stat found {};
    if (fstat(fd, &found) != 0) {
        // The caller sees fstat's errno, not the close's.
        CloseKeepingError(fd);
        return -1;
    }
    // Folders, FIFOs, devices and sockets are turned away with EINVAL; a folder opened read-only
    // reaches this check, since only a write open of a folder fails with EISDIR.
    if (!S_ISREG(found.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    const int status = fcntl(fd, F_GETFL);
    if (status >= 0) {
        // Blocking reads and writes are put back once the file is known to be regular.
        fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    }
    return fd;
}

} // namespace

int OpenFileIn(int folder, const std::string& name, bool write) {
    return OpenRegular(folder, name, (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW);
}

int OpenRegularToRead(const std::string& path) {
    return OpenRegular(AT_FDCWD, path, O_RDONLY);
}

int OpenRegularNoLink(const std::string& path, bool write) {
    return OpenRegular(AT_FDCWD, path, (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW);
}

int CreateFileIn(int folder, const std::string& name, unsigned mode) {
    // O_CREAT with O_EXCL fails with EEXIST for any entry already there, a dangling link included,
    // so a success is a newly made file.
    return openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
}

bool ReadFileIn(int folder, const std::string& name, std::string* text, std::size_t limit) {
    const int fd = OpenFileIn(folder, name, false);
    if (fd < 0) {
        return false;
    }
    // text is cleared only after the open succeeds, so a failed open leaves it as it was.
    text->clear();
    std::array<char, 65536> buffer;
    bool ok = true;
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        // A read cut short by a signal is retried; any other error or the end of file ends the
        // loop, with ok true only at end of file.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        // The limit is checked before appending: with limit 100, 90 bytes held and 20 read, 110
        // exceeds it and fails with EFBIG, while a file of exactly 100 bytes is accepted.
        if (text->size() + static_cast<std::size_t>(got) > limit) {
            errno = EFBIG;
            ok = false;
            break;
        }
        text->append(buffer.data(), static_cast<std::size_t>(got));
    }
    CloseKeepingError(fd);
    return ok;
}

bool ReplaceFileIn(int folder, const std::string& name, const std::string& text) {
    // The process id in the temporary name keeps two processes apart, and CreateFileIn's O_EXCL
    // makes a leftover of that name fail rather than be reused.
    const std::string temporary =
        name + ".partial-" + HostName() + "-" + std::to_string(static_cast<long>(getpid()));
    const int fd = CreateFileIn(folder, temporary, 0600);
    if (fd < 0) {
        return false;
    }
    const bool written = WriteAll(fd, text.data(), text.size()) == text.size();
    // errno is kept from each step in turn, so the one reported is the first failure: the write's,
    // else the close's, else the rename's, never the unlinkat's.
    int error = errno;
    const bool closed = close(fd) == 0;
    if (!closed && written) {
        error = errno;
    }
    // The rename comes only after the data is written and closed; renameat replaces name in one
    // step.
    if (written && closed && renameat(folder, temporary.c_str(), folder, name.c_str()) == 0) {
        return true;
    }
    error = written && closed ? errno : error;
    unlinkat(folder, temporary.c_str(), 0);
    errno = error;
    return false;
}

bool RenameIn(int folder, const std::string& from, const std::string& to) {
    return renameat(folder, from.c_str(), folder, to.c_str()) == 0;
}

bool RenameInNoReplace(int folder, const std::string& from, const std::string& to) {
    return renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool RemoveFileIn(int folder, const std::string& name) {
    // ENOENT counts as removed; errno is read only when unlinkat failed, since || stops at a
    // success.
    return unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
}

bool RemoveEmptyFolderIn(int folder, const std::string& name) {
    return unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0;
}

bool RemoveTreeIn(int folder, const std::string& name) {
    // A plain unlink is tried first, so files and links go without opening anything; a link to a
    // folder is removed as a link and never followed.
    if (unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) {
        return true;
    }
    // Unlinking a folder fails with EISDIR on Linux and may fail with EPERM under POSIX; any other
    // error is final.
    if (errno != EISDIR && errno != EPERM) {
        return false;
    }
    const int inner = OpenFolderIn(folder, name);
    if (inner < 0) {
        return false;
    }
    bool removed = true;
    if (const std::optional<std::vector<std::string>> names = EntriesOf(inner)) {
        for (const std::string& entry : *names) {
            // The call comes before &&, so every entry is still attempted after one fails, and
            // removed keeps any failure.
            removed = RemoveTreeIn(inner, entry) && removed;
        }
    } else {
        removed = false;
    }
    close(inner);
    // ENOENT at the end counts as gone, as when the folder vanished meanwhile.
    return removed && (unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

bool MakeFolderIn(int folder, const std::string& name, unsigned mode) {
    return mkdirat(folder, name.c_str(), static_cast<mode_t>(mode)) == 0;
}

std::optional<std::string> MakeFreshFolderIn(int folder, const std::string& prefix) {
    static constexpr char Letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (!RandomBytes(random, sizeof random)) {
            return std::nullopt;
        }
        std::string name = prefix;
        for (const unsigned char byte : random) {
            // sizeof Letters counts the closing NUL, so the modulus is 62: a byte of 200 gives
            // index 14, the letter o.
            name += Letters[byte % (sizeof Letters - 1)];
        }
        if (MakeFolderIn(folder, name, 0700)) {
            return name;
        }
        // Only a name already taken is worth another try; after 100 taken names the loop ends with
        // EEXIST.
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    errno = EEXIST;
    return std::nullopt;
}

std::optional<std::vector<std::string>> EntriesOf(int folder) {
    // A listing of its own: the descriptor's position stays where it was.
    const int copy = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) {
        return std::nullopt;
    }
    // On success the DIR owns copy and closedir closes it; only a failed fdopendir leaves copy to
    // close here.
    DIR* listing = fdopendir(copy);
    if (listing == nullptr) {
        CloseKeepingError(copy);
        return std::nullopt;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on error, so errno is reset before each call and a
    // nonzero value afterwards marks an error.
    errno = 0;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
        errno = 0;
    }
    const int error = errno;
    closedir(listing);
    if (error != 0) {
        errno = error;
        return std::nullopt;
    }
    return names;
}

bool LockExclusive(int fd, int waitMilliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
    for (;;) {
        // Non-blocking tries every 20 ms until the deadline: a wait of 0 makes one try, a wait of
        // 100 about six. EINTR is tried again like a lock held elsewhere.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool LockedByAnotherIn(int folder, const std::string& name) {
    // O_NONBLOCK keeps a FIFO from blocking the open; a name that cannot be opened, missing or
    // not, is reported as not locked.
    const int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A shared lock is refused while an exclusive one is held; taken, it is let go at once.
    const bool refused = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return refused;
}

std::optional<std::string> ResolvedPath(const std::string& path) {
    std::deque<std::string> pending;
    // Splits on '/', drops empty pieces and puts the names at the front of pending in order, so a
    // link's target is walked before the names after the link: pending [c] with target a/b becomes
    // [a, b, c].
    const auto push = [&pending](const std::string& text) {
        std::vector<std::string> names;
        for (std::size_t start = 0; start <= text.size();) {
            std::size_t end = text.find('/', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            if (end > start) {
                names.push_back(text.substr(start, end - start));
            }
            start = end + 1;
        }
        pending.insert(pending.begin(), names.begin(), names.end());
    };
    // Drops the last name: /a/b becomes /a, and /a or / becomes /, since a slash at 0 keeps one
    // character.
    const auto up = [](std::string& folder) {
        const std::size_t slash = folder.rfind('/');
        folder.erase(slash == 0 ? 1 : slash);
    };
    // A relative path starts from the working directory; an empty path pushes nothing and yields
    // the working directory itself.
    std::string current = !path.empty() && path.front() == '/' ? "/" : CurrentDirectory();
    if (current.empty()) {
        return std::nullopt;
    }
    push(path);
    bool missing = false; // from the first name that does not exist on, names are taken as they are
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        // "." and ".." are handled as text even after missing is set, so ".." after a missing name
        // just drops that name.
        if (name == ".") {
            continue;
        }
        if (name == "..") {
            up(current);
            continue;
        }
        std::string candidate = current;
        // Avoids a double slash when current is the root.
        if (candidate.back() != '/') {
            candidate += '/';
        }
        candidate += name;
        struct stat found {};
        if (missing || lstat(candidate.c_str(), &found) != 0) {
            // ENOENT and ENOTDIR start the missing tail; any other lstat error, such as EACCES,
            // fails the whole resolution.
            if (!missing && errno != ENOENT && errno != ENOTDIR) {
                return std::nullopt;
            }
            missing = true;
            current = candidate;
            continue;
        }
        if (!S_ISLNK(found.st_mode)) {
            current = candidate;
            continue;
        }
        struct stat folder {};
        // More than 40 links followed fails with ELOOP; stat of current gives the folder holding
        // the link, for the ownership rule below.
        if (++links > 40 || stat(current.c_str(), &folder) != 0) {
            errno = links > 40 ? ELOOP : errno;
            return std::nullopt;
        }
        // As the kernel's protected_symlinks: in a sticky folder that anyone can write, only one's
        // own link, or the folder owner's, is followed.
        if ((folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
            found.st_uid != geteuid() && found.st_uid != folder.st_uid) {
            errno = EACCES;
            return std::nullopt;
        }
        // The link's size is a hint only (0 for the kernel's own links, as /proc/self/fd/0).
        std::string target(std::max<std::size_t>(static_cast<std::size_t>(found.st_size), 255) + 1,
                           '\0');
        // The buffer starts at the larger of the link size and 255, plus one, so a size of 0 gives
        // 256. A result that fills it may be cut short, so the buffer doubles until the text fits
        // or it reaches 1 MiB, and a result still full fails with ENAMETOOLONG.
        ssize_t length;
        while ((length = readlink(candidate.c_str(), target.data(), target.size())) >= 0 &&
               static_cast<std::size_t>(length) >= target.size() && target.size() < (1u << 20)) {
            target.resize(target.size() * 2);
        }
        if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
            errno = length < 0 ? errno : ENAMETOOLONG;
            return std::nullopt;
        }
        target.resize(static_cast<std::size_t>(length));
        if (!target.empty() && target.front() == '/') {
            current.resize(1); // a link that leads from the root: back to "/"
            current[0] = '/';
        }
        // A relative target is walked from current, which is still the folder holding the link,
        // since current never moved to candidate.
        push(target);
    }
    // A last name that is a link is followed too, so an existing path resolves to its final
    // target.
    return current;
}
