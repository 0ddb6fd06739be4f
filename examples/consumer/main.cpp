// range_digest FILE [START [END]]: prints the MD5 and SHA-1 of FILE, or of its bytes from START
// (included) to END (excluded), through quorbel's Md5OfFile and Sha1OfFile. END 0, or none, runs
// to the end of the file. Exits 0 with both digests, 1 when the file cannot be read (the error
// texts are printed in the digests' place), 2 on a bad command line.
#include "digest/Md5func7.h"
#include "digest/Sha1.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

bool ParseOffset(const char* text, std::uint64_t* offset) {
    const char* const end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, *offset);
    return error == std::errc{} && stop == end && stop != text;
}

// A digest text is all hexadecimal digits; the error texts that take its place are not.
bool IsDigestText(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

std::uint32_t Low(std::uint64_t offset) {
    return static_cast<std::uint32_t>(offset);
}

std::uint32_t High(std::uint64_t offset) {
    return static_cast<std::uint32_t>(offset >> 32);
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (argc < 2 || argc > 4 || (argc > 2 && !ParseOffset(argv[2], &start)) ||
        (argc > 3 && !ParseOffset(argv[3], &end))) {
        std::fprintf(stderr, "usage: range_digest FILE [START [END]]\n");
        return 2;
    }
    const char* const name = argv[1];

    char md5[Md5HexLength + 1];
    char sha1[Sha1HexLength + 1];
    if (Md5OfFile(name, md5, Low(start), High(start), Low(end), High(end)) == nullptr ||
        Sha1OfFile(name, sha1, Low(start), High(start), Low(end), High(end)) == nullptr) {
        return 1; // the library has said why on stderr
    }
    std::printf("MD5  %s\nSHA1 %s\n", md5, sha1);
    return IsDigestText(md5) && IsDigestText(sha1) ? 0 : 1;
}
