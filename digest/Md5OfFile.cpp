// Md5OfFile — the MD5 digest of a file or of a byte range of it, as 32 hexadecimal digits in the
// caller's string or a module buffer. Part of the unit Md5func7: it digests through
// CurrentMd5Context, pointed at the module's own context on every call, so the line tool's
// context and this one never meet.
#include "digest/Md5func7.h"

#include "digest/FileDigest.h"
#include "digest/HexText.h"
#include "util/Generic7.h"
#include "util/Generic7Files.h"

#include <cstring>
#include <string>

namespace {

constexpr const char* Md5LockedText = "- ERROR - FILE POSSIBLY LOCKED -";
static_assert(std::char_traits<char>::length(Md5LockedText) == Md5HexLength);
constexpr int NoInputBufferLine = 101;
constexpr const char* NoInputBufferFormat = "\n%s\n%d\nCouldn't create MD5 hash input buffer\n";

// The module buffers and context, obtained on first need and kept.
constexpr std::size_t TextBufferSize = 256;
constexpr std::size_t ReadBufferSize = 262152;
static_assert(ReadBufferSize >= FileDigestPieceLength);
char* textBuffer = nullptr;
std::uint8_t* readBuffer = nullptr;
Md5Context* moduleContext = nullptr;

void FeedMd5(void* context, std::uint8_t* piece, std::uint32_t length) {
    Md5Update(static_cast<Md5Context*>(context), piece, length);
}

// The routine cannot go on without any one of its buffers, so each is reported as the read
// buffer is.
char* NoBuffer() {
    WriteDiagnostic(NoInputBufferFormat, Md5func7SourceName, NoInputBufferLine);
    return nullptr;
}

} // namespace

char* Md5OfFile(const char* name, char* callerString, std::uint32_t startLow,
                std::uint32_t startHigh, std::uint32_t endLow, std::uint32_t endHigh) {
    if (!ObtainModuleBuffer(textBuffer, TextBufferSize)) {
        return NoBuffer();
    }
    textBuffer[0] = '\0';
    if (!ObtainModuleBuffer(readBuffer, ReadBufferSize) || !ObtainModuleBuffer(moduleContext, 1)) {
        return NoBuffer();
    }
    CurrentMd5Context = moduleContext;
    CurrentMd5Context->digest.fill(0);
    Md5Init(CurrentMd5Context);
    const PieceSink sink{FeedMd5, CurrentMd5Context};
    const ByteRange range = MakeByteRange(startLow, startHigh, endLow, endHigh);
    char* const target = callerString != nullptr ? callerString : textBuffer;

    const FileHandle handle = OpenForReading(name, 0);
    if (handle == InvalidFileHandle) {
        if (!DigestThroughDescriptor(name, range, readBuffer, sink)) {
            std::strcpy(target, Md5LockedText);
            return target;
        }
    } else {
        DigestThroughHandle(handle, range, readBuffer, sink);
        CloseFileHandle(handle);
    }
    Md5Final(CurrentMd5Context);
    WriteHexDigest(target, CurrentMd5Context->digest.data(), Md5DigestLength);
    return target;
}
