// Generic7's file routines: opening for reading across the two code pages, blocks, the two
// dialogs, the output file with its prompt and its two attempts, cutting at the end-of-file mark,
// and the listing search. Prompts and dialogs run in child processes on a pseudo-terminal;
// every ending of the program is checked for its status and its exact stderr.
#include "util/Generic7Files.h"

#include "util/Generic7.h"

#include "tests/support/Terminal.h"
#include "tests/support/WorkingFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testing::Eq;
using testing::ExitedWithCode;

// Both access bits together. Hold passes them with ShareRead only, and the tests below show that
// while such a handle stays open, later opens of that file fail.
constexpr std::uint32_t ReadWrite = AccessRead | AccessWrite;

// What OpenOutputFile writes around the key it reads, for an existing file `name`.
std::string Prompt(const std::string& name) {
    // EXPECT_EXIT compares stderr with Eq, so each character and blank line here must match what
    // OpenOutputFile writes. A case that asks again expects this block once per showing, joined
    // end to end.
    return "\n\n" + name +
           " aleady exists\n"
           "Do you wish to overwrite Y\n"
           "Do you wish to abort     Q\n"
           "Do you wish to append    A\n"
           "Enter a Y, Q, or A \n\n";
}

// The output dialog as it shows on stderr when there is no terminal, up to where it reads.
constexpr const char* OutputDialogOnStderr =
    "\nOutput File Selection\nFiles of type: All Files (*.*)\nFile name: ";

// Each test works inside its own folder. Relative names such as "out.dat" land there, and messages
// or dialog defaults that show a chosen name show it as dir followed by that name.
class Generic7FilesTest : public WorkingFolderTest {
protected:
    Generic7FilesTest() : WorkingFolderTest("generic7_files_") {}

    // Reads until ReadBlock gives 0, which covers both the end of the file and a handle that
    // cannot be read. The handle stays open for the caller to close.
    static std::string ReadAll(FileHandle handle) {
        std::string bytes;
        char buffer[65536];
        while (const std::uint32_t got = ReadBlock(handle, buffer, sizeof buffer)) {
            bytes.append(buffer, got);
        }
        return bytes;
    }

    // A file held open for writing, as another program's output would be.
    static FileHandle Hold(const std::string& name) {
        // OpenExisting means the file must be written first. Every caller asserts the handle is
        // valid before relying on the hold.
        return OpenFileHandle(name.c_str(), ReadWrite, ShareRead, OpenExisting, AttributeNormal);
    }
};

// --- OpenForReading ---

TEST_F(Generic7FilesTest, OpenForReadingTriesAnsiThenOem) {
    Write("plain", "plain");
    Write("caf\xC3\xA9", "cafe"); // café in UTF-8; "caf\x82" in code page 437
    // oemAtEntry picks the name mode set just before the call. ansiAfter is the mode expected once
    // it returns, whether or not the open worked.
    struct Case {
        const char* what;
        bool oemAtEntry;
        const char* name;
        const char* content; // null: the open fails
        bool ansiAfter;
    };
    const Case cases[] = {
        {"ASCII under ANSI", false, "plain", "plain", true},
        {"ASCII under OEM: the first attempt wins, ANSI stays", true, "plain", "plain", true},
        {"UTF-8 name under ANSI", false, "caf\xC3\xA9", "cafe", true},
        {"OEM-only name from ANSI: second attempt, ANSI back", false, "caf\x82", "cafe", true},
        {"OEM-only name from OEM: second attempt, OEM stays", true, "caf\x82", "cafe", false},
        {"missing name from ANSI", false, "missing", nullptr, true},
        {"missing name from OEM", true, "missing", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The mode is set anew each round because OpenForReading changes it. Traced rule: a name
        // that opens at the first, ANSI, attempt leaves ANSI; otherwise the OEM attempt follows
        // and the mode returns to what it was on entry. So "caf\x82" entered under OEM fails as
        // ANSI, opens as OEM and leaves OEM, while "plain" entered under OEM opens as ANSI and
        // leaves ANSI.
        c.oemAtEntry ? SetFileNamesToOem() : SetFileNamesToAnsi();
        const FileHandle handle = OpenForReading(c.name, 0);
        EXPECT_EQ(FileNamesAreAnsi(), c.ansiAfter);
        if (c.content == nullptr) {
            EXPECT_EQ(handle, InvalidFileHandle);
            continue;
        }
        ASSERT_NE(handle, InvalidFileHandle);
        EXPECT_EQ(ReadAll(handle), c.content);
        EXPECT_TRUE(CloseFileHandle(handle));
    }
}

// A directory counts as opened: the handle is valid and the first read gives 0. ReadAll would
// therefore hand back an empty string rather than a failure.
TEST_F(Generic7FilesTest, OpenForReadingOpensADirectoryThatGivesNoBytes) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    const FileHandle handle = OpenForReading("sub", 0);
    ASSERT_NE(handle, InvalidFileHandle);
    char buffer[16];
    EXPECT_EQ(ReadBlock(handle, buffer, sizeof buffer), 0u);
    CloseFileHandle(handle);
}

TEST_F(Generic7FilesTest, OpenForReadingIsRefusedWhileAWriterHoldsTheFile) {
    const FileHandle writer = OpenOutputFile("out.dat", 0);
    EXPECT_EQ(OpenForReading("out.dat", 0), InvalidFileHandle);
    // A program whose own open fails falls back to a plain descriptor, which nobody refuses.
    const int fd = OpenDescriptorForReading("out.dat");
    EXPECT_GE(fd, 0);
    CloseDescriptor(fd);
    CloseFileHandle(writer);
    // Once the writer is closed the same open succeeds, so the refusal lasts only as long as the
    // writing handle.
    const FileHandle reader = OpenForReading("out.dat", 0);
    EXPECT_NE(reader, InvalidFileHandle);
    CloseFileHandle(reader);
}

// With the dialog flag, a name that fails brings the input dialog; its name is tried in turn.
TEST_F(Generic7FilesTest, OpenForReadingAsksForAnotherName) {
    // Only chosen.DAT exists. Typing "chosen" works because the dialog adds DAT when no extension
    // is typed, as the dialog test below shows too.
    Write("chosen.DAT", "chosen");
    struct Case {
        const char* what;
        std::string typed;
        std::string expected;
    };
    // \x04 is Ctrl-D, which ends the read on the terminal's line input. The dialog takes this as
    // cancelling, and the open then gives the invalid handle instead of ending the program.
    const Case cases[] = {
        {"a chosen name is opened", "chosen\n", "chosen"},
        {"a cancelled dialog gives no handle", "\x04", "invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh terminal each round keeps keys or text from one case out of the next. The keys
        // are typed before the child starts and wait in the terminal's input.
        PseudoTerminal terminal = OpenPseudoTerminal();
        ASSERT_GE(terminal.master, 0);
        Type(terminal, c.typed);
        const ChildRun run = RunInChild(
            [&] { AdoptTerminal(terminal); },
            [] {
                // missing.dat fails, so with flag 1 the dialog follows, and the name typed there
                // is the one read.
                const FileHandle handle = OpenForReading("missing.dat", 1);
                return handle == InvalidFileHandle ? std::string("invalid") : ReadAll(handle);
            });
        EXPECT_TRUE(ExitedCleanly(run)) << run.status;
        EXPECT_EQ(run.result, c.expected);
        // The dialog writes to the terminal, not to stderr, so its title is looked for in the
        // transcript.
        EXPECT_NE(Transcript(terminal).find("Input File Selection"), std::string::npos);
        ClosePseudoTerminal(terminal);
    }
}

TEST_F(Generic7FilesTest, OpenForReadingGivesUpWhenTheDialogsInputHasEnded) {
    const ChildRun run = RunInChild(
        [&] {
            // stdin comes from an empty file and there is no terminal, so the dialog finds its
            // input already at its end.
            DetachTerminal(dir + "stdin", "");
            // Without a terminal the dialog's text goes to stderr, so it is dropped here. A
            // failing redirect ends the child with 96, a status none of the test's outcomes use.
            if (std::freopen("/dev/null", "w", stderr) == nullptr) { // the dialog's text
                std::_Exit(96);
            }
        },
        [] { return std::to_string(OpenForReading("missing.dat", 1)); });
    EXPECT_TRUE(ExitedCleanly(run)) << run.status;
    EXPECT_EQ(run.result, "-1");
}

TEST_F(Generic7FilesTest, OpenForReadingEndsAfterThreeFailedNames) {
    Write("held.DAT", "held");
    // Each typed name is found but cannot be opened while held. missing.dat, then held.DAT twice,
    // makes three failures, and the program ends naming the last path in full.
    const FileHandle held = Hold("held.DAT");
    ASSERT_NE(held, InvalidFileHandle);
    PseudoTerminal terminal = OpenPseudoTerminal();
    ASSERT_GE(terminal.master, 0);
    Type(terminal, "held\nheld\n"); // exists, but cannot be opened while held
    EXPECT_EXIT(
        {
            AdoptTerminal(terminal);
            OpenForReading("missing.dat", 1);
        },
        ExitedWithCode(1),
        Eq("\nSource file: Generic7, Line 1038 Can't open input file " + dir + "held.DAT, BYE\n"));
    ClosePseudoTerminal(terminal);
    CloseFileHandle(held);
}

// --- Blocks ---

TEST_F(Generic7FilesTest, BlocksGoOutAndComeBackWhole) {
    // A period of 251 does not divide 65536, so a block read from or written to the wrong offset
    // would show as different bytes.
    std::string bytes(100000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    const FileHandle out = OpenOutputFile("blocks.dat", 0);
    EXPECT_EQ(WriteBlock(out, bytes.data(), 70000), 70000u);
    EXPECT_EQ(WriteBlock(out, bytes.data() + 70000, 30000), 30000u);
    // A write of zero bytes reports zero and leaves the file as it is, as the whole-file check
    // below confirms.
    EXPECT_EQ(WriteBlock(out, "", 0), 0u);
    CloseFileHandle(out);

    const FileHandle in = OpenForReading("blocks.dat", 0);
    ASSERT_NE(in, InvalidFileHandle);
    char buffer[65536];
    // A read gives at most the buffer's size: 65536 first, then the 34464 left, then 0.
    EXPECT_EQ(ReadBlock(in, buffer, sizeof buffer), 65536u);
    EXPECT_EQ(ReadBlock(in, buffer, sizeof buffer), 100000u - 65536u);
    EXPECT_EQ(std::string(buffer, 100000 - 65536), bytes.substr(65536));
    EXPECT_EQ(ReadBlock(in, buffer, sizeof buffer), 0u); // the end
    EXPECT_EQ(WriteBlock(in, "x", 1), 0u);               // opened for reading only
    CloseFileHandle(in);
    EXPECT_EQ(Read("blocks.dat"), bytes);

    // Both calls on the invalid handle report 0 bytes rather than failing in some other way.
    EXPECT_EQ(ReadBlock(InvalidFileHandle, buffer, 1), 0u);
    EXPECT_EQ(WriteBlock(InvalidFileHandle, buffer, 1), 0u);
}

// --- The dialogs ---

TEST_F(Generic7FilesTest, EachDialogOffersItsOwnLastChoice) {
    // first.DAT must exist for the input dialog to accept "first". The Enter typed next takes the
    // bracketed default.
    Write("first.DAT", "");
    PseudoTerminal terminal = OpenPseudoTerminal();
    ASSERT_GE(terminal.master, 0);
    // Input: "first" (DAT is added), then Enter for the default. Output: a new name.
    Type(terminal, "first\n\nresult\n");
    const ChildRun run = RunInChild([&] { AdoptTerminal(terminal); },
                                    [] {
                                        // The second ChooseInputFile gets Enter and returns the
                                        // same pointer as the first, so the name is kept in one
                                        // place between calls.
                                        const char* one = ChooseInputFile();
                                        const std::string first = one ? one : "null";
                                        const char* two = ChooseInputFile();
                                        // The output dialog shows no default, so the input choice
                                        // does not carry over to it. The typed "result" comes back
                                        // without an added extension.
                                        const char* out = ChooseOutputFile();
                                        return first + "|" + (two ? two : "null") + "|" +
                                               (one == two ? "same" : "moved") + "|" +
                                               (out ? out : "null");
                                    });
    EXPECT_TRUE(ExitedCleanly(run)) << run.status;
    EXPECT_EQ(run.result, dir + "first.DAT|" + dir + "first.DAT|same|" + dir + "result");
    const std::string shown = Transcript(terminal);
    const std::string expected[] = {
        "\r\nInput File Selection\r\nFiles of type: All Files (*.*)\r\nFile name: ",
        "\r\nInput File Selection\r\nFiles of type: All Files (*.*)\r\nFile name [" + dir +
            "first.DAT]: ",
        "\r\nOutput File Selection\r\nFiles of type: All Files (*.*)\r\nFile name: ",
    };
    // Each piece is searched from where the one before it was found, so the three must show in
    // this order. The terminal turns each newline into \r\n.
    std::size_t from = 0;
    for (const std::string& piece : expected) {
        from = shown.find(piece, from);
        ASSERT_NE(from, std::string::npos) << piece << "\nin\n" << shown;
    }
    ClosePseudoTerminal(terminal);
}

// --- OpenOutputFile ---

TEST_F(Generic7FilesTest, GivenNameIsReplacedWithoutAPrompt) {
    Write("out.dat", "old contents");
    // Entering under OEM shows that OpenOutputFile leaves the mode ANSI. A given name that exists
    // is replaced with nothing written to stderr.
    SetFileNamesToOem();
    testing::internal::CaptureStderr();
    const FileHandle handle = OpenOutputFile("out.dat", 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(FileNamesAreAnsi());
    ASSERT_NE(handle, InvalidFileHandle);
    EXPECT_EQ(WriteBlock(handle, "new", 3), 3u);
    CloseFileHandle(handle);
    EXPECT_EQ(Read("out.dat"), "new");
}

TEST_F(Generic7FilesTest, GivenNameInAppendModeOpensAtTheEndWithWriteThrough) {
    struct Case {
        const char* what;
        const char* before; // null: no file
        const char* after;
    };
    const Case cases[] = {
        {"an existing file grows", "old", "oldnew"},
        {"a missing file is created", nullptr, "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a known state: the file is removed, then written only when the
        // case has earlier contents.
        std::remove("log.dat");
        if (c.before != nullptr) {
            Write("log.dat", c.before);
        }
        const FileHandle handle = OpenOutputFile("log.dat", 1);
        ASSERT_NE(handle, InvalidFileHandle);
        // The handle is used as a descriptor here. Append mode must carry O_SYNC, so each write
        // goes through to the file.
        EXPECT_EQ(fcntl(static_cast<int>(handle), F_GETFL) & O_SYNC, O_SYNC);
        EXPECT_EQ(WriteBlock(handle, "new", 3), 3u);
        CloseFileHandle(handle);
        EXPECT_EQ(Read("log.dat"), c.after);
    }
}

// A name from the dialog that exists brings the prompt; the key decides.
TEST_F(Generic7FilesTest, PromptKeysOverwriteAppendOrAbort) {
    struct Case {
        const char* name; // as the caller gives it
        const char* keys;
        int status;
        int prompts;       // how often the prompt shows
        const char* after; // the file after "new" was written
    };
    // Traced keys: o, O, y and Y replace the file with "new"; a and A append; n, N, q and Q end
    // the program with 3 and keep "old". In "x\ry" the x and the return each bring the prompt
    // again, so it shows three times before y overwrites. The names "-", "/" and "/x" all lead to
    // the dialog here.
    const Case cases[] = {
        {"-", "o", 0, 1, "new"},  {"-", "O", 0, 1, "new"},    {"-", "y", 0, 1, "new"},
        {"/", "Y", 0, 1, "new"},  {"-", "a", 0, 1, "oldnew"}, {"-", "A", 0, 1, "oldnew"},
        {"-", "n", 3, 1, "old"},  {"-", "N", 3, 1, "old"},    {"-", "q", 3, 1, "old"},
        {"/x", "Q", 3, 1, "old"}, {"-", "x\ry", 0, 3, "new"}, // other keys ask again
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.keys);
        Write("out.dat", "old");
        PseudoTerminal terminal = OpenPseudoTerminal();
        ASSERT_GE(terminal.master, 0);
        // The dialog reads the full path, then the key comes from the same terminal. Only the
        // prompt reaches stderr, because the dialog's text goes to the terminal.
        Type(terminal, dir + "out.dat\n" + c.keys);
        std::string expected;
        for (int i = 0; i < c.prompts; ++i) {
            expected += Prompt(dir + "out.dat");
        }
        EXPECT_EXIT(
            {
                AdoptTerminal(terminal);
                const FileHandle handle = OpenOutputFile(c.name, 0);
                WriteBlock(handle, "new", 3);
                CloseFileHandle(handle);
                ExitProgram(0);
            },
            ExitedWithCode(c.status), Eq(expected));
        // Checked in the parent after the death-test child has ended, so an abort must leave the
        // old contents in place.
        EXPECT_EQ(Read("out.dat"), c.after);
        ClosePseudoTerminal(terminal);
    }
}

TEST_F(Generic7FilesTest, NewNameFromTheDialogNeedsNoPrompt) {
    PseudoTerminal terminal = OpenPseudoTerminal();
    ASSERT_GE(terminal.master, 0);
    // Ctrl-D cancels the first dialog, which then comes again and gets fresh.dat. A name that does
    // not exist yet needs no prompt, so stderr stays empty.
    Type(terminal, "\x04"
                   "fresh.dat\n"); // a cancel first: the dialog comes again
    EXPECT_EXIT(
        {
            AdoptTerminal(terminal);
            WriteBlock(OpenOutputFile("-", 0), "new", 3);
            ExitProgram(0);
        },
        ExitedWithCode(0), Eq(""));
    EXPECT_EQ(Read("fresh.dat"), "new");
    const std::string shown = Transcript(terminal);
    const std::string title = "Output File Selection";
    // The second search starts one byte past the first find, so it succeeds only when the title
    // shows at least twice.
    EXPECT_NE(shown.find(title, shown.find(title) + 1), std::string::npos) << shown;
    ClosePseudoTerminal(terminal);
}

// The first attempt fails on a file that another opener holds; the dialog gives the second name.
TEST_F(Generic7FilesTest, SecondAttemptTakesANameFromTheDialog) {
    const std::string hitReturn = "hit return to choose new output file";
    // Overwrite mode reports a failed open, append mode a failed open-or-create. Both are followed
    // by the hit-return line, and the Enter typed first answers it.
    const std::string openFailed = "\nGeneric7\n957\nerror opening output file held.dat\n";
    const std::string createFailed =
        "\nGeneric7\n930\nerror opening/creating output file held.dat\n";
    struct Case {
        const char* what;
        int append;
        std::string retry; // typed after the Enter for "hit return"
        int status;
        std::string stderrText;
        const char* created; // the file that receives "new", or null
    };
    // Traced: the second name opens unless it is held too, the dialog is cancelled, or, in append
    // mode, the name already exists. Each of those ends the program with 1 and a message naming
    // the second path, or the original held.dat when the dialog was cancelled.
    const Case cases[] = {
        {"overwrite, a new name", 0, "fresh.dat\n", 0, openFailed + hitReturn, "fresh.dat"},
        {"overwrite, an existing name is replaced", 0, "other.dat\n", 0, openFailed + hitReturn,
         "other.dat"},
        {"overwrite, the second name is held too", 0, "held2.dat\n", 1,
         openFailed + hitReturn + "\nGeneric7\n970\nerror opening output file " + dir +
             "held2.dat\n",
         nullptr},
        {"overwrite, the dialog is cancelled", 0, "\x04", 1,
         openFailed + hitReturn + "\nGeneric7\n970\nerror opening output file held.dat\n", nullptr},
        {"append, a new name", 1, "fresh.dat\n", 0, createFailed + hitReturn, "fresh.dat"},
        {"append, only a new file will do", 1, "other.dat\n", 1,
         createFailed + hitReturn + "\nGeneric7\n970\nerror opening output file " + dir +
             "other.dat\n",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // fresh.dat is removed so it is new each round, while held.dat, held2.dat and other.dat
        // are rewritten to "old" and both held files are held anew.
        std::remove("fresh.dat");
        for (const char* name : {"held.dat", "held2.dat", "other.dat"}) {
            Write(name, "old");
        }
        const FileHandle held = Hold("held.dat");
        const FileHandle held2 = Hold("held2.dat");
        ASSERT_NE(held, InvalidFileHandle);
        ASSERT_NE(held2, InvalidFileHandle);
        PseudoTerminal terminal = OpenPseudoTerminal();
        ASSERT_GE(terminal.master, 0);
        Type(terminal, "\n" + c.retry);
        EXPECT_EXIT(
            {
                AdoptTerminal(terminal);
                WriteBlock(OpenOutputFile("held.dat", c.append), "new", 3);
                ExitProgram(0);
            },
            ExitedWithCode(c.status), Eq(c.stderrText));
        // Whatever the second attempt does, the held file keeps its contents.
        EXPECT_EQ(Read("held.dat"), "old");
        if (c.created != nullptr) {
            EXPECT_EQ(Read(c.created), "new");
        }
        ClosePseudoTerminal(terminal);
        CloseFileHandle(held);
        CloseFileHandle(held2);
    }
}

// Without a terminal, stdin at its end can answer neither the dialog nor the prompt.
TEST_F(Generic7FilesTest, EndedInputEndsTheProgram) {
    Write("out.dat", "old");
    Write("held.dat", "old");
    const FileHandle held = Hold("held.dat");
    ASSERT_NE(held, InvalidFileHandle);
    const std::string dialog = OutputDialogOnStderr;
    struct Case {
        const char* what;
        std::string input;
        int status;
        std::string stderrText;
    };
    // Traced for the third case: held.dat exists, so the prompt shows and o overwrites, but the
    // open fails because the file is held. The newline answers hit return, and the retry's dialog
    // offers held.dat as default but gets no name, so the program ends with 1. With a name but no
    // key, the program ends with 3, as an abort does.
    const Case cases[] = {
        {"no name can come", "", 1, dialog + "\n\nGeneric7\n970\nerror opening output file -\n"},
        {"no key can come", "out.dat\n", 3, dialog + Prompt(dir + "out.dat")},
        // The messages name the path that was chosen, never the "-".
        {"the retry's dialog gets no name", "held.dat\no\n", 1,
         dialog + Prompt(dir + "held.dat") + "\nGeneric7\n957\nerror opening output file " + dir +
             "held.dat\nhit return to choose new output file" +
             "\nOutput File Selection\nFiles of type: All Files (*.*)\nFile name [" + dir +
             "held.dat]: \n\nGeneric7\n970\nerror opening output file " + dir + "held.dat\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                DetachTerminal(dir + "stdin", c.input);
                OpenOutputFile("-", 0);
            },
            ExitedWithCode(c.status), Eq(c.stderrText));
        // In no case does an ending change either file.
        EXPECT_EQ(Read("out.dat"), "old");
        EXPECT_EQ(Read("held.dat"), "old");
    }
    CloseFileHandle(held);
}

// --- TruncateAtEofMark ---

TEST_F(Generic7FilesTest, TruncatesAtTheFirstMark) {
    // A mark at byte 70000 lies past the first 65536 bytes, so it is found only if the search goes
    // beyond the first block.
    std::string longFile(100000, '\0');
    for (std::size_t i = 0; i < longFile.size(); ++i) {
        longFile[i] = static_cast<char>('a' + i % 26);
    }
    longFile[70000] = '\x1A';
    struct Case {
        const char* what;
        std::string before;
        std::string after;
    };
    // Traced: "abc\x1Adefghijk" has its mark at index 3 and is cut to 3 bytes. A 0x00 counts as a
    // mark too, so "ab\0cd\x1A..." is cut at index 2. A 9-byte file is left as it is even with a
    // mark, while a 10-byte one is searched.
    const Case cases[] = {
        {"9 bytes with a Ctrl-Z stay",
         std::string("abcd\x1A"
                     "efgh"),
         std::string("abcd\x1A"
                     "efgh")},
        {"12 bytes, the fourth a Ctrl-Z",
         std::string("abc\x1A"
                     "defghijk"),
         "abc"},
        {"a first byte 0x00 leaves nothing", std::string("\0abcdefghij", 11), ""},
        {"10 bytes without a mark stay", "abcdefghij", "abcdefghij"},
        {"10 bytes, the last a Ctrl-Z", std::string("abcdefghi\x1A"), "abcdefghi"},
        {"a NUL before a Ctrl-Z",
         std::string("ab\0cd\x1A"
                     "efghij",
                     12),
         "ab"},
        {"the mark deep in a long file", longFile, longFile.substr(0, 70000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write("t.dat", c.before);
        // A nonzero result marks success here, including when nothing was cut.
        EXPECT_NE(TruncateAtEofMark("t.dat"), 0);
        EXPECT_EQ(Read("t.dat"), c.after);
        // Closed again: a writer can take the file.
        const FileHandle writer = Hold("t.dat");
        // Holding the file afterwards succeeds only if TruncateAtEofMark closed its own handle.
        EXPECT_NE(writer, InvalidFileHandle);
        CloseFileHandle(writer);
    }
}

TEST_F(Generic7FilesTest, TruncateCreatesAMissingFileEmpty) {
    // A missing name is created with no bytes and counts as success.
    EXPECT_NE(TruncateAtEofMark("new.dat"), 0);
    EXPECT_TRUE(FileExists("new.dat"));
    EXPECT_EQ(Read("new.dat"), "");
}

TEST_F(Generic7FilesTest, TruncateChangesNothingWhenTheStatusCannotBeHad) {
    // Under OEM the handle opens "café" but the status query reads the name as it is.
    const std::string content = std::string("abc\x1A") + "0123456789";
    Write("caf\xC3\xA9", content);
    SetFileNamesToOem();
    // The result is still nonzero: a failed status query changes nothing but does not count as
    // failure.
    EXPECT_NE(TruncateAtEofMark("caf\x82"), 0);
    EXPECT_EQ(Read("caf\xC3\xA9"), content);
}

TEST_F(Generic7FilesTest, TruncateEndsWhenTheFileCanBeNeitherOpenedNorCreated) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    Write("held.dat", "abc\x1A"
                      "0123456789");
    const FileHandle held = Hold("held.dat");
    ASSERT_NE(held, InvalidFileHandle);
    // A directory, a held file and a path under folders that do not exist each end the program
    // with 1. The message names the path as given, and the held file keeps its mark and bytes.
    for (const char* name : {"sub", "held.dat", "no/such/dir"}) {
        EXPECT_EXIT(TruncateAtEofMark(name), ExitedWithCode(1),
                    Eq(std::string("\nGeneric7\n392\nerror opening ") + name + "\n"));
    }
    EXPECT_EQ(Read("held.dat"), "abc\x1A"
                                "0123456789");
    CloseFileHandle(held);
}

TEST_F(Generic7FilesTest, FileStatusReportsSizeOrFailure) {
    Write("f", std::string(777, 'x'));
    FileStatus status{};
    // Gives 0 with the size filled in on success, and -1 for a name that does not exist.
    EXPECT_EQ(GetFileStatus("f", &status), 0);
    EXPECT_EQ(status.size, 777);
    EXPECT_EQ(GetFileStatus("missing", &status), -1);
}

// --- FindInListing ---

TEST_F(Generic7FilesTest, FindInListingStopsAtTheFirstEqualName) {
    ASSERT_EQ(mkdir("list", 0755), 0);
    // caf\x80 and cafe both exist, so a pattern byte that matches anything would find either.
    for (const char* name : {"a1", "a2", "a3", "cafe", "caf\x80"}) {
        Write(std::string("list/") + name, "");
    }
    struct Case {
        std::string pattern;
        const char* wanted;
        int result;
        const char* record; // what the record holds afterwards
    };
    // Results: 1 when nothing matches or the pattern is too long, with the record untouched.
    // Otherwise 0, with the record holding the first equal name or, when none is equal, the last
    // entry walked. Length: the 5 bytes of "list/" plus 1034 stars make 1039, which is accepted;
    // 1040 is refused.
    const Case cases[] = {
        {"list/zz*", "zz", 1, "untouched"},
        {"list/a*", "a1", 0, "a1"}, // the first entry
        {"list/a*", "a2", 0, "a2"}, // the walk stops there
        {"list/a*", "A2", 0, "a3"}, // case counts: no entry, so the last one
        {"list/a*", "zz", 0, "a3"},
        {"list/caf\xE9", "cafe", 0, "cafe"},    // 0xE9 is any byte
        {"list/caf\x81", "cafe", 0, "cafe"},    // so is 0x81
        {"list/caf\x80", "cafe", 0, "caf\x80"}, // 0x80 stays itself: "cafe" is not listed
        {"list/" + std::string(1034, '*'), "a3", 0, "a3"}, // 1039 bytes fit
        {"list/" + std::string(1035, '*'), "a3", 1, "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 12) + " " + c.wanted);
        // OEM is set before each case so the switch to ANSI can be seen. The switch happens only
        // when the pattern is accepted, which is why a refused 1040-byte pattern leaves OEM.
        SetFileNamesToOem();
        FindRecord record{};
        std::strcpy(record.fileName, "untouched");
        EXPECT_EQ(FindInListing(c.pattern.c_str(), &record, c.wanted), c.result);
        EXPECT_STREQ(record.fileName, c.record);
        EXPECT_EQ(FileNamesAreAnsi(), c.pattern.size() < 1040); // set before the listing
    }
}

} // namespace
