#include "cluster/Engines.h"

#include "platform/FileRanges.h"
#include "platform/Interrupts.h"
#include "platform/Processes.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <thread>

namespace {

// What a job of either engine runs on its node, found on the node's PATH.
constexpr char PartProgram[] = "quorbel-part";

// How long the driver waits between the two SIGTERMs that make GNU parallel stop its jobs.
constexpr auto ParallelStopGap = std::chrono::milliseconds(200);

// Slurm's default MaxArraySize is 1001: no array job gets more tasks than this.
constexpr std::size_t TasksPerArray = 1000;

// How long a cancel waits for Slurm to end the tasks it cancelled.
constexpr auto JobEndWait = std::chrono::seconds(30);

// A process the engine started and waits for.
struct EngineProcess {
    int pid = -1;
    Descriptor ended;  // readable once it has ended (a pidfd), where the kernel has one
    Descriptor output; // the read end of its standard output, kept open while it runs
    bool over = false;
};

EngineProcess Started(int pid) {
    EngineProcess process;
    process.pid = pid;
    process.ended = Descriptor(ProgramEndFd(pid));
    return process;
}

// True once the process has ended (and has been waited for).
bool Over(EngineProcess& process) {
    int status = 0;
    if (!process.over && ProgramEnded(process.pid, &status)) {
        process.over = true;
        process.ended.Close();
        process.output.Close();
    }
    return process.over;
}

std::vector<int> EndFds(const std::vector<EngineProcess>& processes) {
    std::vector<int> fds;
    for (const EngineProcess& process : processes) {
        if (!process.over) {
            fds.push_back(process.ended.get());
        }
    }
    return fds;
}

// Sends `signal` to the processes still running, and, with `wait`, waits for all of them.
void SignalAll(std::vector<EngineProcess>& processes, int signal) {
    for (EngineProcess& process : processes) {
        if (!Over(process)) {
            SignalProgram(process.pid, signal);
        }
    }
}

void WaitForAll(std::vector<EngineProcess>& processes) {
    for (EngineProcess& process : processes) {
        if (!process.over) {
            WaitForProgram(process.pid);
            process.over = true;
            process.ended.Close();
            process.output.Close();
        }
    }
}

// The last `count` lines of the text, without the final line end; `keep` says which lines count.
template<typename Keep>
std::string LastLines(const std::string& text, std::size_t count, Keep keep) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (keep(line)) {
            lines.push_back(std::move(line));
        }
        start = end + 1;
    }
    std::string last;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        last += (last.empty() ? "" : "\n") + lines[i];
    }
    return last;
}

// Creates the file `name` in the run folder afresh, for a program's standard error.
Descriptor FreshLog(const RunFolder& run, const std::string& name) {
    RemoveFileIn(run.fd.get(), name);
    return Descriptor(CreateFileIn(run.fd.get(), name, 0600));
}

std::string SpanText(std::span<const PartSpan> spans) {
    std::string text;
    for (const PartSpan& span : spans) {
        text += std::to_string(span.first) + "-" + std::to_string(span.last) + "\n";
    }
    return text;
}

class ParallelEngine final : public Engine {
public:
    ParallelEngine(const EngineSetting& setting, std::string hosts, std::string ssh)
        : setting_(setting), hosts_(std::move(hosts)), ssh_(std::move(ssh)) {}

    std::size_t Slots() override { return HostCount(hosts_); }

    bool Start(PartWork work, std::span<const PartSpan> spans, std::uint32_t,
               std::string* why) override;

    std::vector<int> WakeFds() const override { return EndFds(processes_); }

    bool Running() override {
        return std::any_of(processes_.begin(), processes_.end(),
                           [](EngineProcess& process) { return !Over(process); });
    }

    void Cancel() override {
        // parallel stops its jobs, remote ones through their ssh connections, on TERM twice.
        SignalAll(processes_, SIGTERM);
        std::this_thread::sleep_for(ParallelStopGap);
        SignalAll(processes_, SIGTERM);
        WaitForAll(processes_);
        processes_.clear();
    }

    bool QueuesJobs() const override { return false; }

    std::chrono::milliseconds Tick() const override { return std::chrono::milliseconds(500); }

    std::optional<std::string> HostFailure() override;

    bool PartProgramMissing() override {
        const std::vector<std::string> exits = JobExits();
        return std::find(exits.begin(), exits.end(), "127") != exits.end();
    }

    // What the jobs wrote, without parallel's own lines (which repeat the job's command line).
    std::optional<Words> JobsSaid() override {
        std::string said;
        ReadFileIn(setting_.run.fd.get(), ErrorLog, &said, std::size_t{1} << 24);
        said = LastLines(said, 3, OwnLine);
        if (said.empty()) {
            return std::nullopt;
        }
        return Words{said, {}};
    }

private:
    static constexpr char ErrorLog[] = "parallel.err";
    static constexpr char JobList[] = "todo";

    static bool OwnLine(const std::string& line) {
        return !line.empty() && !line.starts_with("parallel: ");
    }

    // The exit value of every job of the last try, from parallel's job log.
    std::vector<std::string> JobExits() const;

    std::string JobLog() const { return "parallel-" + std::string(WorkName(work_)) + ".log"; }

    EngineSetting setting_;
    std::string hosts_;
    std::string ssh_;
    PartWork work_ = PartWork::Digest;
    std::vector<EngineProcess> processes_;
};

bool ParallelEngine::Start(PartWork work, std::span<const PartSpan> spans, std::uint32_t,
                           std::string* why) {
    work_ = work;
    const RunFolder& run = setting_.run;
    // One job per host at a time, each with its span of the parts in order: a job's process uses
    // every core of its host, and a host is reached once. The job's words are digits and fixed
    // text only; the run folder travels in hexadecimal digits, which no shell changes.
    if (!ReplaceFileIn(run.fd.get(), JobList, SpanText(spans))) {
        *why = "cannot write into " + run.path + ": " + ErrorText(errno);
        return false;
    }
    const Descriptor jobs(OpenFileIn(run.fd.get(), JobList, false));
    const Descriptor errors = FreshLog(run, ErrorLog);
    const Descriptor nowhere(OpenToWrite("/dev/null"));
    if (!jobs || !errors || !nowhere) {
        *why = "cannot write into " + run.path + ": " + ErrorText(errno);
        return false;
    }
    std::vector<std::string> arguments = {"parallel"};
    if (!ssh_.empty()) {
        arguments.insert(arguments.end(), {"--ssh", ssh_});
    }
    // parallel checks that its temporary folder is not full by writing 8 KiB into a file there and
    // cutting it again, many times a second while jobs run: in memory where there is a shared
    // folder for that, not on a disk.
    EntryStatus shared{};
    if (StatusOfPath("/dev/shm", true, &shared) && shared.kind == EntryKind::Folder &&
        (shared.mode & 01002) == 01002) {
        arguments.insert(arguments.end(), {"--tmpdir", "/dev/shm"});
    }
    arguments.insert(arguments.end(), {"-S", hosts_, "-j1", "--joblog", JobLog(), PartProgram,
                                       std::string(WorkName(work)), "--run-hex",
                                       EncodeHex(run.path), "--parts", "{}"});
    // A group of its own: a Ctrl-C at the terminal is the driver's to act on, and reaches parallel
    // only as the driver's cancel; where the driver ignores it, it reaches nothing.
    const int pid = StartProgram({arguments, jobs.get(), nowhere.get(), errors.get(),
                                  setting_.defaultSignals, run.fd.get(), true});
    if (pid < 0) {
        *why = "cannot start parallel: " + ErrorText(errno);
        return false;
    }
    processes_.push_back(Started(pid));
    return true;
}

std::vector<std::string> ParallelEngine::JobExits() const {
    // The job log's seventh column is the job's exit value.
    std::vector<std::string> exits;
    std::string log;
    if (!ReadFileIn(setting_.run.fd.get(), JobLog(), &log, std::size_t{1} << 26)) {
        return exits;
    }
    std::size_t start = log.find('\n'); // after the heading
    while (start != std::string::npos && start + 1 < log.size()) {
        const std::size_t end = log.find('\n', start + 1);
        const std::string line =
            log.substr(start + 1, end == std::string::npos ? end : end - start - 1);
        std::size_t column = 0;
        std::size_t field = 0;
        for (std::size_t tab = 0; column < 6 && (tab = line.find('\t', field)) != std::string::npos;
             ++column) {
            field = tab + 1;
        }
        if (column == 6) {
            exits.push_back(line.substr(field, line.find('\t', field) - field));
        }
        start = end;
    }
    return exits;
}

std::optional<std::string> ParallelEngine::HostFailure() {
    // A host without quorbel-part (its shell's 127) or that cannot be reached (ssh's 255).
    const std::vector<std::string> exits = JobExits();
    if (std::none_of(exits.begin(), exits.end(),
                     [](const std::string& exit) { return exit == "127" || exit == "255"; })) {
        return std::nullopt;
    }
    std::string said;
    ReadFileIn(setting_.run.fd.get(), ErrorLog, &said, std::size_t{1} << 24);
    const std::string reason = LastLines(said, 3, OwnLine);
    return "cannot run quorbel-part on every host of '" + hosts_ +
           "': " + (reason.empty() ? std::string("parallel ended with an error") : reason);
}

// The script of a task of an array job: $1 is the work, $2 the run folder, $3 the task list in it
// (line TASK + 1 holds the task's parts, FIRST-LAST). What the task says goes to a log of its own
// in the run folder. No path goes into a Slurm option, where sbatch would read % and \ as
// patterns.
constexpr char TaskScript[] =
    "#!/bin/bash\n"
    "# One task of a quorbel-cluster array job: $1 is the work, $2 the run folder, $3 the task "
    "list in\n"
    "# it (line TASK + 1 holds this task's parts, FIRST-LAST).\n"
    "exec 2>>\"$2/task-${SLURM_ARRAY_JOB_ID}_${SLURM_ARRAY_TASK_ID}.log\" >&2\n"
    "exec quorbel-part \"$1\" --run \"$2\" --list \"$3\" --task \"$SLURM_ARRAY_TASK_ID\"\n";

class SlurmEngine final : public Engine {
public:
    SlurmEngine(const EngineSetting& setting, std::string partition, std::uint32_t partCount)
        : setting_(setting), partition_(std::move(partition)), partCount_(partCount) {}

    std::size_t Slots() override;

    bool Start(PartWork work, std::span<const PartSpan> spans, std::uint32_t attempt,
               std::string* why) override;

    std::vector<int> WakeFds() const override { return EndFds(processes_); }

    bool Running() override {
        return std::any_of(processes_.begin(), processes_.end(),
                           [](EngineProcess& process) { return !Over(process); });
    }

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

    std::optional<std::string> HostFailure() override { return std::nullopt; }

    bool PartProgramMissing() override { return false; }

    std::optional<Words> JobsSaid() override;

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
    std::string partition_;
    std::uint32_t partCount_;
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
        const std::optional<std::size_t> cpus = PartitionCpus(partition_);
        slots_ = cpus && *cpus > 0 ? *cpus : std::size_t{partCount_};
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
    // Slurm places the tasks on the CPUs it gives; each part uses the CPUs its task has.
    std::vector<std::string> arguments = {"sbatch",
                                          "--parsable",
                                          "--wait",
                                          "--job-name=quorbel-cluster",
                                          "--chdir=/",
                                          "--output=/dev/null",
                                          "--array=0-" + std::to_string(tasks - 1)};
    if (!partition_.empty()) {
        arguments.push_back("--partition=" + partition_);
    }
    arguments.insert(arguments.end(),
                     {run.path + "/job.sh", std::string(WorkName(work)), run.path, list});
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

std::optional<Engine::Words> SlurmEngine::JobsSaid() {
    const RunFolder& run = setting_.run;
    const std::optional<std::vector<std::string>> names = EntriesOf(run.fd.get());
    std::string newest;
    std::int64_t newestTime = 0;
    for (const std::string& name : names.value_or(std::vector<std::string>{})) {
        EntryStatus status{};
        if (name.starts_with("task-") && name.ends_with(".log") &&
            StatusIn(run.fd.get(), name, &status) &&
            (newest.empty() || status.identity.modifiedNs > newestTime)) {
            newest = name;
            newestTime = status.identity.modifiedNs;
        }
    }
    std::string said;
    if (newest.empty() || !ReadFileIn(run.fd.get(), newest, &said, std::size_t{1} << 24) ||
        said.empty()) {
        return std::nullopt;
    }
    return Words{"its job wrote: " + LastLines(said, 3, [](const std::string&) { return true; }),
                 newest};
}

} // namespace

std::vector<PartSpan> ShareOut(std::span<const std::uint32_t> missing, std::size_t jobs) {
    std::vector<PartSpan> spans;
    if (missing.empty() || jobs == 0) {
        return spans;
    }
    const std::size_t group = (missing.size() + jobs - 1) / jobs;
    for (std::size_t first = 0; first < missing.size(); first += group) {
        const std::size_t last = std::min(first + group, missing.size()) - 1;
        spans.push_back({missing[first], missing[last]});
    }
    return spans;
}

std::size_t HostCount(const std::string& hosts) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= hosts.size()) {
        std::size_t end = hosts.find(',', start);
        if (end == std::string::npos) {
            end = hosts.size();
        }
        count += end > start ? 1 : 0;
        start = end + 1;
    }
    return count;
}

std::unique_ptr<Engine> MakeParallelEngine(const EngineSetting& setting, const std::string& hosts,
                                           const std::string& ssh) {
    return std::make_unique<ParallelEngine>(setting, hosts, ssh);
}

std::unique_ptr<Engine> MakeSlurmEngine(const EngineSetting& setting, const std::string& partition,
                                        std::uint32_t partCount) {
    return std::make_unique<SlurmEngine>(setting, partition, partCount);
}
