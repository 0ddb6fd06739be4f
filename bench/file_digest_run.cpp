// file_digest_run — digests one file, or a byte range of it, with Md5OfFile or Sha1OfFile and
// prints the text: the program that file_digest_bench.sh times against md5sum and sha1sum.
// Usage: file_digest_run md5|sha1 FILE [START END]   (END 0: to the end of the file)
// Exit status: 0 with a digest, 1 with an error text, 2 for bad arguments, 6 without memory.
#include "digest/Md5func7.h"
#include "digest/Sha1.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using FileDigestRoutine = char* (*)(const char*, char*, std::uint32_t, std::uint32_t, std::uint32_t,
                                    std::uint32_t);

bool ParseOffset(const char* text, std::uint64_t* offset) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') {
        return false;
    }
    *offset = value;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    FileDigestRoutine routine = nullptr;
    if (argc == 3 || argc == 5) {
        if (std::strcmp(argv[1], "md5") == 0) {
            routine = Md5OfFile;
        } else if (std::strcmp(argv[1], "sha1") == 0) {
            routine = Sha1OfFile;
        }
    }
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (routine == nullptr ||
        (argc == 5 && (!ParseOffset(argv[3], &start) || !ParseOffset(argv[4], &end)))) {
        std::fputs("usage: file_digest_run md5|sha1 FILE [START END]\n", stderr);
        return 2;
    }
    const char* text =
        routine(argv[2], nullptr, static_cast<std::uint32_t>(start),
                static_cast<std::uint32_t>(start >> 32), static_cast<std::uint32_t>(end),
                static_cast<std::uint32_t>(end >> 32));
    if (text == nullptr) {
        return 6;
    }
    std::puts(text);
    // A digest is all hexadecimal digits; the error texts hold blanks.
    return std::strchr(text, ' ') == nullptr ? 0 : 1;
}
