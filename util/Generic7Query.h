// Generic7 — system and console queries: whether an environment variable holds a text, the serial
// number and the free space of a volume, a program's help file, abort keys and break signals, and
// two texts, a compact date stamp and the elapsed-time message. Texts come back in the places each
// routine names; blocks that a routine hands over are the caller's, to release with std::free.
#pragma once

#include <csignal>
#include <cstdint>

// 0 at start; OnBreakSignal sets it to 1 and nothing in the library reads or clears it. It is
// there for the program to poll.
extern volatile std::sig_atomic_t BreakRequested;

// 1 when the variable `name` is set and its value contains `text`, else 0. Unless `exact` is
// nonzero, `text` is upper-cased in place first (ASCII a-z only, also when the variable is unset)
// and compared with an upper-cased view of the value; the environment itself is never changed.
int EnvContains(const char* name, char* text, int exact);

// 1 when the variable "OS" is set and its value contains `text`, byte for byte, else 0.
int OsContains(const char* text);

// The volume query behind VolumeSerialText: given a root text, true and the volume's serial, or
// false. The platform's statvfs query unless replaced.
using VolumeSerialQuery = bool (*)(const char* root, std::uint32_t* serial);
// Puts `query` behind VolumeSerialText and returns the query it replaces.
VolumeSerialQuery SetVolumeSerialQuery(VolumeSerialQuery query);

// The serial of the volume that `path` names, as "XXXX-XXXX" (upper and lower 16 bits in
// uppercase hexadecimal), or "*UNKNOWN*" when the query fails; `serial` receives it, or 0.
// The root queried: for a path that begins with a backslash (a network path) the path up to and
// including the character after its first '$', or the whole path without one; for a path that
// begins with '/' the whole path; otherwise the first character, ':' and a backslash.
// The text lives in a module buffer that the next call overwrites.
const char* VolumeSerialText(const char* path, std::uint32_t* serial);

// All free bytes of the volume of `drive` (a letter), the share kept from the caller included.
// When the query fails, writes "can't get disk free space\n" to stderr and ends with status 3.
std::uint64_t DiskFreeBytes(char drive);

// Cuts `name` in place in front of the first '.' of its last component ('\' and '/' separate;
// the first character is never looked at), then searches for the name with ".hlp" in the
// directory of the running executable, the current directory and PATH. When found, hands the file
// to the desktop's opener, if there is one, and returns its full path in a fresh block; else null.
char* ShowHelpFile(char* name);

// 1 when a key waits at the terminal and it is Ctrl-C or Esc, else 0; any other waiting key is
// consumed. Returns at once, reading nothing, when no key waits or stdin is not a terminal.
int AbortKeyPressed();

// "YY.MM.DD.hh.mm" followed by `suffix` (when not null) in a fresh block. `date` is laid out as
// "Mmm dd yyyy" and `time` as "hh:mm:ss"; an unknown month leaves its field empty, a space in the
// day becomes '0', and ':' in the stamp (but not in the suffix) becomes '.'.
char* DateStampText(const char* date, const char* time, const char* suffix);

// Installs OnBreakSignal for Ctrl-C (SIGINT) and Ctrl-\ (SIGQUIT), each for one delivery: the
// first signal of a kind sets BreakRequested, a second of the same kind ends the process unless
// this is called again in between.
void InstallBreakHandlers();

// The handler: stores 1 into BreakRequested and does nothing else.
void OnBreakSignal(int signal);

// Writes "\n Elapsed time: H hrs. M mins. S secs\n" to stderr for end - start seconds; the
// divisions truncate toward zero, so a negative span gives negative fields.
void PrintElapsed(std::int64_t start, std::int64_t end);
