// Tests of the SHA-1 engine: known digests, messages split anywhere, the blocks it overwrites in
// the caller's buffer, the wiping in Sha1Final, and the bit count across its word boundaries.
// OpenSSL's libcrypto is the independent oracle for generated messages; a textbook transform
// written here from FIPS 180-1 is the reference for the schedule left in place and wherever a
// record is set up by hand.
#include "digest/Sha1.h"
#include "digest/Sha1Backends.h"

#include "tests/support/DigestOracle.h"
#include "tests/support/DigestTesting.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Every generated message comes from std::mt19937 started at this value, so each run sees the
// same corpus and a failure can be replayed.
constexpr std::uint32_t GeneratorStart = 1801;

std::string OracleSha1(const Bytes& message) {
    return OracleHex(EVP_sha1(), message.data(), message.size());
}

std::string Finish(Sha1Context& context) {
    std::array<std::uint8_t, Sha1DigestLength> digest{};
    Sha1Final(digest.data(), &context);
    return Hex(digest.data(), digest.size());
}

// Feeds a copy of the message (the engine overwrites whole blocks) in pieces ending at the given
// offsets; returns the digest text.
std::string Sha1InPieces(Bytes message, const std::vector<std::size_t>& cuts) {
    Sha1Context context{};
    Sha1Init(&context);
    FeedInPieces(message, cuts, [&](std::uint8_t* piece, std::uint32_t length) {
        Sha1Update(&context, piece, length);
    });
    return Finish(context);
}

std::string Sha1OneShot(const Bytes& message) {
    return Sha1InPieces(message, {});
}

// Textbook SHA-1 compression: a loop over the 80 steps with an 80-word schedule.
std::array<std::uint32_t, 5> ReferenceTransform(std::array<std::uint32_t, 5> state,
                                                const std::uint8_t* block) {
    const auto w = ReferenceSha1Schedule(block);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f = 0, k = 0;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t temp = std::rotl(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = temp;
    }
    return {state[0] + a, state[1] + b, state[2] + c, state[3] + d, state[4] + e};
}

// Finishes a message the textbook way: the pending bytes, 0x80, zeros up to 56 bytes modulo 64,
// the bit count as eight big-endian bytes; then every block through the reference transform.
std::string ReferenceFinish(std::array<std::uint32_t, 5> state, Bytes pending, std::uint64_t bits) {
    pending.push_back(0x80);
    while (pending.size() % 64 != 56) {
        pending.push_back(0);
    }
    for (int n = 7; n >= 0; --n) {
        pending.push_back(static_cast<std::uint8_t>(bits >> (8 * n)));
    }
    for (std::size_t offset = 0; offset < pending.size(); offset += 64) {
        state = ReferenceTransform(state, pending.data() + offset);
    }
    std::uint8_t digest[20];
    for (int k = 0; k < 20; ++k) {
        digest[k] = static_cast<std::uint8_t>(state[k / 4] >> (8 * (3 - k % 4)));
    }
    return Hex(digest, 20);
}

constexpr std::array<std::uint32_t, 5> InitialState = {0x67452301, 0xEFCDAB89, 0x98BADCFE,
                                                       0x10325476, 0xC3D2E1F0};

struct KnownDigest {
    const char* what;
    std::string message;
    const char* digest;
};

const KnownDigest KnownDigests[] = {
    {"empty", "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    {"abc", "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    {"ABCD, the usage sample", "ABCD", "FB2F85C88567F3C8CE9B799C7C54642D0C7B41F6"},
    {"56-byte FIPS 180-1 message: two compressions in Sha1Final",
     "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    {"55 letters: one compression in Sha1Final", std::string(55, 'a'),
     "C1C8BBDC22796E28C0E15163D20899B65621D65A"},
    {"56 letters: two compressions in Sha1Final", std::string(56, 'a'),
     "C2DB330F6083854C99D4B5BFB6E8F29F201BE699"},
    {"63 letters: 57 padding bytes", std::string(63, 'a'),
     "03F09F5B158A7A8CDAD920BDDC29B81C18A551F5"},
    {"64 letters: one block copied and compressed by Sha1Update", std::string(64, 'a'),
     "0098BA824B5C16427BD7A1122A5A442A25EC644D"},
    {"80 digits: one block and a 16-byte tail",
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "50ABF5706A150990A08B2C5EA40FA0E585554732"},
};

TEST(Sha1Test, KnownDigestsInOneCallByteByByteAndSplit) {
    for (const auto& row : KnownDigests) {
        SCOPED_TRACE(row.what);
        const Bytes message = FromText(row.message);
        EXPECT_EQ(Sha1OneShot(message), row.digest);
        EXPECT_EQ(OracleSha1(message), row.digest);

        std::vector<std::size_t> everyByte;
        for (std::size_t k = 1; k < message.size(); ++k) {
            everyByte.push_back(k);
        }
        EXPECT_EQ(Sha1InPieces(message, everyByte), row.digest);

        const std::size_t third = message.size() / 3;
        EXPECT_EQ(Sha1InPieces(message, {0, third, third, 2 * third, message.size()}), row.digest);
    }
}

TEST(Sha1Test, OneMillionLettersAInRandomPieces) {
    const Bytes message(1'000'000, 'a');
    std::mt19937 generator(GeneratorStart);
    std::uniform_int_distribution<std::size_t> piece(0, 1500);
    std::vector<std::size_t> cuts;
    for (std::size_t at = piece(generator); at < message.size(); at += piece(generator)) {
        cuts.push_back(at);
    }
    EXPECT_EQ(Sha1InPieces(message, cuts), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
}

TEST(Sha1Test, RandomMessagesSplitAnywhereMatchOneCallAndOracle) {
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
        const std::string expected = OracleSha1(message);
        EXPECT_EQ(Sha1OneShot(message), expected);
        EXPECT_EQ(Sha1InPieces(message, cuts), expected);
    }
}

struct TransformCase {
    const char* what;
    void (*transform)(std::array<std::uint32_t, 5>&, std::uint8_t*);
    bool (*available)();
};

bool Always() {
    return true;
}

const TransformCase TransformCases[] = {
    {"the chosen transform", Sha1Transform, Always},
    {"portable", Sha1TransformPortable, Always},
    {"SHA extensions", Sha1TransformShaNi, Sha1ShaNiAvailable},
};

TEST(Sha1Test, EveryTransformLeavesStateAndLastSixteenScheduleWordsOfTheReference) {
    for (const auto& c : TransformCases) {
        SCOPED_TRACE(c.what);
        if (!c.available()) {
            std::printf("skipped on this processor: %s\n", c.what);
            continue;
        }
        std::mt19937 generator(GeneratorStart);
        for (int round = 0; round < 200; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::array<std::uint32_t, 5> state;
            for (auto& word : state) {
                word = generator();
            }
            // Blocks of all zeros and all ones reach the extremes of every schedule word.
            Bytes block = round == 0   ? Bytes(64, 0x00)
                          : round == 1 ? Bytes(64, 0xFF)
                                       : RandomBytes(generator, 64);
            const auto expectedState = ReferenceTransform(state, block.data());
            const Bytes expectedBlock = Sha1ScheduleLeftInPlace(block.data());
            c.transform(state, block.data());
            EXPECT_EQ(state, expectedState);
            EXPECT_EQ(block, expectedBlock);
        }
    }
}

struct InPlaceCase {
    const char* what;
    std::size_t waiting;      // bytes fed before the call under test
    std::size_t length;       // bytes of the call under test
    std::size_t changedBegin; // whole blocks in [changedBegin, changedEnd) are compressed in
    std::size_t changedEnd;   // place; every other byte of the call's data stays as it was
};

const InPlaceCase InPlaceCases[] = {
    {"63 bytes: all copied into block", 0, 63, 0, 0},
    {"64 bytes: one block, copied before compressing", 0, 64, 0, 0},
    {"128 bytes: second block compressed in place", 0, 128, 64, 128},
    {"10 waiting, 118 bytes", 10, 118, 54, 118},
    {"10 waiting, 53 bytes: fills up to 63", 10, 53, 0, 0},
    {"10 waiting, 54 bytes: completes the block from the copy", 10, 54, 0, 0},
    {"200 bytes: two blocks in place and a copied tail", 0, 200, 64, 192},
    {"63 waiting, 134 bytes: one-byte head, two blocks, tail", 63, 134, 1, 129},
};

TEST(Sha1Test, UpdateOverwritesExactlyTheBlocksItCompressesInPlace) {
    std::mt19937 generator(GeneratorStart);
    for (const auto& row : InPlaceCases) {
        SCOPED_TRACE(row.what);
        Bytes head = RandomBytes(generator, row.waiting);
        const Bytes headCopy = head;
        Bytes data = RandomBytes(generator, row.length);
        const Bytes original = data;

        Bytes expected = original;
        for (std::size_t at = row.changedBegin; at < row.changedEnd; at += 64) {
            const Bytes tail = Sha1ScheduleLeftInPlace(&original[at]);
            std::copy(tail.begin(), tail.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
        }

        Sha1Context context{};
        Sha1Init(&context);
        Sha1Update(&context, head.data(), static_cast<std::uint32_t>(head.size()));
        Sha1Update(&context, data.data(), static_cast<std::uint32_t>(data.size()));
        EXPECT_EQ(data, expected);

        Bytes whole = headCopy;
        whole.insert(whole.end(), original.begin(), original.end());
        EXPECT_EQ(Finish(context), OracleSha1(whole));
    }
}

TEST(Sha1Test, FinalWipesTheRecordAndWritesOnlyTwentyBytes) {
    std::mt19937 generator(GeneratorStart);
    for (std::size_t length : {0, 3, 55, 56, 64, 119, 1000}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const Bytes message = RandomBytes(generator, length);
        Bytes data = message;

        Sha1Context context;
        std::memset(&context, 0xCD, sizeof context);
        Sha1Init(&context);
        Sha1Update(&context, data.data(), static_cast<std::uint32_t>(data.size()));

        constexpr std::uint8_t Guard = 0xA5;
        std::array<std::uint8_t, 32> digest;
        digest.fill(Guard);
        Sha1Final(digest.data(), &context);

        EXPECT_EQ(Hex(digest.data(), 20), OracleSha1(message));
        for (std::size_t k = 20; k < digest.size(); ++k) {
            EXPECT_EQ(digest[k], Guard) << "digest byte " << k;
        }
        std::array<std::uint8_t, sizeof(Sha1Context)> record;
        std::memcpy(record.data(), &context, sizeof context);
        EXPECT_TRUE(std::all_of(record.begin(), record.end(), [](std::uint8_t b) {
            return b == 0;
        })) << Hex(record.data(), record.size());
    }
}

struct WrapCase {
    const char* what;
    std::uint64_t startBits; // set on the record; (low >> 3) % 64 bytes are then waiting
    std::size_t length;      // bytes appended before Sha1Final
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
TEST(Sha1Test, BitCountCarriesAndWrapsModulo2To64) {
    std::mt19937 generator(GeneratorStart);
    for (const auto& row : WrapCases) {
        SCOPED_TRACE(row.what);
        Sha1Context context{};
        Sha1Init(&context);
        context.bitCount = {static_cast<std::uint32_t>(row.startBits),
                            static_cast<std::uint32_t>(row.startBits >> 32)};
        const std::size_t waiting = (row.startBits >> 3) % 64;
        const Bytes waitingBytes = RandomBytes(generator, waiting);
        std::copy(waitingBytes.begin(), waitingBytes.end(), context.block.begin());

        const Bytes original = RandomBytes(generator, row.length);
        Bytes data = original;
        Sha1Update(&context, data.data(), static_cast<std::uint32_t>(data.size()));
        const std::uint64_t endBits = row.startBits + 8 * std::uint64_t{row.length};
        EXPECT_EQ(context.bitCount[0], static_cast<std::uint32_t>(endBits));
        EXPECT_EQ(context.bitCount[1], static_cast<std::uint32_t>(endBits >> 32));

        Bytes pending = waitingBytes;
        pending.insert(pending.end(), original.begin(), original.end());
        EXPECT_EQ(Finish(context), ReferenceFinish(InitialState, pending, endBits));
    }
}

TEST(Sha1Test, ReferenceFinishAgreesWithOracle) {
    // Guards the reference the wrap test relies on.
    std::mt19937 generator(GeneratorStart);
    for (std::size_t length : {0, 1, 55, 56, 63, 64, 119, 120, 1000}) {
        const Bytes message = RandomBytes(generator, length);
        EXPECT_EQ(ReferenceFinish(InitialState, message, 8 * std::uint64_t{length}),
                  OracleSha1(message))
            << "length " << length;
    }
}

} // namespace
