// The line pipeline, the one way the tool turns input into records, on any number of threads.
//
//   input ── cut at line ends ──▶ chunks ──▶ lines counted, digested, records formatted ──▶ output
//
// Chunks end after an LF or a whole piece (LineRules.h), so each gives alone the lines it gives
// in the whole input. A regular file is read at offsets by every thread, each claiming the next
// chunk; a pipe, FIFO or terminal is read by the calling thread alone, which cuts it into chunks
// for the others. A chunk's lines are counted as their records are formatted; once the chunks
// before it are formatted too, its records' place in the output is known. A regular-file output
// receives each chunk's records at their place, written by whichever thread finds the writing
// free (the file system writes to a file one call at a time; the others digest on); any other
// output receives them in input order. One thread at a time, the one whose chunk is next in input
// order, accounts for the chunks done: the records written whole, the empty lines, the progress
// lines, the end of the input, a failed write.
// One thread is the same pipeline with no other thread started.
#pragma once

#include "tool/LineRules.h"
#include "tool/LineTool.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t MaxToolThreads = 256;
// Threads beyond this many per processor would only wait for a turn to digest, each holding the
// memory of its chunks.
inline constexpr std::size_t ThreadsPerProcessor = 4;

inline constexpr std::uint64_t ToFileEnd = UINT64_MAX;

// How far a run has come: the records accounted for and the input bytes they came from.
struct LineProgress {
    std::atomic<std::uint64_t> records{0};
    std::atomic<std::uint64_t> inputBytes{0};
};

// What one run of the pipeline reads and where its records go.
struct LineJob {
    int input;
    // A regular file, read at offsets [inputStart, inputEnd) (inputEnd ToFileEnd: up to its end),
    // which must start a line; otherwise read in order from where the descriptor stands.
    bool inputAtOffsets;
    std::uint64_t inputStart;
    std::uint64_t inputEnd;
    bool inputIsTerminal; // a Ctrl-Z read from it is a character and ends only that read
    bool inputMayWait;    // records and progress go out before a read that may wait
    // A stand-in for read(2) on an input read in order (for tests); null reads the descriptor.
    ReadFunction inputRead;
    // Count the lines and their record bytes; digest and write nothing.
    bool sizeOnly;
    // The records are written with pwrite at outputStart and on, in their places, into a file the
    // caller opened for this alone; otherwise in order through the streams' output.
    bool placed;
    int output;
    std::uint64_t outputStart;
    std::size_t threads; // digesting threads, the calling one included
    // The input a chunk gathers, from 1 byte up; 0 sizes chunks by their lines (ChunkLineLimit),
    // as the tool does. Small chunks put many chunk ends among few lines.
    std::size_t chunkBytes;
    // When set, the progress so far, for a watcher on another thread.
    LineProgress* progress;
};

struct LineJobResult {
    // The records written whole (size only: found), the empty lines before the first record that
    // was not written whole, and those records' bytes.
    LineTally tally;
    std::uint64_t inputEnd; // read at offsets: where the input ended
    bool ctrlZ;             // a Ctrl-Z ended it
    // Where the Ctrl-Z lies: read at offsets, its offset in the file (inputEnd); read in order,
    // the bytes read before it. Read in order, the bytes that came after it in the same read.
    std::uint64_t ctrlZAt;
    std::uint64_t afterCtrlZ;
    int readError;  // errno of the read that ended it, 0 if none
    int writeError; // placed: errno of the first write that failed, 0 if none
    bool noMemory;  // a chunk's records found no memory: the run stopped before them
};

// The hashing threads the tool uses: QUORBEL_THREADS when it is a number from 1 to
// MaxToolThreads, lowered to ThreadsPerProcessor per processor the process may run on; otherwise
// those processors, after a one-line warning on standard error when the variable is set but
// unusable.
std::size_t ToolThreadCount();

// The tool's job: every line of `input` from where it stands, the records written to `output` in
// order, at its shared offset.
LineJob ToolLineJob(int input, int output, std::size_t threads);

// Runs the job. The streams' output receives the records unless they are placed; the streams'
// errors receive the progress lines. Ends the input early on a stop signal (the lines read whole
// are still written) or a failed write (only records before it count).
LineJobResult RunLinePipeline(const LineJob& job, ToolStreams* streams);
