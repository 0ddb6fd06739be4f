// The MD5 and SHA-1 engines against OpenSSL's libcrypto. The input chooses the message, the
// lengths of the updates it arrives in (zero included), where the caller's buffer starts
// relative to an aligned address and what the record held before the Init calls. Besides the
// digests, each update must leave the caller's bytes as the engine promises: MD5 never writes
// them; SHA-1 keeps every byte it copies and leaves W[64..79] of the schedule in each whole block
// that it compresses in place. Afterwards the SHA-1 record is all zeros and nothing past the
// twentieth digest byte is written.
#include "digest/Md5func7.h"
#include "digest/Sha1.h"

#include "tests/support/DigestTesting.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t MaxUpdates = 32;
constexpr std::uint16_t MaxUpdateLength = 300; // several blocks, so j + length crosses 64 often
constexpr std::size_t MaxMisalignment = 7;
constexpr std::uint8_t DigestGuard = 0xC3; // fills the SHA-1 digest buffer past its 20 bytes

void Check(bool good, const char* what) {
    if (!good) {
        std::fprintf(stderr, "mismatch: %s\n", what);
        std::abort();
    }
}

// memcmp that also takes the null pointer of an empty buffer.
bool Same(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
    return length == 0 || std::memcmp(a, b, length) == 0;
}

std::uint64_t BitCount(const std::array<std::uint32_t, 2>& words) {
    return std::uint64_t{words[1]} << 32 | words[0];
}

Bytes Oracle(const EVP_MD* algorithm, const Bytes& message) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    Check(EVP_Digest(message.data(), message.size(), digest.data(), &length, algorithm, nullptr) ==
              1,
          "EVP_Digest failed");
    digest.resize(length);
    return digest;
}

// Checks one Sha1Update call's effect on the caller's bytes: `before` is the piece as given,
// `after` as the engine left it, `waiting` the bytes waiting in the record on entry.
void CheckSha1Piece(const std::uint8_t* before, const std::uint8_t* after, std::size_t length,
                    std::size_t waiting) {
    if (waiting + length < 64) {
        Check(Same(before, after, length), "SHA-1 changed bytes it only copies");
        return;
    }
    std::size_t i = 64 - waiting;
    Check(Same(before, after, i), "SHA-1 changed the bytes that fill its block");
    for (; i + 64 <= length; i += 64) {
        const Bytes expected = Sha1ScheduleLeftInPlace(before + i);
        Check(Same(expected.data(), after + i, 64),
              "SHA-1 left other than W[64..79] in a block compressed in place");
    }
    Check(Same(before + i, after + i, length - i), "SHA-1 changed the tail it copies");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::size_t misalignment = input.ConsumeIntegralInRange<std::size_t>(0, MaxMisalignment);
    const auto staleByte = input.ConsumeIntegral<std::uint8_t>();
    std::vector<std::size_t> lengths(input.ConsumeIntegralInRange<std::size_t>(0, MaxUpdates));
    for (std::size_t& length : lengths) {
        length = input.ConsumeIntegralInRange<std::uint16_t>(0, MaxUpdateLength);
    }
    const Bytes message = input.ConsumeRemainingBytes<std::uint8_t>();
    // Whatever the lengths chose, the rest of the message arrives in one last update.
    lengths.push_back(message.size());

    // Each engine reads from its own copy, placed `misalignment` bytes past an aligned start.
    Bytes md5Copy(misalignment + message.size());
    Bytes sha1Copy(misalignment + message.size());
    std::copy(message.begin(), message.end(), md5Copy.begin() + misalignment);
    std::copy(message.begin(), message.end(), sha1Copy.begin() + misalignment);

    // Init must not depend on what the record held, nor Final on block bytes no update wrote.
    Md5Context md5;
    Sha1Context sha1;
    std::memset(&md5, staleByte, sizeof md5);
    std::memset(&sha1, staleByte, sizeof sha1);
    Md5Init(&md5);
    Sha1Init(&sha1);

    std::size_t fed = 0;
    for (const std::size_t wanted : lengths) {
        const std::size_t length = std::min(wanted, message.size() - fed);
        const std::uint8_t* original = message.data() + fed;
        std::uint8_t* md5Piece = md5Copy.data() + misalignment + fed;
        std::uint8_t* sha1Piece = sha1Copy.data() + misalignment + fed;

        Md5Update(&md5, md5Piece, static_cast<std::uint32_t>(length));
        Check(Same(md5Piece, original, length), "MD5 changed the caller's data");

        const std::size_t waiting = fed % 64;
        Sha1Update(&sha1, sha1Piece, static_cast<std::uint32_t>(length));
        CheckSha1Piece(original, sha1Piece, length, waiting);

        fed += length;
        Check(BitCount(md5.bitCount) == 8 * std::uint64_t{fed}, "MD5 bit count");
        Check(BitCount(sha1.bitCount) == 8 * std::uint64_t{fed}, "SHA-1 bit count");
    }

    Md5Final(&md5);
    const Bytes md5Expected = Oracle(EVP_md5(), message);
    Check(md5Expected.size() == Md5DigestLength &&
              std::memcmp(md5.digest.data(), md5Expected.data(), Md5DigestLength) == 0,
          "MD5 digest differs from OpenSSL's");
    // Final pads to 56 bytes past a block boundary and counts its padding like message bytes.
    const std::size_t padding = fed % 64 < 56 ? 56 - fed % 64 : 120 - fed % 64;
    Check(BitCount(md5.bitCount) == 8 * std::uint64_t{fed + padding}, "MD5 bit count after Final");

    std::array<std::uint8_t, 32> sha1Digest;
    sha1Digest.fill(DigestGuard);
    Sha1Final(sha1Digest.data(), &sha1);
    const Bytes sha1Expected = Oracle(EVP_sha1(), message);
    Check(sha1Expected.size() == Sha1DigestLength &&
              std::memcmp(sha1Digest.data(), sha1Expected.data(), Sha1DigestLength) == 0,
          "SHA-1 digest differs from OpenSSL's");
    Check(std::all_of(sha1Digest.begin() + Sha1DigestLength, sha1Digest.end(),
                      [](std::uint8_t b) { return b == DigestGuard; }),
          "Sha1Final wrote past the digest");
    const auto* record = reinterpret_cast<const std::uint8_t*>(&sha1);
    Check(std::all_of(record, record + sizeof sha1, [](std::uint8_t b) { return b == 0; }),
          "Sha1Final left the record unwiped");
    return 0;
}
