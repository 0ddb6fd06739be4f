// quorbel: the MD5 and SHA-1 of every line of a text file, one record per line, ready for a
// spreadsheet to import. Usage: quorbel [inputfile]; without a file it reads standard input.
#include "platform/FileRanges.h"
#include "platform/Interrupts.h"
#include "tool/LinePipeline.h"
#include "tool/LineTool.h"
#include "tool/SimdChoice.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <unistd.h>

namespace {

// A Ctrl-Z ends the input by rule, silently dropping what follows it: say so when something did.
// A regular file's size tells how much; from a pipe, one more byte within a moment tells whether.
void ReportCtrlZEnd(const LineJob& job, const LineJobResult& result, int fd) {
    constexpr int PipeWait = 1000; // milliseconds: a producer's last write, not one that never ends
    const bool newLineFirst =
        StandardStreams.showProgress && result.tally.records >= ProgressInterval;
    if (job.inputAtOffsets) {
        const std::int64_t size = SizeOfOpenFile(fd);
        if (size >= 0 && static_cast<std::uint64_t>(size) > result.ctrlZAt + 1) {
            const std::uint64_t after = static_cast<std::uint64_t>(size) - result.ctrlZAt - 1;
            WriteCtrlZEnd(result.ctrlZAt, &after, newLineFirst);
        }
    } else if (result.afterCtrlZ > 0 || ByteArrivesWithin(fd, PipeWait)) {
        WriteCtrlZEnd(result.ctrlZAt, nullptr, newLineFirst);
    }
}

} // namespace

int main(int argc, char** argv) {
    // A reader that went away (quorbel big.txt | head) ends the tool quietly, as any filter.
    std::signal(SIGPIPE, SIG_DFL);
    // A file-size limit is a write error like a full disk: reported, and the file ends at a
    // record's end, instead of the process dying in the middle of one.
    std::signal(SIGXFSZ, SIG_IGN);
    // Ctrl-C, SIGTERM and SIGHUP: the records completed go out whole, then the tool ends by the
    // signal.
    CatchStopSignals();

    if (argc > 1 && IsUsageRequest(argv[1])) {
        PrintUsage(ExitSuccess);
    }
    // The backend and the threads are chosen now, so that a warning about QUORBEL_SIMD or
    // QUORBEL_THREADS comes before any output.
    ChooseSimdLevel();
    const std::size_t threads = ToolThreadCount();
    ToolStreams* const streams = &StandardStreams;
    streams->showProgress = ProgressWanted() && !OutputAndErrorsShareTerminal();
    LineState.lineBuffer = static_cast<char*>(AllocateBlock(LineBufferSize));
    LineState.lineBuffer[0] = '\0';
    AllocateWorkBuffers();

    int fd = STDIN_FILENO;
    if (argc > 1) {
        fd = OpenInput(argv[1]);
        if (fd < 0) {
            // The usage text goes where it always went; the reason reaches a terminal even when
            // standard output does not.
            WriteCantOpenReason(argv[1], errno);
            WriteCantOpen(argv[1]);
            PrintUsage(ExitCantOpen);
        }
    }
    // Records written into the file being read would be read back, or overwrite what is still
    // to be read: refused before a byte is read or written.
    // (A named file that opened as descriptor 1 is no output: standard output was closed.)
    if (fd != STDOUT_FILENO && SameRegularFile(fd, STDOUT_FILENO)) {
        WriteInputIsOutput(argc > 1 ? argv[1] : nullptr);
        EndProgram(ExitCantOpen);
    }
    NoteInputKind(fd);

    WriteHeader();
    const LineJob job = ToolLineJob(fd, STDOUT_FILENO, threads);
    const LineJobResult result = RunLinePipeline(job, streams);
    if (result.noMemory) {
        ReportNoMemory();
    }
    if (job.inputAtOffsets) {
        MovePositionTo(fd, result.inputEnd);
    }
    if (const int signal = StopSignalCaught()) {
        EndByStopSignalCaught(signal);
    }
    if (result.ctrlZ) {
        ReportCtrlZEnd(job, result, fd);
    }
    WriteTotals(result.tally.records, result.tally.emptyLines);
    int status = ExitSuccess;
    if (result.readError != 0) {
        WriteReadError(result.readError);
        status = ExitReadError;
    }
    ::close(fd);
    EndProgram(status);
}
