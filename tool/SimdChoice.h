// QUORBEL_SIMD: the tool's word on how lines are digested. The digest library reads no
// environment; the tool reads the variable once at start-up, warns about a word it cannot honour
// and sets the lane digests' level, which the SHA extensions and the record digit writers follow.
#pragma once

#include "digest/LaneDigest.h"

#include <optional>
#include <string>

// What a value of QUORBEL_SIMD asks of a processor whose best level is `best`.
struct SimdChoice {
    std::optional<LaneLevel> level; // for UseLaneLevel; none leaves the library's default
    std::string warning;            // the line for standard error, or empty
};

// "portable", "avx2" and "avx512" name the levels; "scalar" is the older name of "portable",
// kept for the scripts that use it. Null or empty is no word at all.
SimdChoice ReadSimdChoice(const char* value, LaneLevel best);

// Reads QUORBEL_SIMD, writes its warning to standard error and sets the level; returns the level
// in use. Call it once, before any thread starts and before any output, so that the warning comes
// first.
LaneLevel ChooseSimdLevel();
