// The driver's side of a cluster run: the plan, what is still missing, the progress, the merge of
// the parts' records into one output, the finish of a placed output and the totals.
#include "cluster/PartCommands.h"
#include "cluster/RunFolder.h"

#include "platform/FileRanges.h"
#include "platform/Interrupts.h"
#include "platform/Processes.h"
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

std::optional<RunPlan> MakePlan(int fd, const std::string& name, std::uint64_t parts,
                                std::string* why) {
    FileIdentity identity{};
    if (!IdentityOf(fd, &identity)) {
        *why = name + ": cannot be read: " + ErrorText(errno);
        return std::nullopt;
    }
    if (!identity.regular) {
        *why = name + " is not a regular file";
        return std::nullopt;
    }
    RunPlan plan;
    unsigned char random[16];
    if (!RandomBytes(random, sizeof random)) {
        *why = "no random bytes for the run's token: " + ErrorText(errno);
        return std::nullopt;
    }
    plan.token = EncodeHex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    plan.inputSize = identity.size;
    plan.inputInode = identity.inode;
    plan.inputModifiedNs = identity.modifiedNs;
    plan.inputChangedNs = identity.changedNs;
    plan.partCount = PartsToPlan(identity.size, parts);
    std::optional<std::vector<PartRange>> cut = CutAtLineStarts(fd, identity.size, plan.partCount);
    if (!cut) {
        *why = name + ": cannot be read: " + ErrorText(errno);
        return std::nullopt;
    }
    plan.parts = std::move(*cut);
    return plan;
}

int PlanCommand(const std::string& input, std::uint64_t parts) {
    const int fd = OpenToRead(input);
    if (fd < 0) {
        Complain(input + ": cannot be read: " + ErrorText(errno));
        return 2;
    }
    std::string why;
    const std::optional<RunPlan> plan = MakePlan(fd, input, parts, &why);
    CloseFile(fd);
    if (!plan) {
        Complain(why);
        return 2;
    }
    const std::string text = PlanText(*plan);
    if (WriteAll(1, text.data(), text.size()) != text.size()) {
        Complain("cannot write the plan: " + ErrorText(errno));
        return 2;
    }
    return 0;
}

int MissingCommand(const RunFolder& run, PartWork work) {
    const std::optional<RunPlan> plan = ReadPlanOrComplain(run);
    if (!plan) {
        return 1;
    }
    for (const std::uint32_t index : MissingParts(run, *plan, work)) {
        std::printf("%u\n", index);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int ProgressCommand(const RunFolder& run, PartWork work) {
    const std::optional<RunPlan> plan = ReadPlanOrComplain(run);
    if (!plan) {
        return 1;
    }
    const WorkProgress progress = ProgressOfWork(run, *plan, work);
    std::printf("%llu %llu %u %llu %llu %llu\n", static_cast<unsigned long long>(progress.done),
                static_cast<unsigned long long>(progress.planned), progress.partCount,
                static_cast<unsigned long long>(progress.records),
                static_cast<unsigned long long>(progress.inputBytes),
                static_cast<unsigned long long>(progress.allInputBytes));
    return std::fflush(stdout) == 0 ? 0 : 1;
}

MergeOutcome MergeParts(const RunFolder& run, const RunPlan& plan, bool removeCopied,
                        const std::function<bool()>& goOn) {
    const std::int64_t startPosition = PositionOf(1);
    std::uint64_t written = 0;
    std::uint64_t wholeEnd = 0; // bytes written up to the end of the last whole record
    const auto writeFailed = [&](std::uint64_t cutTo, int error) {
        if (startPosition >= 0) {
            CutBackTo(static_cast<std::uint64_t>(startPosition) + cutTo);
        }
        return MergeOutcome{1, error,
                            "writing the output failed: " + ErrorText(error) +
                                "; the parts stay in " + run.path};
    };
    // The header goes out with the first part: a run that fails before any part is done writes
    // nothing. An empty input has no part: the header alone.
    const auto writeHeader = [&] {
        const std::string header = HeaderBytes();
        written = WriteAll(1, header.data(), header.size());
        return written == header.size();
    };
    // Every part up to the first that holds a Ctrl-Z, where the input ends, each as soon as its
    // node is done with it.
    for (const PartRange& part : plan.parts) {
        const std::string mark = PartFileName(part.index, MarkSuffix(PartWork::Digest));
        std::optional<PartDone> done;
        while (!(done = ReadMarkFile(run, mark, plan))) {
            if (!goOn()) {
                return MergeOutcome{1, 0, {}};
            }
            std::this_thread::sleep_for(MergePollInterval);
        }
        if (written == 0 && !writeHeader()) {
            return writeFailed(0, errno);
        }
        wholeEnd = written;
        const std::string records = PartFileName(part.index, RecordsSuffix);
        const int fd = OpenFileIn(run.fd.get(), records, false);
        FileIdentity identity{};
        if (fd < 0 || !IdentityOf(fd, &identity) || identity.size != done->recordBytes) {
            if (fd >= 0) {
                CloseFile(fd);
            }
            return MergeOutcome{1, 0,
                                "the records of part " + std::to_string(part.index) + " of " +
                                    std::to_string(plan.partCount) + " are missing or damaged"};
        }
        const std::uint64_t copied = CopyRange(fd, 0, identity.size, 1);
        const int writeError = errno;
        written += copied;
        if (copied != identity.size) {
            wholeEnd += LastRecordEnd(fd, 0, copied);
            CloseFile(fd);
            return writeFailed(wholeEnd, writeError);
        }
        CloseFile(fd);
        // Copied, the records are no longer needed; the mark, renamed, still counts the part
        // as done for this run's progress (a later run starts those parts again).
        if (removeCopied) {
            RenameIn(run.fd.get(), mark, PartFileName(part.index, CopiedSuffix));
            RemoveFileIn(run.fd.get(), records);
        }
        if (done->ctrlZ) {
            return MergeOutcome{0, 0, {}};
        }
        if (!goOn()) {
            return MergeOutcome{1, 0, {}};
        }
    }
    if (written == 0 && !writeHeader()) {
        return writeFailed(0, errno);
    }
    return MergeOutcome{0, 0, {}};
}

int MergeCommand(const RunFolder& run, bool removeCopied) {
    const std::optional<RunPlan> plan = ReadPlanOrComplain(run);
    if (!plan) {
        return 1;
    }
    CatchStopSignals();
    const int parent = ParentProcessId();
    const MergeOutcome outcome = MergeParts(run, *plan, removeCopied, [&] {
        if (const int signal = StopSignalCaught()) {
            EndByStopSignal(signal);
        }
        return ParentProcessId() == parent; // the driver has gone: nobody waits for the rest
    });
    if (!outcome.reason.empty()) {
        Complain(outcome.reason);
    }
    return outcome.status;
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

std::optional<MarkSums> SumMarks(const RunFolder& run, const RunPlan& plan, PartWork work,
                                 std::string_view lacking) {
    MarkSums sums;
    for (const std::uint32_t index : PartsOfWork(run, plan, work)) {
        const std::optional<PartDone> done = ReadPartMark(run, plan, index, work);
        if (!done) {
            Complain("part " + std::to_string(index) + " of " + std::to_string(plan.partCount) +
                     " " + std::string(lacking));
            return std::nullopt;
        }
        sums.records += done->records;
        sums.emptyLines += done->emptyLines;
        sums.recordBytes += done->recordBytes;
        if (done->ctrlZ) {
            // The input ends in it.
            for (const PartRange& part : plan.parts) {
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
std::optional<std::uint64_t> CtrlZOffset(const RunFolder& run, const PartRange& part) {
    std::string input;
    if (!ReadRunName(run, InputNameFile, &input)) {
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
bool WriteTotals(const RunFolder& run, const RunPlan& plan, const MarkSums& sums) {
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

int TotalsCommand(const RunFolder& run, PartWork work) {
    const std::optional<RunPlan> plan = ReadPlanOrComplain(run);
    const std::optional<MarkSums> sums =
        plan ? SumMarks(run, *plan, work, "is not complete") : std::nullopt;
    return sums && WriteTotals(run, *plan, *sums) ? 0 : 1;
}

int OffsetsCommand(const RunFolder& run) {
    const std::optional<RunPlan> plan = ReadPlanOrComplain(run);
    if (!plan) {
        return 1;
    }
    std::vector<std::optional<PartDone>> known;
    PartOffsets offsets = OffsetsFromMarks(run, *plan, &known);
    std::string text;
    if (ReadFileIn(run.fd.get(), std::string(OffsetsFile), &text, std::size_t{1} << 28)) {
        if (const std::optional<PartOffsets> before = ParsePartOffsets(text)) {
            offsets.beat = before->beat + 1;
        }
    }
    if (!ReplaceFileIn(run.fd.get(), std::string(OffsetsFile), PartOffsetsText(offsets))) {
        Complain("cannot write into " + run.path + ": " + ErrorText(errno));
        return 1;
    }
    return 0;
}

int FinishCommand(const RunFolder& run) {
    const std::optional<RunPlan> plan = ReadPlanOrComplain(run);
    if (!plan) {
        return 1;
    }
    std::string output;
    if (!ReadRunName(run, OutputNameFile, &output)) {
        Complain("cannot read the output's name in " + run.path + ": " + ErrorText(errno));
        return 1;
    }
    // Every part up to the input's end placed, each right after the one before.
    const std::optional<MarkSums> placed =
        SumMarks(run, *plan, PartWork::Place, "has not been placed");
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
    WriteTotals(run, *plan, *placed);
    return 0;
}
