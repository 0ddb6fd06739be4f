// The commands of quorbel-part, the program that quorbel-cluster runs on this machine (plan,
// missing, progress, merge) and on the nodes (digest). Each returns the process's exit status and
// reports on standard error; none reads a file name from anything but its own arguments and the
// run folder.
#pragma once

#include <cstdint>
#include <string>

// Prints the plan of `parts` parts of `input`, its identity and a fresh token, on standard output.
int PlanCommand(const std::string& input, std::uint64_t parts);

// Digests part `index` of the run in folder `run` with the quorbel on PATH and leaves
// part-NNNNNN.csv and .done in the folder, or .error when it fails.
int DigestCommand(const std::string& run, std::uint32_t index);

// Prints the index of every planned part that has no done mark of this run, one per line.
int MissingCommand(const std::string& run);

// Prints "DONE PARTS INDICES RECORDS": the parts with a done mark of this run, the parts that hold
// bytes, the part count the cut was planned for (the indices' upper bound) and the records in
// the parts done.
int ProgressCommand(const std::string& run);

// Writes the header and the records of every part, up to the one that holds the input's first
// Ctrl-Z, to standard output, then the totals line of one quorbel run to standard error. After a
// failed write, a regular file is cut back to its last whole record.
int MergeCommand(const std::string& run);
