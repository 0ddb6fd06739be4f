// quorbel-part: the commands that quorbel-cluster runs for a run folder, on this machine and on
// the nodes. Arguments arrive as an argument vector, never through a shell's words: the run
// folder travels to the nodes as hexadecimal digits, which no shell or column split can change.
#include "cluster/PartCommands.h"
#include "cluster/Plan.h"
#include "cluster/RunFolder.h"

#include "platform/FileRanges.h"
#include "platform/System.h"
#include "tool/LinePipeline.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char Usage[] =
    "Usage: quorbel-part plan FILE PARTS\n"
    "       quorbel-part WORK (--run RUN | --run-hex HEX)\n"
    "                    (--part INDEX | --parts FIRST-LAST | --list NAME --task N) [--share N]\n"
    "       quorbel-part missing RUN [WORK]\n"
    "       quorbel-part progress RUN [WORK]\n"
    "       quorbel-part offsets RUN\n"
    "       quorbel-part finish RUN\n"
    "       quorbel-part merge RUN [--remove-copied]\n"
    "       quorbel-part totals RUN [WORK]\n"
    "       quorbel-part range FILE START LENGTH (--size | --place OFFSET OUT)\n"
    "       quorbel-part --version\n"
    "WORK is digest (the part's records into the run folder), size (count them) or place (write\n"
    "them at their offset in the run's output). The commands that quorbel-cluster runs for its\n"
    "run folder RUN; not meant to be run by hand, but for range, which counts or places the\n"
    "records of bytes START to START + LENGTH of FILE and prints\n"
    "\"RECORDS EMPTY_LINES RECORD_BYTES CTRL_Z\".\n";

int BadUsage(const std::string& why) {
    std::fprintf(stderr, "quorbel-part: %s\n%s", why.c_str(), Usage);
    return 2;
}

// The digesting threads of a job that shares the node with `share` - 1 others: QUORBEL_THREADS
// when it is set, else the node's processors divided among the jobs, so that the node runs no
// more threads than it has processors.
std::size_t Threads(std::uint32_t share) {
    const char* set = std::getenv("QUORBEL_THREADS");
    if (share <= 1 || (set != nullptr && *set != '\0')) {
        return ToolThreadCount();
    }
    return std::max<std::size_t>(1, ProcessorsAvailable() / share);
}

// The run folder named on the command line, refused (and said why) when it is not fit: a node
// works only in a folder that is its user's own and that no one else can write.
std::optional<RunFolder> OpenRunFolderOrComplain(const std::string& path) {
    std::string why;
    std::optional<RunFolder> run = OpenRunFolder(path, &why);
    if (!run) {
        Complain("on " + HostName() + ": " + why);
    }
    return run;
}

template<typename Number>
std::optional<Number> Whole(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Parts named as INDEX or FIRST-LAST: sets *first and *last; false when the text is neither.
bool PartsNamed(std::string_view text, std::optional<std::uint32_t>* first,
                std::optional<std::uint32_t>* last) {
    const std::size_t dash = text.find('-');
    *first = Whole<std::uint32_t>(text.substr(0, dash));
    *last = dash == std::string_view::npos ? *first : Whole<std::uint32_t>(text.substr(dash + 1));
    return *first && *last && **first <= **last;
}

// The parts of task `task` of an array job: line task + 1 of the list in the run folder, one index
// or FIRST-LAST. Sets *first and *last; false when there is no such line.
bool PartsOfTask(const RunFolder& run, const std::string& list, std::uint64_t task,
                 std::optional<std::uint32_t>* first, std::optional<std::uint32_t>* last) {
    if (list.empty() || list.find('/') != std::string::npos) {
        return false;
    }
    std::string text;
    if (!ReadFileIn(run.fd.get(), list, &text, std::size_t{1} << 26)) {
        return false;
    }
    std::size_t start = 0;
    for (std::uint64_t line = 0; line < task; ++line) {
        start = text.find('\n', start);
        if (start == std::string::npos) {
            return false;
        }
        ++start;
    }
    const std::size_t end = text.find('\n', start);
    return PartsNamed(
        std::string_view(text).substr(start, end == std::string::npos ? end : end - start), first,
        last);
}

int Work(PartWork work, int count, char** arguments) {
    std::optional<std::string> run;
    std::optional<std::uint32_t> part;
    std::optional<std::uint32_t> last; // of --parts FIRST-LAST
    std::optional<std::string> list;
    std::optional<std::uint64_t> task;
    std::optional<std::uint32_t> share;
    for (int i = 0; i + 1 < count; i += 2) {
        const std::string_view option = arguments[i];
        const char* value = arguments[i + 1];
        if (option == "--run") {
            run = value;
        } else if (option == "--run-hex") {
            run = DecodeHex(value);
            if (!run) {
                return BadUsage("--run-hex takes the run folder's bytes as lowercase hexadecimal "
                                "digits, two a byte; " +
                                std::string(value) + " is not hexadecimal");
            }
        } else if (option == "--part") {
            part = Whole<std::uint32_t>(value);
            last = part;
            if (!part) {
                return BadUsage("--part takes a part's index, not " + std::string(value));
            }
        } else if (option == "--parts") {
            if (!PartsNamed(value, &part, &last)) {
                return BadUsage("--parts takes FIRST-LAST, not " + std::string(value));
            }
        } else if (option == "--list") {
            list = value;
        } else if (option == "--task") {
            task = Whole<std::uint64_t>(value);
        } else if (option == "--share") {
            share = Whole<std::uint32_t>(value);
            if (!share || *share == 0) {
                return BadUsage("--share takes the number of jobs on this node, not " +
                                std::string(value));
            }
        } else {
            return BadUsage("unknown option " + std::string(option));
        }
    }
    if (count % 2 != 0 || !run || run->empty() || (!part && !(list && task))) {
        return BadUsage(std::string(WorkName(work)) + " needs a run folder and a part");
    }
    const std::optional<RunFolder> folder = OpenRunFolderOrComplain(*run);
    if (!folder) {
        return 2;
    }
    if (!part && !PartsOfTask(*folder, *list, *task, &part, &last)) {
        Complain("task " + std::to_string(*task) + " has no parts in the list " + *list + " of " +
                 *run);
        return 1;
    }
    return PartCommand(*folder, *part, *last, work, Threads(share.value_or(1)));
}

int Range(int count, char** arguments) {
    const std::optional<std::uint64_t> start =
        count >= 4 ? Whole<std::uint64_t>(arguments[1]) : std::nullopt;
    const std::optional<std::uint64_t> length =
        count >= 4 ? Whole<std::uint64_t>(arguments[2]) : std::nullopt;
    if (!start || !length) {
        return BadUsage("range takes FILE START LENGTH and --size or --place OFFSET OUT");
    }
    const std::string_view how = arguments[3];
    if (count == 4 && how == "--size") {
        return RangeCommand(arguments[0], *start, *length, nullptr, 0);
    }
    const std::optional<std::uint64_t> offset =
        count == 6 && how == "--place" ? Whole<std::uint64_t>(arguments[4]) : std::nullopt;
    if (!offset) {
        return BadUsage("range takes FILE START LENGTH and --size or --place OFFSET OUT");
    }
    const std::string output = arguments[5];
    return RangeCommand(arguments[0], *start, *length, &output, *offset);
}

// The work named by a command's optional last argument; digest when there is none.
std::optional<PartWork> WorkArgument(int argc, char** argv) {
    return argc == 4 ? WorkNamed(argv[3]) : std::optional<PartWork>(PartWork::Digest);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return BadUsage("no command");
    }
    const std::string_view command = argv[1];
    if (const std::optional<PartWork> work = WorkNamed(command)) {
        return Work(*work, argc - 2, argv + 2);
    }
    if (command == "plan" && argc == 4) {
        const std::optional<std::uint64_t> parts = Whole<std::uint64_t>(argv[3]);
        return parts && *parts > 0 ? PlanCommand(argv[2], *parts)
                                   : BadUsage("PARTS is a whole number from 1 on");
    }
    if ((argc == 3 || argc == 4) &&
        (command == "missing" || command == "progress" || command == "totals")) {
        const std::optional<PartWork> work = WorkArgument(argc, argv);
        if (!work) {
            return BadUsage("unknown work " + std::string(argv[3]));
        }
        const std::optional<RunFolder> run = OpenRunFolderOrComplain(argv[2]);
        return !run                    ? 2
               : command == "missing"  ? MissingCommand(*run, *work)
               : command == "progress" ? ProgressCommand(*run, *work)
                                       : TotalsCommand(*run, *work);
    }
    if (argc == 3 && command == "offsets") {
        const std::optional<RunFolder> run = OpenRunFolderOrComplain(argv[2]);
        return run ? OffsetsCommand(*run) : 2;
    }
    if (argc == 3 && command == "finish") {
        const std::optional<RunFolder> run = OpenRunFolderOrComplain(argv[2]);
        return run ? FinishCommand(*run) : 2;
    }
    if (command == "merge" &&
        (argc == 3 || (argc == 4 && std::string_view(argv[3]) == "--remove-copied"))) {
        const std::optional<RunFolder> run = OpenRunFolderOrComplain(argv[2]);
        return run ? MergeCommand(*run, argc == 4) : 2;
    }
    if (command == "range") {
        return Range(argc - 2, argv + 2);
    }
    if (command == "--version") {
        std::puts("quorbel-part " QUORBEL_VERSION);
        return 0;
    }
    if (command == "--help" || command == "-h") {
        std::fputs(Usage, stdout);
        return 0;
    }
    return BadUsage("unknown command or wrong arguments: " + std::string(command));
}
