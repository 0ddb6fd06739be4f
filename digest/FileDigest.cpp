// FileDigest — one loop reads a range in pieces for both file digests, whichever way the file
// was opened. Each way only says how to read a piece and whether it could be positioned.
#include "digest/FileDigest.h"

#include "util/Generic7Files.h"

#include <algorithm>

namespace {

// One way of reading: the bytes read, 0 at the end of the file, -1 when the read fails.
struct PieceSource {
    std::int64_t (*read)(std::intptr_t from, std::uint8_t* buffer, std::uint32_t count);
    std::intptr_t from;
};

std::int64_t ReadPieceFromHandle(std::intptr_t from, std::uint8_t* buffer, std::uint32_t count) {
    return ReadBlock(static_cast<FileHandle>(from), buffer, count);
}

std::int64_t ReadPieceFromDescriptor(std::intptr_t from, std::uint8_t* buffer,
                                     std::uint32_t count) {
    return ReadDescriptor(static_cast<int>(from), buffer, count);
}

constexpr std::uint64_t FirstImpossibleStart = std::uint64_t{1} << 63;

bool SelectsNothing(const ByteRange& range) {
    return range.start >= FirstImpossibleStart || (range.end != 0 && range.end <= range.start);
}

std::uint32_t PieceFor(std::uint64_t bytesLeft) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytesLeft, FileDigestPieceLength));
}

// Reads and drops `skip` bytes, then feeds the range to the sink. A read never asks for more
// than the range still needs, so no piece has to be cut. False when a read fails.
bool DigestPieces(const PieceSource& source, std::uint64_t skip, const ByteRange& range,
                  std::uint8_t* buffer, const PieceSink& sink) {
    while (skip > 0) {
        const std::int64_t got = source.read(source.from, buffer, PieceFor(skip));
        if (got <= 0) {
            return got == 0;
        }
        skip -= static_cast<std::uint64_t>(got);
    }
    const bool bounded = range.end != 0;
    std::uint64_t remaining = bounded ? range.end - range.start : 0;
    while (!bounded || remaining > 0) {
        const std::uint32_t wanted = bounded ? PieceFor(remaining) : FileDigestPieceLength;
        const std::int64_t got = source.read(source.from, buffer, wanted);
        if (got <= 0) {
            return got == 0;
        }
        sink.feed(sink.context, buffer, static_cast<std::uint32_t>(got));
        if (bounded) {
            remaining -= static_cast<std::uint64_t>(got);
        }
    }
    return true;
}

} // namespace

ByteRange MakeByteRange(std::uint32_t startLow, std::uint32_t startHigh, std::uint32_t endLow,
                        std::uint32_t endHigh) {
    return {std::uint64_t{startHigh} << 32 | startLow, std::uint64_t{endHigh} << 32 | endLow};
}

void DigestThroughHandle(FileHandle handle, ByteRange range, std::uint8_t* buffer, PieceSink sink) {
    if (SelectsNothing(range)) {
        return;
    }
    // A handle that cannot be positioned (a pipe, a device) reads its way to the start instead,
    // so that the digest never covers other bytes than those asked for.
    const std::int64_t position =
        SetHandlePosition(handle, static_cast<std::uint32_t>(range.start),
                          static_cast<std::uint32_t>(range.start >> 32), MoveFromStart);
    const std::uint64_t skip = position == static_cast<std::int64_t>(range.start) ? 0 : range.start;
    DigestPieces({ReadPieceFromHandle, handle}, skip, range, buffer, sink);
}

bool DigestThroughDescriptor(const char* name, ByteRange range, std::uint8_t* buffer,
                             PieceSink sink) {
    const int descriptor = OpenDescriptorForReading(name);
    if (descriptor < 0) {
        return false;
    }
    const bool complete =
        SelectsNothing(range) ||
        DigestPieces({ReadPieceFromDescriptor, descriptor}, range.start, range, buffer, sink);
    CloseDescriptor(descriptor);
    return complete;
}
