// The command line of quorbel-cluster: its options, in the order and with the words a user sees.
#include "cluster/Driver.h"

#include <charconv>
#include <string_view>

// The usage text that main prints for --help; the ranges it does not state (1 to 1000000 parts, 0
// to 100 retries) are enforced below in ParseClusterArguments.
const char ClusterUsage[] =
    "Usage: quorbel-cluster [OPTION]... (--hosts HOSTS | --slurm) --output OUT FILE\n"
    "       quorbel-cluster [OPTION]... (--hosts HOSTS | --slurm) FILE > FILE.csv\n"
    "Digest every line of FILE with quorbel's line pipeline on many machines. OUT (or standard\n"
    "output) and the last line of standard error equal those of one `quorbel FILE` run.\n"
    "\n"
    "Engines (one of them):\n"
    "  --hosts HOSTS      run the parts with GNU parallel over ssh on HOSTS, parallel's sshlogin\n"
    "                     strings separated by commas (`:` is this machine); N/HOST runs N jobs\n"
    "                     on HOST at once, each on HOST's processors divided by N\n"
    "  --ssh CMD          the ssh command parallel uses (a port or key of your own), e.g.\n"
    "                     --ssh 'ssh -p 2222 -i ~/.ssh/cluster'\n"
    "  --slurm            run the parts as a Slurm array job (sbatch, honouring SLURM_CONF)\n"
    "  --partition P      the Slurm partition (default: the cluster's default partition)\n"
    "  --sbatch-option=ARG  one more option for sbatch, as --sbatch-option=--account=proj or\n"
    "                     --sbatch-option=--time=2:00:00 (repeatable); SBATCH_* variables apply "
    "too.\n"
    "                     Inside an allocation (SLURM_JOB_ID set) the parts run as job steps "
    "(srun)\n"
    "                     on its nodes, and no job is queued\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT   the nodes write every record straight to its place in OUT, which must "
    "be\n"
    "                     visible to every node at the same path; OUT gets its name only when it "
    "is\n"
    "                     complete (until then the records grow in OUT.quorbel-cluster-partial)\n"
    "  --parts N          cut FILE into N parts (default: one per GiB, at least one per job);\n"
    "                     at most one part per 64 KiB of FILE (one part for a smaller file), and\n"
    "                     parts that would begin at no line start are left out\n"
    "  --work DIR         the work folder holding the runs (default: ./NAME.quorbel-cluster, NAME\n"
    "                     being FILE's name as given); it must be visible to every node at the "
    "same\n"
    "                     path, belong to you and be writable by no one else\n"
    "  --retries N        run a failed part again up to N times (default 2)\n"
    "  --keep             keep the run folder with the parts after the merge\n"
    "  -h, --help         this text\n"
    "  --version          the version\n"
    "\n"
    "Nodes read FILE (and write OUT) at the path this command sees, and need the same "
    "quorbel-part\n"
    "on their PATH. Interrupted (Ctrl-C, a node lost, a job cancelled), the same command in the\n"
    "same folder runs only the missing parts. Two runs of the same command at once: the second\n"
    "stops and says so.\n"
    "Exit status: 0 done, 1 a part failed after its retries, the output could not be written or\n"
    "another run holds the run folder, 2 a bad argument, an input that is not a readable regular\n"
    "file, a work folder that is not safe to use, or an engine that cannot start.\n";

namespace {

// A whole number of up to `digits` decimal digits from `least` to `most`, nothing else.
std::optional<std::uint32_t> Count(std::string_view text, std::size_t digits, std::uint32_t least,
                                   std::uint32_t most) {
    std::uint32_t value = 0;
    // Only non-empty text of ASCII digits, no sign or blank, up to `digits` long, reaches
    // from_chars. With the 7 and 3 digits used below, the value always fits in 32 bits, so the
    // conversion reads the whole text without overflow. Leading zeros pass: "007" is 7.
    if (text.empty() || text.size() > digits ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::from_chars(text.data(), text.data() + text.size(), value);
    // The range check comes after the conversion: Count("0", 7, 1, 1000000) converts to 0 and is
    // refused here.
    if (value < least || value > most) {
        return std::nullopt;
    }
    return value;
}

// The options that take a value, as --NAME VALUE or --NAME=VALUE (-o VALUE for --output).
constexpr std::string_view ValuedOptions[] = {"--parts",     "--hosts",        "--ssh",
                                              "--partition", "--work",         "--retries",
                                              "--output",    "--sbatch-option"};

// A complaint carries empty options; main prints `why` with the hint at --help and exits with 2.
ClusterCommand Bad(std::string why) {
    return {ClusterCommand::Kind::BadUsage, {}, std::move(why)};
}

} // namespace

// Options are read left to right until the first word that is not an option, or until "--";
// exactly one word, the input, must remain. --parts and --retries are kept as text and checked
// only after that count, so a later occurrence replaces an earlier one and only the last value is
// judged. The engine's options are checked last.
ClusterCommand ParseClusterArguments(const std::vector<std::string>& arguments) {
    ClusterCommand command{ClusterCommand::Kind::Run, {}, {}};
    ClusterOptions& options = command.options;
    std::optional<std::string> parts;
    std::optional<std::string> retries;
    std::size_t next = 0;
    while (next < arguments.size()) {
        const std::string& argument = arguments[next];
        // Only the separate form "-o VALUE" is taken; "-o=VALUE" matches no valued option and is
        // refused as an unknown option.
        std::string name = argument == "-o" ? "--output" : argument;
        std::optional<std::string> value;
        bool valued = false;
        // The exact name takes the next word as its value whatever it looks like, so "--ssh -x"
        // gives ssh the value "-x". The NAME= form takes everything after the first '=':
        // "--work=a=b" gives "a=b", and "--parts=" gives an empty value that Count refuses later.
        for (const std::string_view option : ValuedOptions) {
            if (name == option) {
                valued = true;
                if (next + 1 >= arguments.size()) {
                    return Bad("option " + argument + " needs a value");
                }
                value = arguments[next + 1];
                next += 2;
            } else if (name.starts_with(std::string(option) + "=")) {
                valued = true;
                value = name.substr(option.size() + 1);
                name = option;
                next += 1;
            }
            if (valued) {
                break;
            }
        }
        // `next` has already moved past the option and its value (by 2 or by 1), so the `continue`
        // at the end skips the `++next` below.
        if (valued) {
            if (name == "--output") {
                options.output = *value;
            } else if (name == "--parts") {
                parts = *value;
            } else if (name == "--hosts") {
                options.hosts = *value;
            } else if (name == "--ssh") {
                options.ssh = *value;
            } else if (name == "--partition") {
                options.partition = *value;
            } else if (name == "--work") {
                options.work = *value;
            } else if (name == "--sbatch-option") {
                options.sbatchOptions.push_back(*value);
            } else {
                retries = *value;
            }
            continue;
        }
        if (argument == "--slurm") {
            options.slurm = true;
        } else if (argument == "--keep") {
            options.keep = true;
        } else if (argument == "-h" || argument == "--help") {
            return {ClusterCommand::Kind::Help, {}, {}};
        } else if (argument == "--version") {
            return {ClusterCommand::Kind::Version, {}, {}};
        } else if (argument == "--") {
            ++next;
            break;
        } else if (argument.size() > 1 && argument[0] == '-') {
            return Bad("unknown option " + argument);
        } else {
            // The input ends the options. Any word after it makes the count below differ from one,
            // so an option placed after FILE is refused.
            break; // the input; a lone "-" too, refused as the run checks it
        }
        ++next;
    }
    // With {"--hosts", ":", "a", "b"} the loop stops at "a" with next = 2, and 4 − 2 = 2 words
    // remain, so it is refused; an empty argument list leaves 0 − 0 = 0.
    if (arguments.size() - next != 1) {
        return Bad("give one input FILE after the options");
    }
    options.input = arguments[next];
    if (parts) {
        // A bad count leaves `parts` empty, and the complaint follows; `parts` is empty in a Run
        // command only when --parts was never given, and then the run picks the default.
        options.parts = Count(*parts, 7, 1, 1000000);
        if (!options.parts) {
            return Bad("--parts takes a whole number from 1 to 1000000, not '" + *parts + "'");
        }
    }
    if (retries) {
        const std::optional<std::uint32_t> tries = Count(*retries, 3, 0, 100);
        if (!tries) {
            return Bad("--retries takes a whole number from 0 to 100, not '" + *retries + "'");
        }
        options.retries = *tries;
    }
    // The checks test for emptiness, so an option given with an empty value, as "--hosts=", counts
    // as not given.
    if (options.slurm) {
        if (!options.hosts.empty()) {
            return Bad("choose one engine: --hosts or --slurm");
        }
        if (!options.ssh.empty()) {
            return Bad("--ssh goes with --hosts, not with --slurm");
        }
        for (const std::string& option : options.sbatchOptions) {
            // Each value must begin with '-': "--time=1:00:00" passes, "time=1" is refused.
            // Nothing further is checked against sbatch.
            if (!option.starts_with("-")) {
                return Bad("--sbatch-option takes one option of sbatch, as "
                           "--sbatch-option=--time=1:00:00, "
                           "not '" +
                           option + "'");
            }
        }
    } else {
        if (options.hosts.empty()) {
            return Bad("choose an engine: --hosts HOSTS or --slurm");
        }
        if (!options.partition.empty()) {
            return Bad("--partition goes with --slurm");
        }
        if (!options.sbatchOptions.empty()) {
            return Bad("--sbatch-option goes with --slurm");
        }
    }
    // Only OUT "-" is refused here, since standard output is reached by leaving --output out; a
    // lone "-" as the input passes and is left to the run.
    if (options.output && *options.output == "-") {
        return Bad("--output takes a file name; without it the records go to standard output");
    }
    return command;
}
