// Driver — quorbel-cluster: digests one large file with quorbel's line pipeline on many machines
// and writes exactly what one `quorbel FILE` run writes, into OUT (--output), where the nodes place
// every part's records at its offset, or on standard output, part after part; on standard error
// the parts' progress and, last, the totals line of that run.
//
// The driver owns the run: it checks the input and OUT, makes (or adopts) the run folder in a work
// folder of the user's own, plans the parts, has an engine start quorbel-part on the nodes for
// ranges of parts, follows the parts' marks, tries failed ranges again, and finishes or streams
// the output. The engines start programs from argument vectors: a file name never passes through
// a shell's words, a column split or arithmetic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The command line of a run.
struct ClusterOptions {
    std::optional<std::uint32_t> parts; // --parts; without it one per GiB, at least one per host
    std::string hosts;                  // --hosts: parallel's sshlogin strings, comma-separated
    std::string ssh;                    // --ssh: the ssh command parallel uses
    bool slurm = false;                 // --slurm
    std::string partition;              // --partition, with --slurm
    std::vector<std::string> sbatchOptions; // --sbatch-option, each one word of sbatch's
    std::string work;                       // --work; empty: ./NAME.quorbel-cluster
    std::uint32_t retries = 2;              // --retries: tries of a failed range after the first
    bool keep = false;                      // --keep
    std::optional<std::string> output;      // --output OUT
    std::string input;                      // FILE, as given
};

// What the command line asks for: a run, the usage or the version, or nothing but a complaint.
struct ClusterCommand {
    enum class Kind { Run, Help, Version, BadUsage } kind;
    ClusterOptions options; // for Run
    std::string why;        // for BadUsage: the complaint, without the hint at --help
};

// Reads the arguments after the program's name. Checks only what the words themselves tell (the
// numbers, the engine's options); the files and the engine's programs are the run's to check.
ClusterCommand ParseClusterArguments(const std::vector<std::string>& arguments);

// The usage text of --help.
extern const char ClusterUsage[];

// Runs the cluster command; returns the exit status, or ends the process by a signal as an
// interrupted filter ends.
int RunCluster(const ClusterOptions& options);
