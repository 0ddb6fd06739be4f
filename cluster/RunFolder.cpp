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

std::string_view MarkSuffix(PartWork work) {
    switch (work) {
    case PartWork::Size:
        return ".size";
    case PartWork::Place:
        return ".placed";
    case PartWork::Digest:
        break;
    }
    return ".done";
}

std::string_view WorkName(PartWork work) {
    switch (work) {
    case PartWork::Size:
        return "size";
    case PartWork::Place:
        return "place";
    case PartWork::Digest:
        break;
    }
    return "digest";
}

std::optional<PartWork> WorkNamed(std::string_view name) {
    for (const PartWork work : {PartWork::Digest, PartWork::Size, PartWork::Place}) {
        if (name == WorkName(work)) {
            return work;
        }
    }
    return std::nullopt;
}

std::optional<PartDone> ReadMarkFile(const std::string& path, const RunPlan& plan) {
    std::string text;
    if (!ReadWholeFile(path, &text, LargestMark)) {
        return std::nullopt;
    }
    std::optional<PartDone> done = ParsePartDone(text);
    if (!done || done->token != plan.token) {
        return std::nullopt;
    }
    return done;
}

std::optional<PartDone> ReadPartMark(const std::string& run, const RunPlan& plan,
                                     std::uint32_t index, PartWork work) {
    const std::string base = PartPath(run, index);
    std::optional<PartDone> done = ReadMarkFile(base + std::string(MarkSuffix(work)), plan);
    if (!done && work == PartWork::Digest) {
        done = ReadMarkFile(base + ".copied", plan);
    }
    return done;
}

std::optional<Placement> ReadPlacement(const std::string& run, const RunPlan& plan,
                                       std::string* why) {
    std::string text;
    if (!ReadWholeFile(run + "/offsets", &text, LargestPlan)) {
        *why = "cannot read the output's offsets in " + run + ": " + ErrorText(errno);
        return std::nullopt;
    }
    std::optional<Placement> placement = ParsePlacement(text);
    if (!placement || placement->token != plan.token) {
        *why = "the output's offsets in " + run + " are damaged or of another plan";
        return std::nullopt;
    }
    return placement;
}

void Complain(const std::string& message) {
    std::fprintf(stderr, "quorbel-cluster: %s\n", message.c_str());
}
