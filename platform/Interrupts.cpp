#include "platform/Interrupts.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::array<int, 3> StopSignals = {SIGINT, SIGTERM, SIGHUP};

// Set by the handler, read by every thread of the line pipeline: an atomic, since a sig_atomic_t
// is safe against the handler only within one thread. Lock-free, so the handler may touch it.
std::atomic<int> caughtSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
int wakeEnds[2] = {-1, -1};

void OnStopSignal(int signal) {
    int none = 0;
    caughtSignal.compare_exchange_strong(none, signal);
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeEnds[1], &byte, 1);
    errno = saved;
}

// A pipe above the standard streams' descriptors: with one of those closed at start, the program
// must still find it closed.
void OpenWakePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    for (int& end : ends) {
        if (end <= STDERR_FILENO) {
            const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            ::close(end);
            end = moved;
        }
    }
    wakeEnds[0] = ends[0];
    wakeEnds[1] = ends[1];
}

sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : StopSignals) {
        sigaddset(&set, signal);
    }
    return set;
}

} // namespace

void CatchStopSignals() {
    if (wakeEnds[0] < 0) {
        OpenWakePipe();
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_mask = StopSignalSet();
    // The handler runs once: the next stop signal finds the default action and ends the process.
    action.sa_flags = SA_RESETHAND;
    for (const int signal : StopSignals) {
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
            ::sigaction(signal, &action, nullptr);
        }
    }
}

int StopSignalCaught() {
    return caughtSignal.load(std::memory_order_relaxed);
}

int StopSignalWakeFd() {
    return wakeEnds[0];
}

void WakeInputWaits() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeEnds[1], &byte, 1);
}

void BlockStopSignals() {
    const sigset_t set = StopSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
    const sigset_t set = StopSignalSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void EndByStopSignal(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    // Only if the signal did not end the process: the status a shell gives such an end.
    ::_exit(128 + signal);
}
