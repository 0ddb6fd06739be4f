/*
 * Formats the driver's progress line from a snapshot of the work and from where this run began. It
 * builds the line in up to three snprintf pieces in one fixed buffer, appending each piece to the
 * result. The middle piece appears only when earlier parts were already done.
 */
#include "cluster/ProgressLine.h"

#include <cstdio>

std::string ProgressLineText(PartWork work, const WorkProgress& now, const WorkStart& start,
                             double seconds, bool inPlace) {
    // The rate counts only the records added since this run began: 120000 now against 80000 at
    // start, over 2 s, gives 20000 records/s. Zero seconds gives a rate of 0.
    const std::uint64_t mine = now.records - start.records;
    char text[512];
    int length = std::snprintf(
        text, sizeof text, "%s%s %llu/%llu, %llu records", inPlace ? "\r" : "",
        work == PartWork::Place ? "Parts placed" : "Parts done",
        static_cast<unsigned long long>(now.done), static_cast<unsigned long long>(now.planned),
        static_cast<unsigned long long>(now.records));
    std::string line(text, static_cast<std::size_t>(length));
    if (start.partsDone > 0) {
        length =
            std::snprintf(text, sizeof text, " (%llu parts done earlier; %llu records in this run)",
                          static_cast<unsigned long long>(start.partsDone),
                          static_cast<unsigned long long>(mine));
        line.append(text, static_cast<std::size_t>(length));
    }
    length = std::snprintf(
        text, sizeof text, ", %.1f of %.1f MB, %.0f records/s, %.1f s%s",
        static_cast<double>(now.inputBytes) / 1e6, static_cast<double>(now.allInputBytes) / 1e6,
        seconds > 0 ? static_cast<double>(mine) / seconds : 0.0, seconds, inPlace ? "" : "\n");
    line.append(text, static_cast<std::size_t>(length));
    return line;
}
