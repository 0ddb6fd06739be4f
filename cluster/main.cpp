// quorbel-part: the commands that quorbel-cluster runs for a run folder, on this machine and on
// the nodes. Arguments arrive as an argument vector, never through a shell's words: the run
// folder travels to the nodes as hexadecimal digits, which no shell or column split can change.
#include "cluster/PartCommands.h"
#include "cluster/Plan.h"
#include "cluster/RunFolder.h"

#include "platform/FileRanges.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr char Usage[] =
    "Usage: quorbel-part plan FILE PARTS\n"
    "       quorbel-part digest (--run RUN | --run-hex HEX) (--part INDEX | --list NAME --task N)\n"
    "       quorbel-part missing RUN\n"
    "       quorbel-part progress RUN\n"
    "       quorbel-part merge RUN\n"
    "The commands that quorbel-cluster runs for its run folder RUN; not meant to be run by hand.\n";

int BadUsage(const std::string& why) {
    std::fprintf(stderr, "quorbel-part: %s\n%s", why.c_str(), Usage);
    return 2;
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

// The part that task `task` of an array job digests: line task + 1 of the list in the run folder.
std::optional<std::uint32_t> PartOfTask(const std::string& run, const std::string& list,
                                        std::uint64_t task) {
    if (list.empty() || list.find('/') != std::string::npos) {
        return std::nullopt;
    }
    std::string text;
    if (!ReadWholeFile(run + "/" + list, &text, std::size_t{1} << 26)) {
        return std::nullopt;
    }
    std::size_t start = 0;
    for (std::uint64_t line = 0; line < task; ++line) {
        start = text.find('\n', start);
        if (start == std::string::npos) {
            return std::nullopt;
        }
        ++start;
    }
    const std::size_t end = text.find('\n', start);
    return Whole<std::uint32_t>(
        std::string_view(text).substr(start, end == std::string::npos ? end : end - start));
}

int Digest(int count, char** arguments) {
    std::optional<std::string> run;
    std::optional<std::uint32_t> part;
    std::optional<std::string> list;
    std::optional<std::uint64_t> task;
    for (int i = 0; i + 1 < count; i += 2) {
        const std::string_view option = arguments[i];
        const char* value = arguments[i + 1];
        if (option == "--run") {
            run = value;
        } else if (option == "--run-hex") {
            run = DecodeHex(value);
        } else if (option == "--part") {
            part = Whole<std::uint32_t>(value);
        } else if (option == "--list") {
            list = value;
        } else if (option == "--task") {
            task = Whole<std::uint64_t>(value);
        } else {
            return BadUsage("unknown option " + std::string(option));
        }
    }
    if (count % 2 != 0 || !run || run->empty() || (!part && !(list && task))) {
        return BadUsage("digest needs a run folder and a part");
    }
    if (!part) {
        part = PartOfTask(*run, *list, *task);
        if (!part) {
            Complain("task " + std::to_string(*task) + " has no part in the list " + *list +
                     " of " + *run);
            return 1;
        }
    }
    return DigestCommand(*run, *part);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return BadUsage("no command");
    }
    const std::string_view command = argv[1];
    if (command == "digest") {
        return Digest(argc - 2, argv + 2);
    }
    if (command == "plan" && argc == 4) {
        const std::optional<std::uint64_t> parts = Whole<std::uint64_t>(argv[3]);
        return parts && *parts > 0 ? PlanCommand(argv[2], *parts)
                                   : BadUsage("PARTS is a whole number from 1 on");
    }
    if (argc == 3 && command == "missing") {
        return MissingCommand(argv[2]);
    }
    if (argc == 3 && command == "progress") {
        return ProgressCommand(argv[2]);
    }
    if (argc == 3 && command == "merge") {
        return MergeCommand(argv[2]);
    }
    if (command == "--help" || command == "-h") {
        std::fputs(Usage, stdout);
        return 0;
    }
    return BadUsage("unknown command or wrong arguments: " + std::string(command));
}
