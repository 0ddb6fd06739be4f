// Ending on SIGINT, SIGTERM and SIGHUP without tearing the output: the first such signal is only
// noted, so that the program can finish writing what it has completed and then end by that same
// signal, as callers expect of an interrupted process. A second one ends the process at once.
#pragma once

// Catches SIGINT, SIGTERM and SIGHUP, each unless the process started with it ignored (nohup, a
// background job of a script). Without SA_RESTART: a read that waits returns at the signal.
void CatchStopSignals();

// The stop signal caught so far, 0 if none.
int StopSignalCaught();

// A descriptor that becomes readable when a stop signal is caught, for poll(2) beside an input
// that may wait (no race between a look at StopSignalCaught and the wait); -1 if none is open.
int StopSignalWakeFd();

// Makes StopSignalWakeFd readable without a signal, for good: a thread that waits beside the
// input sees it and looks why (the output failed, and nothing more is wanted).
void WakeInputWaits();

// Blocks the stop signals in the calling thread, so that threads started now inherit the block
// and the signals reach the thread that waits for input; UnblockStopSignals lifts it.
void BlockStopSignals();
void UnblockStopSignals();

// Ends the process by the signal under its default action.
[[noreturn]] void EndByStopSignal(int signal);
