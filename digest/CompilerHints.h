// What the engines ask of the compiler beyond the language, written once: inline a helper
// whatever the cost model says, and keep stores and values that nothing reads afterwards.
// Internal: the engines' sources include it, no public header does.
#pragma once

#include <cstdint>

// Before `inline` in a helper's definition. The engines' step and lane helpers run at every step
// of every block; GCC, left to itself, keeps some of them as calls, and the engine then loses a
// third of its throughput or more.
#define QUORBEL_ALWAYS_INLINE __attribute__((always_inline))

// The same for a helper built for the instruction-set extensions in `features` (a target
// attribute's list, such as "avx2"), which only functions built for them may call.
#define QUORBEL_ALWAYS_INLINE_FOR(features) __attribute__((target(features), always_inline))

// The memory at `address` may be read here: stores to it before this point (the wiping of
// secret state) stay, though nothing reads that memory afterwards.
inline void KeepStores(const void* address) {
    __asm__ __volatile__("" : : "r"(address) : "memory");
}

// `value` is computed into a register here: clearing a working word that held secret state
// stays, though nothing reads the word afterwards.
inline void KeepValue(std::uint32_t value) {
    __asm__ __volatile__("" : : "r"(value) : "memory");
}
