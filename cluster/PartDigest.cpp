// The node's side of a cluster run: one part of the input, read at its offsets and fed to this
// node's quorbel through a pipe, whose records land in the run folder under the part's name.
#include "cluster/PartCommands.h"
#include "cluster/RunFolder.h"

#include "platform/FileRanges.h"
#include "platform/Interrupts.h"
#include "platform/Processes.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t FeedPiece = 1 << 20;   // one read of the part, one write into the pipe
constexpr std::size_t KeptErrorBytes = 4096; // the end of quorbel's standard error is kept
constexpr char CtrlZByte = 0x1A;
constexpr char TotalsStart[] = "\rFinal lines processed:= ";

// Keeps the last bytes that quorbel writes on its standard error: the totals, or its complaint.
void CollectErrorTail(int fd, std::string* tail) {
    char buffer[65536];
    for (;;) {
        const std::ptrdiff_t got = ReadSome(fd, buffer, sizeof buffer);
        if (got <= 0) {
            return;
        }
        tail->append(buffer, static_cast<std::size_t>(got));
        if (tail->size() > 2 * KeptErrorBytes) {
            tail->erase(0, tail->size() - KeptErrorBytes);
        }
    }
}

// The last lines of quorbel's standard error, its progress lines made into lines of their own.
std::string LastWords(std::string text) {
    std::replace(text.begin(), text.end(), '\r', '\n');
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::size_t start = text.size();
    for (int lines = 0; lines < 2 && start != std::string::npos && start > 0; ++lines) {
        start = text.rfind('\n', start - 1);
    }
    return start == std::string::npos ? text : text.substr(start + 1);
}

// Reads "N, empty lines:= M\r\n\r\n" at the very end of the totals; false if they are not there.
bool ParseTotals(const std::string& tail, std::uint64_t* records, std::uint64_t* empty) {
    const std::size_t at = tail.rfind(TotalsStart);
    if (at == std::string::npos) {
        return false;
    }
    unsigned long long r = 0;
    unsigned long long e = 0;
    int used = 0;
    const std::string rest = tail.substr(at + std::strlen(TotalsStart));
    if (std::sscanf(rest.c_str(), "%llu, empty lines:= %llu\r\n\r\n%n", &r, &e, &used) != 2 ||
        static_cast<std::size_t>(used) != rest.size()) {
        return false;
    }
    *records = r;
    *empty = e;
    return true;
}

// One part's job: its files, and what it has started, so that every way out cleans up.
class PartJob {
public:
    PartJob(const std::string& run, std::uint32_t index)
        : run_(run), index_(index), base_(PartPath(run, index)), node_(HostName()),
          suffix_(".partial-" + node_ + "-" + std::to_string(ProcessId())) {}

    int Run();

private:
    int Fail(const std::string& reason);
    [[noreturn]] void Stop(int signal);
    bool Feed(int input, const PartRange& part, bool* ctrlZ, bool* stoppedEarly);
    void EndQuorbel();

    std::string run_;
    std::uint32_t index_;
    std::string base_;
    std::string node_;
    std::string suffix_;
    int quorbel_ = -1;
    int feed_ = -1;
    std::thread errorReader_;
    std::string errorTail_;
};

int PartJob::Fail(const std::string& reason) {
    EndQuorbel();
    RemoveFile(base_ + ".csv" + suffix_);
    char name[32];
    std::snprintf(name, sizeof name, "part-%06u", index_);
    const std::string message = std::string(name) + " on " + node_ + ": " + reason;
    // The driver names the part's failure from this file; the engine's log gets it too.
    ReplaceFileWith(base_ + ".error", message + "\n");
    Complain(message);
    return 1;
}

void PartJob::EndQuorbel() {
    if (feed_ >= 0) {
        CloseFile(feed_);
        feed_ = -1;
    }
    if (quorbel_ > 0) {
        SignalProgram(quorbel_, SIGTERM);
        WaitForProgram(quorbel_);
        quorbel_ = -1;
    }
    if (errorReader_.joinable()) {
        errorReader_.join();
    }
}

void PartJob::Stop(int signal) {
    EndQuorbel();
    RemoveFile(base_ + ".csv" + suffix_);
    EndByStopSignal(signal);
}

// Writes the part into the pipe up to its end or its first Ctrl-Z, after which quorbel reads
// nothing. False, with errno set, when the input cannot be read.
bool PartJob::Feed(int input, const PartRange& part, bool* ctrlZ, bool* stoppedEarly) {
    std::vector<char> buffer(FeedPiece);
    for (std::uint64_t done = 0; done < part.length;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(FeedPiece, part.length - done));
        const std::ptrdiff_t got = ReadAt(input, buffer.data(), want, part.start + done);
        if (got <= 0) {
            if (got == 0) {
                errno = EIO; // the file is shorter than its plan says
            }
            return false;
        }
        std::size_t size = static_cast<std::size_t>(got);
        if (const void* found = std::memchr(buffer.data(), CtrlZByte, size)) {
            size = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data()) + 1;
            *ctrlZ = true;
        }
        if (WriteAll(feed_, buffer.data(), size) != size) {
            // quorbel has stopped reading: its status tells why.
            *stoppedEarly = true;
            return true;
        }
        if (const int signal = StopSignalCaught()) {
            Stop(signal);
        }
        if (*ctrlZ) {
            return true;
        }
        done += size;
    }
    return true;
}

int PartJob::Run() {
    std::string why;
    const std::optional<RunPlan> plan = ReadPlan(run_, &why);
    if (!plan) {
        return Fail(why);
    }
    const auto part = std::find_if(plan->parts.begin(), plan->parts.end(),
                                   [&](const PartRange& p) { return p.index == index_; });
    if (part == plan->parts.end()) {
        return Fail("the plan has no such part");
    }
    std::string inputName;
    if (!ReadWholeFile(run_ + "/input", &inputName, 1 << 16)) {
        return Fail("cannot read the input's name in the run folder: " + ErrorText(errno));
    }
    const int input = OpenToRead(inputName);
    if (input < 0) {
        return Fail("cannot read " + inputName + ": " + ErrorText(errno));
    }
    FileIdentity identity{};
    if (!IdentityOf(input, &identity) || identity.size != plan->inputSize ||
        identity.inode != plan->inputInode || identity.modifiedNs != plan->inputModifiedNs) {
        CloseFile(input);
        return Fail(inputName + " has changed since the run was planned");
    }

    const int records = CreateNewFile(base_ + ".csv" + suffix_);
    if (records < 0) {
        CloseFile(input);
        return Fail("cannot create the part's records in the run folder: " + ErrorText(errno));
    }
    int pipeIn = -1;
    int errorIn = -1;
    int errorOut = -1;
    if (!OpenPipe(&pipeIn, &feed_) || !OpenPipe(&errorIn, &errorOut)) {
        CloseFile(input);
        CloseFile(records);
        return Fail("cannot make a pipe: " + ErrorText(errno));
    }
    quorbel_ = StartProgram({"quorbel"}, pipeIn, records, errorOut);
    const int startError = errno;
    CloseFile(pipeIn);
    CloseFile(records);
    CloseFile(errorOut);
    if (quorbel_ < 0) {
        CloseFile(input);
        CloseFile(errorIn);
        const char* path = std::getenv("PATH");
        return Fail(startError == ENOENT
                        ? "quorbel is not on PATH (" + std::string(path ? path : "") + ")"
                        : "cannot start quorbel: " + ErrorText(startError));
    }
    // Stop signals go to this thread, which feeds the pipe, not to the one that reads errors.
    BlockStopSignals();
    errorReader_ = std::thread([this, errorIn] {
        CollectErrorTail(errorIn, &errorTail_);
        CloseFile(errorIn);
    });
    UnblockStopSignals();

    bool ctrlZ = false;
    bool stoppedEarly = false;
    const bool fed = Feed(input, *part, &ctrlZ, &stoppedEarly);
    const int readError = errno;
    CloseFile(input);
    if (!fed) {
        return Fail("reading " + inputName + " failed: " + ErrorText(readError));
    }
    CloseFile(feed_);
    feed_ = -1;
    const int status = WaitForProgram(quorbel_);
    quorbel_ = -1;
    errorReader_.join();
    if (const int signal = StopSignalCaught()) {
        Stop(signal);
    }
    int code = 0;
    if (!EndedNormally(status, &code)) {
        return Fail("quorbel ended by signal " + std::to_string(code) + ": " +
                    LastWords(errorTail_));
    }
    if (code != 0) {
        return Fail("quorbel ended with status " + std::to_string(code) + ": " +
                    LastWords(errorTail_));
    }
    if (stoppedEarly && !ctrlZ) {
        return Fail("quorbel stopped reading before the end of the part");
    }
    PartDone done{plan->token, 0, 0, ctrlZ, node_};
    if (!ParseTotals(errorTail_, &done.records, &done.emptyLines)) {
        return Fail("quorbel wrote no totals: " + LastWords(errorTail_));
    }
    // The records first, then the mark that says they are complete.
    if (!RenameFile(base_ + ".csv" + suffix_, base_ + ".csv") ||
        !ReplaceFileWith(base_ + ".done", PartDoneText(done))) {
        return Fail("cannot write the part into the run folder: " + ErrorText(errno));
    }
    RemoveFile(base_ + ".error");
    std::printf("part-%06u done on %s: %llu records\n", index_, node_.c_str(),
                static_cast<unsigned long long>(done.records));
    return 0;
}

} // namespace

int DigestCommand(const std::string& run, std::uint32_t index) {
    IgnoreBrokenPipes();
    CatchStopSignals();
    PartJob job(run, index);
    return job.Run();
}
