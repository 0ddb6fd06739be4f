#include "cluster/RunFolder.h"

#include "platform/FileRanges.h"
#include "tool/LineTool.h"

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

int OpenPlacedOutput(const std::string& run, std::string* partial) {
    std::string inode;
    if (!ReadRunName(run, "partial", partial) || !ReadRunName(run, "partial-inode", &inode)) {
        return -1;
    }
    while (!inode.empty() && inode.back() == '\n') {
        inode.pop_back();
    }
    const int fd = OpenToWrite(*partial);
    FileIdentity identity{};
    if (fd >= 0 && IdentityOf(fd, &identity) && identity.regular &&
        std::to_string(identity.inode) == inode) {
        return fd;
    }
    if (fd >= 0) {
        CloseFile(fd);
    }
    return -1;
}

bool StillNamed(int fd, const std::string& path) {
    const int again = OpenToRead(path);
    FileIdentity named{};
    FileIdentity open{};
    const bool same = again >= 0 && IdentityOf(again, &named) && IdentityOf(fd, &open) &&
                      named.device == open.device && named.inode == open.inode;
    if (again >= 0) {
        CloseFile(again);
    }
    return same;
}

std::optional<PartStart> StartOfPart(const std::string& run, const RunPlan& plan,
                                     std::size_t position,
                                     std::vector<std::optional<PartDone>>* known) {
    known->resize(plan.parts.size());
    std::uint64_t offset = HeaderBytes().size();
    for (std::size_t before = 0; before < position; ++before) {
        std::optional<PartDone>& mark = (*known)[before];
        if (!mark) {
            mark = ReadPartMark(run, plan, plan.parts[before].index, PartWork::Size);
            if (!mark) {
                return std::nullopt;
            }
        }
        if (mark->ctrlZ) {
            return PartStart{offset + mark->recordBytes, true};
        }
        offset += mark->recordBytes;
    }
    return PartStart{offset, false};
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
    if (!done && work == PartWork::Size) {
        done = ReadMarkFile(base + std::string(MarkSuffix(PartWork::Place)), plan);
    }
    return done;
}

void Complain(const std::string& message) {
    std::fprintf(stderr, "quorbel-cluster: %s\n", message.c_str());
}
