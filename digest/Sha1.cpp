// The SHA-1 engine of FIPS 180-1. Whole blocks are compressed where they lie in the caller's
// buffer and the message schedule is kept in the block being compressed, so the engine needs no
// copy of a block and no schedule array; the price is that those blocks are overwritten.
// Sha1Final wipes the record and its own copy of the length.
#include "digest/Sha1.h"

#include "digest/ByteOrder.h"
#include "digest/CompilerHints.h"
#include "digest/DigestConstants.h"
#include "digest/Sha1Backends.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

namespace {

constexpr std::uint8_t PadByte = 0x80;
constexpr std::uint8_t ZeroByte = 0x00;

constexpr const auto& K = Sha1K;

// Step functions, in forms equivalent to the standard's (b & c) | (~b & d) and
// (b & c) | (b & d) | (c & d) with fewer operations.
constexpr std::uint32_t Ch(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return d ^ (b & (c ^ d));
}
constexpr std::uint32_t Parity(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return b ^ c ^ d;
}
constexpr std::uint32_t Maj(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return (b & c) | (d & (b | c));
}

// The step helpers are forced inline: with 80 call sites GCC otherwise leaves Expand as a call,
// which costs about a third of the throughput.

// Slot t mod 16 of the block holds W[t] little-endian once step t has produced it.
QUORBEL_ALWAYS_INLINE inline std::uint8_t* Slot(std::uint8_t* block, int t) {
    return block + 4 * (t & 15);
}

// Steps 0 to 15: W[t] is the big-endian reading of block word t, written back in place.
QUORBEL_ALWAYS_INLINE inline std::uint32_t Load(std::uint8_t* block, int t) {
    const std::uint32_t w = Load32Be(Slot(block, t));
    Store32Le(Slot(block, t), w);
    return w;
}

// Steps 16 to 79: W[t] replaces W[t - 16] in its slot.
QUORBEL_ALWAYS_INLINE inline std::uint32_t Expand(std::uint8_t* block, int t) {
    const std::uint32_t w =
        std::rotl(Load32Le(Slot(block, t - 3)) ^ Load32Le(Slot(block, t - 8)) ^
                      Load32Le(Slot(block, t - 14)) ^ Load32Le(Slot(block, t - 16)),
                  1);
    Store32Le(Slot(block, t), w);
    return w;
}

// One step with the working words renamed instead of moved: the caller rotates the five names
// by one position per step, so after five steps every word is back under its own name.
template<auto f>
QUORBEL_ALWAYS_INLINE inline void Step(std::uint32_t a, std::uint32_t& b, std::uint32_t c,
                                       std::uint32_t d, std::uint32_t& e, std::uint32_t k,
                                       std::uint32_t w) {
    e += std::rotl(a, 5) + f(b, c, d) + k + w;
    b = std::rotl(b, 30);
}

// Zeroes memory that is about to go out of use, and keeps the compiler from dropping the stores
// as dead.
void Wipe(void* memory, std::size_t size) {
    std::memset(memory, 0, size);
    KeepStores(memory);
}

} // namespace

void Sha1Init(Sha1Context* context) {
    context->state = Sha1InitialState;
    context->bitCount = {0, 0};
}

namespace {

// The body of Sha1Update, inlined into Sha1Final too, where its one-byte calls then cost a few
// instructions each instead of a call and a general copy.
QUORBEL_ALWAYS_INLINE inline void Append(Sha1Context* context, std::uint8_t* data,
                                         std::uint32_t length) {
    std::uint32_t waiting = (context->bitCount[0] >> 3) & 63;

    const std::uint32_t bits = length << 3;
    const std::uint32_t lowBits = context->bitCount[0] + bits;
    const std::uint32_t highBits = context->bitCount[1] + (lowBits < bits ? 1 : 0) + (length >> 29);

    std::uint32_t i = 0;
    if (waiting + length > 63) {
        const std::uint32_t head = 64 - waiting;
        std::copy_n(data, head, context->block.begin() + waiting);
        Sha1Transform(context->state, context->block.data());
        // Every further whole block is compressed where it lies, without a copy.
        for (i = head; i + 63 < length; i += 64) {
            Sha1Transform(context->state, data + i);
        }
        waiting = 0;
    }
    std::copy_n(data + i, length - i, context->block.begin() + waiting);

    // The count is stored after the bytes: a byte store may alias it, so storing the count last
    // lets Sha1Final's one-byte updates keep it in a register instead of reloading it each time.
    context->bitCount[0] = lowBits;
    context->bitCount[1] = highBits;
}

} // namespace

void Sha1Update(Sha1Context* context, std::uint8_t* data, std::uint32_t length) {
    Append(context, data, length);
}

void Sha1Final(std::uint8_t* digest, Sha1Context* context) {
    std::array<std::uint8_t, 8> lengthBytes;
    Store32Be(&lengthBytes[0], context->bitCount[1]);
    Store32Be(&lengthBytes[4], context->bitCount[0]);

    // One byte per update: an update may write its data, so each call gets a fresh copy.
    std::uint8_t pad = PadByte;
    Append(context, &pad, 1);
    while ((context->bitCount[0] & 504) != 448) {
        std::uint8_t zero = ZeroByte;
        Append(context, &zero, 1);
    }
    // 56 bytes wait, so the length completes the last block; being copied, it stays intact.
    Append(context, lengthBytes.data(), 8);

    for (std::size_t k = 0; k < context->state.size(); ++k) {
        Store32Be(digest + 4 * k, context->state[k]);
    }

    Wipe(context->block.data(), sizeof context->block);
    Wipe(context->state.data(), sizeof context->state);
    Wipe(context->bitCount.data(), sizeof context->bitCount);
    Wipe(lengthBytes.data(), sizeof lengthBytes);
}

namespace {

// The SHA-extension switch: Unset until a program sets it, and then the processor decides. Being
// constant-initialised, it holds before any other file's static initialisation can transform; a
// relaxed atomic, it costs a plain load per block and a set before the threads start is seen by
// all of them.
constexpr signed char ShaNiUnset = -1;
std::atomic<signed char> ShaNiSwitch{ShaNiUnset};

} // namespace

bool Sha1UseShaNi(bool on) {
    const bool used = on && Sha1ShaNiAvailable();
    ShaNiSwitch.store(used ? 1 : 0, std::memory_order_relaxed);
    return used;
}

bool Sha1ShaNiInUse() {
    const signed char on = ShaNiSwitch.load(std::memory_order_relaxed);
    return on == ShaNiUnset ? Sha1ShaNiAvailable() : on != 0;
}

void Sha1Transform(std::array<std::uint32_t, 5>& state, std::uint8_t* block) {
    if (Sha1ShaNiInUse()) {
        Sha1TransformShaNi(state, block);
    } else {
        Sha1TransformPortable(state, block);
    }
}

void Sha1TransformPortable(std::array<std::uint32_t, 5>& state, std::uint8_t* block) {
    std::uint32_t a = state[0];
    std::uint32_t b = state[1];
    std::uint32_t c = state[2];
    std::uint32_t d = state[3];
    std::uint32_t e = state[4];

    Step<Ch>(a, b, c, d, e, K[0], Load(block, 0));
    Step<Ch>(e, a, b, c, d, K[0], Load(block, 1));
    Step<Ch>(d, e, a, b, c, K[0], Load(block, 2));
    Step<Ch>(c, d, e, a, b, K[0], Load(block, 3));
    Step<Ch>(b, c, d, e, a, K[0], Load(block, 4));
    Step<Ch>(a, b, c, d, e, K[0], Load(block, 5));
    Step<Ch>(e, a, b, c, d, K[0], Load(block, 6));
    Step<Ch>(d, e, a, b, c, K[0], Load(block, 7));
    Step<Ch>(c, d, e, a, b, K[0], Load(block, 8));
    Step<Ch>(b, c, d, e, a, K[0], Load(block, 9));
    Step<Ch>(a, b, c, d, e, K[0], Load(block, 10));
    Step<Ch>(e, a, b, c, d, K[0], Load(block, 11));
    Step<Ch>(d, e, a, b, c, K[0], Load(block, 12));
    Step<Ch>(c, d, e, a, b, K[0], Load(block, 13));
    Step<Ch>(b, c, d, e, a, K[0], Load(block, 14));
    Step<Ch>(a, b, c, d, e, K[0], Load(block, 15));
    Step<Ch>(e, a, b, c, d, K[0], Expand(block, 16));
    Step<Ch>(d, e, a, b, c, K[0], Expand(block, 17));
    Step<Ch>(c, d, e, a, b, K[0], Expand(block, 18));
    Step<Ch>(b, c, d, e, a, K[0], Expand(block, 19));

    Step<Parity>(a, b, c, d, e, K[1], Expand(block, 20));
    Step<Parity>(e, a, b, c, d, K[1], Expand(block, 21));
    Step<Parity>(d, e, a, b, c, K[1], Expand(block, 22));
    Step<Parity>(c, d, e, a, b, K[1], Expand(block, 23));
    Step<Parity>(b, c, d, e, a, K[1], Expand(block, 24));
    Step<Parity>(a, b, c, d, e, K[1], Expand(block, 25));
    Step<Parity>(e, a, b, c, d, K[1], Expand(block, 26));
    Step<Parity>(d, e, a, b, c, K[1], Expand(block, 27));
    Step<Parity>(c, d, e, a, b, K[1], Expand(block, 28));
    Step<Parity>(b, c, d, e, a, K[1], Expand(block, 29));
    Step<Parity>(a, b, c, d, e, K[1], Expand(block, 30));
    Step<Parity>(e, a, b, c, d, K[1], Expand(block, 31));
    Step<Parity>(d, e, a, b, c, K[1], Expand(block, 32));
    Step<Parity>(c, d, e, a, b, K[1], Expand(block, 33));
    Step<Parity>(b, c, d, e, a, K[1], Expand(block, 34));
    Step<Parity>(a, b, c, d, e, K[1], Expand(block, 35));
    Step<Parity>(e, a, b, c, d, K[1], Expand(block, 36));
    Step<Parity>(d, e, a, b, c, K[1], Expand(block, 37));
    Step<Parity>(c, d, e, a, b, K[1], Expand(block, 38));
    Step<Parity>(b, c, d, e, a, K[1], Expand(block, 39));

    Step<Maj>(a, b, c, d, e, K[2], Expand(block, 40));
    Step<Maj>(e, a, b, c, d, K[2], Expand(block, 41));
    Step<Maj>(d, e, a, b, c, K[2], Expand(block, 42));
    Step<Maj>(c, d, e, a, b, K[2], Expand(block, 43));
    Step<Maj>(b, c, d, e, a, K[2], Expand(block, 44));
    Step<Maj>(a, b, c, d, e, K[2], Expand(block, 45));
    Step<Maj>(e, a, b, c, d, K[2], Expand(block, 46));
    Step<Maj>(d, e, a, b, c, K[2], Expand(block, 47));
    Step<Maj>(c, d, e, a, b, K[2], Expand(block, 48));
    Step<Maj>(b, c, d, e, a, K[2], Expand(block, 49));
    Step<Maj>(a, b, c, d, e, K[2], Expand(block, 50));
    Step<Maj>(e, a, b, c, d, K[2], Expand(block, 51));
    Step<Maj>(d, e, a, b, c, K[2], Expand(block, 52));
    Step<Maj>(c, d, e, a, b, K[2], Expand(block, 53));
    Step<Maj>(b, c, d, e, a, K[2], Expand(block, 54));
    Step<Maj>(a, b, c, d, e, K[2], Expand(block, 55));
    Step<Maj>(e, a, b, c, d, K[2], Expand(block, 56));
    Step<Maj>(d, e, a, b, c, K[2], Expand(block, 57));
    Step<Maj>(c, d, e, a, b, K[2], Expand(block, 58));
    Step<Maj>(b, c, d, e, a, K[2], Expand(block, 59));

    Step<Parity>(a, b, c, d, e, K[3], Expand(block, 60));
    Step<Parity>(e, a, b, c, d, K[3], Expand(block, 61));
    Step<Parity>(d, e, a, b, c, K[3], Expand(block, 62));
    Step<Parity>(c, d, e, a, b, K[3], Expand(block, 63));
    Step<Parity>(b, c, d, e, a, K[3], Expand(block, 64));
    Step<Parity>(a, b, c, d, e, K[3], Expand(block, 65));
    Step<Parity>(e, a, b, c, d, K[3], Expand(block, 66));
    Step<Parity>(d, e, a, b, c, K[3], Expand(block, 67));
    Step<Parity>(c, d, e, a, b, K[3], Expand(block, 68));
    Step<Parity>(b, c, d, e, a, K[3], Expand(block, 69));
    Step<Parity>(a, b, c, d, e, K[3], Expand(block, 70));
    Step<Parity>(e, a, b, c, d, K[3], Expand(block, 71));
    Step<Parity>(d, e, a, b, c, K[3], Expand(block, 72));
    Step<Parity>(c, d, e, a, b, K[3], Expand(block, 73));
    Step<Parity>(b, c, d, e, a, K[3], Expand(block, 74));
    Step<Parity>(a, b, c, d, e, K[3], Expand(block, 75));
    Step<Parity>(e, a, b, c, d, K[3], Expand(block, 76));
    Step<Parity>(d, e, a, b, c, K[3], Expand(block, 77));
    Step<Parity>(c, d, e, a, b, K[3], Expand(block, 78));
    Step<Parity>(b, c, d, e, a, K[3], Expand(block, 79));

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;

    // The working words held the chaining values; clear them, and make the clearing stick.
    a = b = c = d = e = 0;
    KeepValue(a);
    KeepValue(b);
    KeepValue(c);
    KeepValue(d);
    KeepValue(e);
}
