/*
 * Opens and checks the run folder that the driver and its nodes share, and reads the files kept
 * there: the plan, each part's marks and progress notes, the published offsets and the record of
 * the partial output file. Every read goes through the folder's descriptor with a size bound. A
 * mark, note or offsets file counts only when its token equals the plan's, so files left by
 * another run are ignored. From the plan and the marks it works out which parts a work covers,
 * which still lack marks, how far the work has come and where each part's records start in the
 * output.
 */
#include "cluster/RunFolder.h"

#include "tool/LineTool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

// The size bounds passed to the reads of the plan and offsets files, of marks and notes, and of
// named files.
constexpr std::size_t LargestPlan = std::size_t{1} << 28; // room for millions of parts
constexpr std::size_t LargestMark = 4096;
constexpr std::size_t LargestName = std::size_t{1} << 16;

// Each work's name on the command line and the suffix of its mark, in PartWork's order.
struct WorkText {
    PartWork work;
    std::string_view name;
    std::string_view suffix;
};
// This table is indexed by PartWork's value, so its rows must stay in the enum's order; the
// assertion below checks the Place row only.
constexpr WorkText WorkTable[] = {
    {PartWork::Digest, "digest", ".done"},
    {PartWork::Size, "size", ".size"},
    {PartWork::Place, "place", ".placed"},
};
static_assert(WorkTable[static_cast<std::size_t>(PartWork::Place)].work == PartWork::Place);

// Gives the mode in octal, as chmod writes it: 0755 becomes "755".
std::string Octal(std::uint32_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
    return text;
}

} // namespace

std::optional<std::string> PrivacyProblem(const EntryStatus& status, std::string_view what,
                                          const std::string& path) {
    const std::string named = std::string(what) + " " + path;
    // Both the owner and the mode matter: a folder owned by the effective user but writable by its
    // group or by others (mode & 022, as in 775) is still refused.
    if (status.owner != EffectiveUser()) {
        return named + " belongs to another user (uid " + std::to_string(status.owner) +
               "); use a folder of your own";
    }
    if ((status.mode & 022) != 0) {
        return named + " is writable by others (mode " + Octal(status.mode) +
               "); make it private (chmod go-w) or use another";
    }
    return std::nullopt;
}

std::optional<RunFolder> OpenRunFolder(const std::string& path, std::string* why) {
    RunFolder run{Descriptor(OpenFolder(path)), path};
    // ELOOP and ENOTDIR from the open are reported as a link or a non-folder; any other errno is
    // shown as its text.
    if (!run.fd) {
        *why = errno == ELOOP || errno == ENOTDIR
                   ? "the run folder " + path + " is a symbolic link or not a folder"
                   : "cannot open the run folder " + path + ": " + ErrorText(errno);
        return std::nullopt;
    }
    EntryStatus status{};
    if (!StatusOfOpen(run.fd.get(), &status)) {
        *why = "cannot look at the run folder " + path + ": " + ErrorText(errno);
        return std::nullopt;
    }
    // The folder is opened first and then checked through its descriptor, so the checks apply to
    // the same folder that later reads go through.
    if (std::optional<std::string> problem = PrivacyProblem(status, "the run folder", path)) {
        *why = *problem;
        return std::nullopt;
    }
    return run;
}

std::string PartFileName(std::uint32_t index, std::string_view suffix) {
    char name[32];
    // "%06u" pads to six digits and grows past them: index 7 with ".done" gives
    // "part-000007.done", while 1234567 gives "part-1234567" and the suffix.
    std::snprintf(name, sizeof name, "part-%06u", index);
    return name + std::string(suffix);
}

std::optional<RunPlan> ReadPlan(const RunFolder& run, std::string* why) {
    std::string text;
    if (!ReadFileIn(run.fd.get(), std::string(PlanFile), &text, LargestPlan)) {
        *why = "cannot read the plan of the run in " + run.path + ": " + ErrorText(errno);
        return std::nullopt;
    }
    std::optional<RunPlan> plan = ParsePlan(text);
    // An unreadable file and one that does not parse get different messages; `why` is set only on
    // failure.
    if (!plan) {
        *why = "the plan of the run in " + run.path + " is damaged";
    }
    return plan;
}

std::optional<RunPlan> ReadPlanOrComplain(const RunFolder& run) {
    std::string why;
    std::optional<RunPlan> plan = ReadPlan(run, &why);
    if (!plan) {
        Complain(why);
    }
    return plan;
}

std::string_view MarkSuffix(PartWork work) {
    // Both lookups index WorkTable by the enum's value.
    return WorkTable[static_cast<std::size_t>(work)].suffix;
}

std::string_view WorkName(PartWork work) {
    return WorkTable[static_cast<std::size_t>(work)].name;
}

std::optional<PartWork> WorkNamed(std::string_view name) {
    for (const WorkText& text : WorkTable) {
        if (name == text.name) {
            return text.work;
        }
    }
    return std::nullopt;
}

bool ReadRunName(const RunFolder& run, std::string_view which, std::string* name) {
    return ReadFileIn(run.fd.get(), std::string(which), name, LargestName);
}

std::string PartialMark(const RunPlan& plan) {
    // '#', as many digits of the token as fit, CR LF.
    std::string mark(HeaderBytes().size(), '#');
    plan.token.copy(mark.data() + 1, mark.size() - 3);
    mark[mark.size() - 2] = '\r';
    mark[mark.size() - 1] = '\n';
    return mark;
}

std::optional<PartialRecord> ReadPartialRecord(const RunFolder& run) {
    std::string text;
    if (!ReadRunName(run, PartialInodeFile, &text)) {
        return std::nullopt;
    }
    // The file holds the inode's decimal digits on its first line and may hold the hex-encoded
    // mark on a second, as PartialRecordText writes them.
    const std::size_t end = text.find('\n');
    const std::string inode = text.substr(0, end);
    PartialRecord record{0, {}};
    // Only 1 to 20 decimal digits are accepted before stoull.
    if (inode.empty() || inode.find_first_not_of("0123456789") != std::string::npos ||
        inode.size() > 20) {
        return std::nullopt;
    }
    record.inode = std::stoull(inode);
    if (end != std::string::npos) {
        record.mark = text.substr(end + 1);
        const std::size_t markEnd = record.mark.find('\n');
        // A mark that is not valid hex becomes empty, and IsRecordedPartial then has no mark to
        // compare.
        record.mark = DecodeHex(record.mark.substr(0, markEnd)).value_or("");
    }
    return record;
}

std::string PartialRecordText(const PartialRecord& record) {
    return std::to_string(record.inode) + "\n" + EncodeHex(record.mark) + "\n";
}

bool IsRecordedPartial(int fd, const PartialRecord& record) {
    FileIdentity identity{};
    // The file must be regular and carry the recorded inode; the device is not compared here.
    if (!IdentityOf(fd, &identity) || !identity.regular || identity.inode != record.inode) {
        return false;
    }
    if (record.mark.empty()) {
        return true;
    }
    // With a mark, the file's first bytes must equal it exactly; a short read gives false.
    std::string start(record.mark.size(), '\0');
    return ReadAt(fd, start.data(), start.size(), 0) == static_cast<std::ptrdiff_t>(start.size()) &&
           start == record.mark;
}

int OpenPlacedOutput(const RunFolder& run, std::string* partial) {
    const std::optional<PartialRecord> record = ReadPartialRecord(run);
    // The partial record is read before the name file, and *partial is filled whenever the name
    // file reads, even when the function then gives -1.
    if (!ReadRunName(run, PartialNameFile, partial) || !record) {
        return -1;
    }
    const int fd = OpenRegularNoLink(*partial, true);
    // The caller gets the open descriptor only when it is the recorded file. Any other file opened
    // here is closed, and -1 means no match.
    if (fd >= 0 && IsRecordedPartial(fd, *record)) {
        return fd;
    }
    if (fd >= 0) {
        CloseFile(fd);
    }
    return -1;
}

bool StillNamed(int fd, const std::string& path) {
    // The path is opened anew and its device and inode compared with those of `fd`, so a file
    // renamed or replaced under the name gives false. A path that no longer opens also gives
    // false.
    const int again = OpenRegularNoLink(path, false);
    FileIdentity named{};
    FileIdentity open{};
    const bool same = again >= 0 && IdentityOf(again, &named) && IdentityOf(fd, &open) &&
                      named.device == open.device && named.inode == open.inode;
    if (again >= 0) {
        CloseFile(again);
    }
    return same;
}

std::optional<PartDone> ReadMarkFile(const RunFolder& run, const std::string& name,
                                     const RunPlan& plan) {
    std::string text;
    if (!ReadFileIn(run.fd.get(), name, &text, LargestMark)) {
        return std::nullopt;
    }
    std::optional<PartDone> done = ParsePartDone(text);
    // A mark that parses but carries another run's token counts as absent.
    if (!done || done->token != plan.token) {
        return std::nullopt;
    }
    return done;
}

std::optional<PartDone> ReadPartMark(const RunFolder& run, const RunPlan& plan, std::uint32_t index,
                                     PartWork work) {
    std::optional<PartDone> done = ReadMarkFile(run, PartFileName(index, MarkSuffix(work)), plan);
    // Digest falls back to the mark with CopiedSuffix, and Size falls back to the Place mark,
    // whose counts stand in for the part's sizes. No other work has a fallback.
    if (!done && work == PartWork::Digest) {
        done = ReadMarkFile(run, PartFileName(index, CopiedSuffix), plan);
    }
    if (!done && work == PartWork::Size) {
        done = ReadMarkFile(run, PartFileName(index, MarkSuffix(PartWork::Place)), plan);
    }
    return done;
}

std::optional<PartProgress> ReadProgressNote(const RunFolder& run, const RunPlan& plan,
                                             std::uint32_t index) {
    std::string text;
    if (!ReadFileIn(run.fd.get(), PartFileName(index, ProgressSuffix), &text, LargestMark)) {
        return std::nullopt;
    }
    std::optional<PartProgress> progress = ParsePartProgress(text);
    // A note with another run's token counts as absent.
    if (!progress || progress->token != plan.token) {
        return std::nullopt;
    }
    return progress;
}

std::vector<std::uint32_t> PartsOfWork(const RunFolder& run, const RunPlan& plan, PartWork work) {
    std::vector<std::uint32_t> indices;
    for (std::size_t position = 0; position < plan.parts.size(); ++position) {
        const std::uint32_t index = plan.parts[position].index;
        // Size work leaves out the plan's last part: each start that OffsetsFromMarks derives
        // depends only on the record bytes of the parts before it.
        if (work == PartWork::Size && position + 1 == plan.parts.size()) {
            break;
        }
        indices.push_back(index);
        // For Size and Place, the part whose Size mark (or Place mark) shows a Ctrl-Z is the last
        // one listed, since the input ends in it; Digest lists every part.
        if (work != PartWork::Digest) {
            const std::optional<PartDone> counted = ReadPartMark(run, plan, index, PartWork::Size);
            if (counted && counted->ctrlZ) {
                break;
            }
        }
    }
    return indices;
}

std::vector<std::uint32_t> MissingParts(const RunFolder& run, const RunPlan& plan, PartWork work) {
    std::vector<std::uint32_t> missing;
    for (const std::uint32_t index : PartsOfWork(run, plan, work)) {
        // A part is missing when ReadPartMark, fallbacks included, finds no mark of this run.
        if (!ReadPartMark(run, plan, index, work)) {
            missing.push_back(index);
        }
    }
    return missing;
}

WorkProgress ProgressOfWork(const RunFolder& run, const RunPlan& plan, PartWork work) {
    const std::vector<std::uint32_t> indices = PartsOfWork(run, plan, work);
    WorkProgress progress{0, indices.size(), plan.partCount, 0, 0, 0};
    std::size_t next = 0; // the plan's parts and the work's are in the same order
    for (const std::uint32_t index : indices) {
        // `next` only moves forward across the whole loop, so the plan's parts are walked once in
        // all.
        while (plan.parts[next].index != index) {
            ++next;
        }
        const std::uint64_t length = plan.parts[next].length;
        // A finished part adds its whole length to inputBytes. A part of 1000 bytes whose note
        // says 1200 adds only 1000. A part with neither mark nor note adds nothing but its length
        // in allInputBytes.
        progress.allInputBytes += length;
        if (const std::optional<PartDone> mark = ReadPartMark(run, plan, index, work)) {
            ++progress.done;
            progress.records += mark->records;
            progress.inputBytes += length;
        } else if (const std::optional<PartProgress> note = ReadProgressNote(run, plan, index)) {
            // A part under way counts as far as its node has come.
            progress.records += note->records;
            progress.inputBytes += std::min(note->inputBytes, length);
        }
    }
    return progress;
}

PartOffsets OffsetsFromMarks(const RunFolder& run, const RunPlan& plan,
                             std::vector<std::optional<PartDone>>* known) {
    // `known` is indexed by plan position; filled entries are reused, and only the empty ones are
    // read.
    known->resize(plan.parts.size());
    PartOffsets offsets{plan.token, 0, {}, std::nullopt};
    // Starts begin after the header. With H header bytes and marks of 100 and 250 record bytes for
    // the first two parts, the starts are H, H + 100 and H + 350; the third start is there even
    // while its own mark is missing.
    std::uint64_t offset = HeaderBytes().size();
    for (std::size_t position = 0; position < plan.parts.size(); ++position) {
        const std::uint32_t index = plan.parts[position].index;
        // Each part's start is recorded before its own mark is looked at, since it depends only on
        // earlier parts. The loop stops at the first part with no mark.
        offsets.starts.emplace_back(index, offset);
        std::optional<PartDone>& mark = (*known)[position];
        if (!mark) {
            mark = ReadPartMark(run, plan, index, PartWork::Size);
            if (!mark) {
                break;
            }
        }
        // The part that holds the Ctrl-Z still gets its start and becomes `end`; no later part
        // gets one.
        if (mark->ctrlZ) {
            offsets.end = index;
            break;
        }
        offset += mark->recordBytes;
    }
    return offsets;
}

std::optional<PartStart> PublishedStart(const RunFolder& run, const RunPlan& plan,
                                        std::size_t position, std::uint64_t* beat) {
    *beat = 0;
    std::string text;
    if (!ReadFileIn(run.fd.get(), std::string(OffsetsFile), &text, LargestPlan)) {
        return std::nullopt;
    }
    const std::optional<PartOffsets> offsets = ParsePartOffsets(text);
    if (!offsets || offsets->token != plan.token) {
        return std::nullopt;
    }
    *beat = offsets->beat;
    const std::uint32_t index = plan.parts[position].index;
    // A part after the published end gets PartStart{0, true}, meaning it has no place in the
    // output. A part with no published start yet gives nothing.
    if (offsets->end && *offsets->end < index) {
        return PartStart{0, true};
    }
    for (const auto& [published, offset] : offsets->starts) {
        if (published == index) {
            return PartStart{offset, false};
        }
    }
    return std::nullopt;
}

void Complain(const std::string& message) {
    // Every message carries the tool's prefix and ends with a line end.
    std::fprintf(stderr, "quorbel-cluster: %s\n", message.c_str());
}
