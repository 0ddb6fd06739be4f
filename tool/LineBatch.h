// The tool's fast path: lines are read into a batch with the text-mode reader, their digests are
// taken all at once by the lane digests, and their records are formatted straight into the
// output buffer. The records, progress lines and totals equal those HashLine gives line by line.
#pragma once

#include "digest/LaneDigest.h"
#include "tool/TextMode.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t BatchLineCount = 4096; // lines per batch at most

// Lines read but not yet written, in order. A line that waited whole in the reader's buffer is
// used where it lies, so a batch is written before every read that refills that buffer; a line
// that needed the read is copied into `text`, which holds one. The reader's buffer, like `text`,
// must be followed by TextPadding readable bytes (tool/Record.h).
struct LineBatch {
    char* text;         // LineBufferSize bytes and the padding: a line that needed a read
    LaneMessage* lines; // BatchLineCount entries: the texts, trimmed
    Md5Digest* md5;     // BatchLineCount entries
    Sha1Digest* sha1;   // BatchLineCount entries
    std::int64_t* emptyLinesBefore; // BatchLineCount entries: the empty-line count at each line
    std::uint64_t* recordEnds;      // BatchLineCount entries: where its record ends in the output
    std::size_t count;              // lines in the batch
    std::size_t written;            // of them, lines whose records are out
    bool stopped;                   // writing failed: line written is the first not written whole
};

// The counts the totals report: after a write error, those of the input before the first record
// that was not written whole.
struct LineCounts {
    std::int64_t records;    // records written whole
    std::int64_t emptyLines; // lines of 0 or 1 bytes, counted up to their first NUL
};

// Empties the batch for the next lines.
void StartBatch(LineBatch* batch);

// Counts the line, of `stored` characters as TextReadLine delivers them, as empty, or adds its
// text to the batch. `mayHoldNul`: a NUL may lie in the line, which then ends there.
void AddLine(LineBatch* batch, LineCounts* counts, const char* line, std::size_t stored,
             bool mayHoldNul);

// Allocates the batch's buffers, or ends the process with "Memory allocation error".
void AllocateLineBatch(LineBatch* batch);

// Frees what AllocateLineBatch allocated.
void FreeLineBatch(LineBatch* batch);

// Digests the lines added since the last call, writes their records out and then the progress
// lines of those written whole. When writing standard output fails, stops at the first record not
// written whole.
void WriteBatchRecords(LineBatch* batch);

// The line loop: reads every line of the input, counts the empty ones and writes the records of
// the others, until the input ends, writing standard output fails, or a stop signal comes (the
// records of the lines read whole go out, the line being read is dropped). After a write error the
// counts are those of the lines before the first record not written whole.
// Publishes the batch as Tool.batch while it runs, so a read that may wait writes the lines before
// it.
LineCounts DigestLines(TextInput* input, LineBatch* batch);
