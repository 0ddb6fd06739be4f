// quorbel: the MD5 and SHA-1 of every line of a text file, one record per line, ready for a
// spreadsheet to import. Usage: quorbel [inputfile]; without a file it reads standard input.
#include "platform/Interrupts.h"
#include "tool/LineBatch.h"
#include "tool/LinePipeline.h"
#include "tool/LineTool.h"
#include "tool/Record.h"

#include <array>
#include <csignal>
#include <unistd.h>

namespace {

// Raw input waits here until the text-mode reader hands it out a line at a time. The lines of a
// batch are digested where they lie in it, so it holds hundreds of lines even when they are long.
constexpr std::size_t InputBufferSize = 1024 * 1024;
std::array<char, InputBufferSize + TextPadding> InputBuffer; // the reader uses InputBufferSize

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
    LaneBackendInUse();
    const std::size_t threads = ToolThreadCount();
    Tool.showProgress = !OutputAndErrorsShareTerminal();
    Tool.lineBuffer = static_cast<char*>(AllocateBlock(LineBufferSize));
    Tool.lineBuffer[0] = '\0';
    AllocateWorkBuffers();

    int fd = STDIN_FILENO;
    if (argc > 1) {
        fd = OpenInput(argv[1]);
        if (fd < 0) {
            WriteCantOpen(argv[1]);
            PrintUsage(ExitCantOpen);
        }
    }
    TextInput input = MakeToolInput(fd, InputBuffer.data(), InputBufferSize);

    WriteHeader();
    LineCounts counts{0, 0};
    LineBatch batch{}; // kept until the end, as the work buffers are
    if (threads < 2 || !DigestLinesThreaded(&input, threads, &counts)) {
        AllocateLineBatch(&batch);
        counts = DigestLines(&input, &batch);
    }
    if (const int signal = StopSignalCaught()) {
        EndByStopSignalCaught(signal);
    }
    WriteTotals(counts.records, counts.emptyLines);
    int status = ExitSuccess;
    if (input.readError != 0) {
        WriteReadError(input.readError);
        status = ExitReadError;
    }
    ::close(fd);
    EndProgram(status);
}
