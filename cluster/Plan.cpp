/*
 * Cuts an input file into byte ranges that begin at line starts, and writes and reads back the
 * small line-based text records a run shares: the plan, a part's done mark, its progress note and
 * the published offsets. Each record type has a writer that puts a fixed heading line first and
 * then space-separated words. Its parser splits the text with Words, checks the heading and each
 * line's word count exactly, and accepts numbers and tokens in one spelling only. A parser gives
 * nothing at the first word that does not fit. Hex encoding turns any bytes into one printable
 * word and back.
 */
#include "cluster/Plan.h"

#include "platform/FileRanges.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

// The headings a writer puts first. The parsers compare the heading's three words one by one
// rather than against these strings.
constexpr std::string_view PlanHeading = "quorbel-cluster plan 2";
constexpr std::string_view DoneHeading = "quorbel-cluster part 2";
constexpr std::string_view ProgressHeading = "quorbel-cluster progress 1";
constexpr std::string_view OffsetsHeading = "quorbel-cluster offsets 1";

// The first line start at or after `offset`: 0, the byte after the first LF at or after
// offset - 1, or the size when no LF follows. Nothing when the file cannot be read.
std::optional<std::uint64_t> LineStartFrom(int fd, std::uint64_t size, std::uint64_t offset) {
    // Offset 0 is a line start by itself, and offset - 1 below would wrap.
    if (offset == 0) {
        return 0;
    }
    char buffer[65536];
    // Searching from offset - 1 makes an offset that already begins a line come back unchanged:
    // for "ab\ncd\n", offset 3 finds the LF at 2 and gives 3, while offset 4 finds the LF at 5 and
    // gives 6, the size.
    for (std::uint64_t at = offset - 1; at < size;) {
        const std::ptrdiff_t got = ReadAt(fd, buffer, sizeof buffer, at);
        if (got <= 0) {
            // A read of 0 bytes leaves nothing more to search, so the answer is the size; a
            // negative result is a failed read.
            return got == 0 ? std::optional<std::uint64_t>(size) : std::nullopt;
        }
        if (const void* lf = std::memchr(buffer, '\n', static_cast<std::size_t>(got))) {
            return at + static_cast<std::uint64_t>(static_cast<const char*>(lf) - buffer) + 1;
        }
        at += static_cast<std::uint64_t>(got);
    }
    return size;
}

// Splits the text into lines of words; false when a line holds a byte outside printable ASCII.
bool Words(std::string_view text, std::vector<std::vector<std::string_view>>* lines) {
    // Text that does not end in LF is refused, so every line, the last included, is closed and
    // pushed at its LF.
    if (text.empty() || text.back() != '\n') {
        return false;
    }
    std::vector<std::string_view> words;
    std::size_t wordStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Runs of spaces yield no empty words; an empty line yields an empty word list, which the
        // parsers then reject by its word count.
        if (c == ' ' || c == '\n') {
            if (i > wordStart) {
                words.push_back(text.substr(wordStart, i - wordStart));
            }
            wordStart = i + 1;
            if (c == '\n') {
                lines->push_back(words);
                words.clear();
            }
        } else if (c < 0x21 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

template<typename Number>
bool ParseNumber(std::string_view word, Number* value) {
    // Leading zeros and words over 20 characters are refused, so "007" fails while "7" and "0"
    // pass. from_chars then refuses values beyond the type's range, and the check on `end` refuses
    // trailing characters such as "12x".
    if (word.empty() || word.size() > 20 || (word.size() > 1 && word[0] == '0')) {
        return false;
    }
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), *value);
    return error == std::errc() && end == word.data() + word.size();
}

// Exactly 32 hexadecimal digits, lowercase only: an uppercase digit fails.
bool IsToken(std::string_view word) {
    return word.size() == 32 &&
           word.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

} // namespace

std::uint32_t PartsToPlan(std::uint64_t size, std::uint64_t wanted, std::uint64_t minimumBytes) {
    // A 1 MiB file with 100 wanted gives most = 16, so 16 parts. A 1000-byte file gives most = 0,
    // and a count of 0 from either value is raised to 1. The count is then clamped to what a
    // uint32 holds.
    const std::uint64_t most = size / minimumBytes;
    std::uint64_t count = wanted < most ? wanted : most;
    if (count == 0) {
        count = 1;
    }
    return static_cast<std::uint32_t>(count > UINT32_MAX ? UINT32_MAX : count);
}

std::optional<std::vector<PartRange>> CutAtLineStarts(int fd, std::uint64_t size,
                                                      std::uint32_t count) {
    std::vector<PartRange> parts;
    std::uint64_t previous = 0;
    // Each k's cut is the end of part k; the last cut is the size itself, so the parts together
    // reach the file's end.
    for (std::uint32_t k = 1; k <= count; ++k) {
        std::uint64_t cut = size;
        if (k < count) {
            // size * k / count without overflow: size < 2^64 and k <= count.
            const std::uint64_t nominal = size / count * k + size % count * k / count;
            const std::optional<std::uint64_t> start = LineStartFrom(fd, size, nominal);
            if (!start) {
                return std::nullopt;
            }
            // A line longer than a part's share can carry one cut past the next nominal point;
            // clamping to the previous cut keeps the cuts from going back.
            cut = *start < previous ? previous : *start;
        }
        // An equal cut drops the part, but k still advances, so the indices of dropped parts are
        // skipped. A 10-byte file of one line cut in 3 gives only part 1, from 0 for 10 bytes.
        if (cut > previous) {
            parts.push_back({k, previous, cut - previous});
        }
        previous = cut;
    }
    return parts;
}

std::string PlanText(const RunPlan& plan) {
    std::ostringstream text;
    // Four fixed lines come first, then one "part index start length" line per part in plan order,
    // which is the order ParsePlan requires.
    text << PlanHeading << '\n'
         << "token " << plan.token << '\n'
         << "input " << plan.inputSize << ' ' << plan.inputInode << ' ' << plan.inputModifiedNs
         << ' ' << plan.inputChangedNs << '\n'
         << "parts " << plan.partCount << '\n';
    for (const PartRange& part : plan.parts) {
        text << "part " << part.index << ' ' << part.start << ' ' << part.length << '\n';
    }
    return text.str();
}

std::optional<RunPlan> ParsePlan(std::string_view text) {
    std::vector<std::vector<std::string_view>> lines;
    // A plan needs at least its heading, token, input and parts lines. One with no part lines is
    // read only when inputSize is 0, by the check after the loop.
    if (!Words(text, &lines) || lines.size() < 4) {
        return std::nullopt;
    }
    RunPlan plan;
    // True when the line has exactly `words` words and begins with `key`.
    const auto is = [&](std::size_t line, std::string_view key, std::size_t words) {
        return lines[line].size() == words && lines[line][0] == key;
    };
    const std::vector<std::string_view>& first = lines[0];
    if (first.size() != 3 || first[0] != "quorbel-cluster" || first[1] != "plan" ||
        first[2] != "2" || !is(1, "token", 2) || !IsToken(lines[1][1]) || !is(2, "input", 5) ||
        !is(3, "parts", 2) || !ParseNumber(lines[2][1], &plan.inputSize) ||
        !ParseNumber(lines[2][2], &plan.inputInode) ||
        !ParseNumber(lines[2][3], &plan.inputModifiedNs) ||
        !ParseNumber(lines[2][4], &plan.inputChangedNs) ||
        !ParseNumber(lines[3][1], &plan.partCount)) {
        return std::nullopt;
    }
    // The token is taken only after every header check has passed, and it is copied into plan's
    // own string, so it outlives `text`.
    plan.token = lines[1][1];
    std::uint64_t next = 0;
    for (std::size_t i = 4; i < lines.size(); ++i) {
        PartRange part{};
        if (!is(i, "part", 4) || !ParseNumber(lines[i][1], &part.index) ||
            !ParseNumber(lines[i][2], &part.start) || !ParseNumber(lines[i][3], &part.length)) {
            return std::nullopt;
        }
        // Parts follow one another without a gap, in index order, up to the input's size.
        const std::uint32_t previousIndex = plan.parts.empty() ? 0 : plan.parts.back().index;
        // Indices must rise strictly and stay within partCount. Each part must start where the
        // last one ended (the first at 0), be nonempty and end within the input. Its start equals
        // next, which never exceeds inputSize, so the subtraction cannot wrap.
        if (part.index <= previousIndex || part.index > plan.partCount || part.start != next ||
            part.length == 0 || part.length > plan.inputSize - part.start) {
            return std::nullopt;
        }
        next = part.start + part.length;
        plan.parts.push_back(part);
    }
    // Parts that stop short of the input's end make the whole plan unreadable.
    if (next != plan.inputSize) {
        return std::nullopt;
    }
    return plan;
}

std::string PartDoneText(const PartDone& done) {
    std::ostringstream text;
    // Two lines: the heading, then the token, three counts, ctrlZ as 0 or 1, and the node name as
    // the last word.
    text << DoneHeading << '\n'
         << done.token << ' ' << done.records << ' ' << done.emptyLines << ' ' << done.recordBytes
         << ' ' << (done.ctrlZ ? 1 : 0) << ' ' << done.node << '\n';
    return text.str();
}

std::optional<PartDone> ParsePartDone(std::string_view text) {
    std::vector<std::vector<std::string_view>> lines;
    // Exactly two lines, the second holding six words.
    if (!Words(text, &lines) || lines.size() != 2 || lines[0].size() != 3 ||
        lines[0][0] != "quorbel-cluster" || lines[0][1] != "part" || lines[0][2] != "2" ||
        lines[1].size() != 6) {
        return std::nullopt;
    }
    const std::vector<std::string_view>& words = lines[1];
    PartDone done;
    if (!IsToken(words[0]) || !ParseNumber(words[1], &done.records) ||
        !ParseNumber(words[2], &done.emptyLines) || !ParseNumber(words[3], &done.recordBytes) ||
        (words[4] != "0" && words[4] != "1")) {
        return std::nullopt;
    }
    done.token = words[0];
    done.ctrlZ = words[4] == "1";
    done.node = words[5];
    return done;
}

std::string PartProgressText(const PartProgress& progress) {
    std::ostringstream text;
    // The heading, then the token, the records and the input bytes on one line.
    text << ProgressHeading << '\n'
         << progress.token << ' ' << progress.records << ' ' << progress.inputBytes << '\n';
    return text.str();
}

std::optional<PartProgress> ParsePartProgress(std::string_view text) {
    std::vector<std::vector<std::string_view>> lines;
    // Exactly two lines, the second holding three words.
    if (!Words(text, &lines) || lines.size() != 2 || lines[0].size() != 3 ||
        lines[0][0] != "quorbel-cluster" || lines[0][1] != "progress" || lines[0][2] != "1" ||
        lines[1].size() != 3) {
        return std::nullopt;
    }
    PartProgress progress;
    if (!IsToken(lines[1][0]) || !ParseNumber(lines[1][1], &progress.records) ||
        !ParseNumber(lines[1][2], &progress.inputBytes)) {
        return std::nullopt;
    }
    progress.token = lines[1][0];
    return progress;
}

std::string PartOffsetsText(const PartOffsets& offsets) {
    std::ostringstream text;
    // The token and beat line comes first, then the start lines in the vector's order, then at
    // most one end line.
    text << OffsetsHeading << '\n' << offsets.token << ' ' << offsets.beat << '\n';
    for (const auto& [index, offset] : offsets.starts) {
        text << "start " << index << ' ' << offset << '\n';
    }
    if (offsets.end) {
        text << "end " << *offsets.end << '\n';
    }
    return text.str();
}

std::optional<PartOffsets> ParsePartOffsets(std::string_view text) {
    std::vector<std::vector<std::string_view>> lines;
    if (!Words(text, &lines) || lines.size() < 2 || lines[0].size() != 3 ||
        lines[0][0] != "quorbel-cluster" || lines[0][1] != "offsets" || lines[0][2] != "1" ||
        lines[1].size() != 2) {
        return std::nullopt;
    }
    PartOffsets offsets;
    if (!IsToken(lines[1][0]) || !ParseNumber(lines[1][1], &offsets.beat)) {
        return std::nullopt;
    }
    offsets.token = lines[1][0];
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::vector<std::string_view>& words = lines[i];
        std::uint32_t index = 0;
        std::uint64_t offset = 0;
        // A start line is taken only before any end line, and only with an index above the last
        // start's, so "start 2" after "start 3" fails. A second end line fails too, as does any
        // other kind of line.
        if (words.size() == 3 && words[0] == "start" && !offsets.end &&
            ParseNumber(words[1], &index) && ParseNumber(words[2], &offset) &&
            (offsets.starts.empty() || index > offsets.starts.back().first)) {
            offsets.starts.emplace_back(index, offset);
        } else if (words.size() == 2 && words[0] == "end" && !offsets.end &&
                   ParseNumber(words[1], &index)) {
            offsets.end = index;
        } else {
            return std::nullopt;
        }
    }
    return offsets;
}

std::string EncodeHex(std::string_view bytes) {
    // Each byte gives its high nibble's digit, then its low nibble's: byte 0xA7 gives "a7", so the
    // result is twice the input's length.
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex += Digits[byte >> 4];
        hex += Digits[byte & 15];
    }
    return hex;
}

std::optional<std::string> DecodeHex(std::string_view hex) {
    // Odd lengths give nothing, as does any digit outside 0-9 and lowercase a-f; an empty text
    // gives an empty string.
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    const auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}
