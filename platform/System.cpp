#include "System.h"

#include "platform/Paths.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr unsigned char EscapeKey = 27;

bool IsAsciiLetter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string JoinPath(const std::string& directory, const std::string& name) {
    if (directory.empty() || directory.back() == '/') {
        return directory + name;
    }
    return directory + '/' + name;
}

// The entries of PATH in order, empty ones kept (they name the current directory). An unset
// PATH searches nowhere.
std::vector<std::string> PathEntries() {
    std::vector<std::string> entries;
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return entries;
    }
    std::string entry;
    for (const char* c = path;; ++c) {
        if (*c == ':' || *c == '\0') {
            entries.push_back(entry);
            entry.clear();
            if (*c == '\0') {
                break;
            }
        } else {
            entry += *c;
        }
    }
    return entries;
}

bool IsExecutableFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// The full path of `name` in the search order of SearchHelpFile, or empty.
std::string FindHelpFile(const std::string& name) {
    if (!name.empty() && name.front() == '/') {
        return IsExistingFile(name) ? name : std::string{};
    }
    const std::string current = CurrentDirectory();
    std::vector<std::string> directories;
    if (const std::string executable = ExecutableDirectory(); !executable.empty()) {
        directories.push_back(executable);
    }
    directories.push_back(current);
    for (const std::string& entry : PathEntries()) {
        directories.push_back(!entry.empty() && entry.front() == '/' ? entry
                                                                     : JoinPath(current, entry));
    }
    for (const std::string& directory : directories) {
        // Without a current directory, relative places cannot be made into full paths.
        if (directory.empty() || directory.front() != '/') {
            continue;
        }
        if (std::string candidate = JoinPath(directory, name); IsExistingFile(candidate)) {
            return candidate;
        }
    }
    return {};
}

bool ByteWaiting(int descriptor) {
    pollfd request{descriptor, POLLIN, 0};
    return poll(&request, 1, 0) == 1 && (request.revents & POLLIN) != 0;
}

bool ReadByte(int descriptor, unsigned char* byte) {
    return read(descriptor, byte, 1) == 1;
}

// After an Esc with more bytes behind it: reads the rest of the key's sequence. Terminals send
// arrows and function keys as ESC '[' parameters and one final byte 0x40-0x7E, or ESC 'O' and one
// byte; Alt+key is ESC and the key. All of it arrives at once, so only waiting bytes are read.
void SkipKeySequence(int descriptor) {
    unsigned char byte = 0;
    if (!ReadByte(descriptor, &byte)) {
        return;
    }
    if (byte == 'O') {
        if (ByteWaiting(descriptor)) {
            ReadByte(descriptor, &byte);
        }
    } else if (byte == '[') {
        constexpr int longestSequence = 32;
        for (int i = 0; i < longestSequence && ByteWaiting(descriptor); ++i) {
            if (!ReadByte(descriptor, &byte) || (byte >= 0x40 && byte <= 0x7E)) {
                break;
            }
        }
    }
}

// After a fork: closes every descriptor from `first` on, with async-signal-safe calls only. Where
// the kernel has no close_range, each number below `limit` is closed in turn.
void CloseDescriptorsFrom(int first, long limit) {
    if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) {
        return;
    }
    for (long descriptor = first; descriptor < limit; ++descriptor) {
        close(static_cast<int>(descriptor));
    }
}

} // namespace

bool LinuxPathOfRoot(const char* root, std::string* path) {
    if (root[0] == '/') {
        *path = root;
        return true;
    }
    const auto letter = static_cast<unsigned char>(root[0]);
    if (!IsAsciiLetter(letter) || root[1] != ':' || root[2] != '\\' || root[3] != '\0') {
        return false;
    }
    const char lower = static_cast<char>(letter | 0x20);
    *path = lower == 'c' ? std::string("/") : std::string("/mnt/") + lower;
    return true;
}

namespace {

// The file system that holds the root's Linux path.
bool QueryVolume(const char* root, struct statvfs* volume) {
    std::string path;
    return LinuxPathOfRoot(root, &path) && statvfs(path.c_str(), volume) == 0;
}

} // namespace

bool QueryVolumeSerial(const char* root, std::uint32_t* serial) {
    struct statvfs volume {};
    if (!QueryVolume(root, &volume)) {
        return false;
    }
    *serial = static_cast<std::uint32_t>(volume.f_fsid);
    return true;
}

bool QueryTotalFreeBytes(const char* root, std::uint64_t* bytes) {
    struct statvfs volume {};
    if (!QueryVolume(root, &volume)) {
        return false;
    }
    *bytes = static_cast<std::uint64_t>(volume.f_bfree) * volume.f_frsize;
    return true;
}

std::size_t ProcessorsAvailable() {
    // The mask is as large as the kernel's processor count, which may exceed cpu_set_t's 1,024.
    for (int processors = 1024; processors <= 1 << 20; processors *= 2) {
        cpu_set_t* set = CPU_ALLOC(processors);
        if (set == nullptr) {
            return 1;
        }
        const std::size_t size = CPU_ALLOC_SIZE(processors);
        CPU_ZERO_S(size, set);
        const int result = ::sched_getaffinity(0, size, set);
        const int count = CPU_COUNT_S(size, set);
        CPU_FREE(set);
        if (result == 0) {
            return count > 0 ? static_cast<std::size_t>(count) : 1;
        }
        if (errno != EINVAL) {
            break;
        }
    }
    return 1;
}

std::string ExecutableDirectory() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            return {};
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            std::string executable(buffer.data(), static_cast<std::size_t>(length));
            const std::size_t slash = executable.rfind('/');
            if (slash == std::string::npos) {
                return {};
            }
            return slash == 0 ? std::string("/") : executable.substr(0, slash);
        }
        buffer.resize(buffer.size() * 2); // readlink fills the buffer when the link may be longer
    }
}

std::size_t SearchHelpFile(const char* name, const char* extension, char* result,
                           std::size_t size) {
    // A leading '.' marks a hidden name on Linux, not an extension, so the extension always goes
    // on.
    const std::string found = FindHelpFile(std::string(name) + extension);
    if (found.empty()) {
        return 0;
    }
    if (found.size() + 1 > size) {
        return found.size() + 1;
    }
    found.copy(result, found.size());
    result[found.size()] = '\0';
    return found.size();
}

bool OpenWithDesktop(const char* path) {
    std::string opener;
    for (const std::string& entry : PathEntries()) {
        if (std::string candidate = JoinPath(entry.empty() ? "." : entry, "xdg-open");
            IsExecutableFile(candidate)) {
            opener = std::move(candidate);
            break;
        }
    }
    if (opener.empty()) {
        return false;
    }
    // Everything the new processes need is made before the fork: after it only exec-safe calls.
    char* const arguments[] = {const_cast<char*>("xdg-open"), const_cast<char*>(path), nullptr};
    const long descriptorLimit = sysconf(_SC_OPEN_MAX);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    const pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        // The intermediate child leaves at once, so the opener is reparented and never becomes a
        // zombie of ours; its own session keeps the terminal's signals away from it.
        setsid();
        if (fork() != 0) {
            _exit(0);
        }
        const int nothing = open("/dev/null", O_RDWR);
        if (nothing >= 0) {
            dup2(nothing, STDIN_FILENO);
            dup2(nothing, STDOUT_FILENO);
            dup2(nothing, STDERR_FILENO);
        }
        // The opener and the viewer it starts may outlive the caller's use of its descriptors: a
        // pipe the caller closes must still reach its end, so none of them goes along.
        CloseDescriptorsFrom(STDERR_FILENO + 1, descriptorLimit);
        // A mask is kept across exec: signals the caller's thread blocks must not stay blocked
        // in the viewer, or SIGTERM would not end it.
        sigprocmask(SIG_SETMASK, &noSignals, nullptr);
        execv(opener.c_str(), arguments);
        _exit(127);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return true;
}

int ReadWaitingKey() {
    if (isatty(STDIN_FILENO) == 0) {
        return NoKeyWaiting;
    }
    // Keys typed at a terminal belong to its foreground job; touching its settings from the
    // background would stop this process with SIGTTOU. A terminal that is not the controlling one
    // has no foreground job and may be read.
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    if (foreground != -1 && foreground != getpgrp()) {
        return NoKeyWaiting;
    }
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
        return NoKeyWaiting;
    }
    // Byte by byte, silent and without signal keys, for this one look only: a partly typed line
    // becomes readable, and a Ctrl-C that arrives now is a key rather than SIGINT.
    termios polling = saved;
    polling.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    polling.c_cc[VMIN] = 0;
    polling.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &polling) != 0) {
        return NoKeyWaiting;
    }
    int key = NoKeyWaiting;
    unsigned char byte = 0;
    if (ByteWaiting(STDIN_FILENO) && ReadByte(STDIN_FILENO, &byte)) {
        key = byte;
        if (byte == EscapeKey && ByteWaiting(STDIN_FILENO)) {
            SkipKeySequence(STDIN_FILENO);
            key = FunctionKey;
        }
    }
    // TCSANOW, not TCSAFLUSH: keys typed after this one stay for the program.
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return key;
}

void InstallBreakSignalHandlers(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART: the handler only sets a flag for the program to poll, so a read or write that
    // the signal interrupts goes on instead of failing.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGQUIT, &action, nullptr);
}
