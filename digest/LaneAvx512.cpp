// The AVX-512 backend of the lane digests: 16 messages at once, one per 32-bit lane of a ZMM
// register. Each lane's block is read with a byte-masked load, which never touches memory past
// the message, and the padding mark and the length are blended in; sixteen such rows are
// transposed into the sixteen message words. The round functions are one VPTERNLOGD each and the
// rotations one VPROLD, which is most of what this backend gains over AVX2.
#include "digest/LaneEngine.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include "digest/CompilerHints.h"
#include "digest/DigestConstants.h"

#include <immintrin.h>

#include <utility>

// GCC 12 reports the placeholder operand that its own unpack intrinsics pass as uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

#define QUORBEL_AVX512 QUORBEL_ALWAYS_INLINE_FOR("avx512f,avx512bw,avx512vl")

constexpr std::size_t Lanes = 16;

// The VPTERNLOGD immediate of a function of three words: its value on the three columns of a
// truth table (b = 0xF0, c = 0xCC, d = 0xAA).
template<class F>
constexpr int TruthTable(F f) {
    return f(0xF0, 0xCC, 0xAA) & 0xFF;
}
constexpr int Md5F = TruthTable([](int b, int c, int d) { return (b & c) | (~b & d); });
constexpr int Md5G = TruthTable([](int b, int c, int d) { return (b & d) | (c & ~d); });
constexpr int Md5H = TruthTable([](int b, int c, int d) { return b ^ c ^ d; });
constexpr int Md5I = TruthTable([](int b, int c, int d) { return c ^ (b | ~d); });
constexpr int Sha1Ch = TruthTable([](int b, int c, int d) { return (b & c) | (~b & d); });
constexpr int Sha1Parity = TruthTable([](int b, int c, int d) { return b ^ c ^ d; });
constexpr int Sha1Maj = TruthTable([](int b, int c, int d) { return (b & c) | (b & d) | (c & d); });

struct Words {
    __m512i w[16];
};

// A row of one lane's block: `size` bytes (at most 64) and, if `mark`, the byte 0x80 after them;
// zeros after that. The masked load touches no byte past the `size` it is given.
QUORBEL_AVX512 inline __m512i MessageRow(const std::uint8_t* bytes, std::size_t size, bool mark) {
    const __mmask64 taken = size >= 64 ? ~__mmask64{0} : (__mmask64{1} << size) - 1;
    const __mmask64 marked = mark ? __mmask64{1} << size : 0;
    return _mm512_mask_blend_epi8(marked, _mm512_maskz_loadu_epi8(taken, bytes),
                                  _mm512_set1_epi8(static_cast<char>(0x80)));
}

// Sixteen rows of sixteen words into sixteen words of sixteen lanes: 32-bit and 64-bit unpacks
// inside each 128-bit quarter, then two rounds of quarter shuffles.
QUORBEL_AVX512 inline void Transpose(__m512i (&r)[16], Words& out) {
    __m512i a[16];
    for (int i = 0; i < 16; i += 2) {
        a[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
        a[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    // q[4g + m]: quarter k holds word 4k + m of rows 4g .. 4g + 3.
    __m512i q[16];
    for (int g = 0; g < 4; ++g) {
        const __m512i* p = a + 4 * g;
        q[4 * g + 0] = _mm512_unpacklo_epi64(p[0], p[2]);
        q[4 * g + 1] = _mm512_unpackhi_epi64(p[0], p[2]);
        q[4 * g + 2] = _mm512_unpacklo_epi64(p[1], p[3]);
        q[4 * g + 3] = _mm512_unpackhi_epi64(p[1], p[3]);
    }
    for (int m = 0; m < 4; ++m) {
        const __m512i e0 = _mm512_shuffle_i32x4(q[m], q[4 + m], 0x44);
        const __m512i e1 = _mm512_shuffle_i32x4(q[m], q[4 + m], 0xEE);
        const __m512i e2 = _mm512_shuffle_i32x4(q[8 + m], q[12 + m], 0x44);
        const __m512i e3 = _mm512_shuffle_i32x4(q[8 + m], q[12 + m], 0xEE);
        out.w[m] = _mm512_shuffle_i32x4(e0, e2, 0x88);
        out.w[4 + m] = _mm512_shuffle_i32x4(e0, e2, 0xDD);
        out.w[8 + m] = _mm512_shuffle_i32x4(e1, e3, 0x88);
        out.w[12 + m] = _mm512_shuffle_i32x4(e1, e3, 0xDD);
    }
}

QUORBEL_AVX512 inline __m512i WordSwap() {
    return _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
}

// SHA-1 reads the block's words big-endian.
QUORBEL_AVX512 inline void SwapWords(const Words& x, Words& w) {
    for (std::size_t k = 0; k < 16; ++k) {
        w.w[k] = _mm512_shuffle_epi8(x.w[k], WordSwap());
    }
}

// The message's bit count, for the lanes whose message ends in the block at hand.
struct BitCounts {
    __m512i low;
    __m512i high;
    __mmask16 last;
};

// MD5 puts the count in words 14 and 15 low half first, SHA-1 high half first.
QUORBEL_AVX512 inline void SetBitCounts(Words& words, const BitCounts& counts, bool bigEndian) {
    words.w[14] =
        _mm512_mask_mov_epi32(words.w[14], counts.last, bigEndian ? counts.high : counts.low);
    words.w[15] =
        _mm512_mask_mov_epi32(words.w[15], counts.last, bigEndian ? counts.low : counts.high);
}

// MD5's words of a block from its rows and, when `w` is given, SHA-1's.
QUORBEL_AVX512 inline void WordsOfRows(__m512i (&rows)[16], const BitCounts& counts, Words& x,
                                       Words* w) {
    Transpose(rows, x);
    if (w != nullptr) {
        SwapWords(x, *w);
        SetBitCounts(*w, counts, true);
    }
    SetBitCounts(x, counts, false);
}

// The described blocks of one step.
QUORBEL_AVX512 inline void LoadDescribed(const LaneBlock* blocks, Words& x, Words* w) {
    __m512i rows[16];
    alignas(64) std::uint32_t low[Lanes];
    alignas(64) std::uint32_t high[Lanes];
    __mmask16 last = 0;
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
        const LaneBlock& block = blocks[lane];
        rows[lane] = MessageRow(block.bytes, block.size, block.mark);
        low[lane] = static_cast<std::uint32_t>(block.bitCount);
        high[lane] = static_cast<std::uint32_t>(block.bitCount >> 32);
        last = static_cast<__mmask16>(last | (block.last ? 1u << lane : 0u));
    }
    WordsOfRows(rows, BitCounts{_mm512_load_si512(low), _mm512_load_si512(high), last}, x, w);
}

// Block `r` of each lane's run of whole blocks, or the described block when the run is one.
QUORBEL_AVX512 inline void LoadStep(const LaneBlock* blocks, std::size_t repeat, std::size_t r,
                                    Words& x, Words* w) {
    if (repeat == 1) {
        LoadDescribed(blocks, x, w);
        return;
    }
    __m512i rows[16];
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
        rows[lane] = _mm512_loadu_si512(blocks[lane].bytes + 64 * r);
    }
    WordsOfRows(rows, BitCounts{_mm512_setzero_si512(), _mm512_setzero_si512(), 0}, x, w);
}

// The sixteen digests lie one after the other, StateWords words each: output vector o holds the
// words 16o .. 16o + 15 of that run, word g being word g % StateWords of lane g / StateWords. Each
// output vector is gathered from the state vectors by one masked permute per state word, which
// costs a fraction of what sixteen-element scatters do.
template<std::size_t StateWords>
struct DigestLayout {
    std::uint32_t lane[StateWords][Lanes];      // [o][j]: the lane whose word element j is
    std::uint16_t mask[StateWords][StateWords]; // [o][w]: the elements that are word w
};

template<std::size_t StateWords>
constexpr DigestLayout<StateWords> MakeDigestLayout() {
    DigestLayout<StateWords> layout{};
    for (std::size_t o = 0; o < StateWords; ++o) {
        for (std::size_t j = 0; j < Lanes; ++j) {
            const std::size_t g = Lanes * o + j;
            const std::size_t w = g % StateWords;
            layout.lane[o][j] = static_cast<std::uint32_t>(g / StateWords);
            layout.mask[o][w] = static_cast<std::uint16_t>(layout.mask[o][w] | (1u << j));
        }
    }
    return layout;
}

template<std::size_t StateWords>
inline constexpr DigestLayout<StateWords> DigestLayoutOf = MakeDigestLayout<StateWords>();

template<std::size_t StateWords>
QUORBEL_AVX512 inline void StoreDigests(const __m512i (&v)[StateWords], std::uint8_t* digests,
                                        bool bigEndian) {
    const DigestLayout<StateWords>& layout = DigestLayoutOf<StateWords>;
    __m512i words[StateWords];
    for (std::size_t w = 0; w < StateWords; ++w) {
        words[w] = bigEndian ? _mm512_shuffle_epi8(v[w], WordSwap()) : v[w];
    }
    for (std::size_t o = 0; o < StateWords; ++o) {
        const __m512i lanes = _mm512_loadu_si512(layout.lane[o]);
        __m512i out = _mm512_setzero_si512();
        for (std::size_t w = 0; w < StateWords; ++w) {
            out = _mm512_mask_permutexvar_epi32(out, layout.mask[o][w], lanes, words[w]);
        }
        _mm512_storeu_si512(digests + 64 * o, out);
    }
}

QUORBEL_AVX512 inline __m512i Add(__m512i a, __m512i b) {
    return _mm512_add_epi32(a, b);
}

QUORBEL_AVX512 inline __m512i Constant(std::uint32_t value) {
    return _mm512_set1_epi32(static_cast<int>(value));
}

// --- MD5 ---

// Step i renames instead of moving: it updates v[-i mod 4], with the other three after it.
template<std::size_t i>
QUORBEL_AVX512 inline void Md5Step(__m512i (&v)[4], const Words& x) {
    constexpr int functions[] = {Md5F, Md5G, Md5H, Md5I};
    constexpr int f = functions[i / 16];
    __m512i& a = v[(4 - i % 4) % 4];
    const __m512i b = v[(5 - i % 4) % 4];
    const __m512i c = v[(6 - i % 4) % 4];
    const __m512i d = v[(7 - i % 4) % 4];
    const __m512i sum = Add(Add(a, Add(x.w[Md5WordIndex(i)], Constant(Md5T[i]))),
                            _mm512_ternarylogic_epi32(b, c, d, f));
    constexpr int shift = Md5Shift[i / 16][i % 4]; // an immediate even in an unoptimised build
    a = Add(b, _mm512_rol_epi32(sum, shift));
}

template<std::size_t... i>
QUORBEL_AVX512 inline void Md5Steps(__m512i (&v)[4], const Words& x, std::index_sequence<i...>) {
    (Md5Step<i>(v, x), ...);
}

// --- SHA-1 ---

// W[t] for t >= 16 replaces W[t - 16] in slot t mod 16.
template<std::size_t t>
QUORBEL_AVX512 inline __m512i Sha1Schedule(Words& w) {
    if constexpr (t >= 16) {
        const __m512i mixed = _mm512_ternarylogic_epi32(w.w[(t - 3) % 16], w.w[(t - 8) % 16],
                                                        w.w[(t - 14) % 16], Sha1Parity);
        w.w[t % 16] = _mm512_rol_epi32(_mm512_xor_si512(mixed, w.w[t % 16]), 1);
    }
    return w.w[t % 16];
}

// Step t renames instead of moving: e is v[(4 - t) mod 5] and becomes the new a.
template<std::size_t t>
QUORBEL_AVX512 inline void Sha1Step(__m512i (&v)[5], Words& w) {
    constexpr int functions[] = {Sha1Ch, Sha1Parity, Sha1Maj, Sha1Parity};
    constexpr int function = functions[t / 20];
    const __m512i a = v[(5 - t % 5) % 5];
    __m512i& b = v[(6 - t % 5) % 5];
    const __m512i c = v[(7 - t % 5) % 5];
    const __m512i d = v[(8 - t % 5) % 5];
    __m512i& e = v[(9 - t % 5) % 5];
    const __m512i kw = Add(Sha1Schedule<t>(w), Constant(Sha1K[t / 20]));
    e = Add(Add(e, kw), Add(_mm512_rol_epi32(a, 5), _mm512_ternarylogic_epi32(b, c, d, function)));
    b = _mm512_rol_epi32(b, 30);
}

template<std::size_t... t>
QUORBEL_AVX512 inline void Sha1Steps(__m512i (&v)[5], Words& w, std::index_sequence<t...>) {
    (Sha1Step<t>(v, w), ...);
}

template<std::size_t StateWords>
QUORBEL_AVX512 inline void LoadState(const std::uint32_t* state, __m512i (&v)[StateWords]) {
    for (std::size_t k = 0; k < StateWords; ++k) {
        v[k] = _mm512_loadu_si512(state + Lanes * k);
    }
}

template<std::size_t StateWords>
QUORBEL_AVX512 inline void AddState(__m512i (&v)[StateWords], const __m512i (&before)[StateWords]) {
    for (std::size_t k = 0; k < StateWords; ++k) {
        v[k] = Add(v[k], before[k]);
    }
}

template<std::size_t StateWords>
QUORBEL_AVX512 inline void InitialVectors(const std::array<std::uint32_t, StateWords>& initial,
                                          __m512i (&v)[StateWords]) {
    for (std::size_t k = 0; k < StateWords; ++k) {
        v[k] = Constant(initial[k]);
    }
}

QUORBEL_AVX512 inline void Md5Block(__m512i (&v)[4], const Words& x) {
    const __m512i before[4] = {v[0], v[1], v[2], v[3]};
    Md5Steps(v, x, std::make_index_sequence<64>{});
    AddState(v, before);
}

QUORBEL_AVX512 inline void Sha1Block(__m512i (&v)[5], Words& w) {
    const __m512i before[5] = {v[0], v[1], v[2], v[3], v[4]};
    Sha1Steps(v, w, std::make_index_sequence<80>{});
    AddState(v, before);
}

// One message of at most 119 bytes per lane for both algorithms, in one or two blocks: the rows
// hold the bytes and the mark only, loaded and transposed once per block. MD5 takes the words as
// they are, SHA-1 byte-swapped; the bit count (below 2^32) goes into the last block of each lane,
// word 14 for MD5 and word 15 for SHA-1, whose other length word is zero already. `oneBlock`
// tells the lanes whose message fits in the first block.
struct PairWords {
    Words x[2]; // MD5's words of blocks 0 and 1
    Words w[2]; // SHA-1's
    __mmask16 oneBlock;
    bool twoBlocks; // some lane needs the second block
};

QUORBEL_AVX512 inline void LoadPair(const LaneMessage* messages, PairWords& pair) {
    __m512i rows[2][16];
    alignas(64) std::uint32_t sizes[Lanes];
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
        const std::size_t size = messages[lane].size();
        const std::uint8_t* bytes = messages[lane].data();
        sizes[lane] = static_cast<std::uint32_t>(size);
        // Block 0: up to 64 bytes, the mark if the message ends inside it. Block 1: the rest (at
        // most 55 bytes) and the mark, unless the mark went into block 0.
        const std::size_t rest = size > 64 ? size - 64 : 0;
        rows[0][lane] = MessageRow(bytes, size < 64 ? size : 64, size < 64);
        rows[1][lane] = MessageRow(rest > 0 ? bytes + 64 : bytes, rest, size >= 64);
    }
    const __m512i bits = _mm512_slli_epi32(_mm512_load_si512(sizes), 3);
    pair.oneBlock = _mm512_cmple_epu32_mask(bits, _mm512_set1_epi32(8 * ShortMessageLimit));
    pair.twoBlocks = pair.oneBlock != 0xFFFF;
    const __m512i zero = _mm512_setzero_si512();
    WordsOfRows(rows[0], BitCounts{bits, zero, pair.oneBlock}, pair.x[0], &pair.w[0]);
    if (pair.twoBlocks) {
        WordsOfRows(rows[1], BitCounts{bits, zero, 0xFFFF}, pair.x[1], &pair.w[1]);
    }
}

// SHA-1 step t, then the MD5 steps whose turn has come: MD5's 64 steps spread evenly over SHA-1's
// 80. Each MD5 step waits on the one before, so alone it leaves the vector units idle between
// steps; SHA-1's independent work fills those gaps.
template<std::size_t t>
QUORBEL_AVX512 inline void BothSteps(__m512i (&md5)[4], const Words& x, __m512i (&sha1)[5],
                                     Words& w) {
    Sha1Step<t>(sha1, w);
    if constexpr ((4 * (t + 1)) / 5 > (4 * t) / 5) {
        Md5Step<(4 * t) / 5>(md5, x);
    }
}

template<std::size_t... t>
QUORBEL_AVX512 inline void AllBothSteps(__m512i (&md5)[4], const Words& x, __m512i (&sha1)[5],
                                        Words& w, std::index_sequence<t...>) {
    (BothSteps<t>(md5, x, sha1, w), ...);
}

// One block of both algorithms, interleaved, with the feed-forward.
QUORBEL_AVX512 inline void BothBlock(__m512i (&md5)[4], const Words& x, __m512i (&sha1)[5],
                                     Words& w) {
    const __m512i md5Before[4] = {md5[0], md5[1], md5[2], md5[3]};
    const __m512i sha1Before[5] = {sha1[0], sha1[1], sha1[2], sha1[3], sha1[4]};
    AllBothSteps(md5, x, sha1, w, std::make_index_sequence<80>{});
    AddState(md5, md5Before);
    AddState(sha1, sha1Before);
}

template<std::size_t StateWords>
QUORBEL_AVX512 inline void StoreState(std::uint32_t* state, const __m512i (&v)[StateWords]) {
    for (std::size_t k = 0; k < StateWords; ++k) {
        _mm512_storeu_si512(state + Lanes * k, v[k]);
    }
}

// The lanes in `mask` take their words from `kept`.
template<std::size_t StateWords>
QUORBEL_AVX512 inline void KeepLanes(__m512i (&v)[StateWords], __mmask16 mask,
                                     const __m512i (&kept)[StateWords]) {
    for (std::size_t k = 0; k < StateWords; ++k) {
        v[k] = _mm512_mask_mov_epi32(v[k], mask, kept[k]);
    }
}

} // namespace

__attribute__((target("avx512f,avx512bw,avx512vl"))) void
Md5CompressAvx512(std::uint32_t* state, const LaneBlock* blocks, std::size_t repeat) {
    __m512i v[4];
    LoadState(state, v);
    for (std::size_t r = 0; r < repeat; ++r) {
        Words x;
        LoadStep(blocks, repeat, r, x, nullptr);
        Md5Block(v, x);
    }
    StoreState(state, v);
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void
Sha1CompressAvx512(std::uint32_t* state, const LaneBlock* blocks, std::size_t repeat) {
    __m512i v[5];
    LoadState(state, v);
    for (std::size_t r = 0; r < repeat; ++r) {
        Words x;
        Words w;
        LoadStep(blocks, repeat, r, x, &w);
        Sha1Block(v, w);
    }
    StoreState(state, v);
}

// MD5's words and SHA-1's are both there after LoadPair; each kernel alone takes its own.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void
Md5ShortAvx512(const LaneMessage* messages, std::uint8_t* digests) {
    PairWords pair;
    LoadPair(messages, pair);
    __m512i v[4];
    InitialVectors(Md5InitialState, v);
    Md5Block(v, pair.x[0]);
    StoreDigests(v, digests, false);
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void
Sha1ShortAvx512(const LaneMessage* messages, std::uint8_t* digests) {
    PairWords pair;
    LoadPair(messages, pair);
    __m512i v[5];
    InitialVectors(Sha1InitialState, v);
    Sha1Block(v, pair.w[0]);
    StoreDigests(v, digests, true);
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void
Md5Sha1ShortAvx512(const LaneMessage* messages, std::uint8_t* md5Digests,
                   std::uint8_t* sha1Digests) {
    PairWords pair;
    LoadPair(messages, pair);
    __m512i md5[4];
    __m512i sha1[5];
    InitialVectors(Md5InitialState, md5);
    InitialVectors(Sha1InitialState, sha1);
    BothBlock(md5, pair.x[0], sha1, pair.w[0]);
    if (pair.twoBlocks) {
        // Every lane runs the second block; a lane done after the first keeps that state.
        const __m512i md5First[4] = {md5[0], md5[1], md5[2], md5[3]};
        const __m512i sha1First[5] = {sha1[0], sha1[1], sha1[2], sha1[3], sha1[4]};
        BothBlock(md5, pair.x[1], sha1, pair.w[1]);
        KeepLanes(md5, pair.oneBlock, md5First);
        KeepLanes(sha1, pair.oneBlock, sha1First);
    }
    StoreDigests(md5, md5Digests, false);
    StoreDigests(sha1, sha1Digests, true);
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void
Md5Sha1CompressAvx512(std::uint32_t* state, const LaneBlock* blocks, std::size_t repeat) {
    __m512i md5[4];
    __m512i sha1[5];
    LoadState(state, md5);
    LoadState(state + 4 * Lanes, sha1);
    for (std::size_t r = 0; r < repeat; ++r) {
        Words x;
        Words w;
        LoadStep(blocks, repeat, r, x, &w);
        BothBlock(md5, x, sha1, w);
    }
    StoreState(state, md5);
    StoreState(state + 4 * Lanes, sha1);
}

#else

// Never chosen on this build: the backend is reported unavailable.
void Md5CompressAvx512(std::uint32_t*, const LaneBlock*, std::size_t) {}
void Sha1CompressAvx512(std::uint32_t*, const LaneBlock*, std::size_t) {}
void Md5ShortAvx512(const LaneMessage*, std::uint8_t*) {}
void Sha1ShortAvx512(const LaneMessage*, std::uint8_t*) {}
void Md5Sha1ShortAvx512(const LaneMessage*, std::uint8_t*, std::uint8_t*) {}
void Md5Sha1CompressAvx512(std::uint32_t*, const LaneBlock*, std::size_t) {}

#endif
