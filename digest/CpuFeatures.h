// What the processor and its operating system offer, read once for every backend that chooses by
// it: the SHA-1 transform and the lane digests.
#pragma once

#include <cstdint>

struct CpuFeatures {
    std::uint32_t leaf1Ecx; // CPUID leaf 1, ECX
    std::uint32_t leaf7Ebx; // CPUID leaf 7, subleaf 0, EBX
    std::uint32_t xcr0;     // the register state the OS saves (XGETBV 0), 0 without OSXSAVE
};

inline constexpr std::uint32_t CpuidSsse3 = 1u << 9;    // leaf 1, ECX
inline constexpr std::uint32_t CpuidSse41 = 1u << 19;   // leaf 1, ECX
inline constexpr std::uint32_t CpuidOsxsave = 1u << 27; // leaf 1, ECX
inline constexpr std::uint32_t CpuidAvx = 1u << 28;     // leaf 1, ECX
inline constexpr std::uint32_t CpuidAvx2 = 1u << 5;     // leaf 7, EBX
inline constexpr std::uint32_t CpuidAvx512F = 1u << 16; // leaf 7, EBX
inline constexpr std::uint32_t CpuidSha = 1u << 29;     // leaf 7, EBX
inline constexpr std::uint32_t CpuidAvx512Bw = 1u << 30;
inline constexpr std::uint32_t CpuidAvx512Vl = 1u << 31;
inline constexpr std::uint32_t XcrYmm = 0x06; // SSE and AVX state
inline constexpr std::uint32_t XcrZmm = 0xE6; // and the opmask and both halves of the ZMM registers

// All zero on a host other than x86-64, or where CPUID lacks a leaf.
const CpuFeatures& ProcessorFeatures();
