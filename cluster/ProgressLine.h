// ProgressLine — the line the driver writes on standard error while the parts run, the same in a
// log and on a terminal (where it begins with a CR and is rewritten in place):
//   Parts placed 3/8, 120000 records (2 parts done earlier; 40000 records in this run),
//   12.5 of 40.0 MB, 35000 records/s, 1.1 s
// The rate is this run's own work: parts done by an earlier try are counted apart.
#pragma once

#include "cluster/RunFolder.h"

#include <cstdint>
#include <string>

// Where the work stood when this run began it.
struct WorkStart {
    std::uint64_t partsDone;
    std::uint64_t records;
};

// The progress line of `work` as it stands (`now`), `seconds` after this run began it at `start`.
// In place, it begins with a CR and has no line end; else it is a line of its own.
std::string ProgressLineText(PartWork work, const WorkProgress& now, const WorkStart& start,
                             double seconds, bool inPlace);
