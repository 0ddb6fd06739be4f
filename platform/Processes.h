// Processes — starting programs from an argument vector (never through a shell's words), with
// their standard streams on descriptors of the caller's; waiting for them, alone or beside other
// events; and the process's own id, parent and broken-pipe handling. What the cluster's driver
// needs to run its engines. Nothing here prints or ends the process, but EndByBrokenPipe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

// How a program starts. The program `arguments[0]` is found on PATH as execvp finds it (or taken
// as it is when it holds a '/'), before the change of folder. Signals keep the caller's
// dispositions, as a shell passes them on (one ignored stays ignored, one caught is reset by exec),
// but `defaultSignals`, which the caller changed for itself alone (SIGPIPE ignored to see EPIPE);
// none is blocked.
struct ProgramStart {
    std::vector<std::string> arguments;
    int input = 0; // the program's standard streams
    int output = 1;
    int error = 2;
    std::vector<int> defaultSignals;
    int folder = -1;       // a descriptor of the program's current folder; -1: the caller's
    bool ownGroup = false; // in a process group of its own: a signal to the caller's group (a
                           // Ctrl-C at the terminal) does not reach it
};

// Starts the program; its process id, or -1 with errno set (ENOENT: no such program on PATH).
int StartProgram(const ProgramStart& start);

// Waits for the process to end. Returns its wait status (as waitpid reports it), -1 on failure.
int WaitForProgram(int pid);

// True when the process has ended, and then *waitStatus is its wait status; false while it runs.
bool ProgramEnded(int pid, int* waitStatus);

// A descriptor that becomes readable when the process ends (a pidfd), for WaitForReadable beside
// other events; -1 where the kernel has none (the caller then looks now and then).
int ProgramEndFd(int pid);

// Waits until one of the descriptors is readable or `milliseconds` have passed (a signal cuts the
// wait short too). Negative descriptors are skipped.
void WaitForReadable(std::span<const int> fds, int milliseconds);

// True when the wait status is a normal end; *status is then the exit status, else the signal.
bool EndedNormally(int waitStatus, int* statusOrSignal);

// Sends `signal` to the process; false when it cannot.
bool SignalProgram(int pid, int signal);

// What a program that ran to its end wrote, and how it ended.
struct ProgramResult {
    int waitStatus;
    std::string output; // its standard output, up to a megabyte
};

// Runs the program to its end with standard input on /dev/null and standard error on `error`
// (-1: with its standard output, in `output`); nothing, with errno set, when it cannot be started.
std::optional<ProgramResult> RunProgram(const std::vector<std::string>& arguments, int error);

// True when `name` is a program that PATH holds (what `command -v` finds for a program).
bool ProgramOnPath(const std::string& name);

// A pipe whose ends close on exec; false with errno set when it cannot be made.
bool OpenPipe(int* readEnd, int* writeEnd);

// This process's id.
int ProcessId();

// The process ID of this process's parent; another one than at the start means the parent ended.
int ParentProcessId();

// A write into a pipe whose reader has gone fails with EPIPE instead of ending the process.
// Returns whether SIGPIPE was ignored before (by whoever started this process).
bool IgnoreBrokenPipes();

// Ends the process by SIGPIPE, as a filter whose reader went away ends.
[[noreturn]] void EndByBrokenPipe();
