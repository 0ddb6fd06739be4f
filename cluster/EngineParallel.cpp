// GNU parallel over ssh. Each sshlogin runs one job at a time, or N for one given as N/HOST; the
// jobs of the hosts that share one N run under one parallel process, whose jobs tell quorbel-part
// to divide the host's processors by N, so that no host runs more digesting threads than it has
// processors.
#include "cluster/EngineProcesses.h"

#include "platform/FileRanges.h"
#include "platform/Processes.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

// Spans per job slot when the parts are streamed out (see StreamingSpans).
constexpr std::size_t SpansPerJobStreamed = 4;
// How long the driver waits between the two SIGTERMs that make GNU parallel stop its jobs.
constexpr auto ParallelStopGap = std::chrono::milliseconds(200);

// The sshlogins that run the same number of jobs at once.
struct HostGroup {
    std::size_t jobs;                // on each of its hosts
    std::vector<std::string> logins; // as parallel takes them: N/HOST
};

// The sshlogins of `hosts` by the jobs each runs at once (the N of N/HOST, else 1), in the order
// of their first appearance.
std::vector<HostGroup> HostGroups(const std::string& hosts) {
    std::vector<HostGroup> groups;
    std::size_t start = 0;
    while (start <= hosts.size()) {
        const std::size_t end = std::min(hosts.find(',', start), hosts.size());
        const std::string login = hosts.substr(start, end - start);
        start = end + 1;
        if (login.empty()) {
            continue;
        }
        std::size_t jobs = 1;
        std::string host = login;
        if (const std::size_t slash = login.find('/'); slash != std::string::npos && slash > 0) {
            const auto [next, error] = std::from_chars(login.data(), login.data() + slash, jobs);
            if (error == std::errc() && next == login.data() + slash && jobs > 0) {
                host = login.substr(slash + 1);
            } else {
                jobs = 1;
            }
        }
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const HostGroup& found) { return found.jobs == jobs; });
        if (group == groups.end()) {
            groups.push_back({jobs, {}});
            group = groups.end() - 1;
        }
        // Always with its N: without one, parallel would run as many jobs as the host has CPUs
        // (and ask it first, over ssh).
        group->logins.push_back(std::to_string(jobs) + "/" + host);
    }
    return groups;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string joined;
    for (const std::string& word : words) {
        joined += (joined.empty() ? "" : ",") + word;
    }
    return joined;
}

class ParallelEngine final : public Engine {
public:
    ParallelEngine(const EngineSetting& setting, std::string hosts, std::string ssh)
        : setting_(setting), hosts_(std::move(hosts)), ssh_(std::move(ssh)),
          groups_(HostGroups(hosts_)) {}

    std::optional<std::string> CheckNodes(const std::string& version) override;

    std::size_t Slots() override { return JobSlots(hosts_); }

    // parallel hands its job lines out in order to the hosts as they free up; a job costs an ssh
    // connection and a process, so a few spans per job, not one per part. One job alone already
    // does its parts in order.
    std::size_t StreamingSpans() override {
        const std::size_t slots = Slots();
        return slots > 1 ? slots * SpansPerJobStreamed : slots;
    }

    bool Start(PartWork work, std::span<const PartSpan> spans, std::uint32_t,
               std::string* why) override;

    std::vector<int> WakeFds() const override { return EndFds(processes_); }

    bool Running() override { return AnyRunning(processes_); }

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
        const std::string said = LastLines(Said(), 3, OwnLine);
        if (said.empty()) {
            return std::nullopt;
        }
        return Words{said, {}};
    }

private:
    static bool OwnLine(const std::string& line) {
        return !line.empty() && !line.starts_with("parallel: ");
    }

    // The files of group `group`'s parallel: its job list, what it and its jobs said, its job log.
    static std::string JobList(std::size_t group) { return "todo-" + std::to_string(group); }
    static std::string ErrorLog(std::size_t group) {
        return "parallel-" + std::to_string(group) + ".err";
    }
    std::string JobLog(std::size_t group) const {
        return "parallel-" + std::string(WorkName(work_)) + "-" + std::to_string(group) + ".log";
    }

    // The first words of every parallel command line: the ssh command, the temporary folder.
    std::vector<std::string> ParallelArguments() const;

    // What every parallel of the last try and its jobs said.
    std::string Said() const {
        std::string said;
        for (std::size_t group = 0; group < groups_.size(); ++group) {
            std::string text;
            if (ReadFileIn(setting_.run.fd.get(), ErrorLog(group), &text, std::size_t{1} << 24)) {
                said += text;
            }
        }
        return said;
    }

    // The exit value of every job of the last try, from the job logs.
    std::vector<std::string> JobExits() const;

    EngineSetting setting_;
    std::string hosts_;
    std::string ssh_;
    std::vector<HostGroup> groups_;
    PartWork work_ = PartWork::Digest;
    std::vector<EngineProcess> processes_;
};

std::vector<std::string> ParallelEngine::ParallelArguments() const {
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
    return arguments;
}

// The words of a command as a shell splits them (blanks, quotes, backslashes, and ~ at the start
// of a word for the home folder), for the ssh command that parallel gives to a shell. Nothing is
// expanded or run.
std::vector<std::string> ShellWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                word += c;
            }
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else if (c == '\\' && i + 1 < text.size() &&
                       std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos) {
                word += text[++i];
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
        } else {
            if (!inWord && c == '~' && (i + 1 == text.size() || text[i + 1] == '/')) {
                const char* home = std::getenv("HOME");
                word += home != nullptr ? home : "~";
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '\\' && i + 1 < text.size()) {
                word += text[++i];
            } else {
                word += c;
            }
            inWord = true;
        }
    }
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

std::optional<std::string> ParallelEngine::CheckNodes(const std::string& version) {
    // Each host once (parallel takes equal sshlogins for one), all at once: `:` here, any other
    // through ssh as parallel reaches it. Not through parallel itself, whose --nonall costs
    // seconds.
    std::vector<std::string> hosts;
    for (const HostGroup& group : groups_) {
        for (const std::string& login : group.logins) {
            const std::string host = login.substr(login.find('/') + 1);
            if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
                hosts.push_back(host);
            }
        }
    }
    std::vector<std::optional<ProgramResult>> answers(hosts.size());
    std::vector<int> errors(hosts.size(), 0);        // errno is each asker's own
    std::vector<std::string> programs(hosts.size()); // what each asker starts
    std::vector<std::thread> askers;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        std::vector<std::string> arguments;
        if (hosts[i] != ":") {
            // An sshlogin may carry its own ssh command before the host: "ssh -p 2222 user@host".
            arguments = ShellWords(hosts[i].find(' ') != std::string::npos
                                       ? hosts[i]
                                       : (ssh_.empty() ? std::string("ssh") : ssh_));
            if (hosts[i].find(' ') == std::string::npos) {
                arguments.push_back(hosts[i]);
            }
        }
        arguments.insert(arguments.end(), {PartProgram, "--version"});
        programs[i] = arguments.front();
        askers.emplace_back([&answers, &errors, i, arguments] {
            answers[i] = RunProgram(arguments, -1);
            errors[i] = errno;
        });
    }
    for (std::thread& asker : askers) {
        asker.join();
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const std::string where = hosts[i] == ":" ? std::string("this machine") : hosts[i];
        if (!answers[i]) {
            return "cannot run quorbel-part on every host of '" + hosts_ + "': " + where + ": " +
                   programs[i] + ": " + ErrorText(errors[i]);
        }
        std::string said = answers[i]->output;
        while (!said.empty() && said.back() == '\n') {
            said.pop_back();
        }
        int status = 0;
        const bool ended = EndedNormally(answers[i]->waitStatus, &status) && status == 0;
        if (ended && said == version) {
            continue;
        }
        if (ended && said.starts_with("quorbel-part ") && said.find('\n') == std::string::npos) {
            return "quorbel-part on " + where + " is " + said.substr(13) + ", not " +
                   version.substr(13) + " as here; install the same version on every node";
        }
        const std::string reason = LastLines(said, 3, OwnLine);
        return "cannot run quorbel-part on every host of '" + hosts_ + "': " + where + ": " +
               (reason.empty() ? std::string("it ended without a word") : reason);
    }
    return std::nullopt;
}

bool ParallelEngine::Start(PartWork work, std::span<const PartSpan> spans, std::uint32_t,
                           std::string* why) {
    work_ = work;
    const RunFolder& run = setting_.run;
    const Descriptor nowhere(OpenToWrite("/dev/null"));
    // Each group takes as many spans as it runs jobs at once, in order; the last group the rest.
    std::size_t next = 0;
    for (std::size_t group = 0; group < groups_.size(); ++group) {
        const HostGroup& hosts = groups_[group];
        const std::size_t share =
            group + 1 == groups_.size()
                ? spans.size() - next
                : std::min(spans.size() - next, hosts.jobs * hosts.logins.size());
        const std::span<const PartSpan> mine = spans.subspan(next, share);
        next += share;
        // A job carries digits and fixed words only; the run folder travels in hexadecimal
        // digits, which no shell changes.
        if (!ReplaceFileIn(run.fd.get(), JobList(group), SpanText(mine))) {
            *why = "cannot write into " + run.path + ": " + ErrorText(errno);
            return false;
        }
        const Descriptor jobs(OpenFileIn(run.fd.get(), JobList(group), false));
        const Descriptor errors = FreshLog(run, ErrorLog(group));
        if (!jobs || !errors || !nowhere) {
            *why = "cannot write into " + run.path + ": " + ErrorText(errno);
            return false;
        }
        if (mine.empty()) {
            continue;
        }
        std::vector<std::string> arguments = ParallelArguments();
        arguments.insert(arguments.end(), {"-S", Joined(hosts.logins), "--joblog", JobLog(group),
                                           PartProgram, std::string(WorkName(work)), "--run-hex",
                                           EncodeHex(run.path), "--parts", "{}"});
        if (hosts.jobs > 1) {
            arguments.insert(arguments.end(), {"--share", std::to_string(hosts.jobs)});
        }
        // A group of its own: a Ctrl-C at the terminal is the driver's to act on, and reaches
        // parallel only as the driver's cancel; where the driver ignores it, it reaches nothing.
        const int pid = StartProgram({arguments, jobs.get(), nowhere.get(), errors.get(),
                                      setting_.defaultSignals, run.fd.get(), true});
        if (pid < 0) {
            *why = "cannot start parallel: " + ErrorText(errno);
            return false;
        }
        processes_.push_back(Started(pid));
    }
    return true;
}

std::vector<std::string> ParallelEngine::JobExits() const {
    // The job log's seventh column is the job's exit value.
    std::vector<std::string> exits;
    for (std::size_t group = 0; group < groups_.size(); ++group) {
        std::string log;
        if (!ReadFileIn(setting_.run.fd.get(), JobLog(group), &log, std::size_t{1} << 26)) {
            continue;
        }
        const std::vector<std::string> lines = Lines(log);
        for (std::size_t i = 1; i < lines.size(); ++i) { // after the heading
            const std::string& line = lines[i];
            std::size_t field = 0;
            std::size_t column = 0;
            for (std::size_t tab = 0;
                 column < 6 && (tab = line.find('\t', field)) != std::string::npos; ++column) {
                field = tab + 1;
            }
            if (column == 6) {
                exits.push_back(line.substr(field, line.find('\t', field) - field));
            }
        }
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
    const std::string reason = LastLines(Said(), 3, OwnLine);
    return "cannot run quorbel-part on every host of '" + hosts_ +
           "': " + (reason.empty() ? std::string("parallel ended with an error") : reason);
}

} // namespace

std::size_t JobSlots(const std::string& hosts) {
    std::size_t slots = 0;
    for (const HostGroup& group : HostGroups(hosts)) {
        slots += group.jobs * group.logins.size();
    }
    return slots;
}

std::unique_ptr<Engine> MakeParallelEngine(const EngineSetting& setting, const std::string& hosts,
                                           const std::string& ssh) {
    return std::make_unique<ParallelEngine>(setting, hosts, ssh);
}
