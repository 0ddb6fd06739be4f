// Sha1OfFile — the SHA-1 digest of a file or of a byte range of it, as 40 hexadecimal digits in
// a module buffer. The file opens by its own handle under the ANSI code page; a file that will
// not open that way (another process holds it for writing) is read through a plain descriptor.
#include "digest/Sha1.h"

#include "digest/FileDigest.h"
#include "digest/HexText.h"
#include "platform/Files.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* Sha1LockedText = "-- ERROR - FILE POSSIBLY LOCKED BY OS --";
static_assert(std::char_traits<char>::length(Sha1LockedText) == Sha1HexLength);
constexpr const char* MemoryErrorText = "Memory allocation error\n";

// The module buffers. The text buffer holds the digest text or the error text and its NUL.
constexpr std::size_t DigestBufferSize = 160;
constexpr std::size_t ReadBufferSize = 262144;
constexpr std::size_t TextBufferSize = 164;
static_assert(ReadBufferSize >= FileDigestPieceLength);
std::uint8_t* digestBuffer = nullptr;
std::uint8_t* readBuffer = nullptr;
char* textBuffer = nullptr;

// A directory opens too (and yields no bytes); the attributes read-only, hidden and system.
constexpr std::uint32_t OpenFlags =
    FlagOpenDirectory | AttributeReadOnly | AttributeHidden | AttributeSystem;

void FeedSha1(void* context, std::uint8_t* piece, std::uint32_t length) {
    Sha1Update(static_cast<Sha1Context*>(context), piece, length);
}

void PutText(const char* text, char* callerString) {
    std::strcpy(textBuffer, text);
    if (callerString != nullptr) {
        std::strcpy(callerString, text);
    }
}

} // namespace

char* Sha1OfFile(const char* name, char* callerString, std::uint32_t startLow,
                 std::uint32_t startHigh, std::uint32_t endLow, std::uint32_t endHigh) {
    if (!ObtainModuleBuffer(digestBuffer, DigestBufferSize) ||
        !ObtainModuleBuffer(readBuffer, ReadBufferSize) ||
        !ObtainModuleBuffer(textBuffer, TextBufferSize)) {
        std::fputs(MemoryErrorText, stderr);
        return nullptr;
    }
    const ByteRange range = MakeByteRange(startLow, startHigh, endLow, endHigh);
    Sha1Context context;
    Sha1Init(&context);
    const PieceSink sink{FeedSha1, &context};

    SetFileNamesToAnsi();
    const FileHandle handle = OpenFileHandle(name, AccessRead, ShareRead, OpenExisting, OpenFlags);
    bool complete = true;
    if (handle == InvalidFileHandle) {
        // The error text stands unless the fallback reads the whole range.
        PutText(Sha1LockedText, callerString);
        complete = DigestThroughDescriptor(name, range, readBuffer, sink);
    } else {
        DigestThroughHandle(handle, range, readBuffer, sink);
        CloseFileHandle(handle);
    }
    // Sha1Final also wipes the record, so it runs even when the digest is not wanted.
    Sha1Final(digestBuffer, &context);
    if (complete) {
        WriteHexDigest(textBuffer, digestBuffer, Sha1DigestLength);
        if (callerString != nullptr) {
            std::strcpy(callerString, textBuffer);
        }
    }
    return textBuffer;
}
