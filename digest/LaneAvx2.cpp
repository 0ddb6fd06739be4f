// The AVX2 backend of the lane digests: MD5 and SHA-1 compression of eight messages at once, one
// per 32-bit lane of a 256-bit vector. The scheduler calls Md5CompressAvx2 or Sha1CompressAvx2
// with one block description per lane and the chaining words transposed, state[w * 8 + lane],
// and gets them back compressed in place; Md5ShortAvx2, Sha1ShortAvx2 and Md5Sha1ShortAvx2
// digest eight messages of one block each outright, the last one with MD5 and SHA-1 interleaved.
// LaneKernelsOf hands these out only where the processor and its OS run AVX2.
//
// The file builds with the baseline flags of the project: only the functions marked with the
// AVX2 target use the wide registers, so nothing runs them before the processor check.
#include "digest/LaneEngine.h"

#include "digest/ByteOrder.h"
#include "digest/CompilerHints.h"
#include "digest/DigestConstants.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t Lanes = 8;

} // namespace

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <immintrin.h>

namespace {

#define QUORBEL_AVX2_TARGET QUORBEL_ALWAYS_INLINE_FOR("avx2")

// --- Lane arithmetic ---

QUORBEL_AVX2_TARGET inline __m256i Add(__m256i x, __m256i y) {
    return _mm256_add_epi32(x, y);
}
QUORBEL_AVX2_TARGET inline __m256i Xor(__m256i x, __m256i y) {
    return _mm256_xor_si256(x, y);
}
QUORBEL_AVX2_TARGET inline __m256i And(__m256i x, __m256i y) {
    return _mm256_and_si256(x, y);
}
QUORBEL_AVX2_TARGET inline __m256i Or(__m256i x, __m256i y) {
    return _mm256_or_si256(x, y);
}
QUORBEL_AVX2_TARGET inline __m256i Splat(std::uint32_t value) {
    return _mm256_set1_epi32(static_cast<int>(value));
}

// Every step's constant in all eight lanes.
struct WideConstants {
    alignas(32) std::uint32_t md5[64][Lanes];
    alignas(32) std::uint32_t sha1[4][Lanes];
};

constexpr WideConstants MakeWideConstants() {
    WideConstants wide{};
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
        for (std::size_t t = 0; t < 64; ++t) {
            wide.md5[t][lane] = Md5T[t];
        }
        for (std::size_t j = 0; j < 4; ++j) {
            wide.sha1[j][lane] = Sha1K[j];
        }
    }
    return wide;
}

constexpr WideConstants Wide = MakeWideConstants();

// GCC builds a constant vector from an immediate, through a general register and a broadcast:
// three operations, two on the shuffle port, at every step. Behind an address the compiler cannot
// see through, each constant is a load folded into its add instead.
QUORBEL_AVX2_TARGET inline const WideConstants& HiddenConstants() {
    const WideConstants* wide = &Wide;
    __asm__("" : "+r"(wide));
    return *wide;
}

QUORBEL_AVX2_TARGET inline __m256i Load(const std::uint32_t (&lanes)[Lanes]) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
}

// Compilers reorder a chain of adds freely, and GCC starts with the newest operand, which puts
// every add on the critical path between steps. An empty asm fixes a partial sum as it is.
QUORBEL_AVX2_TARGET inline __m256i Settled(__m256i x) {
    __asm__("" : "+x"(x));
    return x;
}

// AVX2 has no rotate. A rotate by 16 is one byte shuffle instead of two shifts and an OR, and a
// shift left by 1 is an add, which runs on more ports than a shift.
template<int s>
QUORBEL_AVX2_TARGET inline __m256i Rotl(__m256i x) {
    if constexpr (s == 16) {
        const __m256i swapHalves =
            _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                             4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
        return _mm256_shuffle_epi8(x, swapHalves);
    } else if constexpr (s == 1) {
        return Or(Add(x, x), _mm256_srli_epi32(x, 31));
    } else {
        return Or(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - s));
    }
}

// --- Loading: eight rows of sixteen words become sixteen vectors of eight lanes ---

// Sixteen bytes of row `low` in the lower half, the same sixteen of row `high` in the upper;
// for big-endian words, the bytes of every word reversed.
template<bool bigEndian>
QUORBEL_AVX2_TARGET inline __m256i LoadPair(const std::uint8_t* low, const std::uint8_t* high) {
    const __m128i lowHalf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
    const __m128i highHalf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high));
    const __m256i pair = _mm256_inserti128_si256(_mm256_castsi128_si256(lowHalf), highHalf, 1);
    if constexpr (bigEndian) {
        const __m256i reverse =
            _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6,
                             5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
        return _mm256_shuffle_epi8(pair, reverse);
    } else {
        return pair;
    }
}

// Words 4q .. 4q + 3 of every row, one vector per word with lane l holding row l. Rows l and
// l + 4 share a loaded vector, one per half, so a 4x4 transpose within each half finishes the
// job and no shuffle has to cross the halves.
template<bool bigEndian, int q>
QUORBEL_AVX2_TARGET inline void TransposeQuarter(const std::uint8_t* const (&rows)[Lanes],
                                                 std::size_t offset, __m256i (&words)[16]) {
    const std::size_t at = offset + 16 * q;
    const __m256i r0 = LoadPair<bigEndian>(rows[0] + at, rows[4] + at);
    const __m256i r1 = LoadPair<bigEndian>(rows[1] + at, rows[5] + at);
    const __m256i r2 = LoadPair<bigEndian>(rows[2] + at, rows[6] + at);
    const __m256i r3 = LoadPair<bigEndian>(rows[3] + at, rows[7] + at);
    const __m256i t0 = _mm256_unpacklo_epi32(r0, r1); // words 0, 1 of rows 0, 1
    const __m256i t1 = _mm256_unpackhi_epi32(r0, r1); // words 2, 3 of rows 0, 1
    const __m256i t2 = _mm256_unpacklo_epi32(r2, r3);
    const __m256i t3 = _mm256_unpackhi_epi32(r2, r3);
    words[4 * q + 0] = _mm256_unpacklo_epi64(t0, t2);
    words[4 * q + 1] = _mm256_unpackhi_epi64(t0, t2);
    words[4 * q + 2] = _mm256_unpacklo_epi64(t1, t3);
    words[4 * q + 3] = _mm256_unpackhi_epi64(t1, t3);
}

// The sixteen message words of every lane from the 64 bytes at rows[lane] + offset: MD5 reads
// them little-endian, as x86 stores them, SHA-1 big-endian.
template<bool bigEndian>
QUORBEL_AVX2_TARGET inline void LoadWords(const std::uint8_t* const (&rows)[Lanes],
                                          std::size_t offset, __m256i (&words)[16]) {
    TransposeQuarter<bigEndian, 0>(rows, offset, words);
    TransposeQuarter<bigEndian, 1>(rows, offset, words);
    TransposeQuarter<bigEndian, 2>(rows, offset, words);
    TransposeQuarter<bigEndian, 3>(rows, offset, words);
}

QUORBEL_AVX2_TARGET inline __m256i LoadState(const std::uint32_t* state, std::size_t word) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + word * Lanes));
}

QUORBEL_AVX2_TARGET inline void StoreState(std::uint32_t* state, std::size_t word, __m256i x) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + word * Lanes), x);
}

// --- MD5 ---

// The round functions in forms with fewer operations. G = (b & d) | (c & ~d) comes in two
// parts instead: they share no bit, so they may be added one by one, and the part without b
// joins the sum that does not wait for the previous step.
QUORBEL_AVX2_TARGET inline __m256i Md5F(__m256i b, __m256i c, __m256i d) {
    return Xor(d, And(b, Xor(c, d)));
}
QUORBEL_AVX2_TARGET inline __m256i Md5H(__m256i b, __m256i c, __m256i d) {
    return Xor(b, Xor(c, d));
}
QUORBEL_AVX2_TARGET inline __m256i Md5I(__m256i b, __m256i c, __m256i d) {
    return Xor(c, Or(b, Xor(d, _mm256_set1_epi32(-1))));
}

// Step t with the working words renamed instead of moved: x[(k - t) mod 4] is word k of
// a, b, c, d, so after 64 steps every word is back in its own slot.
template<int t>
QUORBEL_AVX2_TARGET inline void Md5Step(__m256i (&x)[4], const __m256i (&words)[16],
                                        const WideConstants& k) {
    // Bound here, the constants need no accessor call from this target at any optimisation.
    constexpr std::size_t word = Md5WordIndex(t);
    constexpr int shift = Md5Shift[t / 16][t % 4];

    __m256i& a = x[(64 - t) % 4];
    const __m256i b = x[(65 - t) % 4];
    const __m256i c = x[(66 - t) % 4];
    const __m256i d = x[(67 - t) % 4];
    // b has just come out of the previous step; a, the constant and the word need not wait.
    __m256i sum = Add(Add(a, Load(k.md5[t])), words[word]);
    __m256i f;
    if constexpr (t < 16) {
        f = Md5F(b, c, d);
    } else if constexpr (t < 32) {
        sum = Add(sum, _mm256_andnot_si256(d, c));
        f = And(b, d);
    } else if constexpr (t < 48) {
        f = Md5H(b, c, d);
    } else {
        f = Md5I(b, c, d);
    }
    a = Add(b, Rotl<shift>(Add(Settled(sum), f)));
}

// Steps t .. 63.
template<int t>
QUORBEL_AVX2_TARGET inline void Md5Steps(__m256i (&x)[4], const __m256i (&words)[16],
                                         const WideConstants& k) {
    if constexpr (t < 64) {
        Md5Step<t>(x, words, k);
        Md5Steps<t + 1>(x, words, k);
    }
}

// --- SHA-1 ---

// Step functions, in forms equivalent to the standard's with fewer operations.
QUORBEL_AVX2_TARGET inline __m256i Sha1Ch(__m256i b, __m256i c, __m256i d) {
    return Xor(d, And(b, Xor(c, d)));
}
QUORBEL_AVX2_TARGET inline __m256i Sha1Parity(__m256i b, __m256i c, __m256i d) {
    return Xor(Xor(b, c), d);
}
QUORBEL_AVX2_TARGET inline __m256i Sha1Maj(__m256i b, __m256i c, __m256i d) {
    return Or(And(b, c), And(d, Or(b, c)));
}

// Step t, renaming as in MD5: x[(k - t) mod 5] is word k of a .. e. From step 16 on, W[t] is
// expanded into the slot of W[t - 16], so sixteen vectors hold the whole schedule.
template<int t>
QUORBEL_AVX2_TARGET inline void Sha1Step(__m256i (&x)[5], __m256i (&w)[16],
                                         const WideConstants& k) {
    const __m256i a = x[(80 - t) % 5];
    __m256i& b = x[(81 - t) % 5];
    const __m256i c = x[(82 - t) % 5];
    const __m256i d = x[(83 - t) % 5];
    __m256i& e = x[(84 - t) % 5];
    if constexpr (t >= 16) {
        w[t % 16] = Rotl<1>(
            Xor(Xor(w[(t - 3) % 16], w[(t - 8) % 16]), Xor(w[(t - 14) % 16], w[(t - 16) % 16])));
    }
    __m256i f;
    if constexpr (t < 20) {
        f = Sha1Ch(b, c, d);
    } else if constexpr (t < 40 || t >= 60) {
        f = Sha1Parity(b, c, d);
    } else {
        f = Sha1Maj(b, c, d);
    }
    // a has just come out of the previous step; everything else is ready before it.
    const __m256i sum = Add(Add(e, Add(w[t % 16], Load(k.sha1[t / 20]))), f);
    e = Add(Settled(sum), Rotl<5>(a));
    b = Rotl<30>(b);
}

// Steps t .. 79.
template<int t>
QUORBEL_AVX2_TARGET inline void Sha1Steps(__m256i (&x)[5], __m256i (&w)[16],
                                          const WideConstants& k) {
    if constexpr (t < 80) {
        Sha1Step<t>(x, w, k);
        Sha1Steps<t + 1>(x, w, k);
    }
}

// --- Messages of one block ---

// A group's rows: lane l's block at bytes[l], one after the other, so that TransposeQuarter
// reads them as it reads blocks in place.
struct ShortRows {
    alignas(32) std::uint8_t bytes[Lanes][64];
    const std::uint8_t* rows[Lanes];
};

// What a pair of loads reads instead of a message too short for it.
alignas(32) constexpr std::uint8_t NoMessage[32] = {};

// Two loads of `width` bytes, at the start and at the end of the message, stored at the same
// places in the row: they overlap in the middle and cover any message of width to 2 * width
// bytes, reading none past it. A shorter message gets `width` zero bytes at the row's start
// instead, so a pair that does not fit must come before the pairs that do.
template<int width>
QUORBEL_AVX2_TARGET inline void PlacePair(const std::uint8_t* bytes, std::size_t size,
                                          std::uint8_t* row) {
    // Masks rather than conditions: GCC turns these conditions, alike from pair to pair, into a
    // chain of branches, which line lengths at random mispredict.
    const std::uintptr_t fits = std::uintptr_t{0} - std::uintptr_t{size >= width};
    const std::size_t tailAt = (size - width) & fits;
    const auto* head = reinterpret_cast<const std::uint8_t*>(
        (reinterpret_cast<std::uintptr_t>(bytes) & fits) |
        (reinterpret_cast<std::uintptr_t>(NoMessage) & ~fits));
    const std::uint8_t* tail = head + tailAt;
    if constexpr (width == 32) {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(head));
        const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), first);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + tailAt), last);
    } else if constexpr (width == 16) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(head));
        const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row), first);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + tailAt), last);
    } else if constexpr (width == 8) {
        const __m128i first = _mm_loadu_si64(head);
        const __m128i last = _mm_loadu_si64(tail);
        _mm_storeu_si64(row, first);
        _mm_storeu_si64(row + tailAt, last);
    } else {
        const __m128i first = _mm_loadu_si32(head);
        const __m128i last = _mm_loadu_si32(tail);
        _mm_storeu_si32(row, first);
        _mm_storeu_si32(row + tailAt, last);
    }
}

// Copies the `size` (at most 55) bytes at `bytes` to `row`, then the mark, with zeros up to byte
// 63. No byte past the message is read: it may end where readable memory ends. One branch splits
// the lengths in two; inside each half the pairs run from the widest down whether they fit or
// not, since a branch per width costs more in mispredictions, on lines of random lengths, than
// the stores it saves. Three single bytes, the first, the middle and the last, cover 1 to 3.
QUORBEL_AVX2_TARGET inline void PlaceShort(const std::uint8_t* bytes, std::size_t size,
                                           std::uint8_t* row) {
    const __m256i zero = _mm256_setzero_si256();
    _mm256_store_si256(reinterpret_cast<__m256i*>(row + 32), zero);
    if (size >= 16) {
        PlacePair<32>(bytes, size, row);
        PlacePair<16>(bytes, size, row);
    } else {
        _mm256_store_si256(reinterpret_cast<__m256i*>(row), zero);
        PlacePair<8>(bytes, size, row);
        PlacePair<4>(bytes, size, row);
        const std::uintptr_t any = std::uintptr_t{0} - std::uintptr_t{size > 0};
        const auto* first = reinterpret_cast<const std::uint8_t*>(
            (reinterpret_cast<std::uintptr_t>(bytes) & any) |
            (reinterpret_cast<std::uintptr_t>(NoMessage) & ~any));
        const std::size_t last = (size - 1) & any;
        row[0] = first[0];
        row[(last + 1) / 2] = first[(last + 1) / 2];
        row[last] = first[last];
    }
    row[size] = 0x80;
}

// Builds the rows of eight messages of at most 55 bytes; returns their lengths in bits, lane by
// lane. The bytes past each mark stay zero, lengths included: the callers put the bit count into
// the words themselves.
QUORBEL_AVX2_TARGET inline __m256i BuildShortRows(const LaneMessage* messages, ShortRows& rows) {
    int sizes[Lanes];
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
        const std::size_t size = messages[lane].size();
        PlaceShort(messages[lane].data(), size, rows.bytes[lane]);
        rows.rows[lane] = rows.bytes[lane];
        sizes[lane] = static_cast<int>(size);
    }
    const __m256i lengths = _mm256_setr_epi32(sizes[0], sizes[1], sizes[2], sizes[3], sizes[4],
                                              sizes[5], sizes[6], sizes[7]);
    return _mm256_slli_epi32(lengths, 3);
}

// The message words of a group of short messages for MD5: the rows as they are, the bit count in
// word 14; word 15, the high half of a count below 2^32, is zero.
QUORBEL_AVX2_TARGET inline void ShortWordsMd5(const ShortRows& rows, __m256i bits,
                                              __m256i (&x)[16]) {
    LoadWords<false>(rows.rows, 0, x);
    x[14] = bits;
    x[15] = _mm256_setzero_si256();
}

// The same words for SHA-1, which reads them big-endian, with the count in word 15 instead.
QUORBEL_AVX2_TARGET inline void Sha1WordsOfMd5Words(const __m256i (&x)[16], __m256i bits,
                                                    __m256i (&w)[16]) {
    const __m256i reverse = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                             3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    for (std::size_t k = 0; k < 14; ++k) {
        w[k] = _mm256_shuffle_epi8(x[k], reverse);
    }
    w[14] = _mm256_setzero_si256();
    w[15] = bits;
}

// The message words of a group of short messages: MD5's, and with them SHA-1's when asked for.
struct ShortWords {
    __m256i x[16]; // MD5's
    __m256i w[16]; // SHA-1's
};

template<bool Sha1Too>
QUORBEL_AVX2_TARGET inline void LoadShortWords(const LaneMessage* messages, ShortWords& words) {
    ShortRows rows;
    const __m256i bits = BuildShortRows(messages, rows);
    ShortWordsMd5(rows, bits, words.x);
    if constexpr (Sha1Too) {
        Sha1WordsOfMd5Words(words.x, bits, words.w);
    }
}

// The initial chaining words as plain arrays, which the AVX2 code reads with no accessor call.
constexpr std::uint32_t Md5Start[4] = {Md5InitialState[0], Md5InitialState[1], Md5InitialState[2],
                                       Md5InitialState[3]};
constexpr std::uint32_t Sha1Start[5] = {Sha1InitialState[0], Sha1InitialState[1],
                                        Sha1InitialState[2], Sha1InitialState[3],
                                        Sha1InitialState[4]};

template<std::size_t words>
QUORBEL_AVX2_TARGET inline void StartVectors(const std::uint32_t (&initial)[words],
                                             __m256i (&x)[words]) {
    for (std::size_t k = 0; k < words; ++k) {
        x[k] = Splat(initial[k]);
    }
}

template<std::size_t words>
QUORBEL_AVX2_TARGET inline void AddStart(const std::uint32_t (&initial)[words],
                                         __m256i (&x)[words]) {
    for (std::size_t k = 0; k < words; ++k) {
        x[k] = Add(x[k], Splat(initial[k]));
    }
}

// Lanes l and l + 4 of four words, each in its half: the 16 bytes of words 0..3 of lane l in the
// lower half of out[l], of lane l + 4 in the upper (l = 0..3).
QUORBEL_AVX2_TARGET inline void PairLanes(const __m256i (&v)[4], __m256i (&out)[4]) {
    const __m256i ab0 = _mm256_unpacklo_epi32(v[0], v[1]); // a0 b0 a1 b1 | a4 b4 a5 b5
    const __m256i ab1 = _mm256_unpackhi_epi32(v[0], v[1]); // a2 b2 a3 b3 | a6 b6 a7 b7
    const __m256i cd0 = _mm256_unpacklo_epi32(v[2], v[3]);
    const __m256i cd1 = _mm256_unpackhi_epi32(v[2], v[3]);
    out[0] = _mm256_unpacklo_epi64(ab0, cd0);
    out[1] = _mm256_unpackhi_epi64(ab0, cd0);
    out[2] = _mm256_unpacklo_epi64(ab1, cd1);
    out[3] = _mm256_unpackhi_epi64(ab1, cd1);
}

// The eight MD5 digests, 16 bytes each, one after the other: the words little-endian, as x86
// stores them.
QUORBEL_AVX2_TARGET inline void StoreMd5Digests(const __m256i (&x)[4], std::uint8_t* digests) {
    __m256i d[4];
    PairLanes(x, d);
    auto* out = reinterpret_cast<__m256i*>(digests);
    _mm256_storeu_si256(out + 0, _mm256_permute2x128_si256(d[0], d[1], 0x20)); // lanes 0, 1
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(d[2], d[3], 0x20)); // lanes 2, 3
    _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(d[0], d[1], 0x31)); // lanes 4, 5
    _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(d[2], d[3], 0x31)); // lanes 6, 7
}

// Lane `lane`'s SHA-1 digest from the byte-swapped words: its first four words in the lane's half
// of d[lane % 4], its fifth in e.
template<int lane>
QUORBEL_AVX2_TARGET inline void StoreSha1Lane(const __m256i (&d)[4], __m256i e,
                                              std::uint8_t* digests) {
    __m128i words;
    __m128i fifths;
    if constexpr (lane < 4) {
        words = _mm256_castsi256_si128(d[lane]);
        fifths = _mm256_castsi256_si128(e);
    } else {
        words = _mm256_extracti128_si256(d[lane - 4], 1);
        fifths = _mm256_extracti128_si256(e, 1);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(digests + 20 * lane), words);
    _mm_storeu_si32(digests + 20 * lane + 16, _mm_srli_si128(fifths, 4 * (lane % 4)));
}

// The eight SHA-1 digests, 20 bytes each, one after the other, every word big-endian: the
// first four words of a lane as one 16-byte store, the fifth after them.
QUORBEL_AVX2_TARGET inline void StoreSha1Digests(const __m256i (&x)[5], std::uint8_t* digests) {
    const __m256i reverse = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                             3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m256i swapped[4] = {
        _mm256_shuffle_epi8(x[0], reverse), _mm256_shuffle_epi8(x[1], reverse),
        _mm256_shuffle_epi8(x[2], reverse), _mm256_shuffle_epi8(x[3], reverse)};
    const __m256i e = _mm256_shuffle_epi8(x[4], reverse);
    __m256i d[4];
    PairLanes(swapped, d);
    StoreSha1Lane<0>(d, e, digests);
    StoreSha1Lane<1>(d, e, digests);
    StoreSha1Lane<2>(d, e, digests);
    StoreSha1Lane<3>(d, e, digests);
    StoreSha1Lane<4>(d, e, digests);
    StoreSha1Lane<5>(d, e, digests);
    StoreSha1Lane<6>(d, e, digests);
    StoreSha1Lane<7>(d, e, digests);
}

// SHA-1 step t, then the MD5 step whose turn has come: MD5's 64 steps spread evenly over SHA-1's
// 80. Each MD5 step waits on the one before, so alone it leaves the vector units idle for most of
// its latency; SHA-1's independent work fills those cycles.
template<int t>
QUORBEL_AVX2_TARGET inline void BothSteps(__m256i (&md5)[4], const __m256i (&x)[16],
                                          __m256i (&sha1)[5], __m256i (&w)[16],
                                          const WideConstants& k) {
    if constexpr (t < 80) {
        Sha1Step<t>(sha1, w, k);
        if constexpr ((4 * (t + 1)) / 5 > (4 * t) / 5) {
            Md5Step<(4 * t) / 5>(md5, x, k);
        }
        BothSteps<t + 1>(md5, x, sha1, w, k);
    }
}

#undef QUORBEL_AVX2_TARGET

// Where each lane's 64 bytes lie: a whole block is read where it is, any other block is built
// in `scratch`, since a message's last bytes may end at the end of a page.
void FindRows(const LaneBlock* blocks, bool bigEndianLength, std::uint8_t (&scratch)[Lanes][64],
              const std::uint8_t* (&rows)[Lanes]) {
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
        if (blocks[lane].size == 64) {
            rows[lane] = blocks[lane].bytes;
        } else {
            BuildLaneBlock(blocks[lane], scratch[lane], bigEndianLength);
            rows[lane] = scratch[lane];
        }
    }
}

} // namespace

// Both kernels keep the chaining words in registers from the first block to the last.

__attribute__((target("avx2"))) void Md5CompressAvx2(std::uint32_t* state, const LaneBlock* blocks,
                                                     std::size_t repeat) {
    alignas(32) std::uint8_t scratch[Lanes][64];
    const std::uint8_t* rows[Lanes];
    FindRows(blocks, false, scratch, rows);

    __m256i x[4] = {LoadState(state, 0), LoadState(state, 1), LoadState(state, 2),
                    LoadState(state, 3)};
    const WideConstants& wide = HiddenConstants();
    for (std::size_t block = 0; block < repeat; ++block) {
        __m256i words[16];
        LoadWords<false>(rows, 64 * block, words);
        __m256i y[4] = {x[0], x[1], x[2], x[3]};
        Md5Steps<0>(y, words, wide);
        for (std::size_t k = 0; k < 4; ++k) {
            x[k] = Add(x[k], y[k]);
        }
    }
    for (std::size_t k = 0; k < 4; ++k) {
        StoreState(state, k, x[k]);
    }
}

__attribute__((target("avx2"))) void Sha1CompressAvx2(std::uint32_t* state, const LaneBlock* blocks,
                                                      std::size_t repeat) {
    alignas(32) std::uint8_t scratch[Lanes][64];
    const std::uint8_t* rows[Lanes];
    FindRows(blocks, true, scratch, rows);

    __m256i x[5] = {LoadState(state, 0), LoadState(state, 1), LoadState(state, 2),
                    LoadState(state, 3), LoadState(state, 4)};
    const WideConstants& wide = HiddenConstants();
    for (std::size_t block = 0; block < repeat; ++block) {
        __m256i w[16];
        LoadWords<true>(rows, 64 * block, w);
        __m256i y[5] = {x[0], x[1], x[2], x[3], x[4]};
        Sha1Steps<0>(y, w, wide);
        for (std::size_t k = 0; k < 5; ++k) {
            x[k] = Add(x[k], y[k]);
        }
    }
    for (std::size_t k = 0; k < 5; ++k) {
        StoreState(state, k, x[k]);
    }
}

// Messages of at most 55 bytes, one per lane, from the initial state: the rows are built once,
// with no call and no read past a message, and go straight to the steps.

__attribute__((target("avx2"))) void Md5ShortAvx2(const LaneMessage* messages,
                                                  std::uint8_t* digests) {
    ShortWords words;
    LoadShortWords<false>(messages, words);
    __m256i v[4];
    StartVectors(Md5Start, v);
    Md5Steps<0>(v, words.x, HiddenConstants());
    AddStart(Md5Start, v);
    StoreMd5Digests(v, digests);
}

__attribute__((target("avx2"))) void Sha1ShortAvx2(const LaneMessage* messages,
                                                   std::uint8_t* digests) {
    ShortWords words;
    LoadShortWords<true>(messages, words);
    __m256i v[5];
    StartVectors(Sha1Start, v);
    Sha1Steps<0>(v, words.w, HiddenConstants());
    AddStart(Sha1Start, v);
    StoreSha1Digests(v, digests);
}

// Both digests from one build and one transpose of the rows; see BothSteps.
__attribute__((target("avx2"))) void
Md5Sha1ShortAvx2(const LaneMessage* messages, std::uint8_t* md5Digests, std::uint8_t* sha1Digests) {
    ShortWords words;
    LoadShortWords<true>(messages, words);
    __m256i md5[4];
    __m256i sha1[5];
    StartVectors(Md5Start, md5);
    StartVectors(Sha1Start, sha1);
    BothSteps<0>(md5, words.x, sha1, words.w, HiddenConstants());
    AddStart(Md5Start, md5);
    AddStart(Sha1Start, sha1);
    StoreMd5Digests(md5, md5Digests);
    StoreSha1Digests(sha1, sha1Digests);
}

#else

// Never chosen on this build: the backend is reported unavailable.
void Md5CompressAvx2(std::uint32_t*, const LaneBlock*, std::size_t) {}
void Sha1CompressAvx2(std::uint32_t*, const LaneBlock*, std::size_t) {}
void Md5ShortAvx2(const LaneMessage*, std::uint8_t*) {}
void Sha1ShortAvx2(const LaneMessage*, std::uint8_t*) {}
void Md5Sha1ShortAvx2(const LaneMessage*, std::uint8_t*, std::uint8_t*) {}

#endif
