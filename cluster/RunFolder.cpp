#include "cluster/RunFolder.h"

#include "platform/FileRanges.h"

#include <cerrno>
#include <cstdio>

namespace {

constexpr std::size_t LargestPlan = std::size_t{1} << 28; // room for millions of parts
constexpr std::size_t LargestMark = 4096;
constexpr std::size_t LargestName = std::size_t{1} << 16;

// Each work's name on the command line and the suffix of its mark, in PartWork's order.
struct WorkText {
    PartWork work;
    std::string_view name;
    std::string_view suffix;
};
constexpr WorkText WorkTable[] = {
    {PartWork::Digest, "digest", ".done"},
    {PartWork::Size, "size", ".size"},
    {PartWork::Place, "place", ".placed"},
};
static_assert(WorkTable[static_cast<std::size_t>(PartWork::Place)].work == PartWork::Place);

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
    return WorkTable[static_cast<std::size_t>(work)].suffix;
}

std::string_view WorkName(PartWork work) {
    return WorkTable[static_cast<std::size_t>(work)].name;
}

std::optional<PartWork> WorkNamed(std::string_view name) {
    for (const WorkText& text : WorkTable) {
        if (name == text.name) {
            return text.work;
        }
    }
    return std::nullopt;
}

bool ReadRunName(const std::string& run, std::string_view which, std::string* name) {
    return ReadWholeFile(run + "/" + std::string(which), name, LargestName);
}

int OpenPlacedOutput(const std::string& partial, const Placement& placement) {
    const int fd = OpenToWrite(partial);
    FileIdentity identity{};
    if (fd >= 0 && IdentityOf(fd, &identity) && identity.inode == placement.outputInode &&
        identity.size == placement.outputSize) {
        return fd;
    }
    if (fd >= 0) {
        CloseFile(fd);
    }
    return -1;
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
