// quorbel: the MD5 and SHA-1 of every line of a text file, one record per line, ready for a
// spreadsheet to import. Usage: quorbel [inputfile]; without a file it reads standard input.
#include "tool/LineTool.h"

#include <array>
#include <csignal>
#include <unistd.h>

namespace {

// Raw input waits here until the text-mode reader hands it out a line at a time.
constexpr std::size_t InputBufferSize = 64 * 1024;
std::array<char, InputBufferSize> InputBuffer;

} // namespace

int main(int argc, char** argv) {
    // A reader that went away (quorbel big.txt | head) ends the tool quietly, as any filter.
    std::signal(SIGPIPE, SIG_DFL);

    if (argc > 1 && IsUsageRequest(argv[1])) {
        PrintUsage(ExitSuccess);
    }
    LineBuffer = static_cast<char*>(AllocateBlock(LineBufferSize));
    char* const line = LineBuffer;
    line[0] = '\0';
    AllocateWorkBuffers();

    int fd = STDIN_FILENO;
    if (argc > 1) {
        fd = OpenInput(argv[1]);
        if (fd < 0) {
            WriteCantOpen(argv[1]);
            PrintUsage(ExitCantOpen);
        }
    }
    TextInput input = MakeToolInput(fd, InputBuffer.data(), InputBuffer.size());

    WriteHeader();
    std::int32_t records = 0;
    std::int32_t emptyLines = 0;
    while (TextReadLine(&input, line, LineReadCount) > 0) {
        // Counted up to the first NUL, a line of 0 or 1 bytes gets no record.
        if (line[0] == '\0' || line[1] == '\0') {
            emptyLines = static_cast<std::int32_t>(static_cast<std::uint32_t>(emptyLines) + 1);
        } else {
            records = HashLine(line);
        }
        if (ToolOutput.writeError != 0) {
            break; // EndProgram reports it
        }
    }
    WriteTotals(records, emptyLines);
    int status = ExitSuccess;
    if (input.readError != 0) {
        WriteReadError(input.readError);
        status = ExitReadError;
    }
    ::close(fd);
    EndProgram(status);
}
