#include "tool/LinePipeline.h"

#include "digest/LaneDigest.h"
#include "platform/FileRanges.h"
#include "platform/Interrupts.h"
#include "platform/System.h"
#include "tool/Record.h"
#include "tool/WorkQueue.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <poll.h>
#include <semaphore>
#include <span>
#include <string.h> // memrchr
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A chunk holds at most this much input.
constexpr std::size_t ChunkCapacity = 256 * 1024;
// A pipe's reader cuts a chunk after at most this many LFs, which bounds its records and so its
// output; the same count sizes a file's chunks, from the lines per byte of the chunks before.
constexpr std::size_t ChunkLineLimit = 2048;
// The least input a chunk gathers once chunks are sized by their lines, and what the first chunk
// of a file gathers.
constexpr std::size_t MinimumChunk = 16 * 1024;
constexpr std::size_t FirstFileChunk = 64 * 1024;
static_assert(ChunkCapacity > PieceLength, "a full chunk without an LF holds a whole piece");
// A record per LF, per whole piece of an overlong line, and one for a last line without an LF:
// the output a chunk of a pipe needs at most, and what every chunk has to begin with.
constexpr std::size_t ChunkRecordLimit = ChunkLineLimit + ChunkCapacity / PieceLength + 1;
constexpr std::size_t RecordBeyondText = RecordHeadRoom(0) + RecordTailLength;
constexpr std::size_t ChunkOutputCapacity =
    ChunkCapacity + ChunkRecordLimit * RecordBeyondText + TextPadding;
static_assert(ChunkCapacity % 64 == 0);
// Lines digested together: their records, written twice (frame, then digits), and their digests
// stay in the first-level cache between the two.
constexpr std::size_t DigestedTogether = 256;
// Chunks beyond one per digesting thread: one filling, one being written, one digested while an
// earlier one still is.
constexpr std::size_t SpareChunks = 3;
// A file chunk's claim looks this far back from its intended end for its last LF.
constexpr std::size_t ProbeLength = 512;

// A stretch of input that starts a line or a piece of one and ends after an LF, after a whole
// piece, or where the input ends; then its records.
struct Chunk {
    char* input;      // ChunkCapacity bytes and InputPadding
    std::size_t size; // input bytes
    std::uint64_t number;
    std::uint64_t inputOffset; // read at offsets: where it starts in the file
    bool last;                 // it ends the input
    bool ctrlZ;                // a Ctrl-Z ended the input right after it
    int readError;             // the read of the bytes after it failed
    bool showRecords;          // the reader may wait after it: its records go out at once
    LineTally tally;           // its lines
    char* output;              // the records
    std::size_t outputCapacity;
    std::size_t outputSize;
    std::uint64_t outputOffset; // placed: where its records go, from the job's outputStart
    std::size_t written;        // placed: the record bytes the file took
    int writeError;             // placed: errno of the write that failed, 0 if none
    bool noMemory;              // no room for its records could be found
};

// The lines of a chunk waiting to be digested together, and their digests.
struct DigestBatch {
    std::array<LaneMessage, DigestedTogether> lines;
    std::array<Md5Digest, DigestedTogether> md5;
    std::array<Sha1Digest, DigestedTogether> sha1;
    std::array<std::uint32_t, DigestedTogether> ends;
    std::size_t count;
};

// What the thread with the accounting turn knows: the records written whole, the empty lines
// before the first that was not, and how the input and the output ended.
struct Account {
    LineTally tally;
    bool over;    // the input ended, or writing failed: later chunks count for nothing
    bool stopped; // writing failed or memory ran out
    LineJobResult result;
};

// Where placed records go: each chunk's offset is the sum of the record bytes of the chunks before
// it, known once those are formatted. A chunk whose offset is known waits among the ready ones
// for the thread that writes; chunks formatted ahead of their offset wait in their slots.
struct Placement {
    explicit Placement(std::size_t window) : slots(window) {
        ready.reserve(window);
        taken.reserve(window);
    }
    std::mutex lock;
    std::vector<Chunk*> slots;             // formatted chunks waiting for the ones before them
    std::vector<Chunk*> ready;             // placed chunks waiting to be written, in file order
    std::vector<Chunk*> taken;             // the writer's: the ready chunks it writes now
    std::uint64_t next = 0;                // the chunk whose offset comes next
    std::uint64_t end = 0;                 // the record bytes of every chunk before it
    std::uint64_t lastNumber = UINT64_MAX; // the chunk that ends the input, once placed
    // One thread writes at a time: the file system serialises buffered writes to a file, and a
    // thread kept waiting there would spin on a processor the digests need. A thread that finds
    // the writing taken leaves its chunk to the writer and digests on.
    std::mutex writing;
    // The writer's: the first chunk that failed to write or found no memory, after which nothing
    // is written, and the end of the last write.
    std::uint64_t firstFailed = UINT64_MAX;
    std::uint64_t writtenEnd = 0;
};

// Threads that digest at once: one per processor, less the reader's of a pipe, which waits on its
// input and digests when it has nothing to fill. More would share processors with whoever the
// others wait for (on 2 processors, 8 busy threads took 1.4 times as long as 2).
std::size_t DigestingPlaces(const LineJob& job, std::size_t processors) {
    return job.inputAtOffsets
               ? std::clamp<std::size_t>(std::min(job.threads, processors), 1, MaxToolThreads)
               : std::max<std::size_t>(std::min(job.threads, processors), 2) - 1;
}

struct Pipeline {
    Pipeline(const LineJob& job, ToolStreams* streams, std::size_t processors)
        : job(job), streams(streams), chunks(job.threads + SpareChunks), free(chunks.size()),
          work(chunks.size()), done(chunks.size()),
          digesters(static_cast<std::ptrdiff_t>(DigestingPlaces(job, processors))),
          // Threads that never outnumber the places skip the semaphore, whose every release is a
          // system call.
          digestersLimited((job.inputAtOffsets ? job.threads : job.threads - 1) >
                           DigestingPlaces(job, processors)),
          placement(chunks.size()), cursor(job.inputStart),
          target(job.chunkBytes > 0 ? std::min(job.chunkBytes, ChunkCapacity) : FirstFileChunk) {}
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline() {
        for (Chunk& chunk : chunks) {
            ::operator delete(chunk.input);
            ::operator delete(chunk.output);
        }
    }

    const LineJob& job;
    ToolStreams* const streams; // touched by the thread with the accounting turn only
    std::vector<Chunk> chunks;
    BoundedQueue<Chunk*> free;
    BoundedQueue<Chunk*> work; // a pipe's chunks, cut by the reader
    InOrderTurns<Chunk> done;
    std::counting_semaphore<MaxToolThreads> digesters; // places to digest, DigestingPlaces
    const bool digestersLimited;
    Placement placement;
    Account account{}; // belongs to the thread with the accounting turn
    // Set when the input has no more chunks (its end, a Ctrl-Z, a read error) or writing wants
    // none; claims and the reader stop.
    std::atomic<bool> inputOver{false};
    std::atomic<bool> stopping{false};
    // A file's claims: where the next chunk starts, how much it should gather, its number.
    std::mutex claiming;
    std::uint64_t cursor;
    std::atomic<std::size_t> target;
    std::uint64_t nextNumber = 0;
    // A pipe's reader's, read once the threads are joined: where a Ctrl-Z ended the input.
    std::uint64_t streamCtrlZAt = 0;
    std::uint64_t streamAfterCtrlZ = 0;
};

bool AllocateChunk(Chunk* chunk) {
    chunk->input = static_cast<char*>(::operator new(ChunkCapacity + InputPadding, std::nothrow));
    chunk->output = static_cast<char*>(::operator new(ChunkOutputCapacity, std::nothrow));
    chunk->outputCapacity = ChunkOutputCapacity;
    if (chunk->input == nullptr || chunk->output == nullptr) {
        return false;
    }
    // The LF search reads whole blocks and a padded text reads on: no byte is left unknown.
    std::memset(chunk->input, 0, ChunkCapacity + InputPadding);
    return true;
}

// ---- Counting, digesting, formatting -----------------------------------------------------------

// Digests the batch's lines and formats their records at `out`: first everything but the digits,
// then the digits of all of them at once. Returns where the records end.
char* FormatBatch(DigestBatch* batch, char* base, char* out) {
    const std::size_t count = batch->count;
    if (count == 0) {
        return out;
    }
    Md5Sha1Many(std::span<const LaneMessage>(batch->lines.data(), count),
                std::span(batch->md5.data(), count), std::span(batch->sha1.data(), count));
    for (std::size_t k = 0; k < count; ++k) {
        const LaneMessage line = batch->lines[k];
        out +=
            FormatRecordFrame<true>(out, reinterpret_cast<const char*>(line.data()), line.size());
        batch->ends[k] = static_cast<std::uint32_t>(out - base);
    }
    ChosenRecordDigits().records(base, batch->ends.data(), count, batch->md5.data(),
                                 batch->sha1.data());
    batch->count = 0;
    return out;
}

// Gathers a chunk's lines for FormatBatch and counts them. The records of a file's chunk may
// outgrow its output, when its lines are shorter than those before suggested: then the output
// grows, or, without memory, the chunk stops short and is marked.
struct RecordFormatter {
    DigestBatch* batch;
    Chunk* chunk;
    char* out;
    LineTally tally{};
    bool Line(const char* text, std::size_t length) {
        const std::uint64_t end = tally.recordBytes + RecordLength(length);
        if (end + TextPadding > chunk->outputCapacity && !Grow(end + TextPadding)) {
            return false;
        }
        if (batch->count == DigestedTogether) {
            out = FormatBatch(batch, chunk->output, out);
        }
        batch->lines[batch->count++] =
            LaneMessage(reinterpret_cast<const std::uint8_t*>(text), length);
        ++tally.records;
        tally.recordBytes = end;
        return true;
    }
    void Empty() { ++tally.emptyLines; }
    bool Grow(std::uint64_t needed) {
        out = FormatBatch(batch, chunk->output, out);
        const std::size_t capacity =
            std::max(2 * chunk->outputCapacity, static_cast<std::size_t>(needed));
        char* const grown = static_cast<char*>(::operator new(capacity, std::nothrow));
        if (grown == nullptr) {
            chunk->noMemory = true;
            return false;
        }
        const auto used = static_cast<std::size_t>(out - chunk->output);
        std::memcpy(grown, chunk->output, used);
        ::operator delete(chunk->output);
        chunk->output = grown;
        chunk->outputCapacity = capacity;
        out = grown + used;
        return true;
    }
};

bool MayHoldNul(const Chunk& chunk) {
    return std::memchr(chunk.input, '\0', chunk.size) != nullptr;
}

void CountLines(Chunk* chunk) {
    LineCounter counter;
    CutLines(chunk->input, chunk->size, true, MayHoldNul(*chunk), counter);
    chunk->tally = counter.tally;
}

// Digests the chunk's lines and formats their records, counting them.
void FormatRecords(Chunk* chunk, DigestBatch* batch) {
    batch->count = 0;
    RecordFormatter formatter{batch, chunk, chunk->output};
    CutLines(chunk->input, chunk->size, true, MayHoldNul(*chunk), formatter);
    formatter.out = FormatBatch(batch, chunk->output, formatter.out);
    chunk->outputSize = static_cast<std::size_t>(formatter.out - chunk->output);
    chunk->tally = formatter.tally;
}

// The whole records among the first `bytes` of the chunk's records.
LineTally WholeRecords(const Chunk& chunk, std::uint64_t bytes) {
    WholeRecordCounter counter{bytes};
    CutLines(chunk.input, chunk.size, true, MayHoldNul(chunk), counter);
    return counter.tally;
}

// ---- Placing -----------------------------------------------------------------------------------

// Hands in the chunk's record bytes; every chunk whose predecessors are all in gets its offset
// and joins the ready ones.
void HandInSize(Pipeline* pipeline, Chunk* chunk) {
    Placement& placement = pipeline->placement;
    std::lock_guard lock(placement.lock);
    placement.slots[chunk->number % placement.slots.size()] = chunk;
    for (Chunk** slot = &placement.slots[placement.next % placement.slots.size()];
         *slot != nullptr && (*slot)->number == placement.next;
         slot = &placement.slots[placement.next % placement.slots.size()]) {
        Chunk* const counted = *slot;
        *slot = nullptr;
        counted->outputOffset = placement.end;
        placement.end += counted->outputSize;
        if (counted->last && placement.lastNumber == UINT64_MAX) {
            placement.lastNumber = counted->number;
        }
        placement.ready.push_back(counted);
        ++placement.next;
    }
}

void AccountForDone(Pipeline* pipeline, Chunk* chunk);

// Writes the ready chunks' records at their places, unless a chunk before them ended the input,
// failed to write or found no memory, and hands each in for accounting. Nothing is written after
// the first chunk that failed: the file ends at its last whole record.
void WriteReadyChunks(Pipeline* pipeline) {
    Placement& placement = pipeline->placement;
    while (true) {
        std::unique_lock writing(placement.writing, std::try_to_lock);
        if (!writing.owns_lock()) {
            return; // the writer takes this chunk too, since it looks again before it stops
        }
        while (true) {
            std::uint64_t lastNumber;
            {
                std::lock_guard lock(placement.lock);
                placement.taken.swap(placement.ready); // the writer left `taken` empty
                lastNumber = placement.lastNumber;
            }
            if (placement.taken.empty()) {
                break;
            }
            for (Chunk* const chunk : placement.taken) {
                if (chunk->number <= lastNumber && chunk->number < placement.firstFailed &&
                    chunk->outputSize > 0 && !chunk->noMemory) {
                    const std::uint64_t at = pipeline->job.outputStart + chunk->outputOffset;
                    chunk->written =
                        WriteAllAt(pipeline->job.output, chunk->output, chunk->outputSize, at);
                    if (chunk->written < chunk->outputSize) {
                        chunk->writeError = errno;
                    }
                    placement.writtenEnd = at + chunk->written;
                }
                if ((chunk->writeError != 0 || chunk->noMemory) &&
                    chunk->number < placement.firstFailed) {
                    placement.firstFailed = chunk->number;
                }
                AccountForDone(pipeline, chunk);
            }
            placement.taken.clear();
        }
        writing.unlock();
        std::lock_guard lock(placement.lock);
        if (placement.ready.empty()) {
            return; // whoever adds one next tries to write it
        }
    }
}

// ---- Accounting, in input order ----------------------------------------------------------------

void StopInput(Pipeline* pipeline) {
    if (!pipeline->stopping.exchange(true)) {
        WakeInputWaits(); // a reader waiting for a pipe looks up and stops
    }
}

// Counts the chunk into the account, writing its records first unless they are placed, and then
// the progress lines of the records written whole. After a failed write only the records before
// it count, and the empty lines before the first that was not written whole; nothing after it.
void AccountFor(Pipeline* pipeline, Chunk* chunk) {
    Account* const account = &pipeline->account;
    if (account->over) {
        return;
    }
    const LineJob& job = pipeline->job;
    ToolStreams* const streams = pipeline->streams;
    LineTally whole = chunk->tally;
    if (chunk->noMemory) {
        account->result.noMemory = true;
        whole = LineTally{};
    } else if (!job.sizeOnly && !job.placed) {
        // The header waits in the output buffer, as records do, until records follow it or a
        // terminal read comes.
        std::size_t written = 0;
        if (chunk->outputSize > 0) {
            written = TextWriteThrough(&streams->output, chunk->output, chunk->outputSize);
        } else if (chunk->showRecords && job.inputIsTerminal) {
            TextFlush(&streams->output);
        }
        if (streams->output.writeError != 0) {
            whole = WholeRecords(*chunk, written);
            account->stopped = true;
        }
    } else if (!job.sizeOnly && chunk->writeError != 0) {
        whole = WholeRecords(*chunk, chunk->written);
        account->result.writeError = chunk->writeError;
        account->stopped = true;
    }
    CountRecordsWritten(streams, account->tally.records, whole.records);
    account->tally.records += whole.records;
    account->tally.emptyLines += whole.emptyLines;
    account->tally.recordBytes += whole.recordBytes;
    if (job.progress != nullptr) {
        job.progress->records.store(static_cast<std::uint64_t>(account->tally.records),
                                    std::memory_order_relaxed);
        job.progress->inputBytes.fetch_add(chunk->size, std::memory_order_relaxed);
    }
    account->result.inputEnd = chunk->inputOffset + chunk->size;
    if (chunk->last) {
        account->result.ctrlZ = chunk->ctrlZ;
        account->result.readError = chunk->readError;
    }
    account->over = chunk->last || account->stopped || chunk->noMemory;
    if (account->stopped || chunk->noMemory) {
        StopInput(pipeline);
    }
    // Progress reaches a watching person before a wait for input, and now and then.
    const auto now = std::chrono::steady_clock::now();
    if (chunk->showRecords || now - streams->flush.lastProgressFlush >= ProgressFlushInterval) {
        TextFlush(&streams->errors);
        streams->flush.lastProgressFlush = now;
    }
}

// Accounts for the chunk, and for the chunks after it, when its turn has come; each goes back to
// the free ones after.
void AccountForDone(Pipeline* pipeline, Chunk* chunk) {
    for (Chunk* turn = pipeline->done.HandIn(chunk->number, chunk); turn != nullptr;
         turn = pipeline->done.Next()) {
        AccountFor(pipeline, turn);
        pipeline->free.Push(turn);
    }
}

// Digests the chunk's lines and formats their records (size only: counts them), then places them
// or hands the chunk in for accounting, which writes them in order.
void ProcessChunk(Pipeline* pipeline, Chunk* chunk, DigestBatch* batch) {
    const LineJob& job = pipeline->job;
    chunk->outputSize = 0;
    chunk->written = 0;
    chunk->writeError = 0;
    chunk->noMemory = false;
    if (pipeline->stopping.load(std::memory_order_relaxed)) {
        chunk->tally = LineTally{}; // accounting uses nothing of it
    } else {
        if (job.sizeOnly) {
            CountLines(chunk);
        } else {
            FormatRecords(chunk, batch);
        }
        if (job.inputAtOffsets && job.chunkBytes == 0) {
            // The next chunks gather about ChunkLineLimit lines, so their records fit the room
            // every chunk has.
            const std::uint64_t lines =
                static_cast<std::uint64_t>(chunk->tally.records + chunk->tally.emptyLines);
            if (lines > 0 && !chunk->last) {
                pipeline->target.store(std::clamp<std::size_t>(chunk->size * ChunkLineLimit / lines,
                                                               MinimumChunk, ChunkCapacity),
                                       std::memory_order_relaxed);
            }
        }
    }
    if (job.placed && !job.sizeOnly) {
        HandInSize(pipeline, chunk);
        WriteReadyChunks(pipeline);
    } else {
        AccountForDone(pipeline, chunk);
    }
}

// ---- A regular file: every thread claims its chunks --------------------------------------------

// Reads the chunk's bytes [inputOffset, inputOffset + size): a short read means the file ended
// sooner, a failed one ends the input after the bytes before it.
void ReadChunkBytes(Pipeline* pipeline, Chunk* chunk) {
    int error = 0;
    const std::size_t got =
        ReadAvailableAt(pipeline->job.input, chunk->input, chunk->size, chunk->inputOffset, &error);
    if (got < chunk->size) {
        chunk->size = got;
        chunk->readError = error;
        chunk->last = true;
    }
}

// Gives the chunk the next stretch of the file, cut after its last LF before the target size
// (or after whole pieces of a line longer than a chunk). Only the few bytes that show the cut are
// read while the claim is held, unless the lines are long. False when the input is over.
bool ClaimFileChunk(Pipeline* pipeline, Chunk* chunk) {
    const LineJob& job = pipeline->job;
    chunk->last = false;
    chunk->ctrlZ = false;
    chunk->readError = 0;
    chunk->showRecords = false;
    bool bytesRead = false;
    {
        std::lock_guard lock(pipeline->claiming);
        if (pipeline->inputOver.load(std::memory_order_relaxed) ||
            pipeline->stopping.load(std::memory_order_relaxed) || StopSignalCaught() != 0) {
            return false;
        }
        const std::uint64_t start = pipeline->cursor;
        const std::size_t want = pipeline->target.load(std::memory_order_relaxed);
        std::uint64_t cut = 0;
        if (job.inputEnd != ToFileEnd && job.inputEnd - start <= want) {
            cut = job.inputEnd;
            chunk->last = true;
        } else {
            // Chunks that fill up hold long lines, whose last LF a probe mostly misses: those are
            // read whole at once, without a probe's system call first.
            std::array<char, ProbeLength> probe;
            const std::size_t probeLength = std::min(ProbeLength, want);
            const std::uint64_t probeAt = start + want - probeLength;
            const std::ptrdiff_t got =
                want < ChunkCapacity ? ReadAt(job.input, probe.data(), probeLength, probeAt) : -1;
            const void* lineFeed = got == static_cast<std::ptrdiff_t>(probeLength)
                                       ? ::memrchr(probe.data(), '\n', probeLength)
                                       : nullptr;
            if (lineFeed != nullptr) {
                cut =
                    probeAt +
                    static_cast<std::uint64_t>(static_cast<const char*>(lineFeed) - probe.data()) +
                    1;
            } else {
                // Long lines, the file's end, or a failed read: the chunk is read now, whole.
                std::size_t capacity = ChunkCapacity;
                if (job.inputEnd != ToFileEnd) {
                    capacity = static_cast<std::size_t>(
                        std::min<std::uint64_t>(capacity, job.inputEnd - start));
                }
                chunk->inputOffset = start;
                chunk->size = capacity;
                ReadChunkBytes(pipeline, chunk);
                bytesRead = true;
                if (chunk->last) {
                    cut = start + chunk->size;
                } else if (job.inputEnd != ToFileEnd && capacity == job.inputEnd - start) {
                    cut = job.inputEnd;
                    chunk->last = true;
                } else {
                    const void* last = ::memrchr(chunk->input, '\n', std::min(want, capacity));
                    if (last == nullptr) {
                        last = ::memrchr(chunk->input, '\n', capacity);
                    }
                    const std::size_t lineEnd =
                        last == nullptr ? 0
                                        : static_cast<std::size_t>(static_cast<const char*>(last) -
                                                                   chunk->input) +
                                              1;
                    cut = start + WholeCut(lineEnd, capacity);
                }
            }
        }
        chunk->inputOffset = start;
        chunk->size = static_cast<std::size_t>(cut - start);
        chunk->number = pipeline->nextNumber++;
        pipeline->cursor = cut;
        if (chunk->last) {
            pipeline->inputOver.store(true, std::memory_order_relaxed);
        }
    }
    if (!bytesRead) {
        ReadChunkBytes(pipeline, chunk);
    }
    // A Ctrl-Z ends the input: the bytes before it are the last.
    if (const void* ctrlZ = std::memchr(chunk->input, CtrlZ, chunk->size)) {
        chunk->size = static_cast<std::size_t>(static_cast<const char*>(ctrlZ) - chunk->input);
        chunk->ctrlZ = true;
        chunk->last = true;
    }
    if (chunk->last) {
        pipeline->inputOver.store(true, std::memory_order_relaxed);
    }
    return true;
}

void TakeDigestingPlace(Pipeline* pipeline) {
    if (pipeline->digestersLimited) {
        pipeline->digesters.acquire();
    }
}

void LeaveDigestingPlace(Pipeline* pipeline) {
    if (pipeline->digestersLimited) {
        pipeline->digesters.release();
    }
}

// A thread's life on a regular file: claim a chunk, digest it, place or hand in its records, until
// the input is over. The calling thread lives it too.
void DigestFileChunks(Pipeline* pipeline) {
    DigestBatch batch;
    while (true) {
        TakeDigestingPlace(pipeline);
        Chunk* chunk = nullptr;
        pipeline->free.Pop(&chunk);
        const bool claimed = ClaimFileChunk(pipeline, chunk);
        if (claimed) {
            ProcessChunk(pipeline, chunk, &batch);
        } else {
            pipeline->free.Push(chunk);
        }
        LeaveDigestingPlace(pipeline);
        if (!claimed) {
            return;
        }
    }
}

// ---- A pipe, FIFO or terminal: one reader cuts, the others digest ------------------------------

// A worker's life: the reader's chunks until the last one, each digested while the worker holds
// one of the digesters' places.
void DigestReadChunks(Pipeline* pipeline) {
    DigestBatch batch;
    Chunk* chunk = nullptr;
    bool taken = true;
    while (taken) {
        TakeDigestingPlace(pipeline);
        taken = pipeline->work.Pop(&chunk);
        if (taken) {
            ProcessChunk(pipeline, chunk, &batch);
        }
        LeaveDigestingPlace(pipeline);
    }
}

// Digests the chunks that wait for a worker, on the reader's thread.
void DigestWaitingChunks(Pipeline* pipeline, DigestBatch* batch) {
    Chunk* waiting = nullptr;
    while (pipeline->work.TryPop(&waiting)) {
        ProcessChunk(pipeline, waiting, batch);
    }
}

// A chunk for the reader to fill. While none is free the reader digests chunks that wait for a
// worker, rather than sleep and wake a processor's worth of times per chunk.
Chunk* TakeFreeChunk(Pipeline* pipeline, DigestBatch* batch) {
    Chunk* chunk = nullptr;
    while (!pipeline->free.TryPop(&chunk)) {
        Chunk* waiting = nullptr;
        if (!pipeline->work.TryPop(&waiting)) {
            pipeline->free.Pop(&chunk); // every chunk is being digested or written
            break;
        }
        ProcessChunk(pipeline, waiting, batch);
    }
    return chunk;
}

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

enum class InputState { Ready, Waiting, Stopped };

// Whether input can be read without waiting, or, with `wait`, waits until it can, a stop signal
// comes or writing stops the pipeline.
InputState PollInput(const Pipeline& pipeline, int fd, bool wait) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {StopSignalWakeFd(), POLLIN, 0}};
    int result;
    do {
        result = ::poll(watched, 2, wait ? -1 : 0);
    } while (result < 0 && errno == EINTR && StopSignalCaught() == 0);
    if (StopSignalCaught() != 0 || pipeline.stopping.load(std::memory_order_relaxed)) {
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
// ends. Before a read that may wait, the lines that have come go on, so that their records reach
// a person typing or a slow producer's reader; before a terminal read every record is out. After
// a stop signal the lines read whole go on, and the one being read is dropped.
void ReadChunks(Pipeline* pipeline, DigestBatch* batch, bool workers) {
    const LineJob& job = pipeline->job;
    std::uint64_t number = 0;
    bool unshown = true; // chunks passed on since the last marked showRecords, or the header
    // The input a chunk gathers before it is cut.
    const std::size_t firstTarget =
        job.chunkBytes > 0 ? std::min(job.chunkBytes, ChunkCapacity) : ChunkCapacity;
    std::size_t target = firstTarget;
    LineScan scan{};
    Chunk* chunk = TakeFreeChunk(pipeline, batch);
    TextInput input = MakeTextInput(job.input, job.inputIsTerminal, chunk->input, ChunkCapacity);
    input.read = job.inputRead != nullptr ? job.inputRead : ReadUntilStopped;

    // Passes on the chunk's first `cut` bytes; the rest start the next chunk.
    const auto passOn = [&](std::size_t cut, bool last, bool showRecords) {
        chunk->size = cut;
        chunk->number = number++;
        chunk->inputOffset = 0;
        chunk->last = last;
        chunk->ctrlZ = last && input.ctrlZ;
        chunk->readError = last ? input.readError : 0;
        chunk->showRecords = showRecords;
        Chunk* const full = chunk;
        pipeline->work.Push(full);
        if (!workers) {
            DigestWaitingChunks(pipeline, batch);
        }
        if (!last) {
            chunk = TakeFreeChunk(pipeline, batch);
            const std::size_t rest = input.end - cut;
            std::memcpy(chunk->input, full->input + cut, rest);
            input.buffer = chunk->input;
            input.end = rest;
            scan = LineScan{};
            if (job.chunkBytes > 0) {
                target = firstTarget;
            }
        }
        unshown = !showRecords;
    };

    while (true) {
        ScanLineFeeds(input.buffer, input.end, &scan);
        if (scan.limitEnd > 0) {
            // Short lines: the next chunks gather about as much input as this one needed.
            if (job.chunkBytes == 0) {
                target = std::max(scan.limitEnd, MinimumChunk);
            }
            passOn(scan.limitEnd, false, false);
            continue;
        }
        if (input.ended || pipeline->stopping.load(std::memory_order_relaxed) ||
            StopSignalCaught() != 0) {
            break;
        }
        if (input.end >= target) {
            const std::size_t cut = WholeCut(scan.lineEnd, input.end);
            if (cut == 0 || (job.chunkBytes == 0 && scan.lines < ChunkLineLimit / 2)) {
                target = std::min(target * 2, ChunkCapacity);
            }
            if (cut > 0) {
                passOn(cut, false, false);
                continue;
            }
        }
        if (job.inputIsTerminal || job.inputMayWait) {
            const InputState state = PollInput(*pipeline, input.fd, false);
            if (state == InputState::Stopped) {
                break;
            }
            if (job.inputIsTerminal || state == InputState::Waiting) {
                const std::size_t cut = WholeCut(scan.lineEnd, input.end);
                if (cut > 0 || unshown) {
                    passOn(cut, false, true);
                }
                if (job.inputIsTerminal) {
                    pipeline->free.WaitForCount(pipeline->chunks.size() - 1);
                    TextFlush(&pipeline->streams->output);
                    TextFlush(&pipeline->streams->errors);
                }
                if (state == InputState::Waiting &&
                    PollInput(*pipeline, input.fd, true) == InputState::Stopped) {
                    break;
                }
            }
        }
        input.capacity = std::max(target, input.end + 1);
        TextRefill(&input);
    }
    // After a failed write nothing more is wanted; after a stop signal the whole lines go on;
    // otherwise the rest is the input's last line.
    std::size_t rest = input.end;
    if (pipeline->stopping.load(std::memory_order_relaxed)) {
        rest = 0;
    } else if (StopSignalCaught() != 0) {
        ScanLineFeeds(input.buffer, input.end, &scan);
        rest = WholeCut(scan.lineEnd, input.end);
    }
    pipeline->streamCtrlZAt = input.ctrlZAt;
    pipeline->streamAfterCtrlZ = input.afterCtrlZ;
    passOn(rest, true, true);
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

LineJob ToolLineJob(int input, int output, std::size_t threads) {
    LineJob job{};
    job.input = input;
    job.inputIsTerminal = ::isatty(input) == 1;
    job.inputMayWait = !IsRegularFile(input);
    const std::int64_t inputAt = job.inputMayWait ? -1 : PositionOf(input);
    job.inputAtOffsets = inputAt >= 0;
    job.inputStart = job.inputAtOffsets ? static_cast<std::uint64_t>(inputAt) : 0;
    job.inputEnd = ToFileEnd;
    // Records go out in order at the output's shared offset, whatever it is: whoever else writes
    // to the same open file (2>&1, a second run, the shell) keeps every byte, as with any filter.
    job.output = output;
    job.placed = false;
    job.threads = std::max<std::size_t>(threads, 1);
    return job;
}

LineJobResult RunLinePipeline(const LineJob& job, ToolStreams* streams) {
    Pipeline pipeline(job, streams, ProcessorsAvailable());
    for (Chunk& chunk : pipeline.chunks) {
        if (!AllocateChunk(&chunk)) {
            LineJobResult result{};
            result.noMemory = true;
            return result;
        }
        pipeline.free.Push(&chunk);
    }
    // The one place that starts and joins the threads. They start with the stop signals blocked,
    // so that one reaches the calling thread, which may be waiting for input.
    std::vector<std::thread> workers;
    BlockStopSignals();
    try {
        for (std::size_t k = 1; k < job.threads; ++k) {
            workers.emplace_back(job.inputAtOffsets ? DigestFileChunks : DigestReadChunks,
                                 &pipeline);
        }
    } catch (const std::system_error&) {
        // Fewer threads still do the work; none at all leaves it to the calling one.
    }
    UnblockStopSignals();
    if (job.inputAtOffsets) {
        DigestFileChunks(&pipeline);
    } else {
        DigestBatch batch;
        ReadChunks(&pipeline, &batch, !workers.empty());
    }
    pipeline.work.Close();
    for (std::thread& thread : workers) {
        thread.join();
    }

    LineJobResult result = pipeline.account.result;
    result.tally = pipeline.account.tally;
    if (result.ctrlZ) {
        result.ctrlZAt = job.inputAtOffsets ? result.inputEnd : pipeline.streamCtrlZAt;
        result.afterCtrlZ = job.inputAtOffsets ? 0 : pipeline.streamAfterCtrlZ;
    }
    if (job.placed && (result.writeError != 0 || result.noMemory)) {
        // The file ends at the last whole record, when what lies after it is the tool's own.
        const std::uint64_t cut = job.outputStart + result.tally.recordBytes;
        const std::int64_t size = SizeOfOpenFile(job.output);
        if (size >= 0 &&
            static_cast<std::uint64_t>(size) <= std::max(pipeline.placement.writtenEnd, cut)) {
            CutFileTo(job.output, cut);
        }
    }
    return result;
}
