// The driver's side of a cluster run: the plan, what is still missing, the progress, and the
// merge of the parts' records into one output.
#include "cluster/PartCommands.h"
#include "cluster/RunFolder.h"

#include "platform/FileRanges.h"
#include "platform/Files.h"
#include "platform/Interrupts.h"
#include "platform/Processes.h"
#include "platform/System.h"
#include "tool/LineTool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

// How often the merge looks for the next part's mark while the nodes work.
constexpr auto MergePollInterval = std::chrono::milliseconds(50);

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

namespace {

// The parts the work is for: to digest, every part of the plan; to count, every part but the
// last (what follows a part is placed after it: the last part's count is needed by none); to
// place, every part up to the first known to hold a Ctrl-Z, where the input ends. Counting, too,
// stops at such a part.
std::vector<std::uint32_t> PartsOfWork(const std::string& run, const RunPlan& plan, PartWork work) {
    std::vector<std::uint32_t> indices;
    for (std::size_t position = 0; position < plan.parts.size(); ++position) {
        const std::uint32_t index = plan.parts[position].index;
        if (work == PartWork::Size && position + 1 == plan.parts.size()) {
            break;
        }
        indices.push_back(index);
        if (work != PartWork::Digest) {
            const std::optional<PartDone> counted = ReadPartMark(run, plan, index, PartWork::Size);
            if (counted && counted->ctrlZ) {
                break;
            }
        }
    }
    return indices;
}

// The run's plan and the parts the work is for; nothing, said on standard error, when either
// cannot be read.
struct WorkParts {
    RunPlan plan;
    std::vector<std::uint32_t> indices;
};

std::optional<WorkParts> ReadWorkParts(const std::string& run, PartWork work) {
    std::optional<RunPlan> plan = ReadPlanOrComplain(run);
    if (!plan) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> indices = PartsOfWork(run, *plan, work);
    return WorkParts{std::move(*plan), std::move(indices)};
}

} // namespace

int MissingCommand(const std::string& run, PartWork work) {
    const std::optional<WorkParts> parts = ReadWorkParts(run, work);
    if (!parts) {
        return 1;
    }
    const RunPlan* const plan = &parts->plan;
    const std::vector<std::uint32_t>* const indices = &parts->indices;
    for (const std::uint32_t index : *indices) {
        if (!ReadPartMark(run, *plan, index, work)) {
            std::printf("%u\n", index);
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int ProgressCommand(const std::string& run, PartWork work) {
    const std::optional<WorkParts> parts = ReadWorkParts(run, work);
    if (!parts) {
        return 1;
    }
    const RunPlan* const plan = &parts->plan;
    const std::vector<std::uint32_t>* const indices = &parts->indices;
    std::uint64_t done = 0;
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::uint64_t allBytes = 0;
    std::size_t next = 0; // the plan's parts and the work's are in the same order
    for (const std::uint32_t index : *indices) {
        while (plan->parts[next].index != index) {
            ++next;
        }
        const std::uint64_t length = plan->parts[next].length;
        allBytes += length;
        if (const std::optional<PartDone> mark = ReadPartMark(run, *plan, index, work)) {
            ++done;
            records += mark->records;
            bytes += length;
            continue;
        }
        // A part under way counts as far as its node has come.
        std::string text;
        if (ReadWholeFile(PartPath(run, index) + ".progress", &text, 4096)) {
            if (const std::optional<PartProgress> progress = ParsePartProgress(text);
                progress && progress->token == plan->token) {
                records += progress->records;
                bytes += std::min(progress->inputBytes, length);
            }
        }
    }
    std::printf("%llu %zu %u %llu %llu %llu\n", static_cast<unsigned long long>(done),
                indices->size(), plan->partCount, static_cast<unsigned long long>(records),
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(allBytes));
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int MergeCommand(const std::string& run, bool removeCopied) {
    const std::optional<RunPlan> plan = ReadPlanOrComplain(run);
    if (!plan) {
        return 1;
    }
    CatchStopSignals();
    const int parent = ParentProcessId();
    const std::int64_t startPosition = PositionOf(1);
    std::uint64_t written = 0;
    bool failed = false;
    std::uint64_t wholeEnd = 0; // bytes written up to the end of the last whole record
    // Every part up to the first that holds a Ctrl-Z, where the input ends, each as soon as its
    // node is done with it.
    for (const PartRange& part : plan->parts) {
        if (failed) {
            break;
        }
        const std::string base = PartPath(run, part.index);
        std::optional<PartDone> done;
        while (!(done = ReadMarkFile(base + ".done", *plan))) {
            if (const int signal = StopSignalCaught()) {
                EndByStopSignal(signal);
            }
            if (ParentProcessId() != parent) {
                return 1; // the driver has gone: nobody waits for the rest
            }
            std::this_thread::sleep_for(MergePollInterval);
        }
        // The header goes out with the first part: a run that fails before any part is done
        // writes nothing.
        if (written == 0) {
            const std::string header = HeaderBytes();
            written = WriteAll(1, header.data(), header.size());
            if (written != header.size()) {
                failed = true;
                break;
            }
        }
        wholeEnd = written;
        const int fd = OpenToRead(base + ".csv");
        FileIdentity identity{};
        if (fd < 0 || !IdentityOf(fd, &identity) || identity.size != done->recordBytes) {
            if (fd >= 0) {
                CloseFile(fd);
            }
            Complain("the records of part " + std::to_string(part.index) + " of " +
                     std::to_string(plan->partCount) + " are missing or damaged");
            return 1;
        }
        const std::uint64_t copied = CopyRange(fd, 0, identity.size, 1);
        written += copied;
        if (copied != identity.size) {
            failed = true;
            wholeEnd += LastRecordEnd(fd, 0, copied);
        }
        const int writeError = errno;
        CloseFile(fd);
        if (failed) {
            if (startPosition >= 0) {
                CutBackTo(static_cast<std::uint64_t>(startPosition) + wholeEnd);
            }
            Complain("writing the output failed: " + ErrorText(writeError) +
                     "; the parts stay in " + run);
            return 1;
        }
        // Copied, the records are no longer needed; the mark, renamed, still counts the part
        // as done for this run's progress (a later run starts those parts again).
        if (removeCopied) {
            RenameFile(base + ".done", base + ".copied");
            RemoveFile(base + ".csv");
        }
        if (const int signal = StopSignalCaught()) {
            EndByStopSignal(signal);
        }
        if (done->ctrlZ) {
            break;
        }
    }
    if (!failed && written == 0) { // an empty input: the header alone
        const std::string header = HeaderBytes();
        written = WriteAll(1, header.data(), header.size());
        failed = written != header.size();
    }
    if (failed) {
        const int writeError = errno;
        if (startPosition >= 0) {
            CutBackTo(static_cast<std::uint64_t>(startPosition));
        }
        Complain("writing the output failed: " + ErrorText(writeError) + "; the parts stay in " +
                 run);
        return 1;
    }
    return 0;
}

namespace {

// The counts of the parts the work is for, summed from their marks up to the part that holds the
// input's first Ctrl-Z; nothing, said on standard error with `lacking` after the first part
// without its mark, when one lacks it.
struct MarkSums {
    std::uint64_t records = 0;
    std::uint64_t emptyLines = 0;
    std::uint64_t recordBytes = 0;
    const PartRange* ctrlZPart = nullptr; // the part whose Ctrl-Z ends the input, if one does
};

std::optional<MarkSums> SumMarks(const std::string& run, const WorkParts& parts, PartWork work,
                                 std::string_view lacking) {
    MarkSums sums;
    for (const std::uint32_t index : parts.indices) {
        const std::optional<PartDone> done = ReadPartMark(run, parts.plan, index, work);
        if (!done) {
            Complain("part " + std::to_string(index) + " of " +
                     std::to_string(parts.plan.partCount) + " " + std::string(lacking));
            return std::nullopt;
        }
        sums.records += done->records;
        sums.emptyLines += done->emptyLines;
        sums.recordBytes += done->recordBytes;
        if (done->ctrlZ) {
            // The input ends in it.
            for (const PartRange& part : parts.plan.parts) {
                if (part.index == index) {
                    sums.ctrlZPart = &part;
                }
            }
            break;
        }
    }
    return sums;
}

// The offset of the first Ctrl-Z in the part of the run's input, where the nodes ended it.
std::optional<std::uint64_t> CtrlZOffset(const std::string& run, const PartRange& part) {
    std::string input;
    if (!ReadRunName(run, "input", &input)) {
        return std::nullopt;
    }
    const int fd = OpenToRead(input);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> found;
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t at = 0; at < part.length && !found;) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), part.length - at));
        const std::ptrdiff_t got = ReadAt(fd, buffer.data(), size, part.start + at);
        if (got <= 0) {
            break;
        }
        const auto length = static_cast<std::size_t>(got);
        if (const void* ctrlZ = std::memchr(buffer.data(), 0x1A, length)) {
            found = part.start + at +
                    static_cast<std::size_t>(static_cast<const char*>(ctrlZ) - buffer.data());
        }
        at += length;
    }
    CloseFile(fd);
    return found;
}

// One quorbel run's totals line for the sums, on standard error, after the line that says what a
// Ctrl-Z left unread, as one run says it.
bool WriteTotals(const std::string& run, const RunPlan& plan, const MarkSums& sums) {
    if (sums.ctrlZPart != nullptr) {
        if (const std::optional<std::uint64_t> at = CtrlZOffset(run, *sums.ctrlZPart);
            at && plan.inputSize > *at + 1) {
            const std::uint64_t after = plan.inputSize - *at - 1;
            const std::string line = CtrlZEndBytes(*at, &after);
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    }
    const std::string totals = TotalsBytes(static_cast<std::int64_t>(sums.records),
                                           static_cast<std::int64_t>(sums.emptyLines));
    std::fwrite(totals.data(), 1, totals.size(), stderr);
    return std::fflush(stderr) == 0;
}

} // namespace

int TotalsCommand(const std::string& run, PartWork work) {
    const std::optional<WorkParts> parts = ReadWorkParts(run, work);
    const std::optional<MarkSums> sums =
        parts ? SumMarks(run, *parts, work, "is not complete") : std::nullopt;
    return sums && WriteTotals(run, parts->plan, *sums) ? 0 : 1;
}

int FinishCommand(const std::string& run) {
    const std::optional<WorkParts> parts = ReadWorkParts(run, PartWork::Place);
    if (!parts) {
        return 1;
    }
    std::string output;
    if (!ReadRunName(run, "output", &output)) {
        Complain("cannot read the output's name in " + run + ": " + ErrorText(errno));
        return 1;
    }
    // Every part up to the input's end placed, each right after the one before.
    const std::optional<MarkSums> placed =
        SumMarks(run, *parts, PartWork::Place, "has not been placed");
    if (!placed) {
        return 1;
    }
    const std::string header = HeaderBytes();
    const std::uint64_t end = header.size() + placed->recordBytes;
    std::string partial;
    const int fd = OpenPlacedOutput(run, &partial);
    FileIdentity identity{};
    const bool written = fd >= 0 &&
                         WriteAllAt(fd, header.data(), header.size(), 0) == header.size() &&
                         IdentityOf(fd, &identity);
    const int writeError = errno;
    // The parts' records end where the last one ends: a file of another size was cut or written
    // by someone else while the parts were placed.
    const bool whole = written && identity.size == end;
    if (fd >= 0) {
        CloseFile(fd);
    }
    if (fd < 0 || (written && !whole)) {
        Complain(partial + " has changed or gone while the parts were placed in it");
        return 1;
    }
    if (!written) {
        Complain("cannot write " + partial + ": " + ErrorText(writeError));
        return 1;
    }
    // Like one quorbel run's output, the file is left to the kernel to write back: the name
    // comes when every record is in it, not when the disk has them (sync OUT for that).
    if (!RenameFile(partial, output)) {
        Complain("cannot rename " + partial + " to " + output + ": " + ErrorText(errno));
        return 1;
    }
    WriteTotals(run, parts->plan, *placed);
    return 0;
}
