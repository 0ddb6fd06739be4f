// Plan — how quorbel-cluster cuts one input file into parts, and the two small text records that
// carry a run's state between the driver and its nodes: the plan (the input's identity, a token
// of the run, every part's byte range) and a part's done mark (its counts and the token).
//
// Parts begin at line starts, so that every node's quorbel sees whole lines and the parts' records,
// put one after another, are those of one run over the whole file. A record of the plan holds
// numbers and a hexadecimal token only: a file name never travels in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// No part is planned smaller than this (but for a smaller file, which is one part): a part costs
// a job on the engine, which digests 64 KiB in well under a millisecond.
inline constexpr std::uint64_t MinimumPartBytes = 64 * 1024;

struct PartRange {
    std::uint32_t
        index; // 1-based, in input order; indices of parts that would be empty are skipped
    std::uint64_t start;  // a line start (0 or the byte after an LF)
    std::uint64_t length; // at least 1
};

struct RunPlan {
    std::string token;        // 32 hexadecimal digits drawn when the plan was made
    std::uint64_t inputSize;  // the input's identity, as a node can check it on its own mount:
    std::uint64_t inputInode; //   no device number, which differs between machines
    std::int64_t inputModifiedNs;
    std::int64_t inputChangedNs; // which no one can set back, as touch sets the modification time
    std::uint32_t partCount;     // parts planned, empty ones included (the indices' upper bound)
    std::vector<PartRange> parts;
};

// What a node reports of a part it counted, placed or digested.
struct PartDone {
    std::string token;     // the plan's token: a mark without it is not this run's
    std::uint64_t records; // the part's totals, as one quorbel run over it gives them
    std::uint64_t emptyLines;
    std::uint64_t recordBytes; // the bytes of its records
    bool ctrlZ;                // the part holds a Ctrl-Z: the input ends in it
    std::string node;          // the host that did the work
};

// How far a node has come with a part it is still working on.
struct PartProgress {
    std::string token; // the plan's token
    std::uint64_t records;
    std::uint64_t inputBytes; // of the part's input
};

// Where the parts' records begin in the output, as the driver publishes them while the parts'
// counts arrive: it is their one owner, and a node places a part only where it says.
struct PartOffsets {
    std::string token;  // the plan's token
    std::uint64_t beat; // rises with each publication: a driver that stops publishing is gone
    std::vector<std::pair<std::uint32_t, std::uint64_t>> starts; // part index and offset, in plan
                                                                 // order, for the parts known
    std::optional<std::uint32_t> end; // the part that holds the input's first Ctrl-Z, if known:
                                      // no part after it has a place
};

std::string PartOffsetsText(const PartOffsets& offsets);
std::optional<PartOffsets> ParsePartOffsets(std::string_view text);

// The parts to plan for `wanted` parts of a file of `size` bytes: at most one per
// `minimumBytes`, at least one.
std::uint32_t PartsToPlan(std::uint64_t size, std::uint64_t wanted,
                          std::uint64_t minimumBytes = MinimumPartBytes);

// Cuts the file open on `fd`, of `size` bytes, into `count` parts of nearly equal size, each
// moved forward to the next line start; parts left empty by the moves are dropped. Returns
// nothing when the file cannot be read.
std::optional<std::vector<PartRange>> CutAtLineStarts(int fd, std::uint64_t size,
                                                      std::uint32_t count);

std::string PlanText(const RunPlan& plan);
// Reads a plan; nothing when the text is not one, or its parts do not follow one another.
std::optional<RunPlan> ParsePlan(std::string_view text);

std::string PartDoneText(const PartDone& done);
std::optional<PartDone> ParsePartDone(std::string_view text);

std::string PartProgressText(const PartProgress& progress);
std::optional<PartProgress> ParsePartProgress(std::string_view text);

// A name made printable for one argument of a shell-free command line: every byte as two
// lowercase hexadecimal digits. DecodeHex gives nothing for text that is not such.
std::string EncodeHex(std::string_view bytes);
std::optional<std::string> DecodeHex(std::string_view hex);
