#include "tool/SimdChoice.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

struct SimdWord {
    std::string_view word;
    LaneLevel level;
};

constexpr SimdWord SimdWords[] = {
    {"portable", LaneLevel::Portable},
    {"avx2", LaneLevel::Avx2},
    {"avx512", LaneLevel::Avx512},
    {"scalar", LaneLevel::Portable},
};

std::string Warning(std::string_view value, std::string_view problem, LaneLevel used) {
    std::string line = "quorbel: QUORBEL_SIMD=";
    line.append(value).append(" is not ").append(problem).append("; using ");
    line.append(LaneLevelName(used)).append("\n");
    return line;
}

} // namespace

SimdChoice ReadSimdChoice(const char* value, LaneLevel best) {
    if (value == nullptr || *value == '\0') {
        return SimdChoice{std::nullopt, {}};
    }
    for (const SimdWord& known : SimdWords) {
        if (known.word != value) {
            continue;
        }
        // A level above the best is lowered by UseLaneLevel; it is asked for all the same, so
        // that the SHA extensions stay on unless the word is the portable level.
        if (known.level <= best) {
            return SimdChoice{known.level, {}};
        }
        return SimdChoice{known.level, Warning(value, "supported here", best)};
    }
    return SimdChoice{std::nullopt, Warning(value, "one of portable, avx2, avx512", best)};
}

LaneLevel ChooseSimdLevel() {
    const SimdChoice choice = ReadSimdChoice(std::getenv("QUORBEL_SIMD"), LaneLevelBest());
    if (!choice.warning.empty()) {
        std::fputs(choice.warning.c_str(), stderr);
    }
    if (choice.level.has_value()) {
        UseLaneLevel(*choice.level);
    }
    return LaneLevelInUse();
}
