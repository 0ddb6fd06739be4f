// SHA-1 compression with the SHA extensions of x86-64 (SHA1RNDS4, SHA1NEXTE, SHA1MSG1,
// SHA1MSG2). Same contract as the portable transform: the block ends up holding W[64..79],
// little-endian, which here are the last four schedule vectors written back.
//
// Lane order: a vector holds four consecutive words with the earliest in the top lane, as the
// instructions expect (A in bits 127..96, W[t] in bits 127..96).
#include "digest/Sha1Backends.h"

#include "digest/CompilerHints.h"
#include "digest/CpuFeatures.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <immintrin.h>

#include <array>
#include <utility>

namespace {

#define QUORBEL_SHA_TARGET QUORBEL_ALWAYS_INLINE_FOR("sha,ssse3,sse4.1")

// Reverses the 16 bytes: four big-endian message words, the first in the top lane.
QUORBEL_SHA_TARGET inline __m128i LoadWords(const std::uint8_t* bytes) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), reverse);
}

// Four words with the first in the bottom lane: on x86 that stores them little-endian in order.
QUORBEL_SHA_TARGET inline void StoreWordsLe(std::uint8_t* bytes, __m128i words) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), _mm_shuffle_epi32(words, 0x1B));
}

struct Rounds {
    __m128i abcd;
    __m128i e;    // E plus the first word of the next group, in the top lane
    __m128i w[4]; // W of groups g - 4 .. g - 1 in slot g mod 4
};

// Group g: steps 4g .. 4g + 3. From group 4 on, W[4g .. 4g + 3] is expanded from the four
// groups before it, into the slot of the oldest.
template<int g>
QUORBEL_SHA_TARGET inline void Group(Rounds& r, const std::uint8_t* block) {
    __m128i& w = r.w[g % 4];
    if constexpr (g < 4) {
        w = LoadWords(block + 16 * g);
    } else {
        const __m128i partial =
            _mm_xor_si128(_mm_sha1msg1_epu32(r.w[g % 4], r.w[(g + 1) % 4]), r.w[(g + 2) % 4]);
        w = _mm_sha1msg2_epu32(partial, r.w[(g + 3) % 4]);
    }
    __m128i e;
    if constexpr (g == 0) {
        e = _mm_add_epi32(r.e, w);
    } else {
        // E of this group is A of the previous group's start, rotated by 30.
        e = _mm_sha1nexte_epu32(r.e, w);
    }
    r.e = r.abcd; // A at the start of this group, for the next one
    r.abcd = _mm_sha1rnds4_epu32(r.abcd, e, g / 5);
}

template<int... g>
QUORBEL_SHA_TARGET inline void AllGroups(Rounds& r, const std::uint8_t* block,
                                         std::integer_sequence<int, g...>) {
    (Group<g>(r, block), ...);
}

bool DetectShaNi() {
    const CpuFeatures& cpu = ProcessorFeatures();
    return (cpu.leaf1Ecx & CpuidSsse3) != 0 && (cpu.leaf1Ecx & CpuidSse41) != 0 &&
           (cpu.leaf7Ebx & CpuidSha) != 0;
}

} // namespace

bool Sha1ShaNiAvailable() {
    static const bool available = DetectShaNi();
    return available;
}

__attribute__((target("sha,ssse3,sse4.1"))) void
Sha1TransformShaNi(std::array<std::uint32_t, 5>& state, std::uint8_t* block) {
    Rounds r;
    // State words A..D in memory order put A in the bottom lane; reverse them.
    r.abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data())), 0x1B);
    r.e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    const __m128i abcdStart = r.abcd;
    const __m128i eStart = r.e;

    AllGroups(r, block, std::make_integer_sequence<int, 20>{});

    // E after the last group is A at its start rotated by 30; SHA1NEXTE adds the old E to it.
    const __m128i e = _mm_sha1nexte_epu32(r.e, eStart);
    const __m128i abcd = _mm_add_epi32(r.abcd, abcdStart);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data()), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));

    // Groups 16..19 hold W[64..79], in slots 0..3.
    for (int k = 0; k < 4; ++k) {
        StoreWordsLe(block + 16 * k, r.w[k]);
    }

    // The working vectors held the chaining values; clear them, and make the clearing stick.
    r = Rounds{};
    KeepStores(&r);
}

#else

bool Sha1ShaNiAvailable() {
    return false;
}

void Sha1TransformShaNi(std::array<std::uint32_t, 5>& state, std::uint8_t* block) {
    // Never chosen on this build; the portable transform gives the same result.
    Sha1TransformPortable(state, block);
}

#endif
