// The driver's side of a cluster run: the plan, what is still missing, the progress, and the
// merge of the parts' records into one output.
#include "cluster/PartCommands.h"
#include "cluster/RunFolder.h"

#include "platform/FileRanges.h"
#include "platform/Files.h"
#include "platform/Processes.h"
#include "platform/System.h"

#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

// The header that this machine's quorbel writes for an empty input; every part begins with it.
bool QuorbelHeader(std::string* header, std::string* why) {
    std::string quorbel = ExecutableDirectory() + "/quorbel";
    if (!FileExists(quorbel.c_str())) {
        quorbel = "quorbel";
    }
    const int nothing = OpenToRead("/dev/null");
    int outRead = -1;
    int outWrite = -1;
    int errorRead = -1;
    int errorWrite = -1;
    if (nothing < 0 || !OpenPipe(&outRead, &outWrite) || !OpenPipe(&errorRead, &errorWrite)) {
        *why = "cannot run " + quorbel + " for the header: " + ErrorText(errno);
        return false;
    }
    const int pid = StartProgram({quorbel}, nothing, outWrite, errorWrite);
    const int startError = errno;
    CloseFile(nothing);
    CloseFile(outWrite);
    CloseFile(errorWrite);
    int code = -1;
    // The header and the totals of an empty input fit in the pipes: no reader needed meanwhile.
    const bool ran = pid > 0 && EndedNormally(WaitForProgram(pid), &code) && code == 0;
    char buffer[256];
    const std::ptrdiff_t got = ran ? ReadSome(outRead, buffer, sizeof buffer) : -1;
    CloseFile(outRead);
    CloseFile(errorRead);
    if (got <= 0) {
        *why = "cannot run " + quorbel + " for the header" +
               (pid < 0 ? ": " + ErrorText(startError) : std::string());
        return false;
    }
    header->assign(buffer, static_cast<std::size_t>(got));
    return true;
}

struct MergedPart {
    std::uint32_t index;
    std::string records; // the part's file of records
};

// After a failed write: cuts the output back to the end of its last whole record when the bytes
// after it are ours, as one quorbel run leaves a file. `wholeEnd` is that end.
void CutBackTo(std::uint64_t wholeEnd) {
    FileIdentity output{};
    const std::int64_t position = PositionOf(1);
    if (IdentityOf(1, &output) && output.regular && position >= 0 &&
        static_cast<std::uint64_t>(position) == output.size && wholeEnd <= output.size) {
        CutFileTo(1, wholeEnd);
    }
}

// The end of the last record among the first `copied` bytes after the header of a part's file:
// 0 when no LF lies among them.
std::uint64_t LastRecordEnd(int fd, std::uint64_t from, std::uint64_t copied) {
    char buffer[65536];
    std::uint64_t end = copied;
    while (end > 0) {
        const std::uint64_t size = end < sizeof buffer ? end : sizeof buffer;
        const std::ptrdiff_t got =
            ReadAt(fd, buffer, static_cast<std::size_t>(size), from + end - size);
        if (got != static_cast<std::ptrdiff_t>(size)) {
            return 0;
        }
        for (std::uint64_t i = size; i > 0; --i) {
            if (buffer[i - 1] == '\n') {
                return end - size + i;
            }
        }
        end -= size;
    }
    return 0;
}

} // namespace

int PlanCommand(const std::string& input, std::uint64_t parts) {
    const int fd = OpenToRead(input);
    FileIdentity identity{};
    if (fd < 0 || !IdentityOf(fd, &identity)) {
        Complain(input + ": cannot be read: " + ErrorText(errno));
        return 2;
    }
    if (!identity.regular) {
        Complain(input + " is not a regular file");
        return 2;
    }
    RunPlan plan;
    unsigned char random[16];
    if (!RandomBytes(random, sizeof random)) {
        Complain("no random bytes for the run's token: " + ErrorText(errno));
        return 2;
    }
    plan.token = EncodeHex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    plan.inputSize = identity.size;
    plan.inputInode = identity.inode;
    plan.inputModifiedNs = identity.modifiedNs;
    plan.partCount = PartsToPlan(identity.size, parts);
    std::optional<std::vector<PartRange>> cut = CutAtLineStarts(fd, identity.size, plan.partCount);
    CloseFile(fd);
    if (!cut) {
        Complain(input + ": cannot be read: " + ErrorText(errno));
        return 2;
    }
    plan.parts = std::move(*cut);
    const std::string text = PlanText(plan);
    if (WriteAll(1, text.data(), text.size()) != text.size()) {
        Complain("cannot write the plan: " + ErrorText(errno));
        return 2;
    }
    return 0;
}

int MissingCommand(const std::string& run) {
    const std::optional<RunPlan> plan = ReadPlanOrComplain(run);
    if (!plan) {
        return 1;
    }
    for (const PartRange& part : plan->parts) {
        if (!ReadPartDone(run, *plan, part.index)) {
            std::printf("%u\n", part.index);
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int ProgressCommand(const std::string& run) {
    const std::optional<RunPlan> plan = ReadPlanOrComplain(run);
    if (!plan) {
        return 1;
    }
    std::uint64_t done = 0;
    std::uint64_t records = 0;
    for (const PartRange& part : plan->parts) {
        if (const std::optional<PartDone> mark = ReadPartDone(run, *plan, part.index)) {
            ++done;
            records += mark->records;
        }
    }
    std::printf("%llu %zu %u %llu\n", static_cast<unsigned long long>(done), plan->parts.size(),
                plan->partCount, static_cast<unsigned long long>(records));
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int MergeCommand(const std::string& run) {
    const std::optional<RunPlan> plan = ReadPlanOrComplain(run);
    if (!plan) {
        return 1;
    }
    // Every part up to the first that holds a Ctrl-Z, where the input ends.
    std::vector<MergedPart> merged;
    std::uint64_t records = 0;
    std::uint64_t empty = 0;
    for (const PartRange& part : plan->parts) {
        const std::optional<PartDone> done = ReadPartDone(run, *plan, part.index);
        if (!done) {
            Complain("part " + std::to_string(part.index) + " of " +
                     std::to_string(plan->partCount) + " is not complete");
            return 1;
        }
        merged.push_back({part.index, PartPath(run, part.index) + ".csv"});
        records += done->records;
        empty += done->emptyLines;
        if (done->ctrlZ) {
            break;
        }
    }
    std::string header;
    std::string why;
    if (!QuorbelHeader(&header, &why)) {
        Complain(why);
        return 1;
    }
    // Each part begins with that header (a node with another quorbel might not): checked before
    // anything is written.
    std::vector<int> files;
    const auto closeAll = [&files] {
        for (const int fd : files) {
            CloseFile(fd);
        }
    };
    for (const MergedPart& part : merged) {
        const int fd = OpenToRead(part.records);
        std::string start(header.size(), '\0');
        if (fd < 0 ||
            ReadAt(fd, start.data(), start.size(), 0) !=
                static_cast<std::ptrdiff_t>(start.size()) ||
            start != header) {
            if (fd >= 0) {
                CloseFile(fd);
            }
            closeAll();
            Complain("part " + std::to_string(part.index) + " of " +
                     std::to_string(plan->partCount) +
                     " does not begin with the header of this machine's quorbel: does its node "
                     "run another quorbel version?");
            return 1;
        }
        files.push_back(fd);
    }

    const std::int64_t startPosition = PositionOf(1);
    std::uint64_t written = WriteAll(1, header.data(), header.size());
    bool failed = written != header.size();
    std::uint64_t wholeEnd = 0; // bytes written up to the end of the last whole record
    for (std::size_t i = 0; i < files.size() && !failed; ++i) {
        wholeEnd = written;
        FileIdentity part{};
        if (!IdentityOf(files[i], &part)) {
            failed = true;
            break;
        }
        const std::uint64_t length = part.size - header.size();
        const std::uint64_t copied = CopyRange(files[i], header.size(), length, 1);
        written += copied;
        if (copied != length) {
            failed = true;
            wholeEnd += LastRecordEnd(files[i], header.size(), copied);
        }
    }
    const int writeError = errno;
    closeAll();
    if (failed) {
        if (startPosition >= 0) {
            CutBackTo(static_cast<std::uint64_t>(startPosition) + wholeEnd);
        }
        Complain("writing the output failed: " + ErrorText(writeError) + "; the parts stay in " +
                 run);
        return 1;
    }
    std::fprintf(stderr, "\rFinal lines processed:= %llu, empty lines:= %llu\r\n\r\n",
                 static_cast<unsigned long long>(records), static_cast<unsigned long long>(empty));
    return 0;
}
