/*
 * Keeps the engines' started processes, finds their logs, and splits work into spans. Each process
 * is found through its end descriptor and marked over once it has been reaped. Over, SignalAll and
 * WaitForAll set or test that mark, so EndFds and AnyRunning skip it from then on. ShareOut splits
 * the missing parts into at most `jobs` spans of consecutive entries.
 */
#include "cluster/EngineProcesses.h"

#include "platform/FileRanges.h"
#include "platform/Processes.h"

#include <algorithm>

EngineProcess Started(int pid) {
    EngineProcess process;
    process.pid = pid;
    process.ended = Descriptor(ProgramEndFd(pid));
    return process;
}

// ProgramEnded is asked only until it reports an end. Then both descriptors are closed and later
// calls return the cached mark without asking again.
bool Over(EngineProcess& process) {
    int status = 0;
    if (!process.over && ProgramEnded(process.pid, &status)) {
        process.over = true;
        process.ended.Close();
        process.output.Close();
    }
    return process.over;
}

// Only the mark is read here, without polling. A process that has ended but was not yet checked
// still gives its descriptor, which is readable and wakes the caller at once.
std::vector<int> EndFds(const std::vector<EngineProcess>& processes) {
    std::vector<int> fds;
    for (const EngineProcess& process : processes) {
        if (!process.over) {
            fds.push_back(process.ended.get());
        }
    }
    return fds;
}

bool AnyRunning(std::vector<EngineProcess>& processes) {
    return std::any_of(processes.begin(), processes.end(),
                       [](EngineProcess& process) { return !Over(process); });
}

void SignalAll(std::vector<EngineProcess>& processes, int signal) {
    for (EngineProcess& process : processes) {
        if (!Over(process)) {
            SignalProgram(process.pid, signal);
        }
    }
}

// Blocks on each unfinished process in turn, in vector order, and marks it as Over would.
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

std::string LastLines(const std::string& text, std::size_t count,
                      const std::function<bool(const std::string&)>& keep) {
    std::vector<std::string> lines = Lines(text);
    std::erase_if(lines, [&](const std::string& line) { return !keep(line); });
    std::string last;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        last += (last.empty() ? "" : "\n") + lines[i];
    }
    return last;
}

// Any earlier file of that name is removed first, so nothing of an older log stays in it.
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

std::string NewestLog(const RunFolder& run, std::string_view prefix) {
    const std::optional<std::vector<std::string>> names = EntriesOf(run.fd.get());
    std::string newest;
    std::int64_t newestTime = 0;
    // An unreadable folder gives an empty list, and so an empty name.
    for (const std::string& name : names.value_or(std::vector<std::string>{})) {
        EntryStatus status{};
        // The first match is taken whatever its time. With the strict comparison, a tie keeps the
        // one listed earlier.
        if (name.starts_with(prefix) && name.ends_with(".log") &&
            StatusIn(run.fd.get(), name, &status) &&
            (newest.empty() || status.identity.modifiedNs > newestTime)) {
            newest = name;
            newestTime = status.identity.modifiedNs;
        }
    }
    return newest;
}

std::optional<Engine::Words> NewestLogSaid(const RunFolder& run, std::string_view prefix) {
    const std::string newest = NewestLog(run, prefix);
    std::string said;
    // Reads at most 1 << 24 bytes. A missing, unreadable or empty log gives nothing.
    if (newest.empty() || !ReadFileIn(run.fd.get(), newest, &said, std::size_t{1} << 24) ||
        said.empty()) {
        return std::nullopt;
    }
    return Engine::Words{
        "its job wrote: " + LastLines(said, 3, [](const std::string&) { return true; }), newest};
}

// A final line end adds no empty line: "a\n\nb\n" gives "a", "", "b". Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<PartSpan> ShareOut(std::span<const std::uint32_t> missing, std::size_t jobs) {
    std::vector<PartSpan> spans;
    if (missing.empty() || jobs == 0) {
        return spans;
    }
    // Group size is the count divided by jobs, rounded up. For example, 10 missing parts and 3
    // jobs give groups of 4, so the spans cover entries 0-3, 4-7 and 8-9.
    const std::size_t group = jobs >= missing.size() ? 1 : (missing.size() + jobs - 1) / jobs;
    for (std::size_t first = 0; first < missing.size(); first += group) {
        const std::size_t last = std::min(first + group, missing.size()) - 1;
        // The span holds the part numbers of the group's first and last entries, not their
        // positions.
        spans.push_back({missing[first], missing[last]});
    }
    return spans;
}
