// What the MD5 and SHA-1 engines share, tested once over both: known digests, messages split
// anywhere, a million letters in random pieces, and the bit count across its word boundaries.
// SHA-1 runs twice: with the SHA extensions as the processor has them, and switched off, as at
// the portable level, so that the plain transform runs the engine here too.
// OpenSSL's libcrypto is the independent oracle for generated messages; where a record is set up
// by hand, the reference is the textbook padding finished with the textbook transforms of
// DigestTesting.h. What only one engine promises is tested in Md5Test.cpp and Sha1Test.cpp.
#include "digest/Md5func7.h"
#include "digest/Sha1.h"

#include "tests/support/DigestOracle.h"
#include "tests/support/DigestTesting.h"
#include "tests/support/ScopedLevel.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

struct KnownDigest {
    const char* what;
    std::string message;
    const char* md5;
    const char* sha1;
};

const KnownDigest KnownDigests[] = {
    {"empty: the final pads 56 bytes", "", "D41D8CD98F00B204E9800998ECF8427E",
     "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    {"abc", "abc", "900150983CD24FB0D6963F7D28E17F72", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    {"ABCD, the usage sample", "ABCD", "CB08CA4A7BB5F9683C19133A84872CA7",
     "FB2F85C88567F3C8CE9B799C7C54642D0C7B41F6"},
    {"55 waiting: one padding byte, one compression in the final", std::string(55, 'a'),
     "EF1772B6DFF9A122358552954AD0DF65", "C1C8BBDC22796E28C0E15163D20899B65621D65A"},
    {"56 waiting: 64 padding bytes, two compressions in the final", std::string(56, 'a'),
     "3B0C8AC703F828B04C6C197006D17218", "C2DB330F6083854C99D4B5BFB6E8F29F201BE699"},
    {"63 waiting: 57 padding bytes", std::string(63, 'a'), "B06521F39153D618550606BE297466D5",
     "03F09F5B158A7A8CDAD920BDDC29B81C18A551F5"},
    {"64: one block compressed by the update, nothing waiting", std::string(64, 'a'),
     "014842D480B571495A4A0363793F7367", "0098BA824B5C16427BD7A1122A5A442A25EC644D"},
    {"56-byte FIPS 180-1 message: two compressions in the final",
     "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215EF0796A20BCAAAE116D3876C664A",
     "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    {"RFC 1321 suite: message digest", "message digest", "F96B697D7CB7938D525A2F31AAF161D0",
     "C12252CEDA8BE8994D5FA0290A47231C1D16AAE3"},
    {"RFC 1321 suite: alphabet", "abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B",
     "32D10C7B8CF96570CA04CE37F2A19D84240D3A89"},
    {"RFC 1321 suite: 62 letters and digits",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "D174AB98D277D9F5A5611C2C9F419D9F", "761C457BF73B14D27E9E9265C46F4B4DDA11F940"},
    {"RFC 1321 suite: 80 digits, one block and a 16-byte tail",
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57EDF4A22BE3C955AC49DA2E2107B67A", "50ABF5706A150990A08B2C5EA40FA0E585554732"},
};

// What the shared tests need of an engine. Md5Final leaves the digest in the record, Sha1Final
// writes the caller's buffer and wipes the record; MD5 is little-endian in its words and its
// length, SHA-1 big-endian. Each engine keeps the generator start of its own corpus.
struct Md5Engine {
    using Context = Md5Context;
    static constexpr const char* name = "Md5";
    static constexpr bool plainTransform = false;
    static constexpr std::uint32_t generatorStart = 1321;
    static constexpr bool bigEndian = false;
    static constexpr std::array<std::uint32_t, 4> initialState = {0x67452301, 0xefcdab89,
                                                                  0x98badcfe, 0x10325476};
    static constexpr const char* KnownDigest::*known = &KnownDigest::md5;
    static constexpr const char* millionLettersA = "7707D6AE4E027C70EEA2A935C2296F21";

    static constexpr auto Algorithm = EVP_md5;
    static constexpr auto Init = Md5Init;
    static constexpr auto Update = Md5Update;
    static constexpr auto ReferenceTransform = ReferenceMd5Transform;

    static std::string Finish(Context& context) {
        Md5Final(&context);
        return Hex(context.digest.data(), context.digest.size());
    }
};

struct Sha1Engine {
    using Context = Sha1Context;
    static constexpr const char* name = "Sha1";
    static constexpr bool plainTransform = false;
    static constexpr std::uint32_t generatorStart = 1801;
    static constexpr bool bigEndian = true;
    static constexpr std::array<std::uint32_t, 5> initialState = {
        0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    static constexpr const char* KnownDigest::*known = &KnownDigest::sha1;
    static constexpr const char* millionLettersA = "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F";

    static constexpr auto Algorithm = EVP_sha1;
    static constexpr auto Init = Sha1Init;
    static constexpr auto Update = Sha1Update;
    static constexpr auto ReferenceTransform = ReferenceSha1Transform;

    static std::string Finish(Context& context) {
        std::array<std::uint8_t, Sha1DigestLength> digest{};
        Sha1Final(digest.data(), &context);
        return Hex(digest.data(), digest.size());
    }
};

struct Sha1PlainEngine : Sha1Engine {
    static constexpr const char* name = "Sha1Plain";
    static constexpr bool plainTransform = true;
};

template<class Engine>
class EngineTest : public testing::Test {
protected:
    void SetUp() override {
        if (Engine::plainTransform) {
            shaNi_.emplace(false);
        }
    }

    static std::string Oracle(const Bytes& message) {
        return OracleHex(Engine::Algorithm(), message.data(), message.size());
    }

    // Feeds a copy of the message (SHA-1 overwrites whole blocks) in pieces ending at the given
    // offsets; returns the digest text.
    static std::string InPieces(Bytes message, const std::vector<std::size_t>& cuts) {
        typename Engine::Context context{};
        Engine::Init(&context);
        FeedInPieces(message, cuts, [&](std::uint8_t* piece, std::uint32_t length) {
            Engine::Update(&context, piece, length);
        });
        return Engine::Finish(context);
    }

    static std::string OneShot(const Bytes& message) { return InPieces(message, {}); }

    // Finishes a message the textbook way: the pending bytes, 0x80, zeros up to 56 bytes modulo
    // 64, the bit count as eight bytes in the engine's byte order; then every block through the
    // reference transform, and the state words in that byte order.
    static std::string ReferenceFinish(Bytes pending, std::uint64_t bits) {
        const auto shift = [](int byte, int bytes) {
            return 8 * (Engine::bigEndian ? bytes - 1 - byte : byte);
        };
        pending.push_back(0x80);
        while (pending.size() % 64 != 56) {
            pending.push_back(0);
        }
        for (int n = 0; n < 8; ++n) {
            pending.push_back(static_cast<std::uint8_t>(bits >> shift(n, 8)));
        }
        auto state = Engine::initialState;
        for (std::size_t offset = 0; offset < pending.size(); offset += 64) {
            state = Engine::ReferenceTransform(state, pending.data() + offset);
        }
        Bytes digest;
        for (const std::uint32_t word : state) {
            for (int n = 0; n < 4; ++n) {
                digest.push_back(static_cast<std::uint8_t>(word >> shift(n, 4)));
            }
        }
        return Hex(digest.data(), digest.size());
    }

private:
    std::optional<ScopedShaNi> shaNi_;
};

struct EngineName {
    template<class Engine>
    static std::string GetName(int) {
        return Engine::name;
    }
};

using Engines = testing::Types<Md5Engine, Sha1Engine, Sha1PlainEngine>;
TYPED_TEST_SUITE(EngineTest, Engines, EngineName);

TYPED_TEST(EngineTest, KnownDigestsInOneCallByteByByteAndSplit) {
    for (const auto& row : KnownDigests) {
        SCOPED_TRACE(row.what);
        const std::string expected = row.*TypeParam::known;
        const Bytes message = FromText(row.message);
        EXPECT_EQ(TestFixture::OneShot(message), expected);
        EXPECT_EQ(TestFixture::Oracle(message), expected);

        std::vector<std::size_t> everyByte;
        for (std::size_t k = 1; k < message.size(); ++k) {
            everyByte.push_back(k);
        }
        EXPECT_EQ(TestFixture::InPieces(message, everyByte), expected);

        const std::size_t third = message.size() / 3;
        EXPECT_EQ(TestFixture::InPieces(message, {0, third, third, 2 * third, message.size()}),
                  expected);
    }
}

TYPED_TEST(EngineTest, OneMillionLettersAInRandomPieces) {
    const Bytes message(1'000'000, 'a');
    std::mt19937 generator(TypeParam::generatorStart);
    std::uniform_int_distribution<std::size_t> piece(0, 1500);
    std::vector<std::size_t> cuts;
    for (std::size_t at = piece(generator); at < message.size(); at += piece(generator)) {
        cuts.push_back(at);
    }
    EXPECT_EQ(TestFixture::InPieces(message, cuts), TypeParam::millionLettersA);
}

TYPED_TEST(EngineTest, RandomMessagesSplitAnywhereMatchOneCallAndOracle) {
    std::mt19937 generator(TypeParam::generatorStart);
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
        const std::string expected = TestFixture::Oracle(message);
        EXPECT_EQ(TestFixture::OneShot(message), expected);
        EXPECT_EQ(TestFixture::InPieces(message, cuts), expected);
    }
}

struct WrapCase {
    const char* what;
    std::uint64_t startBits; // set on the record; (low >> 3) % 64 bytes are then waiting
    std::size_t length;      // bytes appended before the final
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
TYPED_TEST(EngineTest, BitCountCarriesAndWrapsModulo2To64) {
    std::mt19937 generator(TypeParam::generatorStart);
    for (const auto& row : WrapCases) {
        SCOPED_TRACE(row.what);
        typename TypeParam::Context context{};
        TypeParam::Init(&context);
        context.bitCount = {static_cast<std::uint32_t>(row.startBits),
                            static_cast<std::uint32_t>(row.startBits >> 32)};
        const std::size_t waiting = (row.startBits >> 3) % 64;
        const Bytes waitingBytes = RandomBytes(generator, waiting);
        std::copy(waitingBytes.begin(), waitingBytes.end(), context.block.begin());

        const Bytes original = RandomBytes(generator, row.length);
        Bytes data = original;
        TypeParam::Update(&context, data.data(), static_cast<std::uint32_t>(data.size()));
        const std::uint64_t endBits = row.startBits + 8 * std::uint64_t{row.length};
        EXPECT_EQ(context.bitCount[0], static_cast<std::uint32_t>(endBits));
        EXPECT_EQ(context.bitCount[1], static_cast<std::uint32_t>(endBits >> 32));

        Bytes pending = waitingBytes;
        pending.insert(pending.end(), original.begin(), original.end());
        EXPECT_EQ(TypeParam::Finish(context), TestFixture::ReferenceFinish(pending, endBits));
    }
}

TYPED_TEST(EngineTest, ReferenceFinishAgreesWithOracle) {
    // Guards the reference the wrap test relies on.
    std::mt19937 generator(TypeParam::generatorStart);
    for (std::size_t length : {0, 1, 55, 56, 63, 64, 119, 120, 1000}) {
        const Bytes message = RandomBytes(generator, length);
        EXPECT_EQ(TestFixture::ReferenceFinish(message, 8 * std::uint64_t{length}),
                  TestFixture::Oracle(message))
            << "length " << length;
    }
}

} // namespace
