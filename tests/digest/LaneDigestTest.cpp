// The lane digests against the one-message engines and against OpenSSL, on every level this
// processor can run: lengths around the padding boundaries, lanes whose messages differ in
// length, batches that leave lanes idle, and messages that end at the edge of readable memory.
// Then the choice of level, as a program makes it: what the processor offers, each level set in
// turn with the SHA extensions it implies, and the entry points on the level set.
#include "digest/LaneEngine.h"
#include "digest/Sha1Backends.h"

#include "tests/support/DigestOracle.h"
#include "tests/support/ScopedLevel.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

// Test names and failure messages show the level by name.
void PrintTo(LaneLevel level, std::ostream* out) {
    *out << LaneLevelName(level);
}

namespace {

std::string OneMessageMd5(const Bytes& message) {
    Md5Context context{};
    Md5Init(&context);
    Md5Update(&context, message.data(), static_cast<std::uint32_t>(message.size()));
    Md5Final(&context);
    return Hex(context.digest.data(), context.digest.size());
}

// Sha1Update overwrites whole blocks of its input, so it gets a copy.
std::string OneMessageSha1(Bytes message) {
    Sha1Context context{};
    Sha1Init(&context);
    Sha1Update(&context, message.data(), static_cast<std::uint32_t>(message.size()));
    Sha1Digest digest{};
    Sha1Final(digest.data(), &context);
    return Hex(digest.data(), digest.size());
}

std::vector<LaneMessage> Views(const std::vector<Bytes>& messages) {
    return std::vector<LaneMessage>(messages.begin(), messages.end());
}

// The three lane digests on one level: the *On calls for a given level, or the entry points on
// the level in use.
struct LaneCalls {
    std::function<void(std::span<const LaneMessage>, std::span<Md5Digest>)> md5;
    std::function<void(std::span<const LaneMessage>, std::span<Sha1Digest>)> sha1;
    std::function<void(std::span<const LaneMessage>, std::span<Md5Digest>, std::span<Sha1Digest>)>
        both;
};

LaneCalls CallsOn(LaneLevel level) {
    return LaneCalls{
        [level](auto messages, auto digests) { Md5ManyOn(level, messages, digests); },
        [level](auto messages, auto digests) { Sha1ManyOn(level, messages, digests); },
        [level](auto messages, auto md5, auto sha1) { Md5Sha1ManyOn(level, messages, md5, sha1); }};
}

const LaneCalls CallsInUse{Md5Many, Sha1Many, Md5Sha1Many};

// Digests the batch with the calls and compares every digest with both oracles.
void ExpectBatchDigests(const LaneCalls& calls, const std::vector<Bytes>& messages) {
    const auto views = Views(messages);
    std::vector<Md5Digest> md5(messages.size());
    std::vector<Sha1Digest> sha1(messages.size());
    calls.md5(views, md5);
    calls.sha1(views, sha1);
    // Both at once must give what each gives alone.
    std::vector<Md5Digest> md5Both(messages.size());
    std::vector<Sha1Digest> sha1Both(messages.size());
    calls.both(views, md5Both, sha1Both);
    EXPECT_EQ(md5Both, md5);
    EXPECT_EQ(sha1Both, sha1);
    for (std::size_t k = 0; k < messages.size(); ++k) {
        const Bytes& m = messages[k];
        SCOPED_TRACE("message " + std::to_string(k) + " of " + std::to_string(messages.size()) +
                     ", " + std::to_string(m.size()) + " bytes");
        const std::string md5Hex = Hex(md5[k].data(), md5[k].size());
        const std::string sha1Hex = Hex(sha1[k].data(), sha1[k].size());
        EXPECT_EQ(md5Hex, OneMessageMd5(m));
        EXPECT_EQ(md5Hex, OracleHex(EVP_md5(), m.data(), m.size()));
        EXPECT_EQ(sha1Hex, OneMessageSha1(m));
        EXPECT_EQ(sha1Hex, OracleHex(EVP_sha1(), m.data(), m.size()));
    }
}

void ExpectBatchDigests(LaneLevel level, const std::vector<Bytes>& messages) {
    ExpectBatchDigests(CallsOn(level), messages);
}

std::size_t LanesOf(LaneLevel level) {
    return LaneKernelsOf(level).lanes;
}

constexpr LaneLevel AllLevels[] = {LaneLevel::Portable, LaneLevel::Avx2, LaneLevel::Avx512};

std::string LevelName(const testing::TestParamInfo<LaneLevel>& info) {
    return std::string(LaneLevelName(info.param));
}

// Each level's kernels, called directly while that level is also the one in use, as it is in a
// program that set it: at the portable level the SHA-1 kernel then runs the plain transform.
class LaneDigestTest : public testing::TestWithParam<LaneLevel> {
protected:
    void SetUp() override {
        if (!LaneLevelAvailable(GetParam())) {
            GTEST_SKIP() << "this processor cannot run " << LaneLevelName(GetParam());
        }
        level_.emplace(GetParam());
    }
    std::mt19937 generator{20261212};

private:
    std::optional<ScopedLaneLevel> level_;
};

// Lengths around the places where padding changes: room for the mark and the length in the
// last block (55), the mark only (56..63), whole blocks (64, 128), and long messages.
constexpr std::size_t PaddingLengths[] = {0,   1,   2,   31,  54,   55,   56,   57,  63,
                                          64,  65,  119, 120, 127,  128,  129,  183, 184,
                                          191, 192, 255, 256, 1000, 4096, 32764};

TEST_P(LaneDigestTest, EveryLaneGetsTheSameLengthRight) {
    // More messages than lanes, so that every lane takes a second message after its first.
    for (const std::size_t length : PaddingLengths) {
        std::vector<Bytes> messages;
        for (std::size_t k = 0; k < 2 * LanesOf(GetParam()) + 1; ++k) {
            messages.push_back(RandomBytes(generator, length));
        }
        ExpectBatchDigests(GetParam(), messages);
    }
}

TEST_P(LaneDigestTest, LanesWithDifferentLengthsFinishApart) {
    // Lengths drawn from the padding table and at random, so that lanes end on different steps
    // and pick up new messages while others are mid-message.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(PaddingLengths) - 1);
    std::uniform_int_distribution<std::size_t> any(0, 700);
    std::vector<Bytes> messages;
    for (int k = 0; k < 300; ++k) {
        const std::size_t length = k % 2 == 0 ? PaddingLengths[pick(generator)] : any(generator);
        messages.push_back(RandomBytes(generator, length));
    }
    ExpectBatchDigests(GetParam(), messages);
}

TEST_P(LaneDigestTest, PartialBatchesLeaveIdleLanesOut) {
    for (std::size_t count = 1; count < LanesOf(GetParam()) + 2; ++count) {
        std::vector<Bytes> messages;
        for (std::size_t k = 0; k < count; ++k) {
            messages.push_back(RandomBytes(generator, 20 + 13 * k));
        }
        ExpectBatchDigests(GetParam(), messages);
    }
}

TEST_P(LaneDigestTest, AllByteValuesAndKnownDigests) {
    // All-0x00 and all-0xFF blocks catch a lost carry or a sign extension in the loads.
    std::vector<Bytes> messages = {Bytes(64, 0x00),  Bytes(64, 0xFF), Bytes(55, 0xFF),
                                   Bytes(200, 0x80), FromText("abc"), FromText("ABCD")};
    ExpectBatchDigests(GetParam(), messages);
    const auto views = Views(messages);
    std::vector<Md5Digest> md5(messages.size());
    std::vector<Sha1Digest> sha1(messages.size());
    Md5ManyOn(GetParam(), views, md5);
    Sha1ManyOn(GetParam(), views, sha1);
    EXPECT_EQ(Hex(md5[5].data(), 16), "CB08CA4A7BB5F9683C19133A84872CA7");
    EXPECT_EQ(Hex(sha1[4].data(), 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST_P(LaneDigestTest, MessagesEndingAtAPageEdgeAreReadNoFurther) {
    // Each message ends on the last byte before an inaccessible page: a load past its end
    // faults instead of passing unnoticed.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* memory =
        ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* bytes = static_cast<std::uint8_t*>(memory);
    ASSERT_EQ(::mprotect(bytes + page, page, PROT_NONE), 0);
    const Bytes fill = RandomBytes(generator, page);
    std::copy(fill.begin(), fill.end(), bytes);

    // Every length up to 160 in order, so that whole groups of one-block and of two-block
    // messages reach the kernels that load them at once, then the padding table's.
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 160; ++length) {
        lengths.push_back(length);
    }
    lengths.insert(lengths.end(), std::begin(PaddingLengths), std::end(PaddingLengths));
    std::vector<LaneMessage> views;
    std::vector<Bytes> copies;
    for (const std::size_t length : lengths) {
        if (length <= page) {
            views.emplace_back(bytes + page - length, length);
            copies.emplace_back(bytes + page - length, bytes + page);
        }
    }
    std::vector<Md5Digest> md5(views.size());
    std::vector<Sha1Digest> sha1(views.size());
    std::vector<Md5Digest> md5Both(views.size());
    std::vector<Sha1Digest> sha1Both(views.size());
    Md5ManyOn(GetParam(), views, md5);
    Sha1ManyOn(GetParam(), views, sha1);
    Md5Sha1ManyOn(GetParam(), views, md5Both, sha1Both);
    for (std::size_t k = 0; k < views.size(); ++k) {
        EXPECT_EQ(Hex(md5[k].data(), 16), OneMessageMd5(copies[k])) << copies[k].size();
        EXPECT_EQ(Hex(sha1[k].data(), 20), OneMessageSha1(copies[k])) << copies[k].size();
        EXPECT_EQ(md5Both[k], md5[k]) << copies[k].size();
        EXPECT_EQ(sha1Both[k], sha1[k]) << copies[k].size();
    }
    ::munmap(memory, 2 * page);
}

TEST_P(LaneDigestTest, ShortAndLongGroupsMixInOneBatch) {
    // Whole groups of short messages take the short road, the groups between them the general
    // one: alternate them, with a long message landing in each lane position in turn.
    const std::size_t lanes = LanesOf(GetParam());
    std::vector<Bytes> messages;
    for (std::size_t group = 0; group < 2 * lanes + 3; ++group) {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const bool longOne = group % 2 == 1 && lane == group % lanes;
            messages.push_back(RandomBytes(generator, longOne ? 56 + 37 * group : lane * 3 + 1));
        }
    }
    messages.push_back(RandomBytes(generator, 5)); // and a partial group at the end
    ExpectBatchDigests(GetParam(), messages);
}

TEST_P(LaneDigestTest, FewerDigestSlotsThanMessagesWritesOnlyThose) {
    const std::vector<Bytes> messages = {FromText("one"), FromText("two"), FromText("three")};
    const auto views = Views(messages);
    const Md5Digest untouched{0xEE};
    std::vector<Md5Digest> md5(3, untouched);
    Md5ManyOn(GetParam(), views, std::span(md5).first(2));
    EXPECT_EQ(Hex(md5[1].data(), 16), OneMessageMd5(messages[1]));
    EXPECT_EQ(md5[2], untouched);

    // Both at once stop at the shorter of the two digest spans.
    std::vector<Md5Digest> md5Both(3, untouched);
    const Sha1Digest untouchedSha1{0xEE};
    std::vector<Sha1Digest> sha1Both(3, untouchedSha1);
    Md5Sha1ManyOn(GetParam(), views, md5Both, std::span(sha1Both).first(1));
    EXPECT_EQ(Hex(sha1Both[0].data(), 20), OneMessageSha1(messages[0]));
    EXPECT_EQ(Hex(md5Both[0].data(), 16), OneMessageMd5(messages[0]));
    EXPECT_EQ(md5Both[1], untouched);
    EXPECT_EQ(sha1Both[1], untouchedSha1);
}

INSTANTIATE_TEST_SUITE_P(Levels, LaneDigestTest, testing::ValuesIn(AllLevels), LevelName);

// The level the processor offers, against the compiler's own reading of CPUID and of the
// registers the OS saves.
TEST(LaneLevelTest, TheBestLevelIsWhatTheProcessorAndItsSystemOffer) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    LaneLevel expected = LaneLevel::Portable;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl")) {
        expected = LaneLevel::Avx512;
    } else if (__builtin_cpu_supports("avx2")) {
        expected = LaneLevel::Avx2;
    }
    EXPECT_EQ(LaneLevelBest(), expected);
#else
    EXPECT_EQ(LaneLevelBest(), LaneLevel::Portable);
#endif
    for (const LaneLevel level : AllLevels) {
        EXPECT_EQ(LaneLevelAvailable(level), level <= LaneLevelBest()) << LaneLevelName(level);
    }
}

TEST(LaneLevelTest, UntouchedTheProcessorsBestRunsWithTheShaExtensionsWhereThereAreAny) {
    EXPECT_EQ(LaneLevelInUse(), LaneLevelBest());
    EXPECT_EQ(Sha1ShaNiInUse(), Sha1ShaNiAvailable());
}

// Each level set as a program sets it at start-up, those above the processor's too: the entry
// points must digest on the level set, lowered to the best, with the SHA extensions off at the
// portable level only, and agree with the one-message engines and OpenSSL.
class UseLaneLevelTest : public testing::TestWithParam<LaneLevel> {};

TEST_P(UseLaneLevelTest, EntryPointsRunTheLevelSetAndAgreeWithTheOracles) {
    const LaneLevel wanted = GetParam();
    const ScopedLaneLevel scope(wanted);
    const LaneLevel expected = std::min(wanted, LaneLevelBest());
    EXPECT_EQ(scope.level(), expected);
    EXPECT_EQ(LaneLevelInUse(), expected);
    // The portable level is plain C++ through and through: the one-message SHA-1 transform
    // (which the portable kernels and OneMessageSha1 run) must not take the SHA extensions.
    EXPECT_EQ(Sha1ShaNiInUse(), wanted != LaneLevel::Portable && Sha1ShaNiAvailable());

    std::mt19937 generator{7};
    std::vector<Bytes> messages;
    for (std::size_t length = 0; length < 300; length += 7) {
        messages.push_back(RandomBytes(generator, length));
    }
    // Groups of short messages too, for the one-block kernels of the SIMD levels.
    for (std::size_t k = 0; k < 40; ++k) {
        messages.push_back(RandomBytes(generator, k % 56));
    }
    ExpectBatchDigests(CallsInUse, messages);
    Md5Many({}, {}); // an empty batch touches nothing
}

INSTANTIATE_TEST_SUITE_P(Levels, UseLaneLevelTest, testing::ValuesIn(AllLevels), LevelName);

// Set again and again without going back in between, the level moves the entry points and the
// SHA-1 transform with it each time, down to the portable level and up from it.
TEST(LaneLevelTest, SettingTheLevelAgainMovesEverythingWithIt) {
    std::mt19937 generator{11};
    std::vector<Bytes> messages;
    for (std::size_t k = 0; k < 100; ++k) {
        messages.push_back(RandomBytes(generator, (k * 37) % 400));
    }
    const auto views = Views(messages);
    std::vector<Md5Digest> portableMd5(messages.size());
    std::vector<Sha1Digest> portableSha1(messages.size());
    Md5Sha1ManyOn(LaneLevel::Portable, views, portableMd5, portableSha1);

    const ScopedLaneLevel restore(LaneLevelInUse());
    for (const LaneLevel level : {LaneLevel::Portable, LaneLevel::Avx512, LaneLevel::Portable,
                                  LaneLevel::Avx2, LaneLevel::Portable, LaneLevel::Avx2}) {
        SCOPED_TRACE(std::string(LaneLevelName(level)));
        EXPECT_EQ(UseLaneLevel(level), std::min(level, LaneLevelBest()));
        EXPECT_EQ(LaneLevelInUse(), std::min(level, LaneLevelBest()));
        EXPECT_EQ(Sha1ShaNiInUse(), level != LaneLevel::Portable && Sha1ShaNiAvailable());
        std::vector<Md5Digest> md5(messages.size());
        std::vector<Sha1Digest> sha1(messages.size());
        Md5Sha1Many(views, md5, sha1);
        EXPECT_EQ(md5, portableMd5);
        EXPECT_EQ(sha1, portableSha1);
    }
}

} // namespace
