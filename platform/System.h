// System — the Linux side of the system and console queries of Generic7: volume id and free space
// of the file system behind a drive root, the search for a program's help file and the desktop's
// opener, a non-blocking look at the terminal for a waiting key, and the break signal handlers.
// Everything here answers through its result; nothing prints and nothing ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Drive roots are the texts the utility library builds: a letter, ':' and a backslash ("C:\"),
// a network root that begins with a backslash, or a POSIX path that begins with '/'.
// C (either case) is the root file system "/"; any other letter X is "/mnt/x", where Linux
// systems mount Windows drives; a POSIX path stays as it is. Network roots, bare letters without
// ":\" and anything else have no Linux path: the result is false and `path` is left alone.
bool LinuxPathOfRoot(const char* root, std::string* path);

// The low 32 bits of the statvfs file-system id of the volume behind `root`. False, and `serial`
// untouched, when the root has no Linux path or the query fails.
bool QueryVolumeSerial(const char* root, std::uint32_t* serial);

// All free bytes of the volume behind `root` (free blocks times fragment size), the blocks kept
// for the superuser included. False, and `bytes` untouched, when the root has no Linux path or
// the query fails.
bool QueryTotalFreeBytes(const char* root, std::uint64_t* bytes);

// The processors this process may run on (its affinity mask), at least 1.
std::size_t ProcessorsAvailable();

// The directory that holds the running executable, without a final '/'; empty when unknown.
std::string ExecutableDirectory();

// Looks for `name` followed by `extension` in the directory of the running executable, the current
// directory and each directory of PATH (an empty entry is the current directory), in that order;
// an absolute name is looked at only where it points. The full path of the first file found,
// always absolute, is the answer. Returns 0 when nothing is found; otherwise, when the path and
// its NUL fit in `size` bytes, writes it to `result` and returns its length; otherwise leaves
// `result` alone and returns the size it needs, NUL included.
std::size_t SearchHelpFile(const char* name, const char* extension, char* result, std::size_t size);

// Hands `path` to the desktop's opener (xdg-open found on PATH) in a process of its own that
// outlives this one's interest in it: its own session, standard streams on /dev/null, never
// waited for. Returns false, starting nothing, when PATH holds no opener.
bool OpenWithDesktop(const char* path);

// Results of ReadWaitingKey besides a plain byte.
inline constexpr int NoKeyWaiting = -1;
inline constexpr int FunctionKey = 0x100; // Esc and more bytes at once: an arrow, F-key or Alt+key

// When standard input is the terminal of the foreground job and a key is waiting, reads it and
// returns its byte (a multi-byte key sequence is read whole and returns FunctionKey); otherwise
// returns NoKeyWaiting at once. Never waits and never reads anything that is not a terminal.
// The terminal's settings are the caller's again on return.
int ReadWaitingKey();

// Installs `handler` for SIGINT (Ctrl-C) and then SIGQUIT (Ctrl-\, the nearest to Ctrl-Break),
// each reset to its default action when it is delivered: the first signal of a kind calls the
// handler, a second one of the same kind takes the default action and ends the process.
void InstallBreakSignalHandlers(void (*handler)(int));
