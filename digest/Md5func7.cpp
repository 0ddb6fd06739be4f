// Md5func7 — the MD5 engine of RFC 1321 and the unit's shared context pointer. Md5Update copies
// every byte once into the record's block and compresses a block as soon as it is full, so the
// caller's data is only read; Md5Final leaves the digest in the record and clears nothing.
#include "digest/Md5func7.h"

#include "digest/ByteOrder.h"
#include "digest/DigestConstants.h"

#include <algorithm>
#include <bit>

const std::array<std::uint8_t, 64> Md5Padding = {0x80};

Md5Context* CurrentMd5Context = nullptr;

namespace {

// The auxiliary functions, in forms equivalent to RFC 1321's. F = (x & y) | (~x & z) with one
// operation fewer. G's two terms share no bit, so + equals |; the sum lets the compiler add
// y & ~z before x, the word the previous step has just produced, is ready.
constexpr std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return z ^ (x & (y ^ z));
}
constexpr std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return (x & z) + (y & ~z);
}
constexpr std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return x ^ y ^ z;
}
constexpr std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return y ^ (x | ~z);
}

constexpr const auto& T = Md5T;
constexpr const auto& S1 = Md5Shift[0];
constexpr const auto& S2 = Md5Shift[1];
constexpr const auto& S3 = Md5Shift[2];
constexpr const auto& S4 = Md5Shift[3];

// One step: a = b + ((a + f(b, c, d) + x + t) <<< s).
template<auto f>
constexpr std::uint32_t Step(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                             std::uint32_t x, int s, std::uint32_t t) {
    return b + std::rotl(a + f(b, c, d) + x + t, s);
}

void CompressBlock(Md5Context* context) {
    std::array<std::uint32_t, 16> words;
    for (std::size_t k = 0; k < 16; ++k) {
        words[k] = Load32Le(&context->block[4 * k]);
    }
    Md5Transform(context->state, words);
}

} // namespace

void Md5Init(Md5Context* context) {
    context->bitCount = {0, 0};
    context->state = Md5InitialState;
}

void Md5Update(Md5Context* context, const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t waiting = (context->bitCount[0] >> 3) & 63;

    // The whole count advances before any byte is consumed.
    const std::uint32_t bits = length << 3;
    if (context->bitCount[0] + bits < context->bitCount[0]) {
        ++context->bitCount[1];
    }
    context->bitCount[0] += bits;
    context->bitCount[1] += length >> 29;

    // Each byte is copied once; a block is compressed the moment its 64th byte arrives, so
    // fewer than 64 bytes wait between calls.
    while (length > 0) {
        const std::uint32_t n = std::min(length, 64 - waiting);
        std::copy_n(data, n, context->block.begin() + waiting);
        data += n;
        length -= n;
        waiting += n;
        if (waiting == 64) {
            CompressBlock(context);
            waiting = 0;
        }
    }
}

void Md5Final(Md5Context* context) {
    const std::uint32_t lowBits = context->bitCount[0];
    const std::uint32_t highBits = context->bitCount[1];

    // 1 to 64 bytes of padding leave exactly 56 bytes waiting, compressing a block on the way
    // when 56 or more were waiting already.
    const std::uint32_t waiting = (lowBits >> 3) & 63;
    Md5Update(context, Md5Padding.data(), waiting < 56 ? 56 - waiting : 120 - waiting);

    // The length goes straight into the last words; block bytes 56 to 63 are never written.
    std::array<std::uint32_t, 16> words;
    for (std::size_t k = 0; k < 14; ++k) {
        words[k] = Load32Le(&context->block[4 * k]);
    }
    words[14] = lowBits;
    words[15] = highBits;
    Md5Transform(context->state, words);

    for (std::size_t k = 0; k < 4; ++k) {
        Store32Le(&context->digest[4 * k], context->state[k]);
    }
}

void Md5Transform(std::array<std::uint32_t, 4>& state, const std::array<std::uint32_t, 16>& words) {
    const auto& x = words;
    std::uint32_t a = state[0];
    std::uint32_t b = state[1];
    std::uint32_t c = state[2];
    std::uint32_t d = state[3];

    a = Step<F>(a, b, c, d, x[0], S1[0], T[0]);
    d = Step<F>(d, a, b, c, x[1], S1[1], T[1]);
    c = Step<F>(c, d, a, b, x[2], S1[2], T[2]);
    b = Step<F>(b, c, d, a, x[3], S1[3], T[3]);
    a = Step<F>(a, b, c, d, x[4], S1[0], T[4]);
    d = Step<F>(d, a, b, c, x[5], S1[1], T[5]);
    c = Step<F>(c, d, a, b, x[6], S1[2], T[6]);
    b = Step<F>(b, c, d, a, x[7], S1[3], T[7]);
    a = Step<F>(a, b, c, d, x[8], S1[0], T[8]);
    d = Step<F>(d, a, b, c, x[9], S1[1], T[9]);
    c = Step<F>(c, d, a, b, x[10], S1[2], T[10]);
    b = Step<F>(b, c, d, a, x[11], S1[3], T[11]);
    a = Step<F>(a, b, c, d, x[12], S1[0], T[12]);
    d = Step<F>(d, a, b, c, x[13], S1[1], T[13]);
    c = Step<F>(c, d, a, b, x[14], S1[2], T[14]);
    b = Step<F>(b, c, d, a, x[15], S1[3], T[15]);

    a = Step<G>(a, b, c, d, x[1], S2[0], T[16]);
    d = Step<G>(d, a, b, c, x[6], S2[1], T[17]);
    c = Step<G>(c, d, a, b, x[11], S2[2], T[18]);
    b = Step<G>(b, c, d, a, x[0], S2[3], T[19]);
    a = Step<G>(a, b, c, d, x[5], S2[0], T[20]);
    d = Step<G>(d, a, b, c, x[10], S2[1], T[21]);
    c = Step<G>(c, d, a, b, x[15], S2[2], T[22]);
    b = Step<G>(b, c, d, a, x[4], S2[3], T[23]);
    a = Step<G>(a, b, c, d, x[9], S2[0], T[24]);
    d = Step<G>(d, a, b, c, x[14], S2[1], T[25]);
    c = Step<G>(c, d, a, b, x[3], S2[2], T[26]);
    b = Step<G>(b, c, d, a, x[8], S2[3], T[27]);
    a = Step<G>(a, b, c, d, x[13], S2[0], T[28]);
    d = Step<G>(d, a, b, c, x[2], S2[1], T[29]);
    c = Step<G>(c, d, a, b, x[7], S2[2], T[30]);
    b = Step<G>(b, c, d, a, x[12], S2[3], T[31]);

    a = Step<H>(a, b, c, d, x[5], S3[0], T[32]);
    d = Step<H>(d, a, b, c, x[8], S3[1], T[33]);
    c = Step<H>(c, d, a, b, x[11], S3[2], T[34]);
    b = Step<H>(b, c, d, a, x[14], S3[3], T[35]);
    a = Step<H>(a, b, c, d, x[1], S3[0], T[36]);
    d = Step<H>(d, a, b, c, x[4], S3[1], T[37]);
    c = Step<H>(c, d, a, b, x[7], S3[2], T[38]);
    b = Step<H>(b, c, d, a, x[10], S3[3], T[39]);
    a = Step<H>(a, b, c, d, x[13], S3[0], T[40]);
    d = Step<H>(d, a, b, c, x[0], S3[1], T[41]);
    c = Step<H>(c, d, a, b, x[3], S3[2], T[42]);
    b = Step<H>(b, c, d, a, x[6], S3[3], T[43]);
    a = Step<H>(a, b, c, d, x[9], S3[0], T[44]);
    d = Step<H>(d, a, b, c, x[12], S3[1], T[45]);
    c = Step<H>(c, d, a, b, x[15], S3[2], T[46]);
    b = Step<H>(b, c, d, a, x[2], S3[3], T[47]);

    a = Step<I>(a, b, c, d, x[0], S4[0], T[48]);
    d = Step<I>(d, a, b, c, x[7], S4[1], T[49]);
    c = Step<I>(c, d, a, b, x[14], S4[2], T[50]);
    b = Step<I>(b, c, d, a, x[5], S4[3], T[51]);
    a = Step<I>(a, b, c, d, x[12], S4[0], T[52]);
    d = Step<I>(d, a, b, c, x[3], S4[1], T[53]);
    c = Step<I>(c, d, a, b, x[10], S4[2], T[54]);
    b = Step<I>(b, c, d, a, x[1], S4[3], T[55]);
    a = Step<I>(a, b, c, d, x[8], S4[0], T[56]);
    d = Step<I>(d, a, b, c, x[15], S4[1], T[57]);
    c = Step<I>(c, d, a, b, x[6], S4[2], T[58]);
    b = Step<I>(b, c, d, a, x[13], S4[3], T[59]);
    a = Step<I>(a, b, c, d, x[4], S4[0], T[60]);
    d = Step<I>(d, a, b, c, x[11], S4[1], T[61]);
    c = Step<I>(c, d, a, b, x[2], S4[2], T[62]);
    b = Step<I>(b, c, d, a, x[9], S4[3], T[63]);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}
