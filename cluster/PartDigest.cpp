// The node's side of a cluster run: a job's parts of the input, one after another, each read at
// its offsets by this process's own line pipeline on the processors the node gives it. A part is
// counted (its records, their bytes and a Ctrl-Z, without digesting), placed (its records written
// at their offset in the run's output) or digested into a records file of its own in the run
// folder; then the part's mark says so, or its error file says why not.
#include "cluster/PartCommands.h"
#include "cluster/RunFolder.h"

#include "platform/FileRanges.h"
#include "platform/Interrupts.h"
#include "platform/Processes.h"
#include "tool/LinePipeline.h"
#include "tool/LineTool.h"
#include "tool/SimdChoice.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Streams for a pipeline whose records are placed or only counted: nothing goes through them,
// and no progress lines are written.
struct NodeStreams {
    std::array<char, 256> outputBuffer;
    std::array<char, 256> errorBuffer;
    ToolStreams streams{
        .output = {-1, outputBuffer.data(), outputBuffer.size(), 0, 0, 0, 0, false},
        .errors = {-1, errorBuffer.data(), errorBuffer.size(), 0, 0, 0, 0, false},
        .showProgress = false,
        .flush = {},
    };
};

// How often a node tells the driver how far it has come with a part.
constexpr auto ProgressInterval = std::chrono::milliseconds(500);

// Runs the line pipeline over the range on `threads` threads: its records placed at `outputStart`
// in `output`, or, when `output` is negative, only counted.
LineJobResult RunOverRange(int input, std::uint64_t start, std::uint64_t length, int output,
                           std::uint64_t outputStart, std::size_t threads,
                           LineProgress* progress = nullptr) {
    LineJob job{};
    job.input = input;
    job.inputAtOffsets = true;
    job.inputStart = start;
    job.inputEnd = start + length;
    job.sizeOnly = output < 0;
    job.placed = output >= 0;
    job.output = output;
    job.outputStart = outputStart;
    job.threads = threads;
    job.progress = progress;
    NodeStreams streams;
    return RunLinePipeline(job, &streams.streams);
}

// Why the range's run failed, or nothing when it did not.
std::optional<std::string> RunFailure(const LineJobResult& result, const std::string& output) {
    if (result.readError != 0) {
        return "reading the input failed: " + ErrorText(result.readError);
    }
    if (result.writeError != 0) {
        return "writing " + output + " failed: " + ErrorText(result.writeError);
    }
    if (result.noMemory) {
        return std::string("no memory for the records");
    }
    return std::nullopt;
}

bool SameCounts(const PartDone& a, const PartDone& b) {
    return a.records == b.records && a.emptyLines == b.emptyLines &&
           a.recordBytes == b.recordBytes && a.ctrlZ == b.ctrlZ;
}

// The input and the plan a job works from, read and opened once for all its parts.
struct JobInput {
    const RunFolder& run;
    RunPlan plan;
    std::string name; // the input's path
    int fd = -1;
    std::string node;    // this host's name, in the marks and messages
    std::size_t threads; // the digesting threads of each part
};

bool InputUnchanged(const JobInput& input) {
    FileIdentity identity{};
    return IdentityOf(input.fd, &identity) && identity.size == input.plan.inputSize &&
           identity.inode == input.plan.inputInode &&
           identity.modifiedNs == input.plan.inputModifiedNs &&
           identity.changedNs == input.plan.inputChangedNs;
}

// One part's work: its files, and every way out, which leaves no file of its own half written.
class PartJob {
public:
    PartJob(const JobInput& input, const PartRange& part, PartWork work)
        : input_(input), part_(part), work_(work),
          suffix_(".partial-" + input.node + "-" + std::to_string(ProcessId())) {}

    // Counts or digests the part; places it at `outputStart` (where the parts before it end).
    int Run(std::uint64_t outputStart = 0);
    // Leaves the reason in the part's error file and on standard error; returns 1.
    int Fail(const std::string& reason);

private:
    [[noreturn]] void Stop(int signal);
    // Runs the range as RunOverRange does, while a thread of its own writes the part's progress
    // file now and then; the file is gone when it returns.
    LineJobResult RunWatched(int output, std::uint64_t outputStart);
    int Count();
    int Place(std::uint64_t outputStart);
    int Digest();
    // Leaves the part's mark and removes an error file of an earlier try.
    int Done(const PartDone& done);

    // The part's file with the suffix, in the run folder.
    std::string File(std::string_view suffix) const { return PartFileName(part_.index, suffix); }
    int Folder() const { return input_.run.fd.get(); }

    const JobInput& input_;
    const PartRange& part_;
    PartWork work_;
    std::string suffix_;
    std::string ownRecords_; // a records file this job made and has not yet renamed
};

int PartJob::Fail(const std::string& reason) {
    if (!ownRecords_.empty()) {
        RemoveFileIn(Folder(), ownRecords_);
    }
    const std::string message = File("") + " on " + input_.node + ": " + reason;
    // The driver names the part's failure from this file; the engine's log gets it too.
    ReplaceFileIn(Folder(), File(ErrorSuffix), message + "\n");
    Complain(message);
    return 1;
}

void PartJob::Stop(int signal) {
    if (!ownRecords_.empty()) {
        RemoveFileIn(Folder(), ownRecords_);
    }
    EndByStopSignal(signal);
}

int PartJob::Done(const PartDone& done) {
    // A change while the part was read may have mixed old bytes and new.
    if (!InputUnchanged(input_)) {
        return Fail(input_.name + " changed while the part was read");
    }
    if (!ReplaceFileIn(Folder(), File(MarkSuffix(work_)), PartDoneText(done))) {
        return Fail("cannot write the part's mark into the run folder: " + ErrorText(errno));
    }
    RemoveFileIn(Folder(), File(ErrorSuffix));
    std::printf("part-%06u %s on %s: %llu records\n", part_.index,
                std::string(WorkName(work_)).c_str(), input_.node.c_str(),
                static_cast<unsigned long long>(done.records));
    return 0;
}

PartDone DoneOf(const RunPlan& plan, const LineJobResult& result, const std::string& node) {
    return PartDone{plan.token,
                    static_cast<std::uint64_t>(result.tally.records),
                    static_cast<std::uint64_t>(result.tally.emptyLines),
                    result.tally.recordBytes,
                    result.ctrlZ,
                    node};
}

LineJobResult PartJob::RunWatched(int output, std::uint64_t outputStart) {
    LineProgress progress;
    std::mutex lock;
    std::condition_variable wake;
    bool over = false;
    const std::string note = File(ProgressSuffix);
    const std::string& token = input_.plan.token;
    // Stop signals stay with this thread, which runs the pipeline.
    BlockStopSignals();
    std::thread watcher([&] {
        std::unique_lock held(lock);
        while (!wake.wait_for(held, ProgressInterval, [&] { return over; })) {
            ReplaceFileIn(Folder(), note,
                          PartProgressText(
                              PartProgress{token, progress.records.load(std::memory_order_relaxed),
                                           progress.inputBytes.load(std::memory_order_relaxed)}));
        }
    });
    UnblockStopSignals();
    const LineJobResult result = RunOverRange(input_.fd, part_.start, part_.length, output,
                                              outputStart, input_.threads, &progress);
    {
        std::lock_guard held(lock);
        over = true;
    }
    wake.notify_one();
    watcher.join();
    RemoveFileIn(Folder(), note);
    return result;
}

int PartJob::Count() {
    const LineJobResult result = RunWatched(-1, 0);
    if (const int signal = StopSignalCaught()) {
        Stop(signal);
    }
    if (const std::optional<std::string> why = RunFailure(result, "")) {
        return Fail(*why);
    }
    return Done(DoneOf(input_.plan, result, input_.node));
}

int PartJob::Place(std::uint64_t outputStart) {
    std::string partial;
    const int output = OpenPlacedOutput(input_.run, &partial);
    if (output < 0) {
        return Fail((partial.empty() ? std::string("the run's output file") : partial) +
                    " has changed or gone since the run made it");
    }
    const LineJobResult result = RunWatched(output, outputStart);
    // Records written into a file that has since lost its name would be marked placed in the
    // one that took it.
    const bool named = StillNamed(output, partial);
    const bool closed = CloseFile(output);
    const int closeError = errno;
    if (const int signal = StopSignalCaught()) {
        Stop(signal);
    }
    if (const std::optional<std::string> failure = RunFailure(result, partial)) {
        return Fail(*failure);
    }
    if (!closed) {
        return Fail("writing " + partial + " failed: " + ErrorText(closeError));
    }
    if (!named) {
        return Fail(partial + " has been removed or replaced while the part was placed in it");
    }
    const PartDone placed = DoneOf(input_.plan, result, input_.node);
    const std::optional<PartDone> counted =
        ReadMarkFile(input_.run, File(MarkSuffix(PartWork::Size)), input_.plan);
    if (counted && !SameCounts(placed, *counted)) {
        return Fail("the part's records differ from what its size pass counted");
    }
    return Done(placed);
}

int PartJob::Digest() {
    ownRecords_ = File(RecordsSuffix) + suffix_;
    const int output = CreateFileIn(Folder(), ownRecords_, 0600);
    if (output < 0) {
        const int error = errno;
        ownRecords_.clear();
        return Fail("cannot create the part's records in the run folder: " + ErrorText(error));
    }
    const LineJobResult result = RunWatched(output, 0);
    const bool closed = CloseFile(output);
    const int closeError = errno;
    if (const int signal = StopSignalCaught()) {
        Stop(signal);
    }
    if (const std::optional<std::string> why = RunFailure(result, "the part's records")) {
        return Fail(*why);
    }
    if (!closed) {
        return Fail("writing the part's records failed: " + ErrorText(closeError));
    }
    // The records first, then the mark that says they are complete.
    if (!RenameIn(Folder(), ownRecords_, File(RecordsSuffix))) {
        return Fail("cannot write the part into the run folder: " + ErrorText(errno));
    }
    ownRecords_.clear();
    return Done(DoneOf(input_.plan, result, input_.node));
}

int PartJob::Run(std::uint64_t outputStart) {
    switch (work_) {
    case PartWork::Size:
        return Count();
    case PartWork::Place:
        return Place(outputStart);
    case PartWork::Digest:
        break;
    }
    return Digest();
}

// How long a job that waits for the offset of its first part sleeps between looks, and how long
// it waits for the driver's publication to move before it takes the driver for gone. The beat is
// compared with itself, never with a clock of another machine.
constexpr auto FirstWait = std::chrono::milliseconds(2);
constexpr auto LongestWait = std::chrono::milliseconds(50);
constexpr auto DriverSilence = std::chrono::seconds(60);

// Counts, in order, the job's own parts at positions [from, to) of the plan that have no count
// yet, up to one that holds a Ctrl-Z: no part after it has a place.
int CountOwnParts(const JobInput& input, std::size_t from, std::size_t to) {
    for (std::size_t position = from; position < to; ++position) {
        const PartRange& part = input.plan.parts[position];
        std::optional<PartDone> counted =
            ReadPartMark(input.run, input.plan, part.index, PartWork::Size);
        if (!counted) {
            if (const int status = PartJob(input, part, PartWork::Size).Run(); status != 0) {
                return status;
            }
            counted = ReadPartMark(input.run, input.plan, part.index, PartWork::Size);
        }
        if (counted && counted->ctrlZ) {
            break;
        }
    }
    return 0;
}

// Places the job's parts, one after another, each where the one before it ends. When parts after
// them are placed by other jobs, the job first counts its own, for the driver, which publishes
// every part's offset as the counts arrive; then it waits for the offset of its first part, which
// only the driver gives (no job counts another's parts, and no lock decides anything: a shared
// file system may keep locks to each node).
int PlaceParts(const JobInput& input, const std::vector<std::size_t>& positions) {
    const std::vector<PartRange>& parts = input.plan.parts;
    // The job's parts lie one after another in the plan.
    if (positions.back() + 1 < parts.size()) {
        if (const int status = CountOwnParts(input, positions.front(), positions.back() + 1);
            status != 0) {
            return status;
        }
    }
    std::optional<PartStart> start;
    if (positions.front() == 0) {
        start = PartStart{HeaderBytes().size(), false};
    }
    auto wait = FirstWait;
    std::uint64_t lastBeat = 0;
    auto lastMove = std::chrono::steady_clock::now();
    while (!start) {
        std::uint64_t beat = 0;
        start = PublishedStart(input.run, input.plan, positions.front(), &beat);
        if (start) {
            break;
        }
        if (const int signal = StopSignalCaught()) {
            EndByStopSignal(signal);
        }
        const auto now = std::chrono::steady_clock::now();
        if (beat != lastBeat) {
            lastBeat = beat;
            lastMove = now;
        } else if (now - lastMove >= DriverSilence) {
            Complain("no quorbel-cluster driver has published where part " +
                     std::to_string(parts[positions.front()].index) + " of " + input.run.path +
                     " goes for a minute: is its run still going?");
            return 1;
        }
        std::this_thread::sleep_for(wait);
        wait = std::min(wait * 2, LongestWait);
    }
    std::uint64_t offset = start->offset;
    for (const std::size_t position : positions) {
        if (start->afterEnd) {
            break; // the input ends in a part before: nothing of this job's goes out
        }
        const PartRange& part = parts[position];
        std::optional<PartDone> placed =
            ReadPartMark(input.run, input.plan, part.index, PartWork::Place);
        if (!placed) {
            if (const int status = PartJob(input, part, PartWork::Place).Run(offset); status != 0) {
                return status;
            }
            placed = ReadPartMark(input.run, input.plan, part.index, PartWork::Place);
            if (!placed) {
                return PartJob(input, part, PartWork::Place)
                    .Fail("the part's mark cannot be read back from the run folder");
            }
        }
        offset += placed->recordBytes;
        start->afterEnd = placed->ctrlZ;
    }
    return 0;
}

} // namespace

int PartCommand(const RunFolder& run, std::uint32_t firstIndex, std::uint32_t lastIndex,
                PartWork work, std::size_t threads) {
    IgnoreBrokenPipes();
    // A full output file is a write error, reported, not a signal that kills the job.
    std::signal(SIGXFSZ, SIG_IGN);
    CatchStopSignals();
    ChooseSimdLevel();
    JobInput input{run, {}, {}, -1, HostName(), threads};
    std::string why;
    std::optional<RunPlan> plan = ReadPlan(run, &why);
    if (!plan) {
        Complain("on " + input.node + ": " + why);
        return 1;
    }
    input.plan = std::move(*plan);
    if (firstIndex == 0 || lastIndex > input.plan.partCount) {
        std::fprintf(stderr,
                     "quorbel-part: part %u is out of range: the plan of %s has parts 1 to %u\n",
                     firstIndex == 0 ? 0 : lastIndex, run.path.c_str(), input.plan.partCount);
        return 2;
    }
    // The job's parts by their place in the plan; indices the plan left out (parts that would
    // begin at no line start) are skipped.
    std::vector<std::size_t> positions;
    for (std::size_t position = 0; position < input.plan.parts.size(); ++position) {
        const std::uint32_t index = input.plan.parts[position].index;
        if (index >= firstIndex && index <= lastIndex) {
            positions.push_back(position);
        }
    }
    if (positions.empty()) {
        return 0;
    }
    // What keeps the job from every part is told as the first part's failure.
    PartJob first(input, input.plan.parts[positions.front()], work);
    if (!ReadRunName(run, InputNameFile, &input.name)) {
        return first.Fail("cannot read the input's name in the run folder: " + ErrorText(errno));
    }
    input.fd = OpenToRead(input.name);
    if (input.fd < 0) {
        return first.Fail("cannot read " + input.name + ": " + ErrorText(errno));
    }
    int status = 0;
    if (!InputUnchanged(input)) {
        status = first.Fail(input.name + " has changed since the run was planned");
    } else if (work == PartWork::Place) {
        status = PlaceParts(input, positions);
    } else {
        for (const std::size_t position : positions) {
            const PartRange& part = input.plan.parts[position];
            if (ReadPartMark(run, input.plan, part.index, work)) {
                continue; // done by an earlier try
            }
            status = PartJob(input, part, work).Run();
            if (status != 0) {
                break;
            }
        }
    }
    CloseFile(input.fd);
    return status;
}

int RangeCommand(const std::string& input, std::uint64_t start, std::uint64_t length,
                 const std::string* output, std::uint64_t outputStart) {
    CatchStopSignals();
    ChooseSimdLevel();
    const int fd = OpenToRead(input);
    FileIdentity identity{};
    if (fd < 0 || !IdentityOf(fd, &identity) || !identity.regular) {
        Complain(input + ": cannot be read as a regular file" +
                 (fd < 0 ? ": " + ErrorText(errno) : std::string()));
        return 2;
    }
    if (start > identity.size || length > identity.size - start) {
        CloseFile(fd);
        Complain("the range lies beyond the end of " + input);
        return 2;
    }
    int out = -1;
    if (output != nullptr) {
        out = OpenToWrite(*output);
        if (out < 0) {
            Complain("cannot write " + *output + ": " + ErrorText(errno));
            CloseFile(fd);
            return 2;
        }
    }
    const LineJobResult result =
        RunOverRange(fd, start, length, out, outputStart, ToolThreadCount());
    CloseFile(fd);
    const bool closed = out < 0 || CloseFile(out);
    if (const int signal = StopSignalCaught()) {
        EndByStopSignal(signal);
    }
    std::optional<std::string> why =
        RunFailure(result, output != nullptr ? *output : std::string());
    if (!why && !closed) {
        why = "writing " + *output + " failed: " + ErrorText(errno);
    }
    if (why) {
        Complain(*why);
        return 1;
    }
    std::printf("%lld %lld %llu %d\n", static_cast<long long>(result.tally.records),
                static_cast<long long>(result.tally.emptyLines),
                static_cast<unsigned long long>(result.tally.recordBytes), result.ctrlZ ? 1 : 0);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
