// Engines — what starts quorbel-part on the nodes for ranges of parts: GNU parallel over ssh, or a
// Slurm array job. The driver owns the run (it shares the parts out, tries a failed range again,
// follows the marks and names what failed); an engine only starts jobs, says when they are over,
// stops them, and tells what its jobs said. Every program is started from an argument vector, and
// a job carries part indices and the run folder (as one argument, or in hexadecimal digits where a
// shell stands between), never a file name in a shell's words.
#pragma once

#include "cluster/RunFolder.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A job's parts: every index from `first` to `last` that the plan holds.
struct PartSpan {
    std::uint32_t first;
    std::uint32_t last;
};

// The missing parts as at most `jobs` spans of consecutive parts, in order, of nearly equal
// counts: a job does its parts one after another, each where the one before ends.
std::vector<PartSpan> ShareOut(std::span<const std::uint32_t> missing, std::size_t jobs);

class Engine {
public:
    virtual ~Engine() = default;
    // Checks, before anything of the run is made, that every node the engine knows runs the
    // driver's quorbel-part (`version` is what `quorbel-part --version` prints here): what to
    // say, for status 2, when one does not or cannot be reached.
    virtual std::optional<std::string> CheckNodes(const std::string& version) = 0;
    // How many jobs run at once: the parts are shared out into as many spans.
    virtual std::size_t Slots() = 0;
    // How many spans the parts to stream out are shared out into. The merge sends the parts in
    // order, so with one span per job every span but the first waits whole for the end, and is
    // copied out only then: an engine that starts its spans in order, and a job cheaply, takes
    // more spans, which the merge follows as they end.
    virtual std::size_t StreamingSpans() { return Slots(); }
    // Starts a job for each span; false with *why when the engine cannot (the driver ends with
    // status 2). `attempt` counts the tries from 0.
    virtual bool Start(PartWork work, std::span<const PartSpan> spans, std::uint32_t attempt,
                       std::string* why) = 0;
    // Descriptors that become readable when one of the engine's processes ends.
    virtual std::vector<int> WakeFds() const = 0;
    // True while the jobs started run (or wait in a queue).
    virtual bool Running() = 0;
    // Stops every job started, remote ones and queued ones included, and waits for the processes.
    virtual void Cancel() = 0;
    // True when jobs may stay queued after every part has its mark (their end is then not waited
    // for: the driver dismisses them).
    virtual bool QueuesJobs() const = 0;
    // Every part has its mark: cancels the jobs still queued without waiting for those that end.
    virtual void Dismiss() { Cancel(); }
    // How often the driver looks at the parts while jobs run.
    virtual std::chrono::milliseconds Tick() const = 0;
    // When the jobs of the last try could not run quorbel-part at all (a host that cannot be
    // reached, or has no quorbel-part): what to say, for status 2; only an engine that names its
    // hosts can tell.
    virtual std::optional<std::string> HostFailure() { return std::nullopt; }
    // True when a host of the last try has no quorbel-part: trying again cannot help.
    virtual bool PartProgramMissing() { return false; }
    // What the jobs of the last try wrote, for a part that failed without an error file.
    struct Words {
        std::string said;
        std::string log; // the file in the run folder that holds it, if any
    };
    virtual std::optional<Words> JobsSaid() = 0;
};

// What every engine is made with: the run folder its jobs work in, and the signals that its
// programs get back at their default action (those the driver changed for itself alone).
struct EngineSetting {
    const RunFolder& run;
    std::vector<int> defaultSignals;
};

// GNU parallel over ssh (`:` is this machine): for each sshlogin of `hosts`, one job at a time, or
// N for one given as N/HOST, each on HOST's processors divided by N.
std::unique_ptr<Engine> MakeParallelEngine(const EngineSetting& setting, const std::string& hosts,
                                           const std::string& ssh);

// The jobs that `hosts` runs at once (1 for each sshlogin, N for N/HOST); 0 when it names none.
std::size_t JobSlots(const std::string& hosts);

// Slurm. Outside an allocation: array jobs (sbatch --wait, with `sbatchOptions` before the
// driver's own), no more tasks than the partition's CPUs, or one per part when sinfo cannot
// tell. Inside one (`allocationNodes` set: SLURM_JOB_NUM_NODES), job steps (srun),
// one per node of the allocation, each on all of that node's CPUs there; no job is queued.
struct SlurmSetting {
    std::string partition;
    std::vector<std::string> sbatchOptions;
    std::optional<std::size_t> allocationNodes;
};
std::unique_ptr<Engine> MakeSlurmEngine(const EngineSetting& setting, const SlurmSetting& slurm);
