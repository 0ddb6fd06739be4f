// quorbel: the MD5 and SHA-1 of every line of a text file, one record per line, ready for a
// spreadsheet to import. Usage: quorbel [inputfile]; without a file it reads standard input.
#include "platform/FileRanges.h"
#include "platform/Interrupts.h"
#include "tool/LinePipeline.h"
#include "tool/LineTool.h"
#include "tool/SimdChoice.h"

#include <csignal>
#include <cstdint>
#include <unistd.h>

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
    streams->showProgress = !OutputAndErrorsShareTerminal();
    LineState.lineBuffer = static_cast<char*>(AllocateBlock(LineBufferSize));
    LineState.lineBuffer[0] = '\0';
    AllocateWorkBuffers();

    int fd = STDIN_FILENO;
    if (argc > 1) {
        fd = OpenInput(argv[1]);
        if (fd < 0) {
            WriteCantOpen(argv[1]);
            PrintUsage(ExitCantOpen);
        }
    }
    NoteInputKind(fd);

    WriteHeader();
    LineJob job = ToolLineJob(fd, STDOUT_FILENO, threads);
    if (job.placed) {
        // The records are placed after the header, so it goes out first.
        const bool headerOut = TextFlush(&streams->output);
        const std::int64_t start = PositionOf(STDOUT_FILENO);
        job.placed = headerOut && start >= 0;
        job.outputStart = job.placed ? static_cast<std::uint64_t>(start) : 0;
    }
    const LineJobResult result = RunLinePipeline(job, streams);
    if (result.noMemory) {
        ReportNoMemory();
    }
    if (job.placed) {
        // Standard output stands after the records, as if they had been written in order.
        MovePositionTo(STDOUT_FILENO, job.outputStart + result.tally.recordBytes);
        if (result.writeError != 0) {
            streams->output.writeError = result.writeError;
        }
    }
    if (job.inputAtOffsets) {
        MovePositionTo(fd, result.inputEnd);
    }
    if (const int signal = StopSignalCaught()) {
        EndByStopSignalCaught(signal);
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
