// FileDigest — the reading that Md5OfFile and Sha1OfFile share. A file is read in pieces of at
// most 65,536 bytes into the start of the routine's read buffer, and every piece goes to the
// routine's engine where it lies. There are two ways in: a handle that the routine opened, which
// is positioned at the start offset, and the fallback through a plain descriptor, which reads its
// way to the start offset; both digest exactly the bytes of the range.
#pragma once

#include "platform/Files.h"

#include <cstddef>
#include <cstdint>
#include <new>

inline constexpr std::uint32_t FileDigestPieceLength = 65536;

// The bytes from `start`, included, to `end`, excluded. An end of 0 runs to the end of the
// file. An end at or before the start, and a start of 2^63 or more (a position no file can
// take), select no bytes at all.
struct ByteRange {
    std::uint64_t start;
    std::uint64_t end;
};

// The range whose offsets arrive as 32-bit halves, low half first.
ByteRange MakeByteRange(std::uint32_t startLow, std::uint32_t startHigh, std::uint32_t endLow,
                        std::uint32_t endHigh);

// Where the pieces go: `feed` is the engine's update bound to `context`. The piece lies in the
// read buffer, so the engine may overwrite it (Sha1Update does).
struct PieceSink {
    void (*feed)(void* context, std::uint8_t* piece, std::uint32_t length);
    void* context;
};

// Digests the range through an open handle, which stays open. A read that fails ends the digest
// as the end of the file does; the piece it failed in is not fed (ReadBlock gives 0 for it).
// `buffer` holds at least FileDigestPieceLength bytes.
void DigestThroughHandle(FileHandle handle, ByteRange range, std::uint8_t* buffer, PieceSink sink);

// The fallback: opens `name` as it is (read-only, no translation, no share lock), digests the
// range and closes the descriptor. False when the name cannot be opened or a read fails; the
// engine may then have been fed part of the range.
bool DigestThroughDescriptor(const char* name, ByteRange range, std::uint8_t* buffer,
                             PieceSink sink);

// Module buffers start on a cache line, so that no 64-byte block an engine copies or compresses
// in them straddles a page boundary: the MD5 context's block did at the heap's usual offsets, and
// cost MD5 a fifth of its speed.
inline constexpr std::size_t ModuleBufferAlignment = 64;

// A module buffer of `count` elements, obtained the first time a call finds it missing and kept
// for the life of the process. False when the heap cannot supply it; it then stays missing, so a
// later call tries again.
template<class T>
bool ObtainModuleBuffer(T*& buffer, std::size_t count) {
    if (buffer == nullptr) {
        buffer = new (std::align_val_t{ModuleBufferAlignment}, std::nothrow) T[count];
    }
    return buffer != nullptr;
}
