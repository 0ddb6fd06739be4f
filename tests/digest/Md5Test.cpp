// Tests of the MD5 engine: known digests, messages split anywhere, the caller's data left alone,
// what Md5Final leaves in the record, and the bit count across its word boundaries. OpenSSL's
// libcrypto is the independent oracle for generated messages; a textbook transform written here
// from RFC 1321 is the reference where a record is set up by hand.
#include "digest/Md5func7.h"

#include "tests/support/DigestOracle.h"
#include "tests/support/DigestTesting.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// Every generated message comes from std::mt19937 started at this value, so each run sees the
// same corpus and a failure can be replayed.
constexpr std::uint32_t GeneratorStart = 1321;

std::string OracleMd5(const Bytes& message) {
    return OracleHex(EVP_md5(), message.data(), message.size());
}

// The digest text of the message fed in pieces ending at the given offsets.
std::string Md5InPieces(const Bytes& message, const std::vector<std::size_t>& cuts) {
    Md5Context context{};
    Md5Init(&context);
    FeedInPieces(message, cuts, [&](const std::uint8_t* piece, std::uint32_t length) {
        Md5Update(&context, piece, length);
    });
    Md5Final(&context);
    return Hex(context.digest.data(), context.digest.size());
}

std::string Md5OneShot(const Bytes& message) {
    return Md5InPieces(message, {});
}

// Textbook MD5 compression, written from RFC 1321 as a loop with T computed from the sine, so
// it shares no table or unrolling with the engine.
std::array<std::uint32_t, 4> ReferenceTransform(std::array<std::uint32_t, 4> state,
                                                const std::uint8_t* block) {
    constexpr int shifts[4][4] = {
        {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    std::uint32_t x[16];
    for (int k = 0; k < 16; ++k) {
        x[k] = std::uint32_t{block[4 * k]} | std::uint32_t{block[4 * k + 1]} << 8 |
               std::uint32_t{block[4 * k + 2]} << 16 | std::uint32_t{block[4 * k + 3]} << 24;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f = 0;
        int g = 0;
        switch (i / 16) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            g = (1 + 5 * i) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (5 + 3 * i) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        const auto t =
            static_cast<std::uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
        const std::uint32_t rotated = b + std::rotl(a + f + x[g] + t, shifts[i / 16][i % 4]);
        a = d;
        d = c;
        c = b;
        b = rotated;
    }
    return {state[0] + a, state[1] + b, state[2] + c, state[3] + d};
}

// Finishes a message the textbook way: the pending bytes, 0x80, zeros up to 56 bytes modulo 64,
// the bit count as eight little-endian bytes; then every block through the reference transform.
std::string ReferenceFinish(std::array<std::uint32_t, 4> state, Bytes pending, std::uint64_t bits) {
    pending.push_back(0x80);
    while (pending.size() % 64 != 56) {
        pending.push_back(0);
    }
    for (int n = 0; n < 8; ++n) {
        pending.push_back(static_cast<std::uint8_t>(bits >> (8 * n)));
    }
    for (std::size_t offset = 0; offset < pending.size(); offset += 64) {
        state = ReferenceTransform(state, pending.data() + offset);
    }
    std::uint8_t digest[16];
    for (int k = 0; k < 16; ++k) {
        digest[k] = static_cast<std::uint8_t>(state[k / 4] >> (8 * (k % 4)));
    }
    return Hex(digest, 16);
}

constexpr std::array<std::uint32_t, 4> InitialState = {0x67452301, 0xefcdab89, 0x98badcfe,
                                                       0x10325476};

struct KnownDigest {
    const char* what;
    std::string message;
    const char* digest;
};

const KnownDigest KnownDigests[] = {
    {"empty: Md5Final pads 56 bytes", "", "D41D8CD98F00B204E9800998ECF8427E"},
    {"abc", "abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"ABCD, the usage sample", "ABCD", "CB08CA4A7BB5F9683C19133A84872CA7"},
    {"55 waiting: one padding byte, one compression in Md5Final", std::string(55, 'a'),
     "EF1772B6DFF9A122358552954AD0DF65"},
    {"56 waiting: 64 padding bytes, two compressions in Md5Final", std::string(56, 'a'),
     "3B0C8AC703F828B04C6C197006D17218"},
    {"63 waiting: 57 padding bytes", std::string(63, 'a'), "B06521F39153D618550606BE297466D5"},
    {"64: compressed by Md5Update, nothing waiting", std::string(64, 'a'),
     "014842D480B571495A4A0363793F7367"},
    {"56-byte FIPS 180-1 message", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "8215EF0796A20BCAAAE116D3876C664A"},
    {"RFC 1321 suite: message digest", "message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"RFC 1321 suite: alphabet", "abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"RFC 1321 suite: 62 letters and digits",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"RFC 1321 suite: 80 digits, one block and a 16-byte tail",
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57EDF4A22BE3C955AC49DA2E2107B67A"},
};

TEST(Md5Test, KnownDigestsInOneCallByteByByteAndSplit) {
    for (const auto& row : KnownDigests) {
        SCOPED_TRACE(row.what);
        const Bytes message = FromText(row.message);
        EXPECT_EQ(Md5OneShot(message), row.digest);
        EXPECT_EQ(OracleMd5(message), row.digest);

        std::vector<std::size_t> everyByte;
        for (std::size_t k = 1; k < message.size(); ++k) {
            everyByte.push_back(k);
        }
        EXPECT_EQ(Md5InPieces(message, everyByte), row.digest);

        const std::size_t third = message.size() / 3;
        EXPECT_EQ(Md5InPieces(message, {0, third, third, 2 * third, message.size()}), row.digest);
    }
}

TEST(Md5Test, OneMillionLettersAInRandomPieces) {
    const Bytes message(1'000'000, 'a');
    std::mt19937 generator(GeneratorStart);
    std::uniform_int_distribution<std::size_t> piece(0, 1500);
    std::vector<std::size_t> cuts;
    for (std::size_t at = piece(generator); at < message.size(); at += piece(generator)) {
        cuts.push_back(at);
    }
    EXPECT_EQ(Md5InPieces(message, cuts), "7707D6AE4E027C70EEA2A935C2296F21");
}

TEST(Md5Test, RandomMessagesSplitAnywhereMatchOneCallAndOracle) {
    std::mt19937 generator(GeneratorStart);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 260; ++n) {
        lengths.push_back(n);
    }
    lengths.insert(lengths.end(), {1000, 4096 + 17, 65536, 65536 + 63, 200'003});
    for (std::size_t length : lengths) {
        const Bytes message = RandomBytes(generator, length);
        const std::vector<std::size_t> cuts = RandomCuts(generator, length);
        SCOPED_TRACE("length " + std::to_string(length) + ", " + std::to_string(cuts.size()) +
                     " cuts");
        const std::string expected = OracleMd5(message);
        EXPECT_EQ(Md5OneShot(message), expected);
        EXPECT_EQ(Md5InPieces(message, cuts), expected);
    }
}

TEST(Md5Test, TransformMatchesTextbookTransformOnRandomStatesAndBlocks) {
    std::mt19937 generator(GeneratorStart);
    for (int round = 0; round < 200; ++round) {
        std::array<std::uint32_t, 4> state;
        for (auto& word : state) {
            word = generator();
        }
        const Bytes block = RandomBytes(generator, 64);
        std::array<std::uint32_t, 16> words;
        for (int k = 0; k < 16; ++k) {
            words[k] = std::uint32_t{block[4 * k]} | std::uint32_t{block[4 * k + 1]} << 8 |
                       std::uint32_t{block[4 * k + 2]} << 16 |
                       std::uint32_t{block[4 * k + 3]} << 24;
        }
        const auto expected = ReferenceTransform(state, block.data());
        Md5Transform(state, words);
        EXPECT_EQ(state, expected) << "round " << round;
    }
}

struct UpdateCase {
    const char* what;
    std::size_t waiting; // bytes fed before the call under test
    std::size_t length;
};

const UpdateCase UpdateCases[] = {
    {"short, nothing waiting", 0, 10},
    {"fills the block exactly", 0, 64},
    {"one block and a tail", 0, 65},
    {"several blocks", 0, 1000},
    {"completes a partly filled block", 10, 54},
    {"partly filled block, then whole blocks", 10, 118},
    {"63 waiting, one byte", 63, 1},
    {"63 waiting, long", 63, 200},
};

TEST(Md5Test, UpdateNeverWritesTheCallersData) {
    std::mt19937 generator(GeneratorStart);
    for (const auto& row : UpdateCases) {
        SCOPED_TRACE(row.what);
        const Bytes head = RandomBytes(generator, row.waiting);
        Bytes data = RandomBytes(generator, row.length);
        const Bytes copy = data;

        Md5Context context{};
        Md5Init(&context);
        Md5Update(&context, head.data(), static_cast<std::uint32_t>(head.size()));
        Md5Update(&context, data.data(), static_cast<std::uint32_t>(data.size()));
        EXPECT_EQ(data, copy);

        Md5Final(&context);
        Bytes whole = head;
        whole.insert(whole.end(), copy.begin(), copy.end());
        EXPECT_EQ(Hex(context.digest.data(), 16), OracleMd5(whole));
    }
}

struct LeftoverCase {
    std::size_t length;
    std::uint32_t bitCount;                // message bits plus padding bits
    std::array<std::uint8_t, 8> blockTail; // block bytes 56..63 after Md5Final
};

// Message byte k is k, and the block starts filled with 0xEE, so the tail shows exactly which
// bytes last passed through positions 56..63: the length itself never goes there.
constexpr std::uint8_t Unset = 0xEE;
const LeftoverCase LeftoverCases[] = {
    {0, 448, {Unset, Unset, Unset, Unset, Unset, Unset, Unset, Unset}},
    {55, 448, {Unset, Unset, Unset, Unset, Unset, Unset, Unset, Unset}},
    {56, 960, {0x80, 0, 0, 0, 0, 0, 0, 0}},      // first padding block compressed
    {60, 960, {56, 57, 58, 59, 0x80, 0, 0, 0}},  // message tail and padding
    {64, 960, {56, 57, 58, 59, 60, 61, 62, 63}}, // compressed by Md5Update, 56 padding bytes
    {100, 960, {56, 57, 58, 59, 60, 61, 62, 63}},
};

TEST(Md5Test, FinalLeavesCountStateAndBlockAsDocumented) {
    for (const auto& row : LeftoverCases) {
        SCOPED_TRACE("length " + std::to_string(row.length));
        Bytes message(row.length);
        for (std::size_t k = 0; k < message.size(); ++k) {
            message[k] = static_cast<std::uint8_t>(k);
        }
        Md5Context context{};
        context.block.fill(Unset);
        Md5Init(&context);
        Md5Update(&context, message.data(), static_cast<std::uint32_t>(message.size()));
        Md5Final(&context);

        const std::string digest = Hex(context.digest.data(), 16);
        EXPECT_EQ(digest, OracleMd5(message));
        EXPECT_EQ(context.bitCount[0], row.bitCount);
        EXPECT_EQ(context.bitCount[1], 0u);
        std::array<std::uint8_t, 8> tail;
        std::copy_n(context.block.begin() + 56, 8, tail.begin());
        EXPECT_EQ(tail, row.blockTail);

        // state still holds the digest words, least significant byte first.
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(context.digest[k],
                      static_cast<std::uint8_t>(context.state[k / 4] >> (8 * (k % 4))));
        }
    }
}

TEST(Md5Test, InitKeepsBlockAndDigestOfTheLastMessage) {
    Md5Context context{};
    Md5Init(&context);
    const Bytes message = FromText("ABCD");
    Md5Update(&context, message.data(), 4);
    Md5Final(&context);
    const Md5Context finished = context;

    Md5Init(&context);
    EXPECT_EQ(context.digest, finished.digest);
    EXPECT_EQ(context.block, finished.block);
    EXPECT_EQ(context.bitCount, (std::array<std::uint32_t, 2>{0, 0}));

    // The reused record digests the next message afresh.
    const Bytes next = FromText("abc");
    Md5Update(&context, next.data(), 3);
    Md5Final(&context);
    EXPECT_EQ(Hex(context.digest.data(), 16), "900150983CD24FB0D6963F7D28E17F72");
}

struct WrapCase {
    const char* what;
    std::uint64_t startBits; // set on the record; (low >> 3) % 64 bytes are then waiting
    std::size_t length;      // bytes appended before Md5Final
};

const WrapCase WrapCases[] = {
    {"low word carries into the high word mid-call", (std::uint64_t{1} << 32) - 80, 30},
    {"low word lands exactly on zero", (std::uint64_t{1} << 32) - 160, 20},
    {"high word passes untouched", 0x12345678'00000028, 3},
    {"high word already set, then a carry", 0x7fffffff'fffffe00, 100},
    {"the 64-bit count wraps to zero", 0 - std::uint64_t{160}, 20},
    {"the 64-bit count wraps past zero", 0 - std::uint64_t{80}, 30},
    // The padding itself carries or wraps the count; the length appended is the count before it.
    {"padding carries into the high word", (std::uint64_t{1} << 32) - 80, 6},
    {"padding wraps the 64-bit count", 0 - std::uint64_t{80}, 6},
};

// Sets the count directly instead of hashing gigabytes. Whatever the count, the record must
// finish like the textbook padding of its waiting bytes with that count modulo 2^64.
TEST(Md5Test, BitCountCarriesAndWrapsModulo2To64) {
    std::mt19937 generator(GeneratorStart);
    for (const auto& row : WrapCases) {
        SCOPED_TRACE(row.what);
        Md5Context context{};
        Md5Init(&context);
        context.bitCount = {static_cast<std::uint32_t>(row.startBits),
                            static_cast<std::uint32_t>(row.startBits >> 32)};
        const std::size_t waiting = (row.startBits >> 3) % 64;
        const Bytes waitingBytes = RandomBytes(generator, waiting);
        std::copy(waitingBytes.begin(), waitingBytes.end(), context.block.begin());

        const Bytes data = RandomBytes(generator, row.length);
        Md5Update(&context, data.data(), static_cast<std::uint32_t>(data.size()));
        const std::uint64_t endBits = row.startBits + 8 * std::uint64_t{row.length};
        EXPECT_EQ(context.bitCount[0], static_cast<std::uint32_t>(endBits));
        EXPECT_EQ(context.bitCount[1], static_cast<std::uint32_t>(endBits >> 32));

        Md5Final(&context);
        Bytes pending = waitingBytes;
        pending.insert(pending.end(), data.begin(), data.end());
        EXPECT_EQ(Hex(context.digest.data(), 16), ReferenceFinish(InitialState, pending, endBits));
    }
}

TEST(Md5Test, ReferenceFinishAgreesWithOracle) {
    // Guards the reference the wrap test relies on.
    std::mt19937 generator(GeneratorStart);
    for (std::size_t length : {0, 1, 55, 56, 63, 64, 119, 120, 1000}) {
        const Bytes message = RandomBytes(generator, length);
        EXPECT_EQ(ReferenceFinish(InitialState, message, 8 * std::uint64_t{length}),
                  OracleMd5(message))
            << "length " << length;
    }
}

TEST(Md5Test, CurrentContextStartsNull) {
    EXPECT_EQ(CurrentMd5Context, nullptr);
}

} // namespace
