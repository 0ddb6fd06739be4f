// What only the MD5 engine promises: its transform against the textbook one, the caller's data
// left alone, what Md5Final leaves in the record, what Md5Init keeps, and the context pointer
// the unit starts with. What both engines share is tested in EngineTest.cpp. OpenSSL's libcrypto
// is the independent oracle; the textbook transform of DigestTesting.h, written from RFC 1321,
// is the reference for the transform.
#include "digest/Md5func7.h"

#include "tests/support/DigestOracle.h"
#include "tests/support/DigestTesting.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace {

// Every generated message comes from std::mt19937 started at this value, so each run sees the
// same corpus and a failure can be replayed.
constexpr std::uint32_t GeneratorStart = 1321;

std::string OracleMd5(const Bytes& message) {
    return OracleHex(EVP_md5(), message.data(), message.size());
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
        const auto expected = ReferenceMd5Transform(state, block.data());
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

TEST(Md5Test, CurrentContextStartsNull) {
    EXPECT_EQ(CurrentMd5Context, nullptr);
}

} // namespace
