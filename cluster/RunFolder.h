// RunFolder — the one definition of a quorbel-cluster run folder, for the driver that makes it and
// the nodes that work in it: the names of its files, the stamp that says the driver made it, the
// lock a driver holds while it runs, the parts' marks and progress notes, the plan, and what the
// marks add up to (the parts a work still owes, the progress, the offsets of placed parts).
//
// A run folder is opened once and used through its descriptor: every file is reached by its name
// in it, never through a symbolic link, so that a folder renamed away or swapped while a run goes
// on is never reached through its old path. Driver and nodes take only a folder that is their
// user's own and that no one else can write.
#pragma once

#include "cluster/Plan.h"

#include "platform/Folders.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The files of a run folder.
inline constexpr std::string_view PlanFile = "plan";
inline constexpr std::string_view InputNameFile = "input";            // the input's path
inline constexpr std::string_view OutputNameFile = "output";          // with --output: OUT's path
inline constexpr std::string_view PartialNameFile = "partial";        // and its partial file's
inline constexpr std::string_view PartialInodeFile = "partial-inode"; // the partial file made
inline constexpr std::string_view PartialStateFile = "partial-state"; // and as a try left it
inline constexpr std::string_view LockFile = "lock";       // locked by the driver while it runs
inline constexpr std::string_view OffsetsFile = "offsets"; // where the parts go, by the driver
inline constexpr std::string_view StampFile = ".quorbel-cluster-run";

// The first line of the stamp file that marks a folder as made by the driver: a folder without it
// is never removed. The work folder that a driver made carries a stamp of its own.
inline constexpr std::string_view RunStamp =
    "quorbel-cluster run folder: made by quorbel-cluster, removed by it";
inline constexpr std::string_view WorkStampFile = ".quorbel-cluster-work";
inline constexpr std::string_view WorkStamp =
    "quorbel-cluster work folder: made by quorbel-cluster, removed by it when empty";

// Run folders in a work folder are named RunPrefix and 16 hexadecimal digits of the run's key;
// one under construction is named FreshRunPrefix and six random characters until it is whole.
inline constexpr std::string_view RunPrefix = "run-";
inline constexpr std::string_view FreshRunPrefix = "run-new.";

// The suffixes of a part's files besides its marks: its records (digest), why its last try
// failed, how far its node has come, and the digest mark once the records went out and are gone.
inline constexpr std::string_view RecordsSuffix = ".csv";
inline constexpr std::string_view ErrorSuffix = ".error";
inline constexpr std::string_view ProgressSuffix = ".progress";
inline constexpr std::string_view CopiedSuffix = ".copied";

// A run folder, open.
struct RunFolder {
    Descriptor fd;    // every file of the run is reached through it
    std::string path; // for messages, and for the engines, which pass it on to the nodes
};

// What makes a folder unfit to hold a run: another user's, or one that others can write. The
// message names it as `what` (“the work folder”) and `path`; nothing when it is fit.
std::optional<std::string> PrivacyProblem(const EntryStatus& status, std::string_view what,
                                          const std::string& path);

// Opens the run folder `path`: nothing, with *why, when it is a symbolic link, no folder, or
// unfit to hold a run.
std::optional<RunFolder> OpenRunFolder(const std::string& path, std::string* why);

// The file of part `index` with `suffix`: "part-000042.csv".
std::string PartFileName(std::uint32_t index, std::string_view suffix);

// The plan of the run; nothing, with *why saying so, when it is missing or broken.
std::optional<RunPlan> ReadPlan(const RunFolder& run, std::string* why);

// The same, saying on standard error why there is none.
std::optional<RunPlan> ReadPlanOrComplain(const RunFolder& run);

// What a node does with a part: digest it into a records file of its own, count it (size
// only), or place its records in the run's output.
enum class PartWork { Digest, Size, Place };

// The suffix of the mark a part gets when the work is done (".done", ".size", ".placed"), and
// the work's name on the command line ("digest", "size", "place").
std::string_view MarkSuffix(PartWork work);
std::string_view WorkName(PartWork work);
std::optional<PartWork> WorkNamed(std::string_view name);

// The mark in the file `name` of the run folder when it is one and carries the plan's token.
std::optional<PartDone> ReadMarkFile(const RunFolder& run, const std::string& name,
                                     const RunPlan& plan);

// The mark of part `index` for the work when it is there and carries the plan's token. A digested
// part whose records the merge has copied and removed (".copied") counts as done, and a placed
// part as counted (its placed mark carries the same counts).
std::optional<PartDone> ReadPartMark(const RunFolder& run, const RunPlan& plan, std::uint32_t index,
                                     PartWork work);

// How far a node has come with a part it is working on, when its note carries the plan's token.
std::optional<PartProgress> ReadProgressNote(const RunFolder& run, const RunPlan& plan,
                                             std::uint32_t index);

// Reads the name the run folder keeps in its file `which` (InputNameFile, OutputNameFile,
// PartialNameFile): a path's bytes as they are; false with errno set when it cannot.
bool ReadRunName(const RunFolder& run, std::string_view which, std::string* name);

// The mark the driver writes at the start of the partial file it makes, where the header goes at
// the finish, as long as the header: the file of no other run carries it.
std::string PartialMark(const RunPlan& plan);

// What the run folder keeps of the partial file the driver made (in "partial-inode"): its inode
// on the first line, and on the second the mark in it (none in a record written without one).
struct PartialRecord {
    std::uint64_t inode;
    std::string mark;
};
std::optional<PartialRecord> ReadPartialRecord(const RunFolder& run);
std::string PartialRecordText(const PartialRecord& record);

// True when the open file is the one of the record: its inode, and its mark if it has one.
bool IsRecordedPartial(int fd, const PartialRecord& record);

// Opens the run's output file (named in the run folder's "partial") for writing at offsets when it
// is still the very file the run made (IsRecordedPartial), never through a link, never waiting on
// a FIFO. Sets *partial to its name and returns the descriptor; -1 otherwise.
int OpenPlacedOutput(const RunFolder& run, std::string* partial);

// True while the file open on `fd` is the one the path names (not removed or replaced since).
bool StillNamed(int fd, const std::string& path);

// The parts the work is for: to digest, every part of the plan; to count, every part but the
// last (what follows a part is placed after it: the last part's count is needed by none); to
// place, every part up to the first known to hold a Ctrl-Z, where the input ends. Counting, too,
// stops at such a part.
std::vector<std::uint32_t> PartsOfWork(const RunFolder& run, const RunPlan& plan, PartWork work);

// The parts the work is for that have no mark of this plan for it, in order.
std::vector<std::uint32_t> MissingParts(const RunFolder& run, const RunPlan& plan, PartWork work);

// Where the work stands, from the parts' marks and, for the parts under way, their nodes' notes.
struct WorkProgress {
    std::uint64_t done;      // parts with a mark for the work
    std::uint64_t planned;   // parts the work is for
    std::uint32_t partCount; // the part count the cut was planned for (the indices' bound)
    std::uint64_t records;   // of the parts done and as far as the parts under way have come
    std::uint64_t inputBytes;
    std::uint64_t allInputBytes; // of all the parts the work is for
};
WorkProgress ProgressOfWork(const RunFolder& run, const RunPlan& plan, PartWork work);

// Where a part's records go in the output.
struct PartStart {
    std::uint64_t offset; // where the part's records begin
    bool afterEnd; // a part before it holds a Ctrl-Z: the input ends there, it has no records
};

// The offsets of the parts as far as the size or placed marks of the parts before them tell, each
// after the header and the records of every part before it: what the driver publishes. The marks
// read are kept in `known` (one slot per part of the plan, in its order), so that a caller that
// asks again reads only the marks it did not find before.
PartOffsets OffsetsFromMarks(const RunFolder& run, const RunPlan& plan,
                             std::vector<std::optional<PartDone>>* known);

// Where the part at `position` of the plan begins, as the driver's published offsets say;
// nothing while they do not say it yet. *beat is set to their beat (0 when there are none).
std::optional<PartStart> PublishedStart(const RunFolder& run, const RunPlan& plan,
                                        std::size_t position, std::uint64_t* beat);

// Writes "quorbel-cluster: MESSAGE" and a line end on standard error.
void Complain(const std::string& message);
