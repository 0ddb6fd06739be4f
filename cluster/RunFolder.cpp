#include "cluster/RunFolder.h"

#include "platform/FileRanges.h"

#include <cerrno>
#include <cstdio>

namespace {

constexpr std::size_t LargestPlan = std::size_t{1} << 28; // room for millions of parts
constexpr std::size_t LargestMark = 4096;

} // namespace

std::optional<RunPlan> ReadPlan(const std::string& run, std::string* why) {
    std::string text;
    if (!ReadWholeFile(run + "/plan", &text, LargestPlan)) {
        *why = "cannot read the plan of the run in " + run + ": " + ErrorText(errno);
        return std::nullopt;
    }
    std::optional<RunPlan> plan = ParsePlan(text);
    if (!plan) {
        *why = "the plan of the run in " + run + " is damaged";
    }
    return plan;
}

std::optional<RunPlan> ReadPlanOrComplain(const std::string& run) {
    std::string why;
    std::optional<RunPlan> plan = ReadPlan(run, &why);
    if (!plan) {
        Complain(why);
    }
    return plan;
}

std::optional<PartDone> ReadPartDone(const std::string& run, const RunPlan& plan,
                                     std::uint32_t index) {
    std::string text;
    if (!ReadWholeFile(PartPath(run, index) + ".done", &text, LargestMark)) {
        return std::nullopt;
    }
    std::optional<PartDone> done = ParsePartDone(text);
    if (!done || done->token != plan.token) {
        return std::nullopt;
    }
    return done;
}

void Complain(const std::string& message) {
    std::fprintf(stderr, "quorbel-cluster: %s\n", message.c_str());
}
