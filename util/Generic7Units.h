// The AllocBuffer count for a size in bytes, shared by the Generic7 routines that size their
// blocks in bytes. Internal: not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

// At least `bytes` bytes in four-byte units. A size that no 32-bit count can hold asks for more
// than AllocBuffer gives, which ends the program with its out-of-memory message.
inline std::int32_t UnitsFor(std::size_t bytes) {
    constexpr auto largest = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    const std::size_t units = bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
    return units > largest ? std::numeric_limits<std::int32_t>::max()
                           : static_cast<std::int32_t>(units);
}
