// Slurm: outside an allocation, array jobs that sbatch queues; inside one (the driver started by
// salloc, or in a batch job), job steps that srun runs on the allocation's nodes at once.
#include "cluster/EngineProcesses.h"

#include "platform/FileRanges.h"
#include "platform/Interrupts.h"
#include "platform/Processes.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <limits>
#include <thread>

namespace {

// Slurm's default MaxArraySize is 1001: no array job gets more tasks than this.
constexpr std::size_t TasksPerArray = 1000;

// How long a cancel waits for Slurm to end the tasks it cancelled.
constexpr auto JobEndWait = std::chrono::seconds(30);

// The script of a task of an array job: $1 is the work, $2 the run folder, $3 the task list in it
// (line TASK + 1 holds the task's parts, FIRST-LAST), $4 what `quorbel-part --version` prints on
// the driver's machine. What the task says goes to a log of its own in the run folder. No path goes
// into a Slurm option, where sbatch would read % and \ as patterns. The nodes of an array job are
// not known before it runs: each task checks its own quorbel-part.
constexpr char TaskScript[] =
    "#!/bin/bash\n"
    "# One task of a quorbel-cluster array job: $1 is the work, $2 the run folder, $3 the task "
    "list in\n"
    "# it (line TASK + 1 holds this task's parts, FIRST-LAST), $4 the driver's quorbel-part "
    "--version.\n"
    "exec 2>>\"$2/task-${SLURM_ARRAY_JOB_ID}_${SLURM_ARRAY_TASK_ID}.log\" >&2\n"
    "here=$(quorbel-part --version) || exit\n"
    "if [[ $here != \"$4\" ]]; then\n"
    "    echo \"quorbel-part on $HOSTNAME is ${here#quorbel-part }, not ${4#quorbel-part } as on "
    "the driver's machine; install the same version on every node\"\n"
    "    exit 2\n"
    "fi\n"
    "exec quorbel-part \"$1\" --run \"$2\" --list \"$3\" --task \"$SLURM_ARRAY_TASK_ID\"\n";

class SlurmEngine final : public Engine {
public:
    SlurmEngine(const EngineSetting& setting, const SlurmSetting& slurm)
        : setting_(setting), slurm_(slurm) {}

    // The array's tasks check their quorbel-part themselves: the nodes are not known before.
    std::optional<std::string> CheckNodes(const std::string& version) override {
        version_ = version;
        return std::nullopt;
    }

    std::size_t Slots() override;

    bool Start(PartWork work, std::span<const PartSpan> spans, std::uint32_t attempt,
               std::string* why) override;

    std::vector<int> WakeFds() const override { return EndFds(processes_); }

    bool Running() override { return AnyRunning(processes_); }

    // scancel only asks: the tasks end a moment later, and must not write into the run's files
    // once the driver has noted how it leaves them.
    void Cancel() override {
        const std::vector<std::string> jobs = jobs_;
        CancelJobs();
        WaitForJobsToEnd(jobs);
        Dismiss();
    }

    void Dismiss() override {
        CancelJobs();
        SignalAll(processes_, SIGTERM);
        WaitForAll(processes_);
        processes_.clear();
    }

    bool QueuesJobs() const override { return true; }

    // sbatch --wait looks at its job only every few seconds: the driver's look at the marks ends
    // the step.
    std::chrono::milliseconds Tick() const override { return std::chrono::milliseconds(200); }

    std::optional<Words> JobsSaid() override { return NewestLogSaid(setting_.run, "task-"); }

private:
    void CancelJobs() {
        if (!jobs_.empty()) {
            std::vector<std::string> arguments = {"scancel"};
            arguments.insert(arguments.end(), jobs_.begin(), jobs_.end());
            const Descriptor nowhere(OpenToWrite("/dev/null"));
            RunProgram(arguments, nowhere.get());
            jobs_.clear();
        }
    }

    // Waits until squeue lists none of the jobs' tasks (for half a minute at most; a controller
    // that does not answer ends the wait too).
    static void WaitForJobsToEnd(const std::vector<std::string>& jobs) {
        if (jobs.empty()) {
            return;
        }
        std::string list;
        for (const std::string& job : jobs) {
            list += (list.empty() ? "" : ",") + job;
        }
        const Descriptor nowhere(OpenToWrite("/dev/null"));
        const auto deadline = std::chrono::steady_clock::now() + JobEndWait;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::optional<ProgramResult> queue =
                RunProgram({"squeue", "-h", "-j", list, "-o", "%i"}, nowhere.get());
            int status = 0;
            if (!queue || !EndedNormally(queue->waitStatus, &status) || status != 0 ||
                queue->output.empty()) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    // Submits one array job of the list's tasks; its job id, or nothing with *why.
    std::optional<std::string> Submit(PartWork work, const std::string& list, std::size_t tasks,
                                      std::string* why);

    EngineSetting setting_;
    SlurmSetting slurm_;
    std::string version_; // the driver's quorbel-part --version, for the tasks to compare
    std::optional<std::size_t> slots_;
    std::vector<std::string> jobs_; // the array jobs submitted, for scancel
    std::vector<EngineProcess> processes_;
};

// The CPUs of the partition's nodes that are up (allocated or idle), if sinfo says. A task left in
// the queue waits for a scheduling cycle of its own: no more tasks than these.
std::optional<std::size_t> PartitionCpus(const std::string& partition) {
    const Descriptor nowhere(OpenToWrite("/dev/null"));
    const std::optional<ProgramResult> found =
        partition.empty() ? RunProgram({"sinfo", "-h", "-o", "%P %C"}, nowhere.get())
                          : RunProgram({"sinfo", "-h", "-p", partition, "-o", "%C"}, nowhere.get());
    if (!found) {
        return std::nullopt;
    }
    std::string cpus;
    std::size_t start = 0;
    while (start < found->output.size() && cpus.empty()) {
        std::size_t end = found->output.find('\n', start);
        if (end == std::string::npos) {
            end = found->output.size();
        }
        const std::string line = found->output.substr(start, end - start);
        if (!partition.empty()) {
            cpus = line;
        } else if (const std::size_t blank = line.find(' ');
                   blank != std::string::npos && blank > 0 && line[blank - 1] == '*') {
            cpus = line.substr(blank + 1); // the default partition is marked with a '*'
        }
        start = end + 1;
    }
    // ALLOCATED/IDLE/OTHER/TOTAL
    std::size_t counts[4] = {};
    const char* at = cpus.data();
    const char* end = cpus.data() + cpus.size();
    for (std::size_t i = 0; i < 4; ++i) {
        const auto [next, error] = std::from_chars(at, end, counts[i]);
        if (error != std::errc() || (i < 3 && (next == end || *next != '/')) ||
            (i == 3 && next != end)) {
            return std::nullopt;
        }
        at = next + 1;
    }
    return counts[0] + counts[1];
}

std::size_t SlurmEngine::Slots() {
    if (!slots_) {
        const std::optional<std::size_t> cpus = PartitionCpus(slurm_.partition);
        // Without a count, a task per part.
        slots_ = cpus && *cpus > 0 ? *cpus : std::numeric_limits<std::size_t>::max();
    }
    return *slots_;
}

std::optional<std::string> SlurmEngine::Submit(PartWork work, const std::string& list,
                                               std::size_t tasks, std::string* why) {
    const RunFolder& run = setting_.run;
    const std::string errorLog = list + ".error";
    const Descriptor errors = FreshLog(run, errorLog);
    const Descriptor nothing(OpenToRead("/dev/null"));
    int readEnd = -1;
    int writeEnd = -1;
    if (!errors || !nothing || !OpenPipe(&readEnd, &writeEnd)) {
        *why = "cannot write into " + run.path + ": " + ErrorText(errno);
        return std::nullopt;
    }
    Descriptor idOutput(readEnd);
    Descriptor idInput(writeEnd);
    // Slurm places the tasks on the CPUs it gives; each part uses the CPUs its task has. The
    // user's options (an account, a time limit, memory, a QOS) come first: where one names what
    // the driver sets itself, the driver's comes later and counts.
    std::vector<std::string> arguments = {"sbatch"};
    arguments.insert(arguments.end(), slurm_.sbatchOptions.begin(), slurm_.sbatchOptions.end());
    arguments.insert(arguments.end(),
                     {"--parsable", "--wait", "--job-name=quorbel-cluster", "--chdir=/",
                      "--output=/dev/null", "--array=0-" + std::to_string(tasks - 1)});
    if (!slurm_.partition.empty()) {
        arguments.push_back("--partition=" + slurm_.partition);
    }
    arguments.insert(arguments.end(),
                     {run.path + "/job.sh", std::string(WorkName(work)), run.path, list, version_});
    const int pid = StartProgram(
        {arguments, nothing.get(), idInput.get(), errors.get(), setting_.defaultSignals, -1, true});
    idInput.Close();
    if (pid < 0) {
        *why = "cannot start sbatch: " + ErrorText(errno);
        return std::nullopt;
    }
    EngineProcess process = Started(pid);
    // The job id comes at once; the --wait ends with the array.
    std::string id;
    char byte = 0;
    while (id.find('\n') == std::string::npos) {
        const int wake[] = {idOutput.get(), StopSignalWakeFd()};
        WaitForReadable(wake, 1000);
        if (StopSignalCaught() != 0) {
            break;
        }
        const std::ptrdiff_t got = ReadSome(idOutput.get(), &byte, 1);
        if (got <= 0) {
            break;
        }
        id += byte;
    }
    process.output = std::move(idOutput);
    processes_.push_back(std::move(process));
    id = id.substr(0, id.find_first_of(";\n"));
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
        if (StopSignalCaught() == 0) {
            WaitForAll(processes_);
            std::string said;
            ReadFileIn(run.fd.get(), errorLog, &said, std::size_t{1} << 20);
            while (!said.empty() && said.back() == '\n') {
                said.pop_back();
            }
            *why = "sbatch could not submit the parts: " + said;
        }
        return std::nullopt;
    }
    return id;
}

bool SlurmEngine::Start(PartWork work, std::span<const PartSpan> spans, std::uint32_t attempt,
                        std::string* why) {
    const RunFolder& run = setting_.run;
    // The run folder reaches the task as an argument.
    if (!ReplaceFileIn(run.fd.get(), "job.sh", TaskScript)) {
        *why = "cannot write into " + run.path + ": " + ErrorText(errno);
        return false;
    }
    // Lists of their own for each submission: tasks of a killed run may still read theirs.
    const std::string prefix = "todo-" + std::string(WorkName(work)) + "-" +
                               std::to_string(ProcessId()) + "-" + std::to_string(attempt) + "-";
    for (std::size_t first = 0, number = 0; first < spans.size();
         first += TasksPerArray, ++number) {
        const std::size_t count = std::min(TasksPerArray, spans.size() - first);
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, "%04zu", number);
        const std::string list = prefix + suffix;
        if (!ReplaceFileIn(run.fd.get(), list, SpanText(spans.subspan(first, count)))) {
            *why = "cannot write into " + run.path + ": " + ErrorText(errno);
            CancelJobs();
            return false;
        }
        const std::optional<std::string> job = Submit(work, list, count, why);
        if (!job) {
            CancelJobs();
            return false;
        }
        jobs_.push_back(*job);
    }
    return true;
}

// Job steps inside an allocation: one per node, each on all of the allocation's CPUs there (a
// step takes them all unless told otherwise), started by srun, which ends with its step.
class SlurmStepEngine final : public Engine {
public:
    SlurmStepEngine(const EngineSetting& setting, std::size_t nodes)
        : setting_(setting), nodes_(std::max<std::size_t>(nodes, 1)) {}

    std::optional<std::string> CheckNodes(const std::string& version) override;

    std::size_t Slots() override { return nodes_; }

    bool Start(PartWork work, std::span<const PartSpan> spans, std::uint32_t attempt,
               std::string* why) override;

    std::vector<int> WakeFds() const override { return EndFds(processes_); }

    bool Running() override { return AnyRunning(processes_); }

    // srun passes SIGTERM on to its step's tasks, and ends once they have.
    void Cancel() override {
        SignalAll(processes_, SIGTERM);
        WaitForAll(processes_);
        processes_.clear();
    }

    bool QueuesJobs() const override { return false; }

    std::chrono::milliseconds Tick() const override { return std::chrono::milliseconds(200); }

    std::optional<Words> JobsSaid() override { return NewestLogSaid(setting_.run, "step-"); }

private:
    EngineSetting setting_;
    std::size_t nodes_;
    std::vector<EngineProcess> processes_;
};

std::optional<std::string> SlurmStepEngine::CheckNodes(const std::string& version) {
    // One task on each node of the allocation.
    const std::optional<ProgramResult> answer =
        RunProgram({"srun", "--nodes=" + std::to_string(nodes_), "--ntasks-per-node=1",
                    "--job-name=quorbel-cluster", PartProgram, "--version"},
                   -1);
    if (!answer) {
        return "cannot start srun: " + ErrorText(errno);
    }
    int status = 0;
    const std::vector<std::string> lines = Lines(answer->output);
    const bool same =
        std::count(lines.begin(), lines.end(), version) == static_cast<std::ptrdiff_t>(nodes_);
    if (same && EndedNormally(answer->waitStatus, &status) && status == 0) {
        return std::nullopt;
    }
    return "cannot run the same quorbel-part on every node of the allocation (" + version +
           " here): " + LastLines(answer->output, 3, [&](const std::string& line) {
               return !line.empty() && line != version;
           });
}

bool SlurmStepEngine::Start(PartWork work, std::span<const PartSpan> spans, std::uint32_t attempt,
                            std::string* why) {
    const RunFolder& run = setting_.run;
    const Descriptor nowhere(OpenToWrite("/dev/null"));
    const Descriptor nothing(OpenToRead("/dev/null"));
    for (std::size_t number = 0; number < spans.size(); ++number) {
        const PartSpan& span = spans[number];
        const Descriptor log =
            FreshLog(run, "step-" + std::string(WorkName(work)) + "-" + std::to_string(attempt) +
                              "-" + std::to_string(number) + ".log");
        if (!log || !nowhere || !nothing) {
            *why = "cannot write into " + run.path + ": " + ErrorText(errno);
            return false;
        }
        const int pid =
            StartProgram({{"srun", "--nodes=1", "--ntasks=1", "--job-name=quorbel-cluster",
                           PartProgram, std::string(WorkName(work)), "--run", run.path, "--parts",
                           std::to_string(span.first) + "-" + std::to_string(span.last)},
                          nothing.get(),
                          nowhere.get(),
                          log.get(),
                          setting_.defaultSignals,
                          -1,
                          true});
        if (pid < 0) {
            *why = "cannot start srun: " + ErrorText(errno);
            return false;
        }
        processes_.push_back(Started(pid));
    }
    return true;
}

} // namespace

std::unique_ptr<Engine> MakeSlurmEngine(const EngineSetting& setting, const SlurmSetting& slurm) {
    if (slurm.allocationNodes) {
        return std::make_unique<SlurmStepEngine>(setting, *slurm.allocationNodes);
    }
    return std::make_unique<SlurmEngine>(setting, slurm);
}
