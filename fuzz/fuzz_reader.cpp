// The tool's reading paths against a reference that works on the whole input at once. First the
// one-line path: TextReadLine into the line buffer, the empty-line test, HashLine, with the
// text-mode reader fed through its read seam in pieces the input chooses. The reference cuts the
// input at its first Ctrl-Z (a terminal's read keeps its Ctrl-Z and loses the rest of that read),
// turns every CR LF into LF, splits the result after each LF and every 32,764 characters, stops
// each piece at its first NUL, counts pieces of fewer than two bytes as empty lines and trims one
// final LF or CR of the rest. Both sides must deliver the same pieces, the same records byte for
// byte and the same progress lines. Then the line pipeline reads the same input, from a file at
// offsets or through the same read seam in order, on one to three threads, in chunks the input
// sizes, its records placed in a file or written in order; it must write the records and progress
// lines of the reference (for a terminal, of the reads it was served) and return its counts.
//
// Input layout: byte 0 picks the mode (bit 0: the input is a terminal; bits 1-3: the reader's
// buffer size, and the pipeline's chunk size; bits 4-7: how many bytes each read returns), bytes
// 1-2 a repetition count (little endian), byte 3 a right shift of it (bits 0-3) and the
// pipeline's way (bits 4-5: threads, bit 6: records placed, bit 7: read in order even from a
// file), byte 4 the length of the unit to repeat, then the unit, then a tail that follows the
// repetitions once. A short unit repeated thousands of times reaches the 32,764-byte pieces; the
// shift keeps most inputs short, and so the runs fast.
#include "digest/Md5func7.h"
#include "digest/Sha1.h"
#include "tool/LinePipeline.h"
#include "tool/LineTool.h"
#include "tool/Record.h"
#include "tool/TextMode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::size_t ReferencePiece = 32764; // characters a read of the line loop stores at most
constexpr std::size_t HeaderLength = 5;
constexpr std::size_t MaxRepeated = ReferencePiece + 1024; // past one boundary, not many
constexpr std::size_t OutputCapacity = 2 * LineBufferSize; // one record always fits

constexpr std::array<std::size_t, 8> ReaderCapacities = {64 * 1024, 2, 3, 5, 64, 100, 4096, 32769};
// Upper limits of one read; odd choices vary each read between 1 and the limit.
constexpr std::array<std::size_t, 16> ReadLimits = {
    SIZE_MAX, 1, 2, 3, 3, 7, 63, 64, 65, 1000, 4096, 4096, 32764, 32765, 65536, 100000};

void Check(bool good, const char* what) {
    if (!good) {
        std::fprintf(stderr, "mismatch: %s\n", what);
        std::abort();
    }
}

// The read seam's source: serves the input in chosen pieces and remembers each one, since a
// terminal read decides what a Ctrl-Z drops.
struct Source {
    std::string_view bytes;
    std::size_t position = 0;
    std::size_t limit = SIZE_MAX;
    bool varying = false;
    std::uint32_t state = 0; // a small linear congruential generator for varying reads
    std::vector<std::string_view> served;
};
Source Input;

std::ptrdiff_t ReadSource(int, void* buffer, std::size_t size) {
    std::size_t length = std::min({size, Input.limit, Input.bytes.size() - Input.position});
    if (Input.varying && length > 1) {
        Input.state = Input.state * 1664525u + 1013904223u;
        length = 1 + (Input.state >> 8) % length;
    }
    std::memcpy(buffer, Input.bytes.data() + Input.position, length);
    Input.served.push_back(Input.bytes.substr(Input.position, length));
    Input.position += length;
    return static_cast<std::ptrdiff_t>(length);
}

// The bytes text mode delivers, from the reads as they were served: a file or pipe ends at its
// first Ctrl-Z; a terminal read keeps its Ctrl-Z and loses the rest of that read. Then every
// CR LF pair becomes LF.
std::string Translate(const std::vector<std::string_view>& reads, bool terminal) {
    std::string raw;
    for (const std::string_view read : reads) {
        const std::size_t ctrlZ = read.find(CtrlZ);
        if (ctrlZ == std::string_view::npos) {
            raw += read;
        } else if (terminal) {
            raw += read.substr(0, ctrlZ + 1);
        } else {
            raw += read.substr(0, ctrlZ);
            break;
        }
    }
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) {
            text += raw[i];
        }
    }
    return text;
}

// Pieces as the line loop reads them: up to and including an LF, at most ReferencePiece characters.
std::vector<std::string_view> SplitPieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const std::size_t lf = text.substr(0, ReferencePiece).find('\n');
        const std::size_t length =
            lf == std::string_view::npos ? std::min(text.size(), ReferencePiece) : lf + 1;
        pieces.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return pieces;
}

std::string Hex(const std::uint8_t* bytes, std::size_t count) {
    constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The record of a piece of two or more bytes before its first NUL, or empty for an empty line.
std::string ExpectedRecord(std::string_view piece) {
    std::string_view text = piece.substr(0, piece.find('\0'));
    if (text.size() < 2) {
        return {};
    }
    if (text.back() == '\n' || text.back() == '\r') {
        text.remove_suffix(1);
    }
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    Md5Context md5;
    Md5Init(&md5);
    Md5Update(&md5, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    Md5Final(&md5);
    std::array<std::uint8_t, Sha1DigestLength> sha1Digest;
    Sha1Context sha1;
    Sha1Init(&sha1);
    Sha1Update(&sha1, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    Sha1Final(sha1Digest.data(), &sha1);
    return std::string(text) + "|" + std::to_string(text.size()) + "|" +
           Hex(md5.digest.data(), md5.digest.size()) + "|" +
           Hex(sha1Digest.data(), sha1Digest.size()) + "\r\n";
}

std::string ExpectedProgress(std::int32_t records) {
    char text[40];
    std::snprintf(text, sizeof text, "\rLines Processed %10d", records);
    return text;
}

std::string_view Taken(const TextOutput& output) {
    return {output.buffer, output.used};
}

// A file in memory, emptied for every run: the pipeline's input, output and error files.
int MemoryFile(const char* name) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    Check(fd >= 0, "no file in memory");
    return fd;
}

void Empty(int fd) {
    Check(::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0,
          "a file that cannot be emptied");
}

std::string Contents(int fd) {
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::string all(static_cast<std::size_t>(size), '\0');
    Check(::pread(fd, all.data(), all.size(), 0) == static_cast<ssize_t>(all.size()),
          "a file in memory that cannot be read back");
    return all;
}

// What the reference expects of a stretch of pieces: records, progress lines and counts.
struct Expected {
    std::string records;
    std::string progress;
    std::int64_t recordCount = 0;
    std::int64_t emptyLines = 0;
};

// Repetitions bring the same line many times; its record is worked out once.
struct RecordCache {
    std::unordered_map<std::string_view, std::string> recordOf;
    const std::string& Of(std::string_view piece) {
        const auto [known, fresh] = recordOf.try_emplace(piece);
        if (fresh) {
            known->second = ExpectedRecord(piece);
        }
        return known->second;
    }
};

Expected ExpectedOf(const std::vector<std::string_view>& pieces, RecordCache* cache) {
    Expected expected;
    for (const std::string_view piece : pieces) {
        const std::string& record = cache->Of(piece);
        if (record.empty()) {
            ++expected.emptyLines;
            continue;
        }
        expected.records += record;
        if (++expected.recordCount % 10 == 0) {
            expected.progress += ExpectedProgress(static_cast<std::int32_t>(expected.recordCount));
        }
    }
    return expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, HeaderLength> header{};
    std::copy_n(data, std::min(size, HeaderLength), header.begin());
    const std::string_view rest(reinterpret_cast<const char*>(data) + std::min(size, HeaderLength),
                                size - std::min(size, HeaderLength));
    const bool terminal = (header[0] & 1) != 0;
    const std::size_t capacityChoice = (header[0] >> 1) & 7;
    const std::size_t capacity = ReaderCapacities[capacityChoice];
    const std::size_t limitChoice = header[0] >> 4;
    const std::size_t unitLength = std::min<std::size_t>(header[4], rest.size());
    const std::string_view unit = rest.substr(0, unitLength);
    std::size_t repetitions = (header[1] | std::size_t{header[2]} << 8) >> (header[3] & 15);
    if (unitLength > 0) {
        repetitions = std::min(repetitions, MaxRepeated / unitLength);
    }
    std::string bytes;
    bytes.reserve(unitLength * repetitions + rest.size());
    for (std::size_t i = 0; i < repetitions && unitLength > 0; ++i) {
        bytes += unit;
    }
    bytes += rest.substr(unitLength);

    // The tool's buffers and streams, as main.cpp sets them up; its output stays in memory.
    static std::vector<char> outputBuffer(OutputCapacity);
    static std::vector<char> errorBuffer(OutputCapacity);
    StandardStreams.output = MakeTextOutput(-1, outputBuffer.data(), outputBuffer.size());
    StandardStreams.errors = MakeTextOutput(-1, errorBuffer.data(), errorBuffer.size());
    AllocateWorkBuffers();
    LineState.recordCounter = 0;

    // Both paths read through the seam alike, served the same way.
    const auto serveInput = [&] {
        Input = Source{bytes,
                       0,
                       ReadLimits[limitChoice],
                       limitChoice % 2 == 1,
                       header[1] | std::uint32_t{header[2]} << 8,
                       {}};
    };
    serveInput();
    std::vector<char> readerBuffer(capacity);
    TextInput input = MakeTextInput(-1, terminal, readerBuffer.data(), readerBuffer.size());
    input.read = ReadSource;
    // Exactly the size the loop passes, so the sanitizer sees any write past the count.
    std::vector<char> line(LineReadCount);

    // The one-line path, keeping what each piece gave.
    struct Delivered {
        std::string piece;
        std::string record;   // empty for an empty line
        std::string progress; // what standard error received with the record
    };
    std::vector<Delivered> delivered;
    std::int32_t records = 0;
    std::int32_t emptyLines = 0;
    while (const std::size_t stored = TextReadLine(&input, line.data(), LineReadCount)) {
        Check(stored < LineReadCount && line[stored] == '\0', "a piece longer than its count");
        Delivered& got = delivered.emplace_back();
        got.piece.assign(line.data(), stored);
        if (line[0] == '\0' || line[1] == '\0') {
            ++emptyLines;
            continue;
        }
        records = HashLine(line.data());
        got.record = Taken(StandardStreams.output);
        got.progress = Taken(StandardStreams.errors);
        StandardStreams.output.used = 0;
        StandardStreams.errors.used = 0;
    }
    Check(input.readError == 0 && StandardStreams.output.writeError == 0 &&
              StandardStreams.errors.writeError == 0,
          "an error on a stream that cannot fail");

    // The reference, once every read is known: a terminal reads to the end of its input and
    // each read decides what its Ctrl-Z drops; a file or pipe is translated as one buffer.
    if (terminal) {
        Check(Input.position == Input.bytes.size(), "a terminal input not read to its end");
    }
    const std::string text = terminal ? Translate(Input.served, true) : Translate({bytes}, false);
    const std::vector<std::string_view> pieces = SplitPieces(text);
    Check(pieces.size() == delivered.size(), "a different number of pieces");
    RecordCache cache;
    std::int32_t expectedRecords = 0;
    std::int32_t expectedEmptyLines = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        Check(pieces[i] == delivered[i].piece, "a piece with other bytes");
        const std::string& record = cache.Of(pieces[i]);
        Check(record == delivered[i].record, "a different record");
        if (record.empty()) {
            ++expectedEmptyLines;
            continue;
        }
        ++expectedRecords;
        const std::string progress =
            expectedRecords % 10 == 0 ? ExpectedProgress(expectedRecords) : std::string();
        Check(progress == delivered[i].progress, "a different progress line");
    }
    Check(records == expectedRecords && emptyLines == expectedEmptyLines, "different counts");

    // The pipeline on the same input: a file read at offsets, or the seam read in order (always
    // for a terminal, whose Ctrl-Z ends only its read); its records placed in a file or written
    // in order to one; its progress lines into a file of their own.
    static const int inputFile = MemoryFile("input");
    static const int outputFile = MemoryFile("output");
    static const int errorFile = MemoryFile("errors");
    Empty(inputFile);
    Empty(outputFile);
    Empty(errorFile);
    Check(::pwrite(inputFile, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()),
          "the input cannot be written to its file");
    static std::vector<char> pipelineOutputBuffer(64 * 1024);
    static std::vector<char> pipelineErrorBuffer(8 * 1024);
    ToolStreams streams{};
    streams.output =
        MakeTextOutput(outputFile, pipelineOutputBuffer.data(), pipelineOutputBuffer.size());
    streams.output.wholeLines = true;
    streams.errors =
        MakeTextOutput(errorFile, pipelineErrorBuffer.data(), pipelineErrorBuffer.size());
    streams.showProgress = true;
    streams.flush.inputIsTerminal = terminal;
    streams.flush.inputMayWait = terminal;

    LineJob job{};
    job.input = inputFile;
    job.inputAtOffsets = !terminal && (header[3] & 0x80) == 0;
    job.inputEnd = ToFileEnd;
    job.inputIsTerminal = terminal;
    job.inputMayWait = terminal;
    job.inputRead = ReadSource;
    job.placed = (header[3] & 0x40) != 0;
    job.output = outputFile;
    job.threads = std::array<std::size_t, 4>{1, 2, 3, 1}[(header[3] >> 4) & 3];
    job.chunkBytes = capacityChoice == 0 ? 0 : capacity;
    serveInput();
    const LineJobResult result = RunLinePipeline(job, &streams);
    Check(TextFlush(&streams.output) && TextFlush(&streams.errors),
          "the pipeline's streams cannot be written out");
    Check(result.readError == 0 && result.writeError == 0 && !result.noMemory,
          "an error in the pipeline that cannot happen");

    const Expected expected = terminal
                                  ? ExpectedOf(SplitPieces(Translate(Input.served, true)), &cache)
                                  : ExpectedOf(pieces, &cache);
    Check(Contents(outputFile) == expected.records, "the pipeline wrote other records");
    Check(Contents(errorFile) == expected.progress, "the pipeline wrote other progress lines");
    Check(result.tally.records == expected.recordCount &&
              result.tally.emptyLines == expected.emptyLines &&
              result.tally.recordBytes == expected.records.size(),
          "the pipeline counted differently");
    // Both readers tell the same Ctrl-Z: whether one ended the input, and where.
    if (!terminal) {
        const std::size_t ctrlZ = bytes.find(CtrlZ);
        Check(result.ctrlZ == (ctrlZ != std::string::npos) &&
                  (!result.ctrlZ || result.ctrlZAt == ctrlZ),
              "the pipeline told another Ctrl-Z");
        Check(!job.inputAtOffsets || result.inputEnd == std::min(ctrlZ, bytes.size()),
              "the pipeline ended the input elsewhere");
    }
    return 0;
}
