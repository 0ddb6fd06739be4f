// The tool's reading path against a reference that works on the whole input at once. The tool
// side is the line loop of main.cpp: TextReadLine into the line buffer, the empty-line test,
// HashLine, with the text-mode reader fed through its read seam in pieces the input chooses.
// The reference cuts the input at its first Ctrl-Z (a terminal's read keeps its Ctrl-Z and loses
// the rest of that read), turns every CR LF into LF, splits the result after each LF and every
// 32,764 characters, stops each piece at its first NUL, counts pieces of fewer than two bytes as
// empty lines and trims one final LF or CR of the rest. Both sides must deliver the same pieces,
// the same records byte for byte and the same progress lines. Then the batch path, DigestLines,
// reads the same input through the same seam and must write the very bytes the line loop wrote
// to standard output and standard error, and return its counts.
//
// Input layout: byte 0 picks the mode (bit 0: the input is a terminal; bits 1-3: the reader's
// buffer size; bits 4-7: how many bytes each read returns), bytes 1-2 a repetition count (little
// endian) and byte 3 a right shift of it, byte 4 the length of the unit to repeat, then the unit,
// then a tail that follows the repetitions once. A short unit repeated thousands of times reaches
// the 32,764-byte pieces; the shift keeps most inputs short, and so the runs fast.
#include "digest/Md5func7.h"
#include "digest/Sha1.h"
#include "tool/LineBatch.h"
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

constexpr std::size_t PieceLength = 32764; // characters a read of the line loop stores at most
constexpr std::size_t HeaderLength = 5;
constexpr std::size_t MaxRepeated = PieceLength + 1024;    // past one boundary, not many
constexpr std::size_t OutputCapacity = 2 * LineBufferSize; // one record always fits
// The batch path keeps all its output in memory. A record takes at most its text, which holds
// at least two bytes of input, and 82 bytes more; a progress line of 26 bytes comes every tenth.
constexpr std::size_t RecordBytesPerInputByte = 42;
constexpr std::size_t ProgressBytesPerInputByte = 2;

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

// Pieces as the line loop reads them: up to and including an LF, at most PieceLength characters.
std::vector<std::string_view> SplitPieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const std::size_t lf = text.substr(0, PieceLength).find('\n');
        const std::size_t length =
            lf == std::string_view::npos ? std::min(text.size(), PieceLength) : lf + 1;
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

// A file in memory for the batch path's standard output, which writes its records out a batch at
// a time: emptied for every run.
int BatchOutputFile() {
    static const int fd = ::memfd_create("batch-output", MFD_CLOEXEC);
    Check(fd >= 0 && ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0,
          "no file in memory for the batch path's output");
    return fd;
}

// All that the output received: what it wrote to its file, then what it still holds.
std::string Everything(const TextOutput& output) {
    std::string all(output.written, '\0');
    Check(::pread(output.fd, all.data(), all.size(), 0) == static_cast<ssize_t>(all.size()),
          "the batch path's output cannot be read back");
    all += Taken(output);
    return all;
}

// A buffer that grows to the largest size asked for and is kept between runs.
char* Room(std::vector<char>& buffer, std::size_t size) {
    if (buffer.size() < size) {
        buffer.resize(size);
    }
    return buffer.data();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, HeaderLength> header{};
    std::copy_n(data, std::min(size, HeaderLength), header.begin());
    const std::string_view rest(reinterpret_cast<const char*>(data) + std::min(size, HeaderLength),
                                size - std::min(size, HeaderLength));
    const bool terminal = (header[0] & 1) != 0;
    const std::size_t capacity = ReaderCapacities[(header[0] >> 1) & 7];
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
    Tool.output = MakeTextOutput(-1, outputBuffer.data(), outputBuffer.size());
    Tool.errors = MakeTextOutput(-1, errorBuffer.data(), errorBuffer.size());
    AllocateWorkBuffers();
    Tool.recordCounter = 0;

    // The line loop and the batch path read the input alike: the same pieces, the same lengths.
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

    // The tool side: the line loop of main.cpp, keeping what each piece gave.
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
        got.record = Taken(Tool.output);
        got.progress = Taken(Tool.errors);
        Tool.output.used = 0;
        Tool.errors.used = 0;
    }
    Check(input.readError == 0 && Tool.output.writeError == 0 && Tool.errors.writeError == 0,
          "an error on a stream that cannot fail");

    // The reference, once every read is known: a terminal reads to the end of its input and
    // each read decides what its Ctrl-Z drops; a file or pipe is translated as one buffer.
    if (terminal) {
        Check(Input.position == Input.bytes.size(), "a terminal input not read to its end");
    }
    const std::string text = terminal ? Translate(Input.served, true) : Translate({bytes}, false);
    const std::vector<std::string_view> pieces = SplitPieces(text);
    Check(pieces.size() == delivered.size(), "a different number of pieces");
    // Repetitions bring the same line many times; its record is worked out once.
    std::unordered_map<std::string_view, std::string> recordOf;
    std::int32_t expectedRecords = 0;
    std::int32_t expectedEmptyLines = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        Check(pieces[i] == delivered[i].piece, "a piece with other bytes");
        const auto [known, fresh] = recordOf.try_emplace(pieces[i]);
        if (fresh) {
            known->second = ExpectedRecord(pieces[i]);
        }
        const std::string& record = known->second;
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

    // The batch path on the same input, read alike, into buffers that never need writing out.
    std::string lineOutput;
    std::string lineErrors;
    for (const Delivered& got : delivered) {
        lineOutput += got.record;
        lineErrors += got.progress;
    }
    static std::vector<char> batchOutputBuffer;
    static std::vector<char> batchErrorBuffer;
    const std::size_t outputCapacity = OutputCapacity + RecordBytesPerInputByte * bytes.size();
    const std::size_t errorCapacity = OutputCapacity + ProgressBytesPerInputByte * bytes.size();
    Tool.output =
        MakeTextOutput(BatchOutputFile(), Room(batchOutputBuffer, outputCapacity), outputCapacity);
    Tool.errors = MakeTextOutput(-1, Room(batchErrorBuffer, errorCapacity), errorCapacity);
    Tool.recordCounter = 0;
    static LineBatch batch = [] {
        LineBatch allocated;
        AllocateLineBatch(&allocated);
        return allocated;
    }();
    serveInput();
    // The batch path copies a short line's text with the bytes after it, so its reader's buffer
    // is followed by the padding that the tool gives it too, and not a byte more.
    std::vector<char> batchReaderBuffer(capacity + TextPadding);
    TextInput batchInput = MakeTextInput(-1, terminal, batchReaderBuffer.data(), capacity);
    batchInput.read = ReadSource;
    const LineCounts counts = DigestLines(&batchInput, &batch);
    Check(batchInput.readError == 0 && Tool.output.writeError == 0 && Tool.errors.writeError == 0,
          "an error on a stream of the batch path that cannot fail");
    Check(Everything(Tool.output) == lineOutput, "the batch path wrote other records");
    Check(Taken(Tool.errors) == lineErrors, "the batch path wrote other progress lines");
    Check(counts.records == records && counts.emptyLines == emptyLines,
          "the batch path counted differently");
    return 0;
}
