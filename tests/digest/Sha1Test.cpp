// What only the SHA-1 engine promises: every transform against the textbook one, with the
// schedule words it leaves in the block, the blocks Sha1Update overwrites in the caller's buffer,
// and the wiping in Sha1Final. What both engines share is tested in EngineTest.cpp. OpenSSL's
// libcrypto is the independent oracle; the textbook transform and schedule of DigestTesting.h,
// written from FIPS 180-1, are the reference for the transforms and the blocks left in place.
#include "digest/Sha1.h"
#include "digest/Sha1Backends.h"

#include "tests/support/DigestOracle.h"
#include "tests/support/DigestTesting.h"
#include "tests/support/ScopedLevel.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>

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

struct TransformCase {
    const char* what;
    void (*transform)(std::array<std::uint32_t, 5>&, std::uint8_t*);
    bool (*available)();
    std::optional<bool> shaNi; // the SHA-extension switch while it runs; none leaves it as it is
};

bool Always() {
    return true;
}

const TransformCase TransformCases[] = {
    {"the chosen transform", Sha1Transform, Always, std::nullopt},
    {"the chosen transform, SHA extensions switched off", Sha1Transform, Always, false},
    {"the chosen transform, SHA extensions switched on", Sha1Transform, Sha1ShaNiAvailable, true},
    {"portable", Sha1TransformPortable, Always, std::nullopt},
    {"SHA extensions", Sha1TransformShaNi, Sha1ShaNiAvailable, std::nullopt},
};

TEST(Sha1Test, EveryTransformLeavesStateAndLastSixteenScheduleWordsOfTheReference) {
    for (const auto& c : TransformCases) {
        SCOPED_TRACE(c.what);
        if (!c.available()) {
            std::printf("skipped on this processor: %s\n", c.what);
            continue;
        }
        std::optional<ScopedShaNi> shaNi;
        if (c.shaNi.has_value()) {
            shaNi.emplace(*c.shaNi);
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
            const auto expectedState = ReferenceSha1Transform(state, block.data());
            const Bytes expectedBlock = Sha1ScheduleLeftInPlace(block.data());
            c.transform(state, block.data());
            EXPECT_EQ(state, expectedState);
            EXPECT_EQ(block, expectedBlock);
        }
    }
}

// The switch turns the extensions on only where the processor has them, and says what it set.
TEST(Sha1Test, ShaExtensionSwitchTurnsOnOnlyWhatTheProcessorHas) {
    const ScopedShaNi restore(Sha1ShaNiInUse());
    for (const bool on : {false, true, false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        const bool expected = on && Sha1ShaNiAvailable();
        EXPECT_EQ(Sha1UseShaNi(on), expected);
        EXPECT_EQ(Sha1ShaNiInUse(), expected);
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

} // namespace
