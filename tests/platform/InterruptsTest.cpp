// The stop signals and the key without echo under an interrupt. Each case runs in a child
// process: signals and terminal settings belong to the whole process.
#include "platform/Interrupts.h"
#include "platform/Dialogs.h"
#include "tests/support/Terminal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Runs `body` in a child and returns its wait status; `body` ends the child itself.
int StatusOfChild(const std::function<void()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(ChildSeconds);
        body();
        std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

bool EndedBy(int status, int signal) {
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

bool ExitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool Readable(int fd) {
    pollfd watched{fd, POLLIN, 0};
    return poll(&watched, 1, 0) == 1;
}

TEST(StopSignals, TheFirstIsNotedAndWakesAWaitTheSecondEndsTheProcess) {
    for (const int stop : {SIGINT, SIGTERM, SIGHUP}) {
        const int status = StatusOfChild([stop] {
            CatchStopSignals();
            if (StopSignalCaught() != 0 || Readable(StopSignalWakeFd())) {
                std::_Exit(1);
            }
            raise(stop);
            if (StopSignalCaught() != stop || !Readable(StopSignalWakeFd())) {
                std::_Exit(2);
            }
            raise(stop); // the default action again: this ends the process
            std::_Exit(3);
        });
        EXPECT_TRUE(EndedBy(status, stop)) << "signal " << stop << ", status " << status;
    }
}

TEST(StopSignals, OneIgnoredAtStartStaysIgnored) {
    const int status = StatusOfChild([] {
        signal(SIGHUP, SIG_IGN);
        CatchStopSignals();
        raise(SIGHUP);
        std::_Exit(StopSignalCaught() == 0 ? 0 : 1);
    });
    EXPECT_TRUE(ExitedWith(status, 0)) << status;
}

TEST(StopSignals, EndByStopSignalEndsAsTheSignalWould) {
    for (const int stop : {SIGINT, SIGTERM, SIGHUP}) {
        // Caught, and blocked as a thread started after BlockStopSignals has it: the end still
        // comes by the signal.
        const int status = StatusOfChild([stop] {
            CatchStopSignals();
            raise(stop);
            BlockStopSignals();
            EndByStopSignal(StopSignalCaught());
        });
        EXPECT_TRUE(EndedBy(status, stop)) << "signal " << stop << ", status " << status;
    }
}

TEST(StopSignals, BlockedSignalsWaitUntilUnblocked) {
    const int status = StatusOfChild([] {
        CatchStopSignals();
        BlockStopSignals();
        raise(SIGTERM);
        const bool heldBack = StopSignalCaught() == 0;
        UnblockStopSignals();
        std::_Exit(heldBack && StopSignalCaught() == SIGTERM ? 0 : 1);
    });
    EXPECT_TRUE(ExitedWith(status, 0)) << status;
}

TEST(KeyWithoutEcho, AnInterruptWhileWaitingPutsTheTerminalBack) {
    for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        PseudoTerminal terminal = OpenPseudoTerminal();
        ASSERT_FALSE(terminal.slaveName.empty());
        termios before{};
        ASSERT_EQ(tcgetattr(terminal.master, &before), 0);
        ASSERT_EQ(before.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
        const pid_t child = fork();
        if (child == 0) {
            alarm(ChildSeconds);
            AdoptTerminal(terminal);
            ReadKeyWithoutEcho();
            std::_Exit(1); // no key is typed: only the signal ends the wait
        }
        bool oneKeyMode = false;
        for (int tries = 0; tries < 500 && !oneKeyMode; ++tries) {
            termios now{};
            oneKeyMode = tcgetattr(terminal.master, &now) == 0 && (now.c_lflag & ECHO) == 0;
            if (!oneKeyMode) {
                usleep(10000);
            }
        }
        EXPECT_TRUE(oneKeyMode);
        kill(child, stop);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(EndedBy(status, stop)) << "signal " << stop << ", status " << status;
        termios after{};
        ASSERT_EQ(tcgetattr(terminal.master, &after), 0);
        EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO))
            << "signal " << stop;
        ClosePseudoTerminal(terminal);
    }
}

} // namespace
