// Test support for code that talks to the controlling terminal. A test opens a pseudo-terminal,
// types into its master side, and runs the code under test in a child process that has adopted
// the slave side as its controlling terminal (so /dev/tty is the slave) and as stdin. What the
// code writes to the terminal, and the echo of what was typed, can be read back from the master.
// Keys typed before the child adopts the terminal wait in its input queue, echoed on arrival.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// A child that waits longer than this for input that never comes is ended by SIGALRM, so that a
// broken dialog fails its test instead of hanging it.
inline constexpr unsigned ChildSeconds = 10;

struct PseudoTerminal {
    int master = -1;
    std::string slaveName;
};

inline PseudoTerminal OpenPseudoTerminal() {
    PseudoTerminal terminal;
    terminal.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal.master >= 0 && grantpt(terminal.master) == 0 && unlockpt(terminal.master) == 0) {
        terminal.slaveName = ptsname(terminal.master);
    }
    return terminal;
}

inline void ClosePseudoTerminal(PseudoTerminal& terminal) {
    if (terminal.master >= 0) {
        close(terminal.master);
        terminal.master = -1;
    }
}

inline void Type(const PseudoTerminal& terminal, const std::string& keys) {
    std::size_t done = 0;
    while (done < keys.size()) {
        const ssize_t put = write(terminal.master, keys.data() + done, keys.size() - done);
        if (put <= 0) {
            return;
        }
        done += static_cast<std::size_t>(put);
    }
}

// In a child: a new session whose controlling terminal and stdin are the slave. Ends the child
// with status 99 when that cannot be done, so that no test passes without the terminal.
inline void AdoptTerminal(const PseudoTerminal& terminal) {
    alarm(ChildSeconds);
    if (setsid() < 0) {
        std::_Exit(99);
    }
    const int slave = open(terminal.slaveName.c_str(), O_RDWR);
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, STDIN_FILENO) < 0) {
        std::_Exit(99);
    }
    std::clearerr(stdin);
}

// In a child: a new session without a controlling terminal, with stdin reading `input` from a
// file at `path`.
inline void DetachTerminal(const std::string& path, const std::string& input) {
    alarm(ChildSeconds);
    if (setsid() < 0) {
        std::_Exit(98);
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(input.data(), 1, input.size(), file) != input.size() ||
        std::fclose(file) != 0 || std::freopen(path.c_str(), "rb", stdin) == nullptr) {
        std::_Exit(98);
    }
}

// Everything written to the terminal so far (output and echo), as the master reads it.
inline std::string Transcript(const PseudoTerminal& terminal) {
    std::string text;
    char buffer[512];
    pollfd watch{terminal.master, POLLIN, 0};
    while (poll(&watch, 1, 0) > 0 && (watch.revents & POLLIN) != 0) {
        const ssize_t got = read(terminal.master, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

struct ChildRun {
    int status = -1;    // the wait status
    std::string result; // what the body returned
};

// Runs `body` in a child process after `prepare`, and hands back the text that the body returned.
inline ChildRun RunInChild(const std::function<void()>& prepare,
                           const std::function<std::string()>& body) {
    ChildRun run;
    int channel[2];
    if (pipe(channel) != 0) {
        return run;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        alarm(ChildSeconds);
        prepare();
        const std::string result = body();
        const bool sent =
            write(channel[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
        std::fflush(nullptr);
        std::_Exit(sent ? 0 : 97);
    }
    close(channel[1]);
    char buffer[512];
    ssize_t got;
    while ((got = read(channel[0], buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno != EINTR) {
            break;
        }
        if (got > 0) {
            run.result.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(channel[0]);
    while (waitpid(child, &run.status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

inline bool ExitedCleanly(const ChildRun& run) {
    return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}
