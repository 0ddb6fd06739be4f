// The lane digests against the one-message engines and OpenSSL's libcrypto, on every backend this
// processor runs. The input describes a batch of messages of mixed lengths, so that lanes end at
// different blocks, take over new messages, and leave a last group of lanes partly idle. Each
// message lies either in an allocation of its own, starting at a chosen distance from an aligned
// address, or in the fuzzer's input buffer itself, often ending at its last byte; both end where
// the sanitizer sees a read past them. Md5ManyOn, Sha1ManyOn and Md5Sha1ManyOn must give the
// digests of both references, write no slot past the spans they were given (nor, for both at
// once, past the shorter one) and change no message byte.
//
// Input layout: byte 0 shapes the batch (bits 0-5: the message count, 1 to MaxMessages; bits 6-7:
// the regime, see Regime), then two bytes per message (see Describe), then the payload that fills
// the messages which have allocations of their own. Missing bytes read as zero.
#include "digest/LaneEngine.h"
#include "digest/Md5func7.h"
#include "digest/Sha1.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr std::size_t MaxMessages = 40; // two groups of 16 lanes and a partial third
constexpr std::size_t MaxMisalignment = 15;
constexpr std::uint8_t DigestGuard = 0xA5; // fills every digest slot before each call

// Block remainders where padding changes shape: the mark and length fit (up to 55), the length
// spills into another block (56 to 63), or the message ends on a block boundary (0).
constexpr std::array<std::size_t, 7> Remainders = {0, 55, 56, 63, 1, 54, 57};

enum class Regime {
    AsDescribed,  // each message as its two bytes say
    AllShort,     // every length cut to at most 55 bytes: the one-block kernels get whole groups
    SameBlocks,   // every message has the whole blocks of the first: lanes run and end together
    FewerDigests, // each digest span is shorter than the message span
};

constexpr LaneLevel Levels[] = {LaneLevel::Portable, LaneLevel::Avx2, LaneLevel::Avx512};

enum class Placement {
    OwnAligned,    // an allocation of exactly the message's length
    OwnMisaligned, // the same, starting some bytes past an aligned address
    InputEnd,      // the last bytes of the fuzzer's input
    InputOffset,   // bytes of the fuzzer's input from a chosen offset
};

struct Description {
    Placement placement;
    std::size_t blocks;    // whole 64-byte blocks
    std::size_t remainder; // bytes after them
    std::size_t misalignment;
    std::size_t offset; // into the input, before clamping
};

// The two bytes of one message: `first` bits 0-2 pick the remainder (7: the low six bits of
// `second`), bits 3-5 the whole blocks (0 to 4; 5 to 20; 16 to 79 for long messages that make
// the other lanes wait), bits 6-7 the placement. `second` also gives the misalignment and offset.
Description Describe(std::uint8_t first, std::uint8_t second) {
    Description d{};
    const std::size_t remainderChoice = first & 7;
    d.remainder = remainderChoice < Remainders.size() ? Remainders[remainderChoice] : second & 63;
    const std::size_t blockChoice = (first >> 3) & 7;
    d.blocks = blockChoice <= 4   ? blockChoice
               : blockChoice <= 6 ? 5 + second % 16
                                  : 16 + second % 64;
    d.placement = static_cast<Placement>(first >> 6);
    d.misalignment = 1 + (second >> 2) % MaxMisalignment;
    d.offset = second;
    return d;
}

void Fail(const std::string& what) {
    std::fprintf(stderr, "mismatch: %s\n", what.c_str());
    std::abort();
}

void Check(bool good, const char* what) {
    if (!good) {
        Fail(what);
    }
}

template<std::size_t N>
std::array<std::uint8_t, N> Oracle(const EVP_MD* algorithm,
                                   const std::vector<std::uint8_t>& bytes) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    Check(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, algorithm, nullptr) == 1,
          "EVP_Digest failed");
    Check(length == N, "OpenSSL gave a digest of another length");
    std::array<std::uint8_t, N> out;
    std::copy_n(digest.begin(), N, out.begin());
    return out;
}

Md5Digest EngineMd5(const std::vector<std::uint8_t>& bytes) {
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    Md5Final(&context);
    return context.digest;
}

// Sha1Update overwrites the whole blocks it compresses in place, so it gets a copy.
Sha1Digest EngineSha1(std::vector<std::uint8_t> bytes) {
    Sha1Context context;
    Sha1Init(&context);
    Sha1Update(&context, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    Sha1Digest digest;
    Sha1Final(digest.data(), &context);
    return digest;
}

// What a failing batch looked like, for the report.
std::string Shape(const std::vector<LaneMessage>& messages) {
    std::string text = std::to_string(messages.size()) + " messages of lengths";
    for (const LaneMessage& message : messages) {
        text += ' ' + std::to_string(message.size());
    }
    return text;
}

// As many slots as messages, so that a write past the last one is a sanitizer report, each
// holding the guard, so that a slot left unwritten shows.
template<class Digest>
std::vector<Digest> GuardedSlots(std::size_t count) {
    std::vector<Digest> slots(count);
    for (Digest& slot : slots) {
        slot.fill(DigestGuard);
    }
    return slots;
}

// The first `written` slots must hold the references' digests, the others still the guard.
template<class Digest>
void CheckSlots(const std::string& call, const std::vector<LaneMessage>& messages,
                const std::vector<Digest>& slots, const std::vector<Digest>& expected,
                std::size_t spanSize, std::size_t written) {
    for (std::size_t k = 0; k < slots.size(); ++k) {
        Digest wanted;
        wanted.fill(DigestGuard);
        if (k < written) {
            wanted = expected[k];
        }
        if (slots[k] != wanted) {
            Fail(call + (k < written ? ": wrong digest of message " : ": wrote slot ") +
                 std::to_string(k) + " of a span of " + std::to_string(spanSize) + " (" +
                 Shape(messages) + ")");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto at = [&](std::size_t index) -> std::uint8_t {
        return index < size ? data[index] : 0;
    };
    const std::size_t count = 1 + (at(0) & 63) % MaxMessages;
    const auto regime = static_cast<Regime>(at(0) >> 6);
    const std::size_t headerLength = 1 + 2 * count;
    // The payload; without one, the messages of their own are filled from the whole input.
    const std::uint8_t* payload = data + std::min(size, headerLength);
    std::size_t payloadLength = size - std::min(size, headerLength);
    if (payloadLength == 0) {
        payload = data;
        payloadLength = size;
    }

    std::vector<Description> descriptions(count);
    for (std::size_t k = 0; k < count; ++k) {
        descriptions[k] = Describe(at(1 + 2 * k), at(2 + 2 * k));
        if (regime == Regime::AllShort) {
            descriptions[k].blocks = 0;
            descriptions[k].remainder %= 56;
        } else if (regime == Regime::SameBlocks) {
            descriptions[k].blocks = descriptions[0].blocks;
        }
    }
    // Each algorithm's span, shorter than the batch in that regime: 0 to count - 1 slots.
    const bool fewer = regime == Regime::FewerDigests;
    const std::size_t md5Slots = fewer ? at(2) % count : count;
    const std::size_t sha1Slots = fewer ? at(4) % count : count;

    std::vector<std::unique_ptr<std::uint8_t[]>> allocations;
    std::vector<LaneMessage> messages;
    std::vector<std::vector<std::uint8_t>> originals; // what each message held before the calls
    for (std::size_t k = 0; k < count; ++k) {
        const Description& d = descriptions[k];
        std::size_t length = 64 * d.blocks + d.remainder;
        LaneMessage message;
        if (d.placement == Placement::InputEnd || d.placement == Placement::InputOffset) {
            const std::size_t offset = d.placement == Placement::InputEnd
                                           ? size - std::min(length, size)
                                           : std::min(d.offset, size);
            length = std::min(length, size - offset);
            // An empty message at the input's end still gets a real address, where one is.
            message = LaneMessage(size > 0 ? data + offset : nullptr, length);
        } else if (length == 0 && d.placement == Placement::OwnAligned) {
            message = LaneMessage(); // a null pointer: an empty span has no bytes to point at
        } else {
            const std::size_t misalignment =
                d.placement == Placement::OwnMisaligned ? d.misalignment : 0;
            auto& block = allocations.emplace_back(new std::uint8_t[misalignment + length]);
            std::uint8_t* bytes = block.get() + misalignment;
            // Payload bytes, changed by the message and block numbers, so that no two messages
            // and no two blocks of one message are alike by chance of a short payload.
            for (std::size_t i = 0; i < length; ++i) {
                const std::uint8_t source =
                    payloadLength > 0 ? payload[(k + i) % payloadLength] : 0;
                bytes[i] = static_cast<std::uint8_t>(source ^ (k * 0x9D + (i / 64) * 0x3B + 1));
            }
            message = LaneMessage(bytes, length);
        }
        messages.push_back(message);
        originals.emplace_back(message.begin(), message.end());
    }

    std::vector<Md5Digest> md5Expected(count);
    std::vector<Sha1Digest> sha1Expected(count);
    for (std::size_t k = 0; k < count; ++k) {
        md5Expected[k] = EngineMd5(originals[k]);
        sha1Expected[k] = EngineSha1(originals[k]);
        if (md5Expected[k] != Oracle<Md5DigestLength>(EVP_md5(), originals[k])) {
            Fail("Md5Init/Update/Final differs from OpenSSL on message " + std::to_string(k));
        }
        if (sha1Expected[k] != Oracle<Sha1DigestLength>(EVP_sha1(), originals[k])) {
            Fail("Sha1Init/Update/Final differs from OpenSSL on message " + std::to_string(k));
        }
    }

    const std::span<const LaneMessage> batch(messages);
    for (const LaneLevel level : Levels) {
        if (!LaneLevelAvailable(level)) {
            continue;
        }
        const std::string on = " on " + std::string(LaneLevelName(level));

        auto md5 = GuardedSlots<Md5Digest>(count);
        Md5ManyOn(level, batch, std::span(md5.data(), md5Slots));
        CheckSlots("Md5ManyOn" + on, messages, md5, md5Expected, md5Slots, md5Slots);

        auto sha1 = GuardedSlots<Sha1Digest>(count);
        Sha1ManyOn(level, batch, std::span(sha1.data(), sha1Slots));
        CheckSlots("Sha1ManyOn" + on, messages, sha1, sha1Expected, sha1Slots, sha1Slots);

        // Both at once digest only the messages that have a slot in both spans.
        const std::size_t both = std::min(md5Slots, sha1Slots);
        md5 = GuardedSlots<Md5Digest>(count);
        sha1 = GuardedSlots<Sha1Digest>(count);
        Md5Sha1ManyOn(level, batch, std::span(md5.data(), md5Slots),
                      std::span(sha1.data(), sha1Slots));
        CheckSlots("Md5Sha1ManyOn (MD5)" + on, messages, md5, md5Expected, md5Slots, both);
        CheckSlots("Md5Sha1ManyOn (SHA-1)" + on, messages, sha1, sha1Expected, sha1Slots, both);
    }

    // The input buffer's own bytes are libFuzzer's to guard; these check the allocations too.
    for (std::size_t k = 0; k < count; ++k) {
        if (!std::equal(messages[k].begin(), messages[k].end(), originals[k].begin(),
                        originals[k].end())) {
            Fail("the lane digests changed the bytes of message " + std::to_string(k));
        }
    }
    return 0;
}
