// What the commands of quorbel-part share: reading a run folder's plan and its parts' done marks.
#pragma once

#include "cluster/Plan.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The plan of the run in folder `run`; nothing, with *why saying so, when it is missing or broken.
std::optional<RunPlan> ReadPlan(const std::string& run, std::string* why);

// The same, saying on standard error why there is none.
std::optional<RunPlan> ReadPlanOrComplain(const std::string& run);

// What a node does with a part: digest it into a records file of its own, count it (size
// only), or place its records in the run's output.
enum class PartWork { Digest, Size, Place };

// The suffix of the mark a part gets when the work is done (".done", ".size", ".placed"), and
// the work's name on the command line ("digest", "size", "place").
std::string_view MarkSuffix(PartWork work);
std::string_view WorkName(PartWork work);
std::optional<PartWork> WorkNamed(std::string_view name);

// The mark in the file `path` when it is one and carries the plan's token.
std::optional<PartDone> ReadMarkFile(const std::string& path, const RunPlan& plan);

// The mark of part `index` for the work when it is there and carries the plan's token. A digested
// part whose records the merge has copied and removed (".copied") counts as done, and a placed
// part as counted (its placed mark carries the same counts).
std::optional<PartDone> ReadPartMark(const std::string& run, const RunPlan& plan,
                                     std::uint32_t index, PartWork work);

// Reads the name the run folder keeps in its file `which` ("input", "output", "partial"): a
// path's bytes as they are; false with errno set when it cannot.
bool ReadRunName(const std::string& run, std::string_view which, std::string* name);

// Opens the run's output file (named in the run folder's "partial") for writing when it is still
// the very file the run made: the inode in the run folder's "partial-inode". Sets *partial to its
// name and returns the descriptor; -1 otherwise.
int OpenPlacedOutput(const std::string& run, std::string* partial);

// True while the file open on `fd` is the one the path names (not removed or replaced since).
bool StillNamed(int fd, const std::string& path);

// Where a part's records go in the output: after the header, and after the records of every part
// before it, as far as those parts' size or placed marks tell. The marks read are kept in `known`
// (one slot per part of the plan, in its order), so that a caller that asks again reads only the
// marks it did not find before.
struct PartStart {
    std::uint64_t offset; // where the part's records begin
    bool afterEnd; // a part before it holds a Ctrl-Z: the input ends there, it has no records
};
std::optional<PartStart> StartOfPart(const std::string& run, const RunPlan& plan,
                                     std::size_t position,
                                     std::vector<std::optional<PartDone>>* known);

// Writes "quorbel-cluster: MESSAGE" and a line end on standard error.
void Complain(const std::string& message);
