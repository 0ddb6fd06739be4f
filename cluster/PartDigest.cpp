// The node's side of a cluster run: one part of the input, read at its offsets by this process's
// own line pipeline on the processors the node gives it. A part is counted (its records, their
// bytes and a Ctrl-Z, without digesting), placed (its records written at their offset in the
// run's output) or digested into a records file of its own in the run folder; then the part's
// mark says so, or its error file says why not.
#include "cluster/PartCommands.h"
#include "cluster/RunFolder.h"

#include "platform/FileRanges.h"
#include "platform/Interrupts.h"
#include "platform/Processes.h"
#include "tool/LinePipeline.h"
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

// Runs the line pipeline over the range: its records placed at `outputStart` in `output`, or,
// when `output` is negative, only counted.
LineJobResult RunOverRange(int input, std::uint64_t start, std::uint64_t length, int output,
                           std::uint64_t outputStart, LineProgress* progress = nullptr) {
    LineJob job{};
    job.input = input;
    job.inputAtOffsets = true;
    job.inputStart = start;
    job.inputEnd = start + length;
    job.sizeOnly = output < 0;
    job.placed = output >= 0;
    job.output = output;
    job.outputStart = outputStart;
    job.threads = ToolThreadCount();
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

// One part's work: its files, and every way out, which leaves no file of its own half written.
class PartJob {
public:
    PartJob(const std::string& run, std::uint32_t index, PartWork work)
        : run_(run), index_(index), work_(work), base_(PartPath(run, index)), node_(HostName()),
          suffix_(".partial-" + node_ + "-" + std::to_string(ProcessId())) {}

    int Run();

private:
    int Fail(const std::string& reason);
    [[noreturn]] void Stop(int signal);
    // Runs the range as RunOverRange does, while a thread of its own writes the part's progress
    // file now and then; the file is gone when it returns.
    LineJobResult RunWatched(int input, const RunPlan& plan, const PartRange& part, int output,
                             std::uint64_t outputStart);
    int Count(int input, const RunPlan& plan, const PartRange& part);
    int Place(int input, const RunPlan& plan, const PartRange& part);
    int Digest(int input, const RunPlan& plan, const PartRange& part);
    // Leaves the part's mark and removes an error file of an earlier try.
    int Done(const PartDone& done);

    std::string run_;
    std::uint32_t index_;
    PartWork work_;
    std::string base_;
    std::string node_;
    std::string suffix_;
    std::string inputName_;
    std::string ownRecords_; // a records file this job made and has not yet renamed
};

int PartJob::Fail(const std::string& reason) {
    if (!ownRecords_.empty()) {
        RemoveFile(ownRecords_);
    }
    char name[32];
    std::snprintf(name, sizeof name, "part-%06u", index_);
    const std::string message = std::string(name) + " on " + node_ + ": " + reason;
    // The driver names the part's failure from this file; the engine's log gets it too.
    ReplaceFileWith(base_ + ".error", message + "\n");
    Complain(message);
    return 1;
}

void PartJob::Stop(int signal) {
    if (!ownRecords_.empty()) {
        RemoveFile(ownRecords_);
    }
    EndByStopSignal(signal);
}

int PartJob::Done(const PartDone& done) {
    if (!ReplaceFileWith(base_ + std::string(MarkSuffix(work_)), PartDoneText(done))) {
        return Fail("cannot write the part's mark into the run folder: " + ErrorText(errno));
    }
    RemoveFile(base_ + ".error");
    std::printf("part-%06u %s on %s: %llu records\n", index_, std::string(WorkName(work_)).c_str(),
                node_.c_str(), static_cast<unsigned long long>(done.records));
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

LineJobResult PartJob::RunWatched(int input, const RunPlan& plan, const PartRange& part, int output,
                                  std::uint64_t outputStart) {
    LineProgress progress;
    std::mutex lock;
    std::condition_variable wake;
    bool over = false;
    const std::string path = base_ + ".progress";
    // Stop signals stay with this thread, which runs the pipeline.
    BlockStopSignals();
    std::thread watcher([&] {
        std::unique_lock held(lock);
        while (!wake.wait_for(held, ProgressInterval, [&] { return over; })) {
            ReplaceFileWith(path, PartProgressText(PartProgress{
                                      plan.token, progress.records.load(std::memory_order_relaxed),
                                      progress.inputBytes.load(std::memory_order_relaxed)}));
        }
    });
    UnblockStopSignals();
    const LineJobResult result =
        RunOverRange(input, part.start, part.length, output, outputStart, &progress);
    {
        std::lock_guard held(lock);
        over = true;
    }
    wake.notify_one();
    watcher.join();
    RemoveFile(path);
    return result;
}

int PartJob::Count(int input, const RunPlan& plan, const PartRange& part) {
    const LineJobResult result = RunWatched(input, plan, part, -1, 0);
    if (const int signal = StopSignalCaught()) {
        Stop(signal);
    }
    if (const std::optional<std::string> why = RunFailure(result, "")) {
        return Fail(*why);
    }
    return Done(DoneOf(plan, result, node_));
}

int PartJob::Place(int input, const RunPlan& plan, const PartRange& part) {
    std::string why;
    const std::optional<Placement> placement = ReadPlacement(run_, plan, &why);
    if (!placement) {
        return Fail(why);
    }
    const auto place = std::find_if(placement->parts.begin(), placement->parts.end(),
                                    [&](const PartOffset& p) { return p.index == index_; });
    const std::optional<PartDone> counted = ReadPartMark(run_, plan, index_, PartWork::Size);
    if (place == placement->parts.end() || !counted) {
        return Fail("the part has no place in the output: its size pass is missing");
    }
    std::string partial;
    if (!ReadRunName(run_, "partial", &partial)) {
        return Fail("cannot read the output's name in the run folder: " + ErrorText(errno));
    }
    const int output = OpenPlacedOutput(partial, *placement);
    if (output < 0) {
        return Fail(partial + " has changed or gone since the parts were placed in it");
    }
    const LineJobResult result = RunWatched(input, plan, part, output, place->offset);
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
    const PartDone placed = DoneOf(plan, result, node_);
    if (!SameCounts(placed, *counted) || placed.recordBytes != place->recordBytes) {
        return Fail("the part's records differ from what its size pass counted");
    }
    return Done(placed);
}

int PartJob::Digest(int input, const RunPlan& plan, const PartRange& part) {
    ownRecords_ = base_ + ".csv" + suffix_;
    const int output = CreateNewFile(ownRecords_);
    if (output < 0) {
        const int error = errno;
        ownRecords_.clear();
        return Fail("cannot create the part's records in the run folder: " + ErrorText(error));
    }
    const LineJobResult result = RunWatched(input, plan, part, output, 0);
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
    if (!RenameFile(ownRecords_, base_ + ".csv")) {
        return Fail("cannot write the part into the run folder: " + ErrorText(errno));
    }
    ownRecords_.clear();
    return Done(DoneOf(plan, result, node_));
}

int PartJob::Run() {
    std::string why;
    const std::optional<RunPlan> plan = ReadPlan(run_, &why);
    if (!plan) {
        return Fail(why);
    }
    const auto part = std::find_if(plan->parts.begin(), plan->parts.end(),
                                   [&](const PartRange& p) { return p.index == index_; });
    if (part == plan->parts.end()) {
        return Fail("the plan has no such part");
    }
    if (!ReadRunName(run_, "input", &inputName_)) {
        return Fail("cannot read the input's name in the run folder: " + ErrorText(errno));
    }
    const int input = OpenToRead(inputName_);
    if (input < 0) {
        return Fail("cannot read " + inputName_ + ": " + ErrorText(errno));
    }
    const auto unchanged = [&] {
        FileIdentity identity{};
        return IdentityOf(input, &identity) && identity.size == plan->inputSize &&
               identity.inode == plan->inputInode && identity.modifiedNs == plan->inputModifiedNs;
    };
    if (!unchanged()) {
        CloseFile(input);
        return Fail(inputName_ + " has changed since the run was planned");
    }
    int status = 0;
    switch (work_) {
    case PartWork::Size:
        status = Count(input, *plan, *part);
        break;
    case PartWork::Place:
        status = Place(input, *plan, *part);
        break;
    case PartWork::Digest:
        status = Digest(input, *plan, *part);
        break;
    }
    // A change while the part was read may have mixed old bytes and new: its mark is void.
    if (status == 0 && !unchanged()) {
        RemoveFile(base_ + std::string(MarkSuffix(work_)));
        status = Fail(inputName_ + " changed while the part was read");
    }
    CloseFile(input);
    return status;
}

} // namespace

int PartCommand(const std::string& run, std::uint32_t index, PartWork work) {
    IgnoreBrokenPipes();
    // A full output file is a write error, reported, not a signal that kills the job.
    std::signal(SIGXFSZ, SIG_IGN);
    CatchStopSignals();
    ChooseSimdLevel();
    PartJob job(run, index, work);
    return job.Run();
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
    const LineJobResult result = RunOverRange(fd, start, length, out, outputStart);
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
