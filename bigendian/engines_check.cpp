// Checks of the MD5 and SHA-1 engines that need nothing but the engines themselves, so that they
// can be cross-compiled together for a big-endian machine and run there exactly as they run here.
// They cover what depends on byte order: the known vectors, generated messages against digests
// that Python's hashlib computed, messages fed in pieces, the blocks that Sha1Update leaves in the
// caller's buffer (little-endian schedule words on every host), the wiping in Sha1Final and the
// length that both finals append from a bit count set by hand; and the lane digests on every
// backend this host runs (the one-message fallback on a big-endian host) against the engines.
//
// Prints the host's byte order, one line per failed check and "N passed, N failed"; the exit
// status is 1 when a check failed.
#include "digest/LaneEngine.h"
#include "digest/Md5func7.h"
#include "digest/Sha1.h"

#include "tests/support/DigestTesting.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

int passed = 0;
int failed = 0;
int md5CallsThatChangedTheirData = 0; // checked once, at the end

void Check(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAIL %s\n", what.c_str());
    }
}

void CheckEqual(const std::string& got, const std::string& wanted, const std::string& what) {
    Check(got == wanted, what + ": got " + got + ", wanted " + wanted);
}

// The documented generator of the table below: byte k of every message is k % 251.
Bytes Generated(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t k = 0; k < length; ++k) {
        bytes[k] = static_cast<std::uint8_t>(k % 251);
    }
    return bytes;
}

// Feeds the message in pieces ending at the given offsets (ascending; a repeated offset gives a
// call of length 0), then the rest. MD5 must leave the caller's bytes as they were.
std::string Md5InPieces(const Bytes& message, const std::vector<std::size_t>& cuts) {
    Bytes data = message;
    Md5Context context;
    Md5Init(&context);
    FeedInPieces(data, cuts, [&](const std::uint8_t* piece, std::uint32_t length) {
        Md5Update(&context, piece, length);
    });
    Md5Final(&context);
    md5CallsThatChangedTheirData += data != message;
    return Hex(context.digest.data(), context.digest.size());
}

// The same for SHA-1, on a copy: the engine overwrites whole blocks of its input.
std::string Sha1InPieces(Bytes message, const std::vector<std::size_t>& cuts) {
    Sha1Context context;
    Sha1Init(&context);
    FeedInPieces(message, cuts, [&](std::uint8_t* piece, std::uint32_t length) {
        Sha1Update(&context, piece, length);
    });
    std::array<std::uint8_t, Sha1DigestLength> digest;
    Sha1Final(digest.data(), &context);
    return Hex(digest.data(), digest.size());
}

// Cuts every `step` bytes, with steps cycling through sizes on both sides of a block.
std::vector<std::size_t> CyclingCuts(std::size_t length) {
    static constexpr std::size_t steps[] = {1, 63, 64, 65, 0, 127, 4096, 7};
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    for (std::size_t i = 0;; ++i) {
        at += steps[i % std::size(steps)];
        if (at > length) {
            return cuts;
        }
        cuts.push_back(at);
    }
}

struct Vector {
    std::string_view what;
    Bytes message;
    std::string_view md5;
    std::string_view sha1; // empty where only MD5 has a listed digest
};

void KnownVectors() {
    const std::string_view fips56 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const Vector vectors[] = {
        // what, message, MD5, SHA-1
        {"empty message",
         {},
         "D41D8CD98F00B204E9800998ECF8427E",
         "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", FromText("abc"), "900150983CD24FB0D6963F7D28E17F72",
         "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"ABCD, the usage sample", FromText("ABCD"), "CB08CA4A7BB5F9683C19133A84872CA7",
         "FB2F85C88567F3C8CE9B799C7C54642D0C7B41F6"},
        // 55 bytes: one compression in the final; 56: two; 64: compressed by the update.
        {"55 a", Bytes(55, 'a'), "EF1772B6DFF9A122358552954AD0DF65",
         "C1C8BBDC22796E28C0E15163D20899B65621D65A"},
        {"56 a", Bytes(56, 'a'), "3B0C8AC703F828B04C6C197006D17218",
         "C2DB330F6083854C99D4B5BFB6E8F29F201BE699"},
        {"63 a", Bytes(63, 'a'), "B06521F39153D618550606BE297466D5", ""},
        {"64 a", Bytes(64, 'a'), "014842D480B571495A4A0363793F7367",
         "0098BA824B5C16427BD7A1122A5A442A25EC644D"},
        {"FIPS 180-1 56-byte message", FromText(fips56), "8215EF0796A20BCAAAE116D3876C664A",
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {"one million a", Bytes(1000000, 'a'), "7707D6AE4E027C70EEA2A935C2296F21",
         "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
    for (const Vector& v : vectors) {
        const std::string what(v.what);
        std::vector<std::size_t> everyByte;
        for (std::size_t k = 1; k < v.message.size() && v.message.size() < 100000; ++k) {
            everyByte.push_back(k);
        }
        CheckEqual(Md5InPieces(v.message, {}), std::string(v.md5), "MD5 of " + what);
        CheckEqual(Md5InPieces(v.message, everyByte), std::string(v.md5),
                   "MD5 of " + what + " byte by byte");
        CheckEqual(Md5InPieces(v.message, CyclingCuts(v.message.size())), std::string(v.md5),
                   "MD5 of " + what + " in pieces");
        if (v.sha1.empty()) {
            continue;
        }
        CheckEqual(Sha1InPieces(v.message, {}), std::string(v.sha1), "SHA-1 of " + what);
        CheckEqual(Sha1InPieces(v.message, everyByte), std::string(v.sha1),
                   "SHA-1 of " + what + " byte by byte");
        CheckEqual(Sha1InPieces(v.message, CyclingCuts(v.message.size())), std::string(v.sha1),
                   "SHA-1 of " + what + " in pieces");
    }
}

struct GeneratedDigest {
    std::size_t length;
    std::string_view md5;
    std::string_view sha1;
};

// Digests of Generated(length), from Python's hashlib; the lengths sit on both sides of the
// padding limits and block edges.
constexpr GeneratedDigest GeneratedDigests[] = {
    {0, "D41D8CD98F00B204E9800998ECF8427E", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    {1, "93B885ADFE0DA089CDF634904FD59F71", "5BA93C9DB0CFF93F52B521D7420E43F6EDA2784F"},
    {3, "B95F67F61EBB03619622D798F45FC2D3", "0C7A623FD2BBC05B06423BE359E4021D36E721AD"},
    {55, "6912EE65FFF2D9F9CE2508CDDF8BCDA0", "8AE2D46729CFE68FF927AF5EEC9C7D1B66D65AC2"},
    {56, "51FDD1ACDA72405DFDFA03FCB85896D7", "636E2EC698DAC903498E648BD2F3AF641D3C88CB"},
    {57, "5320EF4C17EF34A0CF2DB763338D25EB", "7CB1330F35244B57437539253304EA78A6B7C443"},
    {63, "48A6295221902E8E0938F773A7185E72", "6D942DA0C4392B123528F2905C713A3CE28364BD"},
    {64, "B2D3F56BC197FD985D5965079B5E7148", "C6138D514FFA2135BFCE0ED0B8FAC65669917EC7"},
    {65, "8BD7053801C768420FAF816FADBA971C", "69BD728AD6E13CD76FF19751FDE427B00E395746"},
    {119, "1C772251899A7FF007400B888D6B2042", "41C89D06001BAB4AB78736B44EFE7CE18CE6AE08"},
    {120, "B7BA1EFC6022E9ED272F00B8831E26E6", "D3DBD653BD8597B7475321B60A36891278E6A04A"},
    {127, "8402B21E7BC7906493BAE0DAC017F1F9", "89D7312A903F65CD2B3E34A975E55DBEA9033353"},
    {128, "37EFF01866BA3F538421B30B7CBEFCAC", "E6434BC401F98603D7EDA504790C98C67385D535"},
    {129, "46F986692847558FC38B0CECE591C20F", "3352E41CC30B40AE80108970492B21014049E625"},
    {1000, "A24F1E3EF66950E1327F210E3997BA2C", "C9C960A0B925474FAB83942CC27D504FC24AC37B"},
    {4103, "BF1B196137A8E82CE610B7061A2FA3F9", "FE0D8E2C6BAF868815A723B85AEB54A0F40490C9"},
    {65537, "4C2641C7FE5C93D3AED7C406629FF0AB", "74C69F8E2C886F87F68D52D16C30E9B4790513C9"},
};

const GeneratedDigest& DigestOfLength(std::size_t length) {
    for (const GeneratedDigest& d : GeneratedDigests) {
        if (d.length == length) {
            return d;
        }
    }
    std::printf("no table row for length %zu\n", length);
    return GeneratedDigests[0];
}

void GeneratedMessages() {
    for (const GeneratedDigest& d : GeneratedDigests) {
        const Bytes message = Generated(d.length);
        const std::string what = "generated " + std::to_string(d.length) + " bytes";
        CheckEqual(Md5InPieces(message, {}), std::string(d.md5), "MD5 of " + what);
        CheckEqual(Md5InPieces(message, CyclingCuts(d.length)), std::string(d.md5),
                   "MD5 of " + what + " in pieces");
        CheckEqual(Sha1InPieces(message, {}), std::string(d.sha1), "SHA-1 of " + what);
        CheckEqual(Sha1InPieces(message, CyclingCuts(d.length)), std::string(d.sha1),
                   "SHA-1 of " + what + " in pieces");
    }
}

// Every split of a message into two pieces, and into three with a call of length 0 between,
// gives the digest of the whole.
void SplitsAnywhere() {
    {
        const GeneratedDigest& d = DigestOfLength(1000);
        const Bytes message = Generated(d.length);
        int md5Wrong = 0;
        int sha1Wrong = 0;
        for (std::size_t cut = 0; cut <= message.size(); ++cut) {
            md5Wrong += Md5InPieces(message, {cut}) != d.md5;
            sha1Wrong += Sha1InPieces(message, {cut, cut}) != d.sha1;
        }
        Check(md5Wrong == 0, "MD5 of 1000 bytes split in two: " + std::to_string(md5Wrong) +
                                 " splits give another digest");
        Check(sha1Wrong == 0, "SHA-1 of 1000 bytes split in two: " + std::to_string(sha1Wrong) +
                                  " splits give another digest");
    }
    const GeneratedDigest& d = DigestOfLength(129);
    const Bytes message = Generated(d.length);
    int md5Wrong = 0;
    int sha1Wrong = 0;
    for (std::size_t first = 0; first <= message.size(); ++first) {
        for (std::size_t second = first; second <= message.size(); ++second) {
            md5Wrong += Md5InPieces(message, {first, first, second}) != d.md5;
            sha1Wrong += Sha1InPieces(message, {first, second, second}) != d.sha1;
        }
    }
    Check(md5Wrong == 0, "MD5 of 129 bytes split in three: " + std::to_string(md5Wrong) +
                             " splits give another digest");
    Check(sha1Wrong == 0, "SHA-1 of 129 bytes split in three: " + std::to_string(sha1Wrong) +
                              " splits give another digest");
}

void Sha1InPlace() {
    struct Case {
        const char* what;
        std::size_t waiting;                    // bytes fed before the call
        std::size_t length;                     // bytes of the call
        std::vector<std::size_t> blocksInPlace; // offsets of the blocks compressed where they lie
    };
    const Case cases[] = {
        {"64 bytes on a fresh record are copied", 0, 64, {}},
        {"128 bytes: the second block in place", 0, 128, {64}},
        {"10 waiting, 118 bytes: bytes 54 to 117 in place", 10, 118, {54}},
        {"10 waiting, 300 bytes: three blocks in place, the tail copied", 10, 300, {54, 118, 182}},
        {"63 waiting, 1 byte: copied", 63, 1, {}},
    };
    for (const Case& c : cases) {
        Bytes before = Generated(c.length);
        for (auto& b : before) {
            b = static_cast<std::uint8_t>(b * 7 + 1);
        }
        Bytes expected = before;
        for (std::size_t offset : c.blocksInPlace) {
            const Bytes schedule = Sha1ScheduleLeftInPlace(before.data() + offset);
            std::copy(schedule.begin(), schedule.end(), expected.begin() + offset);
        }
        Sha1Context context;
        Sha1Init(&context);
        Bytes waiting = Generated(c.waiting);
        Sha1Update(&context, waiting.data(), static_cast<std::uint32_t>(waiting.size()));
        Bytes data = before;
        Sha1Update(&context, data.data(), static_cast<std::uint32_t>(data.size()));
        Check(data == expected, std::string("Sha1Update in place: ") + c.what);

        // The digest is still that of the bytes as they were.
        Bytes whole = waiting;
        whole.insert(whole.end(), before.begin(), before.end());
        std::array<std::uint8_t, Sha1DigestLength> digest;
        Sha1Final(digest.data(), &context);
        CheckEqual(Hex(digest.data(), digest.size()), Sha1InPieces(whole, {}),
                   std::string("SHA-1 after the call in place: ") + c.what);
    }

    Bytes block = Generated(64);
    const Bytes expected = Sha1ScheduleLeftInPlace(block.data());
    std::array<std::uint32_t, 5> state{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    Sha1Transform(state, block.data());
    Check(block == expected, "Sha1Transform leaves W[64..79] little-endian in the block");
}

void Sha1FinalWipes() {
    Sha1Context context;
    Sha1Init(&context);
    Bytes message = Generated(100);
    Sha1Update(&context, message.data(), static_cast<std::uint32_t>(message.size()));
    std::array<std::uint8_t, 32> digest;
    digest.fill(0xA5);
    Sha1Final(digest.data(), &context);
    std::array<std::uint8_t, sizeof context> zero{};
    Check(std::memcmp(&context, zero.data(), sizeof context) == 0,
          "Sha1Final leaves every byte of the record zero");
    bool untouched = true;
    for (std::size_t k = Sha1DigestLength; k < digest.size(); ++k) {
        untouched = untouched && digest[k] == 0xA5;
    }
    Check(untouched, "Sha1Final writes nothing after the twentieth digest byte");
}

// A bit count set by hand, just below a carry into the high word: the update must carry, and
// the final must append that count as the standard lays it out (MD5 low word first, each word
// least significant byte first; SHA-1 high word first, most significant byte first). The
// reference finish feeds the padding and the length bytes itself, built here with shifts.
void HandSetBitCount() {
    constexpr std::uint32_t low = 0xFFFFFC00;
    constexpr std::uint32_t high = 0x01020307;
    const Bytes message = Generated(200);
    // 200 bytes are 1600 bits: the low word wraps and the high word gains one.
    constexpr std::uint64_t count = (std::uint64_t{high} << 32 | low) + 1600;

    auto lengthBytes = [](std::uint64_t bits, bool bigEndian) {
        Bytes bytes(8);
        for (std::size_t k = 0; k < 8; ++k) {
            bytes[bigEndian ? 7 - k : k] = static_cast<std::uint8_t>(bits >> (8 * k));
        }
        return bytes;
    };
    auto padding = [](std::uint64_t bits) {
        Bytes bytes{0x80};
        while ((bits / 8 + bytes.size()) % 64 != 56) {
            bytes.push_back(0);
        }
        return bytes;
    };

    Md5Context md5;
    Md5Init(&md5);
    md5.bitCount = {low, high};
    Md5Update(&md5, message.data(), static_cast<std::uint32_t>(message.size()));
    Check(md5.bitCount[0] == static_cast<std::uint32_t>(count) &&
              md5.bitCount[1] == static_cast<std::uint32_t>(count >> 32),
          "Md5Update carries into the high word of the count");
    Md5Context reference = md5;
    Md5Final(&md5);
    Bytes tail = padding(count);
    const Bytes md5Length = lengthBytes(count, false);
    tail.insert(tail.end(), md5Length.begin(), md5Length.end());
    Md5Update(&reference, tail.data(), static_cast<std::uint32_t>(tail.size()));
    std::array<std::uint8_t, Md5DigestLength> md5Digest;
    for (std::size_t k = 0; k < md5Digest.size(); ++k) {
        md5Digest[k] = static_cast<std::uint8_t>(reference.state[k / 4] >> (8 * (k % 4)));
    }
    CheckEqual(Hex(md5.digest.data(), md5.digest.size()), Hex(md5Digest.data(), md5Digest.size()),
               "Md5Final appends a hand-set count low word first, least significant byte first");

    Sha1Context sha1;
    Sha1Init(&sha1);
    sha1.bitCount = {low, high};
    Bytes data = message;
    Sha1Update(&sha1, data.data(), static_cast<std::uint32_t>(data.size()));
    Check(sha1.bitCount[0] == static_cast<std::uint32_t>(count) &&
              sha1.bitCount[1] == static_cast<std::uint32_t>(count >> 32),
          "Sha1Update carries into the high word of the count");
    Sha1Context sha1Reference = sha1;
    std::array<std::uint8_t, Sha1DigestLength> digest;
    Sha1Final(digest.data(), &sha1);
    tail = padding(count);
    const Bytes sha1Length = lengthBytes(count, true);
    tail.insert(tail.end(), sha1Length.begin(), sha1Length.end());
    Sha1Update(&sha1Reference, tail.data(), static_cast<std::uint32_t>(tail.size()));
    std::array<std::uint8_t, Sha1DigestLength> referenceDigest;
    for (std::size_t k = 0; k < referenceDigest.size(); ++k) {
        referenceDigest[k] =
            static_cast<std::uint8_t>(sha1Reference.state[k / 4] >> (8 * (3 - k % 4)));
    }
    CheckEqual(Hex(digest.data(), digest.size()),
               Hex(referenceDigest.data(), referenceDigest.size()),
               "Sha1Final appends a hand-set count high word first, most significant byte first");
}

} // namespace

// Lengths around the padding boundaries and across several blocks, each batch longer than the
// widest backend, so that lanes take new messages while others are mid-message.
void LaneDigests() {
    std::vector<Bytes> messages;
    for (std::size_t length = 0; length < 300; length += 1 + length / 16) {
        Bytes message(length);
        for (std::size_t k = 0; k < length; ++k) {
            message[k] = static_cast<std::uint8_t>((k * 7 + length) % 251);
        }
        messages.push_back(message);
    }
    const std::vector<LaneMessage> views(messages.begin(), messages.end());
    for (const LaneLevel level : {LaneLevel::Portable, LaneLevel::Avx2, LaneLevel::Avx512}) {
        if (!LaneLevelAvailable(level)) {
            continue;
        }
        std::vector<Md5Digest> md5(messages.size());
        std::vector<Sha1Digest> sha1(messages.size());
        Md5ManyOn(level, views, md5);
        Sha1ManyOn(level, views, sha1);
        std::size_t md5Wrong = 0;
        std::size_t sha1Wrong = 0;
        for (std::size_t k = 0; k < messages.size(); ++k) {
            md5Wrong += Hex(md5[k].data(), md5[k].size()) != Md5InPieces(messages[k], {});
            sha1Wrong += Hex(sha1[k].data(), sha1[k].size()) != Sha1InPieces(messages[k], {});
        }
        const std::string name(LaneLevelName(level));
        Check(md5Wrong == 0, "Md5Many on " + name + ": " + std::to_string(md5Wrong) + " wrong");
        Check(sha1Wrong == 0, "Sha1Many on " + name + ": " + std::to_string(sha1Wrong) + " wrong");
    }
}

int main() {
    std::printf("host byte order: %s\n",
                std::endian::native == std::endian::big ? "big-endian" : "little-endian");
    KnownVectors();
    GeneratedMessages();
    SplitsAnywhere();
    Sha1InPlace();
    Sha1FinalWipes();
    HandSetBitCount();
    LaneDigests();
    Check(md5CallsThatChangedTheirData == 0,
          "Md5Update left the caller's data unchanged in every call above");
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
