// The line loop on several threads. The calling thread reads: it cuts the input into chunks of
// whole lines with the text-mode reader's rules. Workers digest the chunks and format their
// records, and so does the reader while it waits for a chunk to fill; no more workers digest at
// once than there are processors beside the reader's. The records and the progress lines are
// written in input order, by one thread at a time. Standard output and standard error receive the
// bytes DigestLines gives them; a write error ends the loop after the record that DigestLines
// would have stopped at.
#pragma once

#include "tool/LineBatch.h"
#include "tool/TextMode.h"

#include <cstddef>

inline constexpr std::size_t MaxToolThreads = 256;
// Threads beyond this many per processor would only wait for a turn to digest (one worker per
// processor beside the reader digests at a time), each holding the memory of its chunks.
inline constexpr std::size_t ThreadsPerProcessor = 4;

// The hashing threads the tool uses: QUORBEL_THREADS when it is a number from 1 to
// MaxToolThreads, lowered to ThreadsPerProcessor per processor the process may run on; otherwise
// those processors, after a one-line warning on standard error when the variable is set but
// unusable. 1 means the line loop runs alone.
std::size_t ToolThreadCount();

// DigestLines on `threads` digesting threads, the calling one, which also reads, included. False,
// having read and written nothing, when no other thread can be started.
bool DigestLinesThreaded(TextInput* input, std::size_t threads, LineCounts* counts);
