#include "platform/Processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

int StartProgram(const std::vector<std::string>& arguments, int input, int output, int error) {
    if (arguments.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, error, 2);
    // The caller may ignore SIGPIPE or block its stop signals; the program gets a clean slate.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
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
    return status;
}

bool EndedNormally(int waitStatus, int* statusOrSignal) {
    if (WIFEXITED(waitStatus)) {
        *statusOrSignal = WEXITSTATUS(waitStatus);
        return true;
    }
    *statusOrSignal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
    return false;
}

bool SignalProgram(int pid, int signal) {
    return pid > 0 && kill(pid, signal) == 0;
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

void IgnoreBrokenPipes() {
    signal(SIGPIPE, SIG_IGN);
}
