// What the engines share: the processes they start and wait for, their logs in the run folder,
// and the words of a job. Internal to the engines.
#pragma once

#include "cluster/Engines.h"

#include "platform/Folders.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// What a job of any engine runs on its node, found on the node's PATH.
inline constexpr char PartProgram[] = "quorbel-part";

// A process the engine started and waits for.
struct EngineProcess {
    int pid = -1;
    Descriptor ended;  // readable once it has ended (a pidfd), where the kernel has one
    Descriptor output; // the read end of its standard output, kept open while it runs
    bool over = false;
};

EngineProcess Started(int pid);

// True once the process has ended (and has been waited for).
bool Over(EngineProcess& process);

// True while one of the processes runs.
bool AnyRunning(std::vector<EngineProcess>& processes);

// The descriptors of the processes still running that become readable when they end.
std::vector<int> EndFds(const std::vector<EngineProcess>& processes);

// Sends `signal` to the processes still running.
void SignalAll(std::vector<EngineProcess>& processes, int signal);

// Waits for every process to end.
void WaitForAll(std::vector<EngineProcess>& processes);

// The last `count` lines of the text that `keep` keeps, without the final line end.
std::string LastLines(const std::string& text, std::size_t count,
                      const std::function<bool(const std::string&)>& keep);

// Creates the file `name` in the run folder afresh, for a program's standard error.
Descriptor FreshLog(const RunFolder& run, const std::string& name);

// The spans as the lines FIRST-LAST of a job list.
std::string SpanText(std::span<const PartSpan> spans);

// The log in the run folder whose name begins with `prefix` and that was written last; empty
// when there is none.
std::string NewestLog(const RunFolder& run, std::string_view prefix);

// What the newest log of `prefix` says, as a job's words.
std::optional<Engine::Words> NewestLogSaid(const RunFolder& run, std::string_view prefix);

// The lines of a program's output.
std::vector<std::string> Lines(const std::string& text);
