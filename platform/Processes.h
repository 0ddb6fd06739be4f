// Processes — starting a program with its standard streams on descriptors of the caller's, and
// waiting for it: what the cluster's part program needs to run the tool on a byte range. Nothing
// here prints or ends the process.
#pragma once

#include <string>
#include <vector>

// Starts the program `arguments[0]`, found on PATH as execvp finds it, with `arguments` as its
// argument vector and `input`, `output` and `error` as its standard streams. The program starts
// with every signal at its default action and none blocked, whatever the caller's settings.
// Returns its process id, or -1 with errno set (ENOENT: no such program on PATH).
int StartProgram(const std::vector<std::string>& arguments, int input, int output, int error);

// Waits for the process to end. Returns its wait status (as waitpid reports it), -1 on failure.
int WaitForProgram(int pid);

// True when the wait status is a normal end; *status is then the exit status, else the signal.
bool EndedNormally(int waitStatus, int* statusOrSignal);

// Sends `signal` to the process; false when it cannot.
bool SignalProgram(int pid, int signal);

// A pipe whose ends close on exec; false with errno set when it cannot be made.
bool OpenPipe(int* readEnd, int* writeEnd);

// This process's id.
int ProcessId();

// The process ID of this process's parent; another one than at the start means the parent ended.
int ParentProcessId();

// A write into a pipe whose reader has gone fails with EPIPE instead of ending the process.
void IgnoreBrokenPipes();
