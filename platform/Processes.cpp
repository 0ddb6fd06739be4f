/*
 * Starts programs with posix_spawnp, waits for and reaps them, and runs a program to capture its
 * standard output. StartProgram wires the given descriptors to the child's standard streams and
 * resets signal state. WaitForProgram, ProgramEnded, ProgramEndFd and WaitForReadable let a caller
 * wait by blocking, by polling or through poll(2), and EndedNormally decodes the status they
 * return. RunProgram chains OpenPipe, StartProgram and WaitForProgram, while ProgramOnPath
 * searches PATH and IgnoreBrokenPipes with EndByBrokenPipe turn SIGPIPE into errors and back into
 * an end by signal.
 */
#include "platform/Processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace {

constexpr std::size_t LargestProgramOutput = std::size_t{1} << 20;

} // namespace

int StartProgram(const ProgramStart& start) {
    if (start.arguments.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> argv;
    for (const std::string& argument : start.arguments) {
        // The pointers point into start.arguments, which outlives the spawn call.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The dup2 actions run in the child, making input, output and error its descriptors 0, 1 and
    // 2.
    posix_spawn_file_actions_adddup2(&actions, start.input, 0);
    posix_spawn_file_actions_adddup2(&actions, start.output, 1);
    posix_spawn_file_actions_adddup2(&actions, start.error, 2);
    if (start.folder >= 0) {
        posix_spawn_file_actions_addfchdir_np(&actions, start.folder);
    }
    sigset_t defaults;
    sigset_t none;
    sigemptyset(&defaults);
    sigemptyset(&none);
    for (const int signal : start.defaultSignals) {
        sigaddset(&defaults, signal);
    }
    // Each signal in defaultSignals gets its default action in the child, undoing an ignore it
    // would inherit, and the child starts with no signal blocked, whatever the calling thread
    // blocks.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (start.ownGroup) {
        // Process group 0 makes a new group whose id is the child's pid.
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number instead of setting errno, so it is copied there.
    if (failed != 0) {
        errno = failed;
        return -1;
    }
    return pid;
}

int WaitForProgram(int pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // The raw wait status, for EndedNormally to decode.
    return status;
}

bool ProgramEnded(int pid, int* waitStatus) {
    int status = 0;
    pid_t ended;
    do {
        ended = waitpid(pid, &status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    // WNOHANG returns 0 while the program still runs, so false means still running or a failed
    // wait.
    if (ended == pid) {
        *waitStatus = status;
        return true;
    }
    return false;
}

int ProgramEndFd(int pid) {
    // The descriptor from pidfd_open becomes readable when the process ends, for WaitForReadable;
    // -1 with errno set when the call fails.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

void WaitForReadable(std::span<const int> fds, int milliseconds) {
    std::vector<pollfd> watched;
    for (const int fd : fds) {
        if (fd >= 0) {
            watched.push_back({fd, POLLIN, 0});
        }
    }
    // Negative descriptors are skipped, so with none left poll only sleeps the timeout; its result
    // is not looked at, and the caller checks again what it waits for.
    poll(watched.data(), watched.size(), milliseconds);
}

bool EndedNormally(int waitStatus, int* statusOrSignal) {
    // Exit code or signal number: exit(3) gives 3 and true, death by SIGTERM gives 15 and false,
    // anything else 0 and false.
    if (WIFEXITED(waitStatus)) {
        *statusOrSignal = WEXITSTATUS(waitStatus);
        return true;
    }
    *statusOrSignal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
    return false;
}

bool SignalProgram(int pid, int signal) {
    // pid > 0 keeps kill from reaching a whole group (0) or every process it may signal (-1).
    return pid > 0 && kill(pid, signal) == 0;
}

std::optional<ProgramResult> RunProgram(const std::vector<std::string>& arguments, int error) {
    int readEnd = -1;
    int writeEnd = -1;
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing < 0 || !OpenPipe(&readEnd, &writeEnd)) {
        if (nothing >= 0) {
            close(nothing);
        }
        return std::nullopt;
    }
    // Standard input reads /dev/null and standard output is the pipe; a negative error sends
    // standard error into the same pipe, and SIGPIPE is reset to its default in the child.
    const int pid = StartProgram(
        {arguments, nothing, writeEnd, error < 0 ? writeEnd : error, {SIGPIPE}, -1, false});
    // errno is saved before the closes that could change it.
    const int startError = errno;
    close(nothing);
    // The parent's write end must be closed, or read would never see end of file.
    close(writeEnd);
    if (pid < 0) {
        close(readEnd);
        errno = startError;
        return std::nullopt;
    }
    ProgramResult result{0, {}};
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(readEnd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        // Output past 1 MiB is still read but dropped, so the child never blocks on a full pipe
        // before it can be waited for.
        if (result.output.size() < LargestProgramOutput) {
            result.output.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(readEnd);
    result.waitStatus = WaitForProgram(pid);
    return result;
}

bool ProgramOnPath(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        // A name with a slash is checked as it stands, without a PATH search.
        return access(name.c_str(), X_OK) == 0;
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr || name.empty()) {
        return false;
    }
    const std::string entries = path;
    for (std::size_t start = 0; start <= entries.size();) {
        std::size_t end = entries.find(':', start);
        if (end == std::string::npos) {
            end = entries.size();
        }
        // An empty entry is the current folder.
        const std::string folder = end > start ? entries.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + name;
        struct stat status {};
        // Only a regular file this process may execute counts.
        if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool OpenPipe(int* readEnd, int* writeEnd) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    *readEnd = ends[0];
    *writeEnd = ends[1];
    return true;
}

int ProcessId() {
    return getpid();
}

int ParentProcessId() {
    return getppid();
}

bool IgnoreBrokenPipes() {
    struct sigaction previous {};
    sigaction(SIGPIPE, nullptr, &previous);
    signal(SIGPIPE, SIG_IGN);
    // True when SIGPIPE was already ignored before this call.
    return previous.sa_handler == SIG_IGN;
}

void EndByBrokenPipe() {
    signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // If the raised signal does not end the process, the exit status is the one a shell gives such
    // an end: 141 for SIGPIPE on Linux.
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);
}
