// The choice of the lane digests' backend. The processor is asked once (CpuFeatures.cpp); the
// level in use is a relaxed atomic that the program sets at start-up, so every call reads it
// with a plain load and no lock. Each backend's kernels live in a file of their own.
#include "digest/LaneEngine.h"

#include "digest/CpuFeatures.h"
#include "digest/DigestConstants.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace {

// The best level this processor runs and its OS saves the registers of.
LaneLevel DetectLevel() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    const CpuFeatures& cpu = ProcessorFeatures();
    constexpr std::uint32_t avx = CpuidOsxsave | CpuidAvx;
    if ((cpu.leaf1Ecx & avx) != avx || (cpu.xcr0 & XcrYmm) != XcrYmm ||
        (cpu.leaf7Ebx & CpuidAvx2) == 0) {
        return LaneLevel::Portable;
    }
    constexpr std::uint32_t avx512 = CpuidAvx512F | CpuidAvx512Bw | CpuidAvx512Vl;
    if ((cpu.xcr0 & XcrZmm) == XcrZmm && (cpu.leaf7Ebx & avx512) == avx512) {
        return LaneLevel::Avx512;
    }
    return LaneLevel::Avx2;
#else
    return LaneLevel::Portable;
#endif
}

// Measured on an AVX-512 Xeon with the SHA extensions: one SHA-1 stream on them (latency-bound,
// about 160 cycles a block) is slower per message than the 8-lane AVX2 kernel, and far slower
// than the 16-lane one, so the SIMD backends keep SHA-1 in lanes too.
constexpr LaneKernels Avx512Kernels{.lanes = 16,
                                    .md5 = Md5CompressAvx512,
                                    .sha1 = Sha1CompressAvx512,
                                    .md5Short = Md5ShortAvx512,
                                    .sha1Short = Sha1ShortAvx512,
                                    .md5Sha1Short = Md5Sha1ShortAvx512,
                                    .md5Sha1 = Md5Sha1CompressAvx512,
                                    .bothLimit = 2 * Md5BlockLength - 9};
constexpr LaneKernels Avx2Kernels{.lanes = 8,
                                  .md5 = Md5CompressAvx2,
                                  .sha1 = Sha1CompressAvx2,
                                  .md5Short = Md5ShortAvx2,
                                  .sha1Short = Sha1ShortAvx2,
                                  .md5Sha1Short = Md5Sha1ShortAvx2,
                                  .md5Sha1 = nullptr,
                                  .bothLimit = ShortMessageLimit};
constexpr LaneKernels PortableKernels{.lanes = 1,
                                      .md5 = Md5CompressPortable,
                                      .sha1 = Sha1CompressPortable,
                                      .md5Short = nullptr,
                                      .sha1Short = nullptr,
                                      .md5Sha1Short = nullptr,
                                      .md5Sha1 = nullptr,
                                      .bothLimit = 0};

const LaneKernels& KernelsOf(LaneLevel level) {
    switch (level) {
    case LaneLevel::Avx512:
        return Avx512Kernels;
    case LaneLevel::Avx2:
        return Avx2Kernels;
    case LaneLevel::Portable:
        break;
    }
    return PortableKernels;
}

// What UseLaneLevel set; constant-initialised to "nothing yet", so that it holds before any
// static initialisation runs.
constexpr int LevelUnset = -1;
std::atomic<int> LevelSet{LevelUnset};

const LaneKernels& KernelsInUse() {
    return KernelsOf(LaneLevelInUse());
}

} // namespace

LaneLevel LaneLevelBest() {
    static const LaneLevel best = DetectLevel();
    return best;
}

bool LaneLevelAvailable(LaneLevel level) {
    return level <= LaneLevelBest();
}

LaneLevel UseLaneLevel(LaneLevel wanted) {
    const LaneLevel level = std::min(wanted, LaneLevelBest());
    LevelSet.store(static_cast<int>(level), std::memory_order_relaxed);
    Sha1UseShaNi(wanted != LaneLevel::Portable);
    return level;
}

LaneLevel LaneLevelInUse() {
    const int level = LevelSet.load(std::memory_order_relaxed);
    return level == LevelUnset ? LaneLevelBest() : static_cast<LaneLevel>(level);
}

std::string_view LaneLevelName(LaneLevel level) {
    switch (level) {
    case LaneLevel::Avx512:
        return "avx512";
    case LaneLevel::Avx2:
        return "avx2";
    case LaneLevel::Portable:
        break;
    }
    return "portable";
}

LaneKernels LaneKernelsOf(LaneLevel level) {
    return KernelsOf(level);
}

void Md5Many(std::span<const LaneMessage> messages, std::span<Md5Digest> digests) {
    Md5ManyWith(KernelsInUse(), messages, digests);
}

void Sha1Many(std::span<const LaneMessage> messages, std::span<Sha1Digest> digests) {
    Sha1ManyWith(KernelsInUse(), messages, digests);
}

void Md5Sha1Many(std::span<const LaneMessage> messages, std::span<Md5Digest> md5Digests,
                 std::span<Sha1Digest> sha1Digests) {
    Md5Sha1ManyWith(KernelsInUse(), messages, md5Digests, sha1Digests);
}

void Md5ManyOn(LaneLevel level, std::span<const LaneMessage> messages,
               std::span<Md5Digest> digests) {
    Md5ManyWith(KernelsOf(level), messages, digests);
}

void Sha1ManyOn(LaneLevel level, std::span<const LaneMessage> messages,
                std::span<Sha1Digest> digests) {
    Sha1ManyWith(KernelsOf(level), messages, digests);
}

void Md5Sha1ManyOn(LaneLevel level, std::span<const LaneMessage> messages,
                   std::span<Md5Digest> md5Digests, std::span<Sha1Digest> sha1Digests) {
    Md5Sha1ManyWith(KernelsOf(level), messages, md5Digests, sha1Digests);
}
