#include "util/Generic7Files.h"

#include "platform/Dialogs.h"
#include "util/Generic7.h"
#include "util/Generic7Units.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Diagnostics of this unit: lines and formats.
constexpr int ErrorOpeningLine = 392;
constexpr const char* ErrorOpeningFormat = "\n%s\n%d\nerror opening %s\n";
constexpr int ErrorCreatingOutputLine = 930;
constexpr const char* ErrorCreatingOutputFormat =
    "\n%s\n%d\nerror opening/creating output file %s\n";
constexpr int ErrorOpeningOutputLine = 957;
constexpr int OutputAttemptsFailedLine = 970;
constexpr const char* ErrorOpeningOutputFormat = "\n%s\n%d\nerror opening output file %s\n";
constexpr int InputPassesFailedLine = 1038;
constexpr const char* InputPassesFailedFormat =
    "\nSource file: %s, Line %d Can't open input file %s, BYE\n";

// The overwrite prompt and the request before the second attempt.
constexpr const char* AlreadyExistsFormat = "\n\n%s aleady exists\n";
constexpr const char* PromptLines[] = {
    "Do you wish to overwrite Y\n",
    "Do you wish to abort     Q\n",
    "Do you wish to append    A\n",
    "Enter a Y, Q, or A ",
};
constexpr const char* AfterKeyText = "\n\n";
constexpr const char* HitReturnText = "hit return to choose new output file";

// Opening for reading: a directory opens too, and the attributes read-only, hidden and system.
constexpr std::uint32_t ReadingFlags =
    FlagOpenDirectory | AttributeReadOnly | AttributeHidden | AttributeSystem;
constexpr std::uint32_t ReadWrite = AccessRead | AccessWrite;
constexpr std::uint32_t AppendFlags = FlagWriteThrough | AttributeNormal;

// The dialogs' records and buffers, kept for the life of the process; the name buffers are never
// cleared, so each dialog offers the name last chosen in it.
constexpr std::uint32_t PathBytes = 260;
// Each literal's own final NUL is the empty string that ends the list of pairs.
constexpr char InputFilter[] = "All Files (*.*)\0*.*\0Data Files (*.DAT)\0*.DAT\0";
constexpr char OutputFilter[] = "All Files (*.*)\0*.*\0Data Files (*.OUT)\0*.OUT\0";
FileDialogRecord inputDialog{};
char inputFileName[PathBytes];
char inputFileTitle[PathBytes];
FileDialogRecord outputDialog{};
char outputFileName[PathBytes];
char outputFileTitle[PathBytes];

// The listing pattern buffer: 260 units of four bytes, obtained on first use.
constexpr std::int32_t PatternUnits = 260;
constexpr std::size_t PatternBytes = 4 * PatternUnits;
char* patternBuffer = nullptr;

const char* Choose(FileDialogRecord& dialog, const char* filter, char* fileName, char* fileTitle,
                   const char* title, const char* defaultExtension, std::uint32_t flags) {
    dialog.filter = filter;
    dialog.filterIndex = 1;
    dialog.fileName = fileName;
    dialog.fileNameSize = PathBytes;
    dialog.fileTitle = fileTitle;
    dialog.fileTitleSize = PathBytes;
    dialog.initialDirectory = nullptr;
    dialog.title = title;
    dialog.defaultExtension = defaultExtension;
    dialog.flags = flags;
    return ShowOpenDialog(&dialog) ? fileName : nullptr;
}

// The two attempts of OpenForReading: ANSI, then OEM; the setting goes back to ANSI only when it
// was ANSI at entry.
FileHandle OpenInEitherCodePage(const char* name) {
    const bool wasAnsi = FileNamesAreAnsi();
    if (!wasAnsi) {
        SetFileNamesToAnsi();
    }
    FileHandle handle = OpenFileHandle(name, AccessRead, ShareRead, OpenExisting, ReadingFlags);
    if (handle == InvalidFileHandle) {
        SetFileNamesToOem();
        handle = OpenFileHandle(name, AccessRead, ShareRead, OpenExisting, ReadingFlags);
        if (wasAnsi) {
            SetFileNamesToAnsi();
        }
    }
    return handle;
}

[[noreturn]] void OutputAttemptsFailed(const char* name) {
    WriteDiagnostic(ErrorOpeningOutputFormat, Generic7SourceName, OutputAttemptsFailedLine, name);
    ExitProgram(ExitUserAborted);
}

// Asks what to do with the existing file `name` until a key of the table comes. Returns the new
// append flag, or ends the program at the abort key. Input that has ended can never answer, and
// leaving the file alone is the only safe reading of that, so it counts as the abort key.
int AskOverwriteOrAppend(const char* name) {
    while (true) {
        std::fprintf(stderr, AlreadyExistsFormat, name);
        for (const char* line : PromptLines) {
            std::fputs(line, stderr);
        }
        std::fflush(stderr);
        const int key = ReadKeyWithoutEcho();
        std::fputs(AfterKeyText, stderr);
        switch (key) {
        case 'Y':
        case 'y':
        case 'O':
        case 'o':
            return 0;
        case 'A':
        case 'a':
            return 1;
        case 'N':
        case 'n':
        case 'Q':
        case 'q':
            ExitProgram(ExitOutputFile);
        default:
            if (key < 0 && DialogInputHasEnded()) {
                ExitProgram(ExitOutputFile);
            }
        }
    }
}

} // namespace

FileHandle OpenForReading(const char* name, int dialogFlag) {
    FileHandle handle = OpenInEitherCodePage(name);
    if (dialogFlag == 0) {
        return handle;
    }
    for (int passes = 1; handle == InvalidFileHandle; ++passes) {
        if (passes > 2) {
            WriteDiagnostic(InputPassesFailedFormat, Generic7SourceName, InputPassesFailedLine,
                            name);
            ExitProgram(ExitUserAborted);
        }
        name = ChooseInputFile();
        if (name == nullptr) {
            return InvalidFileHandle;
        }
        handle = OpenInEitherCodePage(name);
    }
    return handle;
}

std::uint32_t ReadBlock(FileHandle handle, void* buffer, std::uint32_t count) {
    std::uint32_t bytesRead = 0;
    return ReadFromHandle(handle, buffer, count, &bytesRead) ? bytesRead : 0;
}

std::uint32_t WriteBlock(FileHandle handle, const void* buffer, std::uint32_t count) {
    std::uint32_t bytesWritten = 0;
    return WriteToHandle(handle, buffer, count, &bytesWritten) ? bytesWritten : 0;
}

const char* ChooseInputFile() {
    return Choose(inputDialog, InputFilter, inputFileName, inputFileTitle, "Input File Selection",
                  "DAT", OFN_FILEMUSTEXIST);
}

const char* ChooseOutputFile() {
    return Choose(outputDialog, OutputFilter, outputFileName, outputFileTitle,
                  "Output File Selection", nullptr, 0);
}

FileHandle OpenOutputFile(const char* name, int append) {
    const char* chosen = name[0] == '-' || name[0] == '/' ? nullptr : name;
    while (chosen == nullptr) {
        chosen = ChooseOutputFile();
        if (chosen == nullptr) {
            // Showing the dialog again would wait for ever on input that has ended.
            if (DialogInputHasEnded()) {
                OutputAttemptsFailed(name);
            }
            continue;
        }
        if (append == 0 && FileExists(chosen)) {
            append = AskOverwriteOrAppend(chosen);
        }
    }

    SetFileNamesToAnsi();
    const std::uint32_t flags = append != 0 ? AppendFlags : AttributeNormal;
    FileHandle handle = InvalidFileHandle;
    if (append != 0) {
        handle = OpenFileHandle(chosen, ReadWrite, ShareRead, OpenExisting, flags);
        if (handle == InvalidFileHandle) {
            handle = OpenFileHandle(chosen, ReadWrite, ShareRead, CreateNew, flags);
        }
    } else {
        handle = OpenFileHandle(chosen, ReadWrite, ShareRead, CreateAlways, flags);
    }

    if (handle == InvalidFileHandle) {
        if (append != 0) {
            WriteDiagnostic(ErrorCreatingOutputFormat, Generic7SourceName, ErrorCreatingOutputLine,
                            chosen);
        } else {
            WriteDiagnostic(ErrorOpeningOutputFormat, Generic7SourceName, ErrorOpeningOutputLine,
                            chosen);
        }
        std::fputs(HitReturnText, stderr);
        std::fflush(stderr);
        std::getchar();
        // A cancelled dialog leaves nothing to try: the second attempt fails on the first name.
        const char* retry = ChooseOutputFile();
        if (retry == nullptr) {
            OutputAttemptsFailed(chosen);
        }
        chosen = retry;
        // In append mode only a new file will do now.
        handle = OpenFileHandle(chosen, ReadWrite, ShareRead,
                                append != 0 ? CreateNew : CreateAlways, flags);
        if (handle == InvalidFileHandle) {
            OutputAttemptsFailed(chosen);
        }
    }

    if (append != 0) {
        SetHandlePosition(handle, 0, 0, MoveFromEnd);
    }
    return handle;
}

int TruncateAtEofMark(const char* name) {
    FileHandle handle = OpenFileHandle(name, ReadWrite, ShareRead, OpenExisting, AttributeNormal);
    if (handle == InvalidFileHandle) {
        handle = OpenFileHandle(name, ReadWrite, ShareRead, CreateNew, AttributeNormal);
    }
    if (handle == InvalidFileHandle) {
        WriteDiagnostic(ErrorOpeningFormat, Generic7SourceName, ErrorOpeningLine, name);
        ExitProgram(ExitUserAborted);
    }

    // Files under 10 bytes are left alone; so is any file whose size or bytes were not had.
    FileStatus status{};
    if (GetFileStatus(name, &status) != 0 || status.size < 10) {
        return CloseFileHandle(handle) ? 1 : 0;
    }
    const auto size = static_cast<std::uint32_t>(status.size);
    auto* bytes = static_cast<unsigned char*>(AllocBuffer(UnitsFor(size)));
    std::uint32_t bytesRead = 0;
    if (SetHandlePosition(handle, 0, 0, MoveFromStart) == 0 &&
        ReadFromHandle(handle, bytes, size, &bytesRead)) {
        std::uint32_t stop = 0;
        while (stop < bytesRead && bytes[stop] != 0x1A && bytes[stop] != 0x00) {
            ++stop;
        }
        // Without a mark the end stays where it is: cutting at the bytes read would drop
        // whatever was appended after the size was queried.
        if (stop < bytesRead) {
            SetHandlePosition(handle, stop, 0, MoveFromStart);
            SetEndOfHandle(handle);
        }
    }
    // The block is as large as the file and of no use after this call.
    std::free(bytes);
    return CloseFileHandle(handle) ? 1 : 0;
}

int GetFileStatus(const char* name, FileStatus* status) {
    return QueryFileStatus(name, status);
}

int FindInListing(const char* pattern, FindRecord* record, const char* wanted) {
    if (patternBuffer == nullptr) {
        patternBuffer = static_cast<char*>(AllocBuffer(PatternUnits));
    }
    const std::size_t length = std::strlen(pattern);
    if (length >= PatternBytes) {
        return 1;
    }
    std::memcpy(patternBuffer, pattern, length + 1);
    // Bytes above 0x80 may stand for other characters in the names on disk; let them match any.
    for (std::size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(patternBuffer[i]) > 0x80) {
            patternBuffer[i] = '?';
        }
    }
    SetFileNamesToAnsi();
    const FindHandle listing = FindFirstEntry(patternBuffer, record);
    if (listing == InvalidFindHandle) {
        return 1;
    }
    while (std::strcmp(record->fileName, wanted) != 0 && FindNextEntry(listing, record)) {
    }
    CloseFind(listing);
    return 0;
}
