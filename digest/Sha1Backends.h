// The two SHA-1 compression functions behind Sha1Transform, for the engine and its tests. Both
// leave the same state and the same W[64..79] in the block; Sha1Transform picks the SHA
// extensions of x86-64 when the processor has them and the portable one everywhere else.
#pragma once

#include <array>
#include <cstdint>

// Straight-line C++ over shifts; runs on any host.
void Sha1TransformPortable(std::array<std::uint32_t, 5>& state, std::uint8_t* block);

// True when this build has the SHA-extension transform and the processor can run it.
bool Sha1ShaNiAvailable();

// The SHA-extension transform. Call it only when Sha1ShaNiAvailable() is true.
void Sha1TransformShaNi(std::array<std::uint32_t, 5>& state, std::uint8_t* block);
