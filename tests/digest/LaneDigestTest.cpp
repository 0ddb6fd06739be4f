// The lane digests against the one-message engines and against OpenSSL, on every backend this
// processor can run: lengths around the padding boundaries, lanes whose messages differ in
// length, batches that leave lanes idle, and messages that end at the edge of readable memory.
#include "digest/LaneEngine.h"

#include "tests/support/DigestOracle.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

// Test names and failure messages show the backend by name.
void PrintTo(LaneBackend backend, std::ostream* out) {
    *out << LaneBackendName(backend);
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

// Digests the batch on the backend and compares every digest with both oracles.
void ExpectBatchDigests(LaneBackend backend, const std::vector<Bytes>& messages) {
    const auto views = Views(messages);
    std::vector<Md5Digest> md5(messages.size());
    std::vector<Sha1Digest> sha1(messages.size());
    Md5ManyOn(backend, views, md5);
    Sha1ManyOn(backend, views, sha1);
    // Both at once must give what each gives alone.
    std::vector<Md5Digest> md5Both(messages.size());
    std::vector<Sha1Digest> sha1Both(messages.size());
    Md5Sha1ManyOn(backend, views, md5Both, sha1Both);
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

std::size_t LanesOf(LaneBackend backend) {
    return LaneKernelsOf(backend).lanes;
}

class LaneDigestTest : public testing::TestWithParam<LaneBackend> {
protected:
    void SetUp() override {
        if (!LaneBackendAvailable(GetParam())) {
            GTEST_SKIP() << "this processor cannot run " << LaneBackendName(GetParam());
        }
    }
    std::mt19937 generator{20261212};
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

INSTANTIATE_TEST_SUITE_P(Backends, LaneDigestTest,
                         testing::Values(LaneBackend::Scalar, LaneBackend::Avx2,
                                         LaneBackend::Avx512),
                         [](const auto& info) { return std::string(LaneBackendName(info.param)); });

// The dispatching entry points, under whatever QUORBEL_SIMD this run was given: a backend the
// processor has is taken as asked; otherwise the best one is.
TEST(LaneDispatchTest, QuorbelSimdPicksTheBackend) {
    const char* wanted = std::getenv("QUORBEL_SIMD");
    LaneBackend best = LaneBackend::Scalar;
    for (const LaneBackend b : {LaneBackend::Avx2, LaneBackend::Avx512}) {
        if (LaneBackendAvailable(b)) {
            best = b;
        }
    }
    LaneBackend expected = best;
    for (const LaneBackend b : {LaneBackend::Scalar, LaneBackend::Avx2, LaneBackend::Avx512}) {
        if (wanted != nullptr && LaneBackendName(b) == wanted && LaneBackendAvailable(b)) {
            expected = b;
        }
    }
    EXPECT_EQ(LaneBackendName(LaneBackendInUse()), LaneBackendName(expected));

    std::mt19937 generator{7};
    std::vector<Bytes> messages;
    for (std::size_t length = 0; length < 300; length += 7) {
        messages.push_back(RandomBytes(generator, length));
    }
    const auto views = Views(messages);
    std::vector<Md5Digest> md5(messages.size());
    std::vector<Sha1Digest> sha1(messages.size());
    Md5Many(views, md5);
    Sha1Many(views, sha1);
    std::vector<Md5Digest> md5Both(messages.size());
    std::vector<Sha1Digest> sha1Both(messages.size());
    Md5Sha1Many(views, md5Both, sha1Both);
    EXPECT_EQ(md5Both, md5);
    EXPECT_EQ(sha1Both, sha1);
    for (std::size_t k = 0; k < messages.size(); ++k) {
        EXPECT_EQ(Hex(md5[k].data(), 16), OneMessageMd5(messages[k])) << messages[k].size();
        EXPECT_EQ(Hex(sha1[k].data(), 20), OneMessageSha1(messages[k])) << messages[k].size();
    }
    Md5Many({}, {}); // an empty batch touches nothing
}

} // namespace
