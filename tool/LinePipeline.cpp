#include "tool/LinePipeline.h"

#include "platform/Interrupts.h"
#include "platform/System.h"
#include "tool/LineTool.h"
#include "tool/Record.h"
#include "tool/WorkQueue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <semaphore>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

// A chunk holds at most this much input...
constexpr std::size_t ChunkCapacity = 256 * 1024;
// ...and at most this many LFs, which bounds its records and so its output.
constexpr std::size_t ChunkLineLimit = 2048;
// The least input the reader gathers for a chunk when it sizes chunks to the line limit.
constexpr std::size_t MinimumChunk = 16 * 1024;
// A line longer than this arrives in pieces of this length: TextReadLine's count less the NUL.
constexpr std::size_t PieceLength = LineReadCount - 1;
static_assert(ChunkCapacity > PieceLength, "a full chunk without an LF holds a whole piece");
// A record per LF, per whole piece of an overlong line, and one for a last line without an LF.
constexpr std::size_t ChunkRecordLimit = ChunkLineLimit + ChunkCapacity / PieceLength + 1;
constexpr std::size_t RecordBeyondText = RecordHeadRoom(0) + RecordTailLength;
constexpr std::size_t ChunkOutputCapacity =
    ChunkCapacity + ChunkRecordLimit * RecordBeyondText + TextPadding;
// Bytes readable after a chunk's input: LineFeedMask reads whole 64-byte blocks, and a padded
// text is copied with TextPadding bytes after it.
constexpr std::size_t ChunkSlack = 64;
static_assert(ChunkSlack >= TextPadding && ChunkCapacity % 64 == 0);
// Lines a worker digests and formats together: their records, written twice (frame, then
// digits), and their digests stay in the first-level cache between the two.
constexpr std::size_t DigestedTogether = 256;
static_assert(DigestedTogether <= BatchLineCount);
// Chunks beyond one per digesting thread: the one the reader fills, the one being written, and
// one digested while an earlier one is still being digested.
constexpr std::size_t SpareChunks = 3;

// A stretch of input that starts a line or a piece of one, and ends after an LF, after a whole
// piece, or where the input ends; then its records.
struct Chunk {
    char* input;          // ChunkCapacity bytes and ChunkSlack
    std::size_t size;     // input bytes
    std::uint64_t number; // its place in the input
    bool last;            // nothing follows it
    bool showRecords;     // the reader may wait for input after it: the writer puts it out at once
    char* output;         // ChunkOutputCapacity bytes: the records
    std::size_t outputSize;
    // ChunkRecordLimit entries each, one per record: what writing needs besides the bytes, to
    // count after a write error only the records written whole.
    std::uint32_t* recordEnds;      // where the record ends in `output`
    std::int64_t* emptyLinesBefore; // empty lines of the chunk before the record's line
    std::size_t records;
    std::int64_t emptyLines; // lines of 0 or 1 bytes in the chunk
};

// ---- The writer --------------------------------------------------------------------------------

// What the thread with the write turn counts: the records written whole, and the empty lines
// before the first record that was not.
struct OutputAccount {
    std::int64_t records;
    std::int64_t emptyLines;
    bool stopped; // writing failed: nothing more counts
};

// Every chunk and every hand-over between the threads. The reader takes free chunks, fills them
// and passes them to the workers. A worker hands a digested chunk in for writing; the one whose
// chunk is next in the input takes the write turn: it writes that chunk and those after it that
// are digested, frees them, and gives the turn up. The number of chunks bounds the memory and the
// work in flight: a reader that has no chunk to fill waits.
struct Pipeline {
    Pipeline(std::size_t threads, std::size_t processors, const FlushPolicy& policy)
        : chunks(threads + SpareChunks), batches(threads), free(chunks.size()), work(chunks.size()),
          written(chunks.size()), digesters(static_cast<std::ptrdiff_t>(
                                      std::max<std::size_t>(std::min(threads, processors), 2) - 1)),
          inputIsTerminal(policy.inputIsTerminal), inputMayWait(policy.inputMayWait) {}
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline() {
        for (Chunk& chunk : chunks) {
            ::operator delete(chunk.input);
            ::operator delete(chunk.output);
            ::operator delete(chunk.recordEnds);
            ::operator delete(chunk.emptyLinesBefore);
        }
        for (LineBatch& batch : batches) {
            FreeLineBatch(&batch);
        }
        for (const int fd : wakeReader) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    std::vector<Chunk> chunks;
    std::vector<LineBatch> batches; // one per digesting thread: a chunk's lines and digests
    BoundedQueue<Chunk*> free;
    BoundedQueue<Chunk*> work;
    InOrderTurns<Chunk> written;
    // The workers that may take chunks at once: one per processor beside the reader's. More would
    // share the processors with the reader, whom every worker waits on (on 2 processors, 8 busy
    // threads took 1.4 times as long as 2).
    std::counting_semaphore<MaxToolThreads> digesters;
    OutputAccount output{}; // belongs to the thread that has the write turn
    // Set by the write turn when it needs no more input (standard output failed); the reader stops
    // at its next read, and a byte in `wakeReader` ends its wait for input.
    std::atomic<bool> stopping{false};
    int wakeReader[2] = {-1, -1};
    const bool inputIsTerminal; // the reader's rules for handing lines on before a read
    const bool inputMayWait;
};

void AllocateChunk(Chunk* chunk) {
    chunk->input = static_cast<char*>(AllocateBlock(ChunkCapacity + ChunkSlack));
    chunk->output = static_cast<char*>(AllocateBlock(ChunkOutputCapacity));
    const auto allocate = [](auto*& array) {
        array = static_cast<std::remove_reference_t<decltype(*array)>*>(
            AllocateBlock(ChunkRecordLimit * sizeof(*array)));
    };
    allocate(chunk->recordEnds);
    allocate(chunk->emptyLinesBefore);
    // The reader's LF search reads whole blocks and a padded text reads on: no byte is unknown.
    std::memset(chunk->input, 0, ChunkCapacity + ChunkSlack);
}

// ---- The workers -------------------------------------------------------------------------------

// Digests the batch's lines and formats their records at the end of the chunk's output: first
// everything but the digits, then the digits of all of them at once.
void FormatChunkRecords(LineBatch* batch, Chunk* chunk) {
    const std::size_t count = batch->count;
    if (count == 0) {
        return;
    }
    Md5Sha1Many(std::span<const LaneMessage>(batch->lines, count), std::span(batch->md5, count),
                std::span(batch->sha1, count));
    const std::size_t first = chunk->records;
    char* out = chunk->output + chunk->outputSize;
    for (std::size_t k = 0; k < count; ++k) {
        const LaneMessage line = batch->lines[k];
        out +=
            FormatRecordFrame<true>(out, reinterpret_cast<const char*>(line.data()), line.size());
        chunk->recordEnds[first + k] = static_cast<std::uint32_t>(out - chunk->output);
        chunk->emptyLinesBefore[first + k] = batch->emptyLinesBefore[k];
    }
    ChosenRecordDigits().records(chunk->output, chunk->recordEnds + first, count, batch->md5,
                                 batch->sha1);
    chunk->outputSize = static_cast<std::size_t>(out - chunk->output);
    chunk->records += count;
    StartBatch(batch);
}

// The lines of a chunk that holds no NUL, from its start up to the first line that arrives in
// pieces or has no LF, as TextTakeWaitingLine and AddLine take them: one bit scan per line, for
// the millions of short lines. Returns where it stopped.
std::size_t TakeWholeLines(Chunk* chunk, LineBatch* batch, LineCounts* counts) {
    const char* const bytes = chunk->input;
    const std::size_t size = chunk->size;
    std::int64_t empty = counts->emptyLines;
    std::size_t begin = 0;
    for (std::size_t block = 0; block < size; block += 64) {
        for (std::uint64_t mask = LineFeedMaskOf(bytes + block, size - block); mask != 0;
             mask &= mask - 1) {
            const std::size_t lineFeed = block + static_cast<std::size_t>(__builtin_ctzll(mask));
            const std::size_t before = lineFeed - begin;
            // A CR LF pair ends the line as an LF does; the line itself is what lies before.
            const std::size_t text =
                before > 0 && bytes[lineFeed - 1] == '\r' ? before - 1 : before;
            if (text >= PieceLength) {
                counts->emptyLines = empty;
                return begin;
            }
            if (text == 0) {
                ++empty;
            } else {
                if (batch->count == DigestedTogether) {
                    FormatChunkRecords(batch, chunk);
                }
                batch->emptyLinesBefore[batch->count] = empty;
                batch->lines[batch->count++] =
                    LaneMessage(reinterpret_cast<const std::uint8_t*>(bytes + begin), text);
            }
            begin = lineFeed + 1;
        }
    }
    counts->emptyLines = empty;
    return begin;
}

// The lines of the chunk, found as DigestLines finds them, and their records.
void DigestChunk(Chunk* chunk, LineBatch* batch) {
    TextInput input = MakeTextInput(-1, false, chunk->input, ChunkCapacity + ChunkSlack);
    input.end = chunk->size;
    input.ended = true; // a chunk ends a line or a piece: no byte after it changes its lines
    input.sawNul = std::memchr(chunk->input, '\0', chunk->size) != nullptr;
    chunk->outputSize = 0;
    chunk->records = 0;
    LineCounts counts{0, 0};
    StartBatch(batch);
    if (!input.sawNul) {
        input.begin = TakeWholeLines(chunk, batch, &counts);
    }
    // The rest, if any: lines with NULs, in pieces, or without an LF.
    while (true) {
        if (batch->count == DigestedTogether) {
            FormatChunkRecords(batch, chunk);
        }
        std::size_t stored = 0;
        if (const char* line = TextTakeWaitingLine(&input, LineReadCount, &stored)) {
            AddLine(batch, &counts, line, stored, input.sawNul);
            continue;
        }
        FormatChunkRecords(batch, chunk); // the next line goes where the last one lies
        stored = TextReadLine(&input, batch->text, LineReadCount);
        if (stored == 0) {
            break;
        }
        AddLine(batch, &counts, batch->text, stored, input.sawNul);
    }
    chunk->emptyLines = counts.emptyLines;
}

// Writes the chunk's records, then the progress lines of those written whole. After a write
// error only the records written whole count, and the empty lines before the first that was not.
void WriteChunk(Pipeline* pipeline, const Chunk& chunk) {
    OutputAccount* const account = &pipeline->output;
    if (account->stopped) {
        return;
    }
    // The header waits in Tool.output, as in the one-thread loop, until records follow it or a
    // terminal read comes.
    const bool showAll = chunk.showRecords && pipeline->inputIsTerminal;
    std::size_t written = 0;
    if (chunk.outputSize > 0) {
        written = TextWriteThrough(&Tool.output, chunk.output, chunk.outputSize);
    } else if (showAll) {
        TextFlush(&Tool.output);
    }
    std::size_t whole = chunk.records;
    std::int64_t empty = chunk.emptyLines;
    if (Tool.output.writeError != 0) {
        whole = static_cast<std::size_t>(
            std::upper_bound(chunk.recordEnds, chunk.recordEnds + chunk.records, written) -
            chunk.recordEnds);
        if (whole < chunk.records) {
            empty = chunk.emptyLinesBefore[whole];
        }
        account->stopped = true;
    }
    CountRecordsWritten(account->records, static_cast<std::int64_t>(whole));
    account->records += static_cast<std::int64_t>(whole);
    account->emptyLines += empty;
    if (account->stopped && !pipeline->stopping.exchange(true)) {
        const char wake = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(pipeline->wakeReader[1], &wake, 1);
    }
    // Progress reaches a watching person before a wait for input, and now and then.
    const auto now = std::chrono::steady_clock::now();
    if (chunk.showRecords || now - Tool.flush.lastProgressFlush >= ProgressFlushInterval) {
        TextFlush(&Tool.errors);
        Tool.flush.lastProgressFlush = now;
    }
}

// Digests the chunk and hands it in for writing; writes it, and the chunks after it, when its
// turn has come.
void DigestAndWrite(Pipeline* pipeline, Chunk* chunk, LineBatch* batch) {
    if (pipeline->stopping.load(std::memory_order_relaxed)) {
        chunk->outputSize = 0; // writing uses nothing of it
        chunk->records = 0;
        chunk->emptyLines = 0;
    } else {
        DigestChunk(chunk, batch);
    }
    for (Chunk* turn = pipeline->written.HandIn(chunk->number, chunk); turn != nullptr;
         turn = pipeline->written.Next()) {
        WriteChunk(pipeline, *turn);
        pipeline->free.Push(turn);
    }
}

// A worker thread's life: chunks until the reader has passed on the last one, each taken and
// digested while the worker holds one of the digesters' places.
void DigestChunks(Pipeline* pipeline, LineBatch* batch) {
    Chunk* chunk = nullptr;
    bool taken = true;
    while (taken) {
        pipeline->digesters.acquire();
        taken = pipeline->work.Pop(&chunk);
        if (taken) {
            DigestAndWrite(pipeline, chunk, batch);
        }
        pipeline->digesters.release();
    }
}

// A chunk for the reader to fill. While none is free the reader digests chunks that wait for a
// worker, rather than sleep and wake a processor's worth of times per chunk.
Chunk* TakeFreeChunk(Pipeline* pipeline, LineBatch* batch) {
    Chunk* chunk = nullptr;
    while (!pipeline->free.TryPop(&chunk)) {
        Chunk* waiting = nullptr;
        if (!pipeline->work.TryPop(&waiting)) {
            pipeline->free.Pop(&chunk); // every chunk is being digested or written
            break;
        }
        DigestAndWrite(pipeline, waiting, batch);
    }
    return chunk;
}

// ---- The reader --------------------------------------------------------------------------------

// Where the reader stands in the chunk it fills: LFs are counted once, as bytes arrive.
struct LineScan {
    std::size_t scanned;  // bytes looked at
    std::size_t lines;    // LFs among them
    std::size_t lineEnd;  // the position after the last of them; 0 if none
    std::size_t limitEnd; // the position after the ChunkLineLimit-th LF; 0 until there is one
};

// The set bits of a word, without a library call: the baseline instruction set has no POPCNT.
constexpr std::size_t CountBits(std::uint64_t bits) {
    bits -= (bits >> 1) & 0x5555555555555555;
    bits = (bits & 0x3333333333333333) + ((bits >> 2) & 0x3333333333333333);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0F;
    return static_cast<std::size_t>((bits * 0x0101010101010101) >> 56);
}
static_assert(CountBits(0) == 0 && CountBits(~std::uint64_t{0}) == 64 && CountBits(0x8001) == 2);

// Counts the LFs of bytes[scan->scanned, end), stopping at the ChunkLineLimit-th.
void ScanLineFeeds(const char* bytes, std::size_t end, LineScan* scan) {
    std::size_t at = scan->scanned;
    while (at < end && scan->limitEnd == 0) {
        const std::size_t block = at & ~std::size_t{63};
        std::uint64_t mask =
            LineFeedMaskOf(bytes + block, end - block) & (~std::uint64_t{0} << (at - block));
        const std::size_t found = CountBits(mask);
        if (scan->lines + found >= ChunkLineLimit) {
            for (std::size_t skip = ChunkLineLimit - scan->lines; skip > 1; --skip) {
                mask &= mask - 1;
            }
            scan->limitEnd = block + static_cast<std::size_t>(__builtin_ctzll(mask)) + 1;
            scan->lineEnd = scan->limitEnd;
            scan->lines = ChunkLineLimit;
            at = scan->limitEnd;
            break;
        }
        if (mask != 0) {
            scan->lineEnd = block + 64 - static_cast<std::size_t>(__builtin_clzll(mask));
        }
        scan->lines += found;
        at = std::min(block + 64, end);
    }
    scan->scanned = at;
}

// The longest start of the `size` bytes that can go on without the bytes after it: whole lines,
// or, when no LF has come, the whole pieces of a line that a byte after them shows to be
// overlong. 0 when there is neither.
std::size_t WholeCut(const LineScan& scan, std::size_t size) {
    if (scan.lineEnd > 0) {
        return scan.lineEnd;
    }
    return size > PieceLength ? (size - 1) / PieceLength * PieceLength : 0;
}

enum class InputState { Ready, Waiting, Stopped };

// Whether input can be read without waiting, or, with `wait`, waits until it can or writing
// stops the pipeline.
InputState PollInput(const Pipeline& pipeline, int fd, bool wait) {
    pollfd watched[3] = {
        {fd, POLLIN, 0}, {pipeline.wakeReader[0], POLLIN, 0}, {StopSignalWakeFd(), POLLIN, 0}};
    int result;
    do {
        result = ::poll(watched, 3, wait ? -1 : 0);
    } while (result < 0 && errno == EINTR && StopSignalCaught() == 0);
    if (watched[1].revents != 0 || StopSignalCaught() != 0) {
        return InputState::Stopped;
    }
    // A descriptor poll cannot judge is read as it is.
    return result == 0 ? InputState::Waiting : InputState::Ready;
}

// read(2), retried when a signal interrupts it, except a stop signal, which ends the input.
std::ptrdiff_t ReadUntilStopped(int fd, void* buffer, std::size_t size) {
    while (StopSignalCaught() == 0) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
    return 0;
}

// Cuts the input into chunks and passes them on in order, the last one marked. The text-mode
// reader's rules apply as it reads: a Ctrl-Z ends the input (or, from a terminal, the read), a
// read error ends it after the bytes before it. Every chunk ends where a line or a whole piece
// ends, so a worker finds the same lines in it as TextReadLine would in the whole input. After a
// stop signal the lines read whole go on, and the one being read is dropped.
void ReadChunks(Pipeline* pipeline, TextInput* input, LineBatch* batch) {
    input->read = ReadUntilStopped;
    input->sawNul = true; // the workers look for NULs in their chunks; the reader need not
    std::uint64_t number = 0;
    bool unshown = true; // chunks passed on since the last marked showRecords, or the header
    std::size_t target = ChunkCapacity; // the input a chunk gathers before it is cut
    LineScan scan{};
    Chunk* chunk = TakeFreeChunk(pipeline, batch);
    input->buffer = chunk->input;
    input->begin = 0;
    input->end = 0;

    // Passes on the chunk's first `cut` bytes; the rest start the next chunk.
    const auto passOn = [&](std::size_t cut, bool last, bool showRecords) {
        chunk->size = cut;
        chunk->number = number++;
        chunk->last = last;
        chunk->showRecords = showRecords;
        Chunk* const full = chunk;
        if (!last) {
            chunk = TakeFreeChunk(pipeline, batch);
            const std::size_t rest = input->end - cut;
            std::memcpy(chunk->input, full->input + cut, rest);
            input->buffer = chunk->input;
            input->end = rest;
            scan = LineScan{};
        }
        pipeline->work.Push(full);
        unshown = !showRecords;
    };

    while (true) {
        ScanLineFeeds(input->buffer, input->end, &scan);
        if (scan.limitEnd > 0) {
            // Short lines: the next chunks gather about as much input as this one needed.
            target = std::max(scan.limitEnd, MinimumChunk);
            passOn(scan.limitEnd, false, false);
            continue;
        }
        if (input->ended || pipeline->stopping.load(std::memory_order_relaxed) ||
            StopSignalCaught() != 0) {
            break;
        }
        if (input->end >= target) {
            const std::size_t cut = WholeCut(scan, input->end);
            if (cut == 0 || scan.lines < ChunkLineLimit / 2) {
                target = std::min(target * 2, ChunkCapacity);
            }
            if (cut > 0) {
                passOn(cut, false, false);
                continue;
            }
        }
        // Before a read that may wait, the lines that have come go on, so that their records
        // reach a person typing or a slow producer's reader; before a terminal read every record
        // is out, as the one-thread loop has it.
        if (pipeline->inputIsTerminal || pipeline->inputMayWait) {
            const InputState state = PollInput(*pipeline, input->fd, false);
            if (state == InputState::Stopped) {
                break;
            }
            if (pipeline->inputIsTerminal || state == InputState::Waiting) {
                const std::size_t cut = WholeCut(scan, input->end);
                if (cut > 0 || unshown) {
                    passOn(cut, false, true);
                }
                if (pipeline->inputIsTerminal) {
                    pipeline->free.WaitForCount(pipeline->chunks.size() - 1);
                }
                if (state == InputState::Waiting &&
                    PollInput(*pipeline, input->fd, true) == InputState::Stopped) {
                    break;
                }
            }
        }
        input->capacity = std::max(target, input->end + 1);
        TextRefill(input);
    }
    // After a write error writing wants nothing more; after a stop signal the whole lines go on;
    // otherwise the rest is the input's last line.
    std::size_t rest = input->end;
    if (pipeline->stopping.load(std::memory_order_relaxed)) {
        rest = 0;
    } else if (StopSignalCaught() != 0) {
        ScanLineFeeds(input->buffer, input->end, &scan);
        rest = WholeCut(scan, input->end);
    }
    passOn(rest, true, true);
}

// A pipe whose descriptors lie above the standard streams': with one of those closed, the tool
// must still find it closed, not find the pipe there.
bool OpenWakePipe(int* ends) {
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    for (int k = 0; k < 2; ++k) {
        if (ends[k] <= STDERR_FILENO) {
            const int moved = ::fcntl(ends[k], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            ::close(ends[k]);
            ends[k] = moved;
        }
    }
    return ends[0] >= 0 && ends[1] >= 0;
}

// The value of a text of decimal digits alone, or 0 when it is empty, holds anything else or
// exceeds MaxToolThreads. Digits alone: strtoll would also take blanks and a sign before them.
std::size_t ParseThreadCount(const char* text) {
    std::size_t count = 0;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') {
            return 0;
        }
        count = count * 10 + static_cast<std::size_t>(*digit - '0');
        if (count > MaxToolThreads) {
            return 0; // no overflow, however many digits follow
        }
    }
    return count;
}

} // namespace

std::size_t ToolThreadCount() {
    const std::size_t available = ProcessorsAvailable();
    const std::size_t processors = std::min(available, MaxToolThreads);
    const char* wanted = std::getenv("QUORBEL_THREADS");
    // Set to nothing is the same as not set.
    if (wanted == nullptr || *wanted == '\0') {
        return processors;
    }
    if (const std::size_t count = ParseThreadCount(wanted); count >= 1) {
        return std::min({count, available * ThreadsPerProcessor, MaxToolThreads});
    }
    std::fprintf(stderr, "quorbel: QUORBEL_THREADS=%s is not a number from 1 to %zu; using %zu\n",
                 wanted, MaxToolThreads, processors);
    return processors;
}

bool DigestLinesThreaded(TextInput* input, std::size_t threads, LineCounts* counts) {
    Pipeline pipeline(threads, ProcessorsAvailable(), Tool.flush);
    for (Chunk& chunk : pipeline.chunks) {
        AllocateChunk(&chunk);
        pipeline.free.Push(&chunk);
    }
    for (LineBatch& batch : pipeline.batches) {
        AllocateLineBatch(&batch);
    }
    if (!OpenWakePipe(pipeline.wakeReader)) {
        return false;
    }
    // The one place that starts and joins the threads. The calling thread reads and digests
    // with batches[0]; the workers end when the work queue closes, after the reader has passed on
    // the last chunk.
    std::vector<std::thread> workerThreads;
    // The workers start with the stop signals blocked, so that one reaches the reader and ends
    // its wait for input.
    BlockStopSignals();
    try {
        for (std::size_t k = 1; k < pipeline.batches.size(); ++k) {
            workerThreads.emplace_back(DigestChunks, &pipeline, &pipeline.batches[k]);
        }
    } catch (const std::system_error&) {
        // Fewer workers are still workers.
    }
    UnblockStopSignals();
    const bool started = !workerThreads.empty();
    if (started) {
        ReadChunks(&pipeline, input, pipeline.batches.data());
    }
    pipeline.work.Close();
    for (std::thread& thread : workerThreads) {
        thread.join();
    }
    if (started) {
        Tool.recordCounter = pipeline.output.records;
        counts->records = pipeline.output.records;
        counts->emptyLines = pipeline.output.emptyLines;
    }
    return started;
}
