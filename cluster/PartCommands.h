// The commands of quorbel-part, the program that quorbel-cluster runs on the nodes (digest, size,
// place) and that a user may run by hand for a run folder (plan, missing, progress, finish, merge,
// totals, range); the driver calls the same functions in its own process. Each returns the
// process's exit status and reports on standard error; none reads a file name from anything but
// its own arguments and the run folder.
#pragma once

#include "cluster/RunFolder.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The plan of `parts` parts of the input open on `fd`: its identity, a fresh token and every
// part's byte range; nothing, with *why naming the input as `name`, when it cannot be read.
std::optional<RunPlan> MakePlan(int fd, const std::string& name, std::uint64_t parts,
                                std::string* why);

// Prints the plan of `parts` parts of `input`, its identity and a fresh token, on standard output.
int PlanCommand(const std::string& input, std::uint64_t parts);

// Does the work on the parts FIRST to LAST of the run in folder `run` that do not have its
// mark yet, in order, and leaves each part's mark (part-NNNNNN.done with part-NNNNNN.csv, .size
// or .placed), or part-NNNNNN.error for the first that fails. To place, each part goes where the
// one before it ends: the job counts its parts first when later parts are placed by other jobs,
// then waits for the offset of its first part, which the driver publishes in the run folder.
// Each part is digested on `threads` threads. A range that reaches past the plan's parts is
// refused (status 2) before anything is done.
int PartCommand(const RunFolder& run, std::uint32_t first, std::uint32_t last, PartWork work,
                std::size_t threads);

// Counts the records of bytes [start, start + length) of `input`, or, with `output`, places them
// at `outputStart` in that existing file; prints "RECORDS EMPTY_LINES RECORD_BYTES CTRL_Z".
int RangeCommand(const std::string& input, std::uint64_t start, std::uint64_t length,
                 const std::string* output, std::uint64_t outputStart);

// Prints the index of every part the work is for that has no mark of this run for it, one per
// line.
int MissingCommand(const RunFolder& run, PartWork work);

// Prints "DONE PARTS INDICES RECORDS BYTES ALL_BYTES", the fields of WorkProgress in order.
int ProgressCommand(const RunFolder& run, PartWork work);

// Publishes the parts' offsets as far as their size or placed marks tell, as the driver does while
// the parts are placed: for a run folder that no driver runs (one made by hand).
int OffsetsCommand(const RunFolder& run);

// Once every part is placed: writes the header, checks that the records fill the output file
// exactly, gives it its final name (the run folder's "output") and writes the totals line of one
// quorbel run on standard error.
int FinishCommand(const RunFolder& run);

// How a merge of the parts' records to standard output ended.
struct MergeOutcome {
    int status;         // 0: every part is out; 1: it failed, or was told to stop
    int writeError;     // the errno of a failed write to standard output, else 0
    std::string reason; // why it failed, for standard error
};

// Writes the header and the records of every part, up to the one that holds the input's first
// Ctrl-Z, to standard output, each part as soon as it is done (while the nodes work on the
// others). With `removeCopied`, each part's records are removed once copied, its mark renamed to
// ".copied". After a failed write, a regular file is cut back to its last whole record. `goOn` is
// asked while it waits for a part and after each part: false ends the merge there.
MergeOutcome MergeParts(const RunFolder& run, const RunPlan& plan, bool removeCopied,
                        const std::function<bool()>& goOn);

// MergeParts for quorbel-part merge: ends when the process that started it ends, or by a stop
// signal once the part under way is out.
int MergeCommand(const RunFolder& run, bool removeCopied);

// Writes the totals line of one quorbel run on standard error, from the marks of the parts the
// work is for, up to the first that holds a Ctrl-Z.
int TotalsCommand(const RunFolder& run, PartWork work);
