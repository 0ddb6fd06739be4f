#include "cluster/Driver.h"

#include "cluster/Engines.h"
#include "cluster/PartCommands.h"
#include "cluster/ProgressLine.h"
#include "cluster/RunFolder.h"

#include "digest/Md5func7.h"
#include "platform/FileRanges.h"
#include "platform/Folders.h"
#include "platform/Interrupts.h"
#include "platform/Processes.h"
#include "platform/System.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// OUT's records grow in a file of this name beside it until they are complete.
constexpr std::string_view PartialSuffix = ".quorbel-cluster-partial";

// Without --parts, one part per this many bytes of input, and at least one per host.
constexpr std::uint64_t BytesPerDefaultPart = std::uint64_t{1} << 30;

// A moment's grace for the run folder's lock: a killed driver's last short-lived children may
// still hold it.
constexpr int RunLockGraceMs = 2000;

// Off a terminal, a progress line is written when a part is done, and this often between.
constexpr auto ProgressLinesEvery = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

// OUT, with --output: its names and its partial file, made and locked by this run.
struct Output {
    std::string given;       // as the user gave it, for messages
    std::string path;        // resolved as far as it exists
    std::string partial;     // path + PartialSuffix
    std::string partialName; // its name in its folder
    Descriptor folder;       // OUT's folder
    Descriptor lock;         // the partial file, locked while the run lasts
    bool ours = false;       // the partial file is this run's: made by it, or its mark checked
    bool trusted = true;     // what the parts placed in it say holds (false once the finish fails)
};

// Everything one run of the driver holds.
struct Driver {
    explicit Driver(const ClusterOptions& given) : options(given) {}

    const ClusterOptions& options;
    std::string input;  // the input's resolved path, which the nodes read
    Descriptor inputFd; // open for the plan's cut and its identity
    FileIdentity identity{};
    std::optional<Output> output;
    std::string workPath; // the work folder, resolved
    Descriptor work;
    bool workMade = false; // this driver made the work folder
    std::string runName;
    RunFolder run;
    Descriptor runLock;
    bool runHeld = false; // the run folder is this driver's: its lock is held
    RunPlan plan;
    std::uint64_t planInode = 0; // the plan file as the run found it
    bool planLost = false;       // it has gone or changed while the run went on
    bool pipesIgnored = false;   // SIGPIPE was ignored when the driver started
    std::unique_ptr<Engine> engine;
    PartWork work_ = PartWork::Digest; // the work under way

    // Progress.
    bool inPlace = false;  // standard error is a terminal: the line is rewritten in place
    bool lineOpen = false; // a line rewritten in place is on the screen, without its line end
    std::optional<std::uint64_t> lastLineParts;
    Clock::time_point lastLineAt;
    Clock::time_point started;
    WorkStart start{};

    // The parts' offsets, published while the parts are placed: the marks read so far, and what
    // was published last.
    std::vector<std::optional<PartDone>> offsetMarks;
    std::optional<PartOffsets> published;
    Clock::time_point publishedAt;
    Clock::time_point offsetsMovedAt;          // when they, or the count they wait for, last moved
    std::uint32_t waitedPart = 0;              // the part whose count they wait for
    std::uint64_t waitedNote = 0;              // its node's progress note as last seen, plus 1
    std::optional<Clock::duration> firstCount; // how long the first count took to come
    int counter = -1;                          // the driver's own count of a late part, running
    std::vector<std::uint32_t> countedHere;    // the parts it was started for, each once

    // The merge that streams the parts to standard output while the nodes work.
    std::thread merger;
    std::atomic<bool> mergeGoOn{true};
    std::atomic<bool> mergeOver{false};
    MergeOutcome mergeOutcome{0, 0, {}};
    Descriptor mergeWake; // readable once the merge has ended
    Descriptor mergeWakeWriter;
};

void EndProgressLine(Driver& driver) {
    if (driver.lineOpen) {
        std::fputc('\n', stderr);
        driver.lineOpen = false;
    }
}

// Stops the merge once the part under way is out, and waits for it.
void StopMerge(Driver& driver) {
    driver.mergeGoOn = false;
    if (driver.merger.joinable()) {
        driver.merger.join();
    }
}

// The partial file as a try leaves it: the next run trusts the parts placed in it only while it
// is still so (not cut, grown, written or replaced by anyone else meanwhile).
std::string PartialState(const Output& output) {
    EntryStatus status{};
    if (!StatusOfOpen(output.lock.get(), &status)) {
        return {};
    }
    const FileIdentity& identity = status.identity;
    return std::to_string(identity.device) + " " + std::to_string(identity.inode) + " " +
           std::to_string(identity.size) + " " + std::to_string(identity.modifiedNs) + " " +
           std::to_string(identity.changedNs) + "\n";
}

void NotePartialState(Driver& driver) {
    if (driver.output && driver.output->ours && driver.runHeld) {
        if (driver.output->trusted) {
            ReplaceFileIn(driver.run.fd.get(), std::string(PartialStateFile),
                          PartialState(*driver.output));
        } else {
            RemoveFileIn(driver.run.fd.get(), std::string(PartialStateFile));
        }
    }
}

// The signals that the programs the driver starts get back at their default: SIGPIPE, which the
// driver ignores for itself unless whoever started it did.
std::vector<int> DefaultSignals(const Driver& driver) {
    return driver.pipesIgnored ? std::vector<int>{} : std::vector<int>{SIGPIPE};
}

// Ends the driver's own count of a late part, if one runs.
void EndLateCount(Driver& driver) {
    if (driver.counter > 0) {
        SignalProgram(driver.counter, SIGTERM);
        WaitForProgram(driver.counter);
        driver.counter = -1;
    }
}

// Stops what the run started: the engine's jobs and the merge; notes the partial file as they
// left it.
void StopEverything(Driver& driver) {
    if (driver.engine) {
        driver.engine->Cancel();
    }
    EndLateCount(driver);
    StopMerge(driver);
    NotePartialState(driver);
}

// True when a part of the run has a mark of any work: something done that a next run uses.
bool RunHasMarks(const Driver& driver) {
    const std::optional<std::vector<std::string>> names = EntriesOf(driver.run.fd.get());
    for (const std::string& name : names.value_or(std::vector<std::string>{})) {
        for (const PartWork work : {PartWork::Digest, PartWork::Size, PartWork::Place}) {
            if (name.starts_with("part-") && name.ends_with(MarkSuffix(work))) {
                return true;
            }
        }
        if (name.starts_with("part-") && name.ends_with(CopiedSuffix)) {
            return true;
        }
    }
    return false;
}

// True when the run folder goes at the driver's end: after a complete run, or after one that
// did nothing a next run could use (nothing to resume, nothing to look into but what the driver
// said), unless --keep keeps it. A run folder that lost its plan stays as it is.
bool RunFolderGoes(const Driver& driver, bool complete) {
    return !driver.options.keep && driver.runHeld && !driver.planLost &&
           (complete || !RunHasMarks(driver));
}

// Removes what this run made and no later run needs: its run folder (when it goes), the partial
// file of a run that placed nothing, and the work folder when a driver made it and nothing but
// its stamp is left in it.
void RemoveWhatIsLeft(Driver& driver, bool complete) {
    if (driver.runHeld && RunFolderGoes(driver, complete)) {
        if (!complete && driver.output && driver.output->ours) {
            RemoveFileIn(driver.output->folder.get(), driver.output->partialName);
        }
        EntryStatus named{};
        EntryStatus open{};
        if (StatusIn(driver.work.get(), driver.runName, &named) &&
            StatusOfOpen(driver.run.fd.get(), &open) &&
            named.identity.inode == open.identity.inode &&
            named.identity.device == open.identity.device) {
            RemoveTreeIn(driver.work.get(), driver.runName);
        }
    }
    if (driver.work) {
        const std::optional<std::vector<std::string>> left = EntriesOf(driver.work.get());
        if (left && left->size() == 1 && left->front() == WorkStampFile) {
            RemoveFileIn(driver.work.get(), std::string(WorkStampFile));
            RemoveEmptyFolder(driver.workPath);
        }
    }
}

[[noreturn]] void Die(Driver& driver, int status, const std::string& message) {
    StopEverything(driver);
    EndProgressLine(driver);
    Complain(message);
    RemoveWhatIsLeft(driver, false);
    std::exit(status);
}

[[noreturn]] void BadUsage(Driver& driver, const std::string& message) {
    Die(driver, 2, message + "; try 'quorbel-cluster --help'");
}

// The run folder's name: the key of the input's path and identity (device, inode, size,
// modification and change time: no user can set the change time back), OUT and the part count.
std::string RunName(const std::string& input, const FileIdentity& identity,
                    const std::string& output, std::uint64_t parts) {
    const std::string key = input + '\0' + output + '\0' + std::to_string(identity.device) + ' ' +
                            std::to_string(identity.inode) + ' ' + std::to_string(identity.size) +
                            ' ' + std::to_string(identity.modifiedNs) + ' ' +
                            std::to_string(identity.changedNs) + '\n' + std::to_string(parts) +
                            '\n';
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, reinterpret_cast<const std::uint8_t*>(key.data()),
              static_cast<std::uint32_t>(key.size()));
    Md5Final(&context);
    const std::string hex =
        EncodeHex(std::string_view(reinterpret_cast<const char*>(context.digest.data()), 8));
    return std::string(RunPrefix) + hex;
}

// Why a path given cannot be resolved.
std::string UnresolvedPath(const std::string& given, int error) {
    if (error == EACCES) {
        return given + ": a symbolic link of another user's in a sticky folder that anyone can "
                       "write, which the kernel would not follow for you (protected_symlinks); "
                       "give the path it leads to";
    }
    return given + ": cannot resolve its path: " + ErrorText(error);
}

// The input: a regular file, which every node reads at offsets, resolved to the path they read.
void CheckInput(Driver& driver) {
    const std::string& given = driver.options.input;
    if (given == "-") {
        Die(driver, 2, "standard input cannot be cut into parts; give a regular file");
    }
    EntryStatus status{};
    if (!StatusOfPath(given, true, &status)) {
        Die(driver, 2, given + ": " + ErrorText(errno));
    }
    if (status.kind != EntryKind::File) {
        Die(driver, 2,
            given + " is not a regular file (a pipe, FIFO or device cannot be cut into parts)");
    }
    const std::optional<std::string> resolved = ResolvedPath(given);
    if (!resolved) {
        Die(driver, 2, UnresolvedPath(given, errno));
    }
    driver.input = *resolved;
    driver.inputFd = Descriptor(OpenRegularToRead(driver.input));
    if (!driver.inputFd || !IdentityOf(driver.inputFd.get(), &driver.identity)) {
        Die(driver, 2, given + ": cannot be read");
    }
    // Records streamed into the file being cut would overwrite parts not yet read, or be read back.
    if (!driver.options.output && SameRegularFile(1, driver.inputFd.get())) {
        Die(driver, 2, given + ": input file is output file");
    }
}

// OUT: a new name or a regular file, never the input, in a folder that exists. Its path is
// resolved as far as it exists, so that the records replace what a `>` would write into.
void CheckOutput(Driver& driver) {
    const std::string& given = *driver.options.output;
    const std::optional<std::string> resolved = ResolvedPath(given);
    if (!resolved) {
        Die(driver, 2, UnresolvedPath(given, errno));
    }
    Output output;
    output.given = given;
    output.path = *resolved;
    const std::size_t slash = output.path.rfind('/');
    const std::string folder = slash == 0 ? "/" : output.path.substr(0, slash);
    EntryStatus status{};
    if (!StatusOfPath(folder, true, &status) || status.kind != EntryKind::Folder) {
        Die(driver, 2, given + ": its folder does not exist");
    }
    if (StatusOfPath(output.path, true, &status)) {
        if (status.kind != EntryKind::File) {
            Die(driver, 2,
                given + " is not a regular file; --output takes a new name or a file to replace");
        }
        if (status.identity.device == driver.identity.device &&
            status.identity.inode == driver.identity.inode) {
            Die(driver, 2, given + " is the input FILE itself");
        }
    }
    output.partial = output.path + std::string(PartialSuffix);
    output.partialName = output.partial.substr(slash + 1);
    output.folder = Descriptor(OpenFolder(folder));
    if (!output.folder) {
        Die(driver, 2, given + ": its folder does not exist");
    }
    driver.output = std::move(output);
}

// Refuses a work folder that someone else could move away (and put a forged one in its place):
// every folder above it must be this user's or root's, and writable by no one else, but for a
// sticky folder (as /tmp), where only the owner of an entry may move it.
void CheckFoldersAbove(Driver& driver, const std::string& work) {
    std::vector<std::string> names;
    for (std::size_t start = 1; start < work.size();) {
        const std::size_t end = std::min(work.find('/', start), work.size());
        names.push_back(work.substr(start, end - start));
        start = end + 1;
    }
    Descriptor folder(OpenFolder("/"));
    std::string path = "/";
    for (std::size_t i = 0; i < names.size() && folder; ++i) {
        EntryStatus above{};
        EntryStatus below{};
        if (!StatusOfOpen(folder.get(), &above)) {
            return;
        }
        // A folder not there yet is the one this driver makes.
        const std::uint32_t belowOwner =
            StatusIn(folder.get(), names[i], &below) ? below.owner : EffectiveUser();
        const std::string named = "the folder " + path + " above the work folder " + work;
        if (above.owner != EffectiveUser() && above.owner != 0) {
            Die(driver, 2,
                named + " belongs to another user (uid " + std::to_string(above.owner) +
                    "), who can move the work folder away; use a work folder in folders of your "
                    "own");
        }
        const bool sticky = (above.mode & 01000) != 0;
        if ((above.mode & 022) != 0 &&
            !(sticky && (belowOwner == EffectiveUser() || belowOwner == 0))) {
            char mode[16];
            std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(above.mode));
            Die(driver, 2,
                named + " is writable by others (mode " + mode +
                    "), who can move the work folder away; make it private (chmod go-w) or use "
                    "a work folder in folders of your own");
        }
        folder = Descriptor(OpenFolderIn(folder.get(), names[i]));
        path += (i == 0 ? "" : "/") + names[i];
    }
}

// The work folder: made (mode 700, stamped) when missing; refused when another user's or
// writable by others, or below a folder where others could move it.
void OpenWorkFolder(Driver& driver) {
    std::string work = driver.options.work;
    if (work.empty()) {
        // Named after FILE as given, a symlink's own name included.
        std::string name = driver.options.input;
        while (name.size() > 1 && name.back() == '/') {
            name.pop_back();
        }
        name = name.substr(name.rfind('/') + 1);
        work = "./" + name + ".quorbel-cluster";
    }
    const std::optional<std::string> target = ResolvedPath(work);
    if (!target) {
        Die(driver, 2, UnresolvedPath(work, errno));
    }
    if (driver.output && *target == driver.output->path) {
        Die(driver, 2,
            driver.output->given + " is the work folder; give another --output, or --work");
    }
    CheckFoldersAbove(driver, *target);
    EntryStatus status{};
    if (!StatusOfPath(work, false, &status)) {
        // A driver that makes the work folder stamps it; one racing it for the same folder uses it.
        if (MakeFolder(work, 0700)) {
            driver.workMade = true;
            const Descriptor made(OpenFolder(work));
            if (!made || !ReplaceFileIn(made.get(), std::string(WorkStampFile),
                                        std::string(WorkStamp) + "\n")) {
                Die(driver, 2, "cannot write into " + work);
            }
        } else if (!StatusOfPath(work, true, &status) || status.kind != EntryKind::Folder) {
            Die(driver, 2, "cannot create the work folder " + work);
        }
    }
    const std::optional<std::string> resolved = ResolvedPath(work);
    if (!resolved || !StatusOfPath(*resolved, true, &status) || status.kind != EntryKind::Folder) {
        Die(driver, 2, "the work folder " + work + " is not a folder");
    }
    driver.workPath = *resolved;
    driver.work = Descriptor(OpenFolder(driver.workPath));
    if (!driver.work || !StatusOfOpen(driver.work.get(), &status)) {
        Die(driver, 2, "cannot look at the work folder " + driver.workPath);
    }
    if (const std::optional<std::string> problem =
            PrivacyProblem(status, "the work folder", driver.workPath)) {
        Die(driver, 2, *problem);
    }
}

// True when the entry `name` of the folder is a folder of this user's that a driver stamped.
bool StampedRunFolder(int folder, const std::string& name) {
    EntryStatus status{};
    if (!StatusIn(folder, name, &status) || status.kind != EntryKind::Folder ||
        status.owner != EffectiveUser()) {
        return false;
    }
    const Descriptor run(OpenFolderIn(folder, name));
    std::string stamp;
    return run && ReadFileIn(run.get(), std::string(StampFile), &stamp, 4096) &&
           stamp.substr(0, stamp.find('\n')) == RunStamp;
}

// The partial output of a run folder, when it is still the very file that run made and no run
// writes it.
void RemoveOwnPartial(const RunFolder& stale) {
    std::string partial;
    const std::optional<PartialRecord> record = ReadPartialRecord(stale);
    if (!record || !ReadRunName(stale, PartialNameFile, &partial)) {
        return;
    }
    const Descriptor lock(OpenRegularNoLink(partial, false));
    if (lock && IsRecordedPartial(lock.get(), *record) && LockExclusive(lock.get(), 0)) {
        RemoveFile(partial);
    }
}

// Runs left by another version of the input, another part count or another output, if no
// driver still holds them.
void RemoveStaleRuns(Driver& driver) {
    const std::optional<std::vector<std::string>> names = EntriesOf(driver.work.get());
    for (const std::string& name : names.value_or(std::vector<std::string>{})) {
        if (!name.starts_with(RunPrefix) || name == driver.runName ||
            !StampedRunFolder(driver.work.get(), name)) {
            continue;
        }
        RunFolder stale{Descriptor(OpenFolderIn(driver.work.get(), name)),
                        driver.workPath + "/" + name};
        const Descriptor lock(OpenFileIn(stale.fd.get(), std::string(LockFile), false));
        if (!stale.fd || !lock || !LockExclusive(lock.get(), 0)) {
            continue;
        }
        Complain("removing " + stale.path +
                 ", left by a run on another version of the input, another part count or "
                 "another output");
        RemoveOwnPartial(stale);
        RemoveTreeIn(driver.work.get(), name);
    }
}

// The existing run folder: this user's, stamped, locked for this driver, with its plan.
void AdoptRun(Driver& driver) {
    const std::string path = driver.workPath + "/" + driver.runName;
    std::string why;
    std::optional<RunFolder> run = OpenRunFolder(path, &why);
    if (!run) {
        Die(driver, 2, why);
    }
    if (!StampedRunFolder(driver.work.get(), driver.runName)) {
        Die(driver, 2,
            path + " was not made by quorbel-cluster for you; remove it or use another --work");
    }
    driver.run = std::move(*run);
    driver.runLock = Descriptor(OpenFileIn(driver.run.fd.get(), std::string(LockFile), false));
    if (!driver.runLock) {
        Die(driver, 2, "cannot open the lock of " + path);
    }
    if (!LockExclusive(driver.runLock.get(), RunLockGraceMs)) {
        Die(driver, 1,
            "another quorbel-cluster run (the same input and part count) holds " + path +
                "; wait for it to end");
    }
    driver.runHeld = true;
    std::optional<RunPlan> plan = ReadPlan(driver.run, &why);
    if (!plan) {
        driver.planLost = true;
        Die(driver, 1,
            "the run folder " + path + " has lost its plan; remove it and run the command again");
    }
    driver.plan = std::move(*plan);
}

// A new run folder, made under a name of its own, locked, stamped and planned, then renamed: a run
// folder never lacks its plan, and a second driver racing this one finds it whole and locked.
void MakeRun(Driver& driver, std::uint64_t parts) {
    const std::optional<std::string> fresh =
        MakeFreshFolderIn(driver.work.get(), std::string(FreshRunPrefix));
    RunFolder run{Descriptor(fresh ? OpenFolderIn(driver.work.get(), *fresh) : -1),
                  driver.workPath + "/" + driver.runName};
    Descriptor lock(run.fd ? CreateFileIn(run.fd.get(), std::string(LockFile), 0600) : -1);
    if (!lock || !LockExclusive(lock.get(), 0) ||
        !ReplaceFileIn(run.fd.get(), std::string(StampFile), std::string(RunStamp) + "\n")) {
        Die(driver, 2, "cannot create a run folder in " + driver.workPath);
    }
    std::string why;
    std::optional<RunPlan> plan = MakePlan(driver.inputFd.get(), driver.input, parts, &why);
    if (!plan) {
        RemoveTreeIn(driver.work.get(), *fresh);
        Die(driver, 2, why);
    }
    const bool written =
        ReplaceFileIn(run.fd.get(), std::string(PlanFile), PlanText(*plan)) &&
        ReplaceFileIn(run.fd.get(), std::string(InputNameFile), driver.input) &&
        (!driver.output ||
         (ReplaceFileIn(run.fd.get(), std::string(OutputNameFile), driver.output->path) &&
          ReplaceFileIn(run.fd.get(), std::string(PartialNameFile), driver.output->partial)));
    if (!written) {
        const int error = errno;
        RemoveTreeIn(driver.work.get(), *fresh);
        Die(driver, 2,
            "cannot write into " + driver.workPath + "/" + *fresh + ": " + ErrorText(error));
    }
    if (!RenameInNoReplace(driver.work.get(), *fresh, driver.runName)) {
        RemoveTreeIn(driver.work.get(), *fresh);
        lock.Close();
        AdoptRun(driver);
        return;
    }
    driver.run = std::move(run);
    driver.runLock = std::move(lock);
    driver.runHeld = true;
    driver.plan = std::move(*plan);
}

// Removes the run folder's files whose names end in `suffix`.
void RemoveFilesEndingIn(const RunFolder& run, std::string_view suffix) {
    const std::optional<std::vector<std::string>> names = EntriesOf(run.fd.get());
    for (const std::string& name : names.value_or(std::vector<std::string>{})) {
        if (name.starts_with("part-") && name.ends_with(suffix)) {
            RemoveFileIn(run.fd.get(), name);
        }
    }
}

// Makes the open partial file empty but for the run's mark, where the header goes at the finish,
// records it in the run folder, and forgets every part placed before.
void StartPartialAfresh(Driver& driver) {
    Output& output = *driver.output;
    RemoveFilesEndingIn(driver.run, MarkSuffix(PartWork::Place));
    const std::string mark = PartialMark(driver.plan);
    EntryStatus status{};
    if (!CutFileTo(output.lock.get(), 0) ||
        WriteAllAt(output.lock.get(), mark.data(), mark.size(), 0) != mark.size() ||
        !StatusOfOpen(output.lock.get(), &status) ||
        !ReplaceFileIn(driver.run.fd.get(), std::string(PartialInodeFile),
                       PartialRecordText({status.identity.inode, mark}))) {
        Die(driver, 1, "cannot write " + output.partial + ": " + ErrorText(errno));
    }
    output.ours = true;
    NotePartialState(driver);
}

// With --output the nodes place records into OUT.quorbel-cluster-partial, which this driver makes
// (never through a link), marks, locks for the whole run (a second driver writing OUT stops and
// says so) and renames to OUT at the end. A partial file is used again only by the run folder
// that recorded it, and its placed parts only while it is as the last try left it: one that was
// cut, grown, written or replaced meanwhile has its parts placed again.
void PreparePartial(Driver& driver) {
    Output& output = *driver.output;
    const int folder = output.folder.get();
    const std::optional<PartialRecord> record = ReadPartialRecord(driver.run);
    const std::string remove = "; remove it if no other run writes " + output.given;
    EntryStatus status{};
    if (!StatusIn(folder, output.partialName, &status)) {
        if (record) {
            Complain(output.partial + " has gone since the last try; every part is placed again");
        }
        output.lock = Descriptor(CreateFileIn(folder, output.partialName, 0666));
        if (!output.lock) {
            Die(driver, 1, "cannot create " + output.partial + ": " + ErrorText(errno));
        }
        if (!LockExclusive(output.lock.get(), 0)) {
            Die(driver, 1,
                "another quorbel-cluster run is writing " + output.given + "; wait for it to end");
        }
        StartPartialAfresh(driver);
        return;
    }
    if (status.kind != EntryKind::File) {
        Die(driver, 1, output.partial + " is in the way and is not a file" + remove);
    }
    output.lock = Descriptor(OpenFileIn(folder, output.partialName, true));
    if (!output.lock) {
        Die(driver, 1, "cannot open " + output.partial + ": " + ErrorText(errno));
    }
    if (!LockExclusive(output.lock.get(), 0)) {
        Die(driver, 1,
            "another quorbel-cluster run is writing " + output.given + "; wait for it to end");
    }
    if (!record || record->mark != PartialMark(driver.plan) ||
        !IsRecordedPartial(output.lock.get(), *record)) {
        Die(driver, 1,
            output.partial +
                " is in the way: this run did not make it, or its start was cut or written over "
                "since" +
                remove);
    }
    output.ours = true;
    std::string state;
    if (!ReadRunName(driver.run, PartialStateFile, &state) || state != PartialState(output)) {
        Complain(output.partial + " has changed since the last try; every part is placed again");
        StartPartialAfresh(driver);
    }
}

// Writes the progress line (`last`: whatever changed), and returns where the work stands.
WorkProgress ShowProgress(Driver& driver, bool last) {
    const WorkProgress now = ProgressOfWork(driver.run, driver.plan, driver.work_);
    const Clock::time_point at = Clock::now();
    if (!driver.inPlace && !last && driver.lastLineParts == now.done &&
        at - driver.lastLineAt < ProgressLinesEvery) {
        return now;
    }
    driver.lastLineParts = now.done;
    driver.lastLineAt = at;
    const double seconds = std::chrono::duration<double>(at - driver.started).count();
    const std::string line =
        ProgressLineText(driver.work_, now, driver.start, seconds, driver.inPlace);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    driver.lineOpen = driver.inPlace;
    return now;
}

// On a stop signal: cancel what was started, say what is left, then end by the same signal.
[[noreturn]] void Stop(Driver& driver, int signal) {
    StopEverything(driver);
    EndProgressLine(driver);
    std::size_t left = MissingParts(driver.run, driver.plan, driver.work_).size();
    // Parts streamed out and removed are digested again for the next standard output.
    if (!driver.output) {
        const std::optional<std::vector<std::string>> names = EntriesOf(driver.run.fd.get());
        for (const std::string& name : names.value_or(std::vector<std::string>{})) {
            left += name.starts_with("part-") && name.ends_with(CopiedSuffix) ? 1 : 0;
        }
    }
    Complain("stopped; the same command in the same folder runs the " + std::to_string(left) +
             " parts still missing");
    RemoveWhatIsLeft(driver, false);
    EndByStopSignal(signal);
}

// A reader that went away ends the driver as any filter, by SIGPIPE; else status 1.
[[noreturn]] void EndAfterFailedMerge(Driver& driver) {
    StopEverything(driver);
    if (driver.mergeOutcome.writeError == EPIPE && !driver.pipesIgnored) {
        EndByBrokenPipe();
    }
    EndProgressLine(driver);
    if (!driver.mergeOutcome.reason.empty()) {
        Complain(driver.mergeOutcome.reason);
    }
    RemoveWhatIsLeft(driver, false);
    std::exit(1);
}

// The merge ended with a failure: nobody takes the records any more.
bool MergeFailed(const Driver& driver) {
    return driver.mergeOver && driver.mergeOutcome.status != 0;
}

// Each part goes to standard output as soon as the parts before it have, while the nodes digest
// the rest.
void StartMerge(Driver& driver) {
    int readEnd = -1;
    int writeEnd = -1;
    if (!OpenPipe(&readEnd, &writeEnd)) {
        Die(driver, 1, "cannot start the merge: " + ErrorText(errno));
    }
    driver.mergeWake = Descriptor(readEnd);
    driver.mergeWakeWriter = Descriptor(writeEnd);
    driver.merger = std::thread([&driver] {
        driver.mergeOutcome = MergeParts(driver.run, driver.plan, !driver.options.keep,
                                         [&driver] { return driver.mergeGoOn.load(); });
        driver.mergeOver = true;
        const char byte = 1;
        WriteAll(driver.mergeWakeWriter.get(), &byte, 1);
    });
}

// How often the driver publishes the offsets even when nothing changed: the beat that tells the
// waiting jobs it is still there. And how soon it looks again at the counts while jobs wait for
// offsets still unknown.
constexpr auto OffsetBeatEvery = std::chrono::seconds(1);
constexpr int OffsetLookMs = 20;

// True once every part has its offset, or the input's end is known.
bool OffsetsComplete(const Driver& driver) {
    return driver.published &&
           (driver.published->end || driver.published->starts.size() == driver.plan.parts.size());
}

// How long the offsets, and the count they wait for, may stand still before the driver counts the
// part itself: at least this (a job may take a second or two to start through parallel and ssh,
// or a Slurm cycle), and twice what the first count took.
constexpr auto LateCountLeast = std::chrono::seconds(5);

// A count that does not come (its job failed or died before it counted, or waits in a queue)
// would hold every later job: once the offsets have stood still for a while, and no node has
// reported progress on the part they wait for, the driver counts that part itself, once, with its
// own quorbel-part, as a node would. The jobs still count nothing but their own parts.
void CountLatePart(Driver& driver, const PartOffsets& offsets, Clock::time_point now) {
    if (driver.counter > 0) {
        int waitStatus = 0;
        if (!ProgramEnded(driver.counter, &waitStatus)) {
            return;
        }
        driver.counter = -1;
    }
    if (offsets.end || offsets.starts.size() >= driver.plan.parts.size()) {
        return;
    }
    // A node that reports progress on the part is counting it: its count is not late.
    const std::uint32_t index = offsets.starts.back().first;
    const std::optional<PartProgress> note = ReadProgressNote(driver.run, driver.plan, index);
    const std::uint64_t seen = note ? note->inputBytes + 1 : 0;
    if (index != driver.waitedPart || seen != driver.waitedNote) {
        driver.waitedPart = index;
        driver.waitedNote = seen;
        driver.offsetsMovedAt = now;
    }
    if (now - driver.offsetsMovedAt <
        std::max<Clock::duration>(LateCountLeast,
                                  2 * driver.firstCount.value_or(Clock::duration{}))) {
        return;
    }
    if (std::find(driver.countedHere.begin(), driver.countedHere.end(), index) !=
        driver.countedHere.end()) {
        return;
    }
    driver.countedHere.push_back(index);
    const std::string folder = ExecutableDirectory();
    const Descriptor nowhere(OpenToWrite("/dev/null"));
    // A count that cannot start or fails changes nothing: the job that holds the part still may.
    driver.counter = StartProgram(
        {{folder.empty() ? std::string("quorbel-part") : folder + "/quorbel-part", "size",
          "--run-hex", EncodeHex(driver.run.path), "--part", std::to_string(index)},
         nowhere.get(),
         nowhere.get(),
         nowhere.get(),
         DefaultSignals(driver),
         -1,
         true});
}

// Publishes the offsets of the parts as far as their counts have arrived, when they have moved
// on, and at least every OffsetBeatEvery: the driver is the one owner of the offsets.
void PublishOffsets(Driver& driver) {
    if (driver.work_ != PartWork::Place) {
        return;
    }
    PartOffsets offsets = OffsetsFromMarks(driver.run, driver.plan, &driver.offsetMarks);
    const Clock::time_point now = Clock::now();
    if (!driver.published || offsets.starts.size() > driver.published->starts.size() ||
        offsets.end != driver.published->end) {
        driver.offsetsMovedAt = now;
        if (!driver.firstCount && offsets.starts.size() > 1) {
            driver.firstCount = now - driver.started;
        }
    }
    CountLatePart(driver, offsets, now);
    if (driver.published && driver.published->starts.size() == offsets.starts.size() &&
        driver.published->end == offsets.end && now - driver.publishedAt < OffsetBeatEvery) {
        return;
    }
    offsets.beat = driver.published ? driver.published->beat + 1 : 1;
    if (!ReplaceFileIn(driver.run.fd.get(), std::string(OffsetsFile), PartOffsetsText(offsets))) {
        Die(driver, 1, "cannot write into " + driver.run.path + ": " + ErrorText(errno));
    }
    driver.published = std::move(offsets);
    driver.publishedAt = now;
}

// While the engine's jobs run: the progress, and whatever ends the wait early (a job's end, the
// merge's, a stop signal). Slurm's queued tasks have nothing to do once every part has its mark.
void WatchEngine(Driver& driver) {
    Engine& engine = *driver.engine;
    Clock::time_point shown = Clock::now() - engine.Tick();
    while (engine.Running()) {
        PublishOffsets(driver);
        if (Clock::now() - shown >= engine.Tick()) {
            shown = Clock::now();
            const WorkProgress now = ShowProgress(driver, false);
            if (engine.QueuesJobs() && now.done == now.planned) {
                engine.Dismiss();
                return;
            }
        }
        std::vector<int> wake = engine.WakeFds();
        wake.push_back(StopSignalWakeFd());
        if (!driver.mergeOver && driver.mergeWake) {
            wake.push_back(driver.mergeWake.get());
        }
        // A job that waits for an offset waits for this driver's next look at the counts.
        WaitForReadable(wake, OffsetsComplete(driver) || driver.work_ != PartWork::Place
                                  ? static_cast<int>(engine.Tick().count())
                                  : OffsetLookMs);
        if (const int signal = StopSignalCaught()) {
            Stop(driver, signal);
        }
        if (MergeFailed(driver)) {
            EndAfterFailedMerge(driver);
        }
        EntryStatus plan{};
        if (!StatusIn(driver.run.fd.get(), std::string(PlanFile), &plan) ||
            plan.identity.inode != driver.planInode) {
            driver.planLost = true;
            Die(driver, 1, "the run folder " + driver.run.path + " has lost its plan");
        }
    }
}

// Runs the parts that still owe the work, tries the spans that failed again, then names the first
// part that failed.
void RunWork(Driver& driver, PartWork work) {
    driver.work_ = work;
    // What a node wrote of a part it did not finish: the part runs again from its start.
    RemoveFilesEndingIn(driver.run, ProgressSuffix);
    const WorkProgress before = ProgressOfWork(driver.run, driver.plan, work);
    driver.start = {before.done, before.records};
    driver.started = Clock::now();
    driver.lastLineParts.reset();
    std::vector<PartSpan> spans;
    std::uint32_t tries = 0;
    for (std::uint32_t attempt = 0; attempt <= driver.options.retries; ++attempt) {
        const std::vector<std::uint32_t> missing = MissingParts(driver.run, driver.plan, work);
        if (missing.empty()) {
            break;
        }
        if (attempt == 0) {
            spans = ShareOut(missing, work == PartWork::Digest ? driver.engine->StreamingSpans()
                                                               : driver.engine->Slots());
        } else {
            // A span runs again from its first part not yet done: its job skips the others.
            std::erase_if(spans, [&](const PartSpan& span) {
                return std::none_of(missing.begin(), missing.end(), [&](std::uint32_t index) {
                    return index >= span.first && index <= span.last;
                });
            });
        }
        PublishOffsets(driver);
        std::string why;
        if (!driver.engine->Start(work, spans, attempt, &why)) {
            if (const int signal = StopSignalCaught()) {
                Stop(driver, signal);
            }
            EndProgressLine(driver);
            Die(driver, 2, why);
        }
        ++tries;
        WatchEngine(driver);
        EndLateCount(driver);
        NotePartialState(driver);
        // A host without quorbel-part stays without it: no try can help.
        if (driver.engine->PartProgramMissing()) {
            break;
        }
    }
    ShowProgress(driver, true);
    EndProgressLine(driver);
    const std::vector<std::uint32_t> missing = MissingParts(driver.run, driver.plan, work);
    if (missing.empty()) {
        return;
    }
    if (const std::optional<std::string> failure = driver.engine->HostFailure()) {
        Die(driver, 2, *failure);
    }
    const std::uint32_t index = missing.front();
    std::string reason;
    if (ReadFileIn(driver.run.fd.get(), PartFileName(index, ErrorSuffix), &reason, 1 << 16)) {
        while (!reason.empty() && reason.back() == '\n') {
            reason.pop_back();
        }
    }
    if (reason.empty()) {
        reason = "its job ended without a word";
        if (const std::optional<Engine::Words> said = driver.engine->JobsSaid()) {
            // The log is named only where it stays to be read.
            reason = said->said + (said->log.empty() || RunFolderGoes(driver, false)
                                       ? ""
                                       : " (in " + driver.run.path + "/" + said->log + ")");
        }
    }
    const char* verb = work == PartWork::Place  ? "could not be placed"
                       : work == PartWork::Size ? "could not be counted"
                                                : "did not complete";
    Die(driver, 1,
        "part " + std::to_string(index) + " of " + std::to_string(driver.plan.partCount) + " " +
            verb + " after " + std::to_string(tries) + (tries == 1 ? " try: " : " tries: ") +
            reason);
}

// The nodes of the Slurm allocation the driver runs in (SLURM_JOB_ID set, as under salloc or in a
// batch job), at least one; nothing outside one.
std::optional<std::size_t> AllocationNodes() {
    const char* job = std::getenv("SLURM_JOB_ID");
    if (job == nullptr || *job == '\0') {
        return std::nullopt;
    }
    std::size_t nodes = 1;
    for (const char* name : {"SLURM_JOB_NUM_NODES", "SLURM_NNODES"}) {
        const char* value = std::getenv(name);
        std::size_t count = 0;
        if (value != nullptr &&
            std::from_chars(value, value + std::strlen(value), count).ec == std::errc() &&
            count > 0) {
            nodes = count;
            break;
        }
    }
    return nodes;
}

} // namespace

int RunCluster(const ClusterOptions& options) {
    Driver driver(options);
    const std::optional<std::size_t> allocation =
        options.slurm ? AllocationNodes() : std::optional<std::size_t>();
    if (options.slurm) {
        const std::vector<const char*> commands =
            allocation ? std::vector<const char*>{"srun"}
                       : std::vector<const char*>{"sbatch", "scancel", "squeue"};
        for (const char* command : commands) {
            if (!ProgramOnPath(command)) {
                Die(driver, 2,
                    std::string(command) + " is not on PATH; --slurm needs Slurm's commands");
            }
        }
    } else if (!ProgramOnPath("parallel")) {
        Die(driver, 2, "parallel is not on PATH; --hosts needs GNU parallel");
    }
    CheckInput(driver);
    if (options.output) {
        CheckOutput(driver);
    }
    const std::size_t slots = options.slurm ? 1 : JobSlots(options.hosts);
    if (slots == 0) {
        BadUsage(driver, "--hosts names no host");
    }
    std::uint64_t parts = options.parts.value_or(0);
    if (!options.parts) {
        parts = (driver.identity.size + BytesPerDefaultPart - 1) / BytesPerDefaultPart;
        parts = std::max<std::uint64_t>(parts, slots);
    }

    // Only this process holds the run's lock and the output's: the engines get no copy of their
    // descriptors (close-on-exec), so that jobs left running by a killed driver do not keep the
    // next run out (they write under names of their own, and the same bytes).
    driver.pipesIgnored = IgnoreBrokenPipes();
    const EngineSetting setting{driver.run, DefaultSignals(driver)};
    driver.engine =
        options.slurm
            ? MakeSlurmEngine(setting, {options.partition, options.sbatchOptions, allocation})
            : MakeParallelEngine(setting, options.hosts, options.ssh);
    // Every node runs the driver's quorbel-part, or nothing is made.
    if (const std::optional<std::string> problem =
            driver.engine->CheckNodes("quorbel-part " QUORBEL_VERSION)) {
        Die(driver, 2, *problem);
    }

    OpenWorkFolder(driver);
    driver.runName =
        RunName(driver.input, driver.identity, driver.output ? driver.output->path : "", parts);
    RemoveStaleRuns(driver);
    EntryStatus status{};
    if (StatusIn(driver.work.get(), driver.runName, &status)) {
        AdoptRun(driver);
    } else {
        MakeRun(driver, parts);
    }
    StatusIn(driver.run.fd.get(), std::string(PlanFile), &status);
    driver.planInode = status.identity.inode;
    if (driver.output) {
        PreparePartial(driver);
    }
    driver.inPlace = IsTerminal(2);
    CatchStopSignals();
    if (driver.output) {
        // Each part goes where the parts before it end. A job counts its parts for the jobs after
        // it and places them once the parts before them are counted.
        RunWork(driver, PartWork::Place);
        if (FinishCommand(driver.run) != 0) {
            driver.output->trusted = false;
            Die(driver, 1,
                "cannot finish " + driver.output->given + "; the next run places every part again");
        }
        driver.output->lock.Close();
    } else {
        // Parts copied and removed by an earlier try are digested again.
        RemoveFilesEndingIn(driver.run, CopiedSuffix);
        StartMerge(driver);
        RunWork(driver, PartWork::Digest);
        driver.mergeGoOn = true;
        driver.merger.join();
        if (driver.mergeOutcome.status != 0) {
            EndAfterFailedMerge(driver);
        }
        if (TotalsCommand(driver.run, PartWork::Digest) != 0) {
            return 1;
        }
    }
    RemoveWhatIsLeft(driver, true);
    return 0;
}
