// The platform's file layer and terminal dialogs: dispositions, directories, two-half positioning,
// share locks within and across processes, the file-name code page against the C library's own
// CP437 converter, listings, the plain descriptor functions, and the dialog and key on a
// pseudo-terminal.
#include "platform/Files.h"
#include "platform/Dialogs.h"

#include "tests/support/Terminal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Most tests open with this access pair and ShareRead; the share-mode tests show that such a
// handle counts as a writer, so a later open that does not share writing is refused.
constexpr std::uint32_t ReadWrite = AccessRead | AccessWrite;

// Each test gets a fresh directory under the test temporary directory, deleted again in TearDown.
// The file-name code page is set to ANSI at both ends because the setting outlasts a test, so a
// test that switches to OEM would otherwise change how later tests' names are read.
class FilesTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the XXXXXX in the buffer it is given, so after the call `pattern`
        // holds the name of the directory it created.
        std::string pattern = testing::TempDir() + "files_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // The trailing '/' lets Path simply append a name; tests that need the directory itself
        // strip this character again to get `base`.
        dir = pattern + "/";
        SetFileNamesToAnsi();
    }
    void TearDown() override {
        SetFileNamesToAnsi();
        // A recursive shell removal also takes away files made read-only and names that are not
        // valid UTF-8; a nonzero exit status fails the test that has just run.
        const std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // Only joins strings. The bytes reach the platform layer as they are, so under OEM it is the
    // layer that translates them, not this helper.
    std::string Path(const std::string& name) const { return dir + name; }

    void Write(const std::string& name, const std::string& bytes) const {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the next call. It bypasses the platform layer, and its name is stored as
        // the raw bytes given.
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }

    std::string Read(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        // Reads the whole file in binary mode; a missing file yields an empty string instead of an
        // error.
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Stops at the first failed read or the first read that returns nothing. Example: 1000 bytes
    // take 143 reads (142 of 7 bytes, one of 6) plus a final one returning 0. An invalid handle
    // fails on its first read and yields "".
    static std::string ReadAll(FileHandle handle) {
        std::string bytes;
        char buffer[7]; // small, so that reads come in several pieces
        std::uint32_t got = 0;
        while (ReadFromHandle(handle, buffer, sizeof buffer, &got) && got > 0) {
            bytes.append(buffer, got);
        }
        return bytes;
    }

    // Every entry that `pattern` lists, in the listing's order; none when it lists nothing.
    static std::vector<std::string> List(const std::string& pattern) {
        std::vector<std::string> names;
        FindRecord record{};
        // On success the record already holds the first entry, which is why the loop below is a
        // do-while.
        const FindHandle listing = FindFirstEntry(pattern.c_str(), &record);
        // A refused pattern gives no handle, so nothing is closed and the caller sees an empty
        // list.
        if (listing == InvalidFindHandle) {
            return names;
        }
        do {
            names.push_back(record.fileName);
        } while (FindNextEntry(listing, &record));
        // The record keeps the last entry once the listing has run out.
        EXPECT_EQ(names.back(), record.fileName);
        // Every listing handle must close successfully; the test fails if it does not.
        EXPECT_TRUE(CloseFind(listing));
        return names;
    }

    std::string dir;
};

// --- Opening by disposition ---

TEST_F(FilesTest, DispositionsOpenCreateOrRefuse) {
    // One disposition tried against a file that exists or is absent. `opens` is whether a handle
    // comes back, and `contentAfter` is what the file must then hold.
    struct Case {
        const char* what;
        std::uint32_t disposition;
        bool exists;
        bool opens;
        const char* contentAfter; // null: no file afterwards
    };
    // CreateNew refuses an existing file and leaves it as it was. CreateAlways empties an existing
    // file. OpenExisting never creates one.
    const Case cases[] = {
        {"open a missing file", OpenExisting, false, false, nullptr},
        {"open an existing file", OpenExisting, true, true, "old"},
        {"create a new file", CreateNew, false, true, ""},
        {"create over an existing file", CreateNew, true, false, "old"},
        {"replace a missing file", CreateAlways, false, true, ""},
        {"replace an existing file", CreateAlways, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Resets the state between cases. The result is ignored because the file is often already
        // gone.
        std::remove(Path("f").c_str());
        if (c.exists) {
            Write("f", "old");
        }
        const FileHandle handle =
            OpenFileHandle(Path("f").c_str(), ReadWrite, ShareRead, c.disposition, AttributeNormal);
        EXPECT_EQ(handle != InvalidFileHandle, c.opens);
        if (handle != InvalidFileHandle) {
            EXPECT_TRUE(CloseFileHandle(handle));
        }
        EXPECT_EQ(FileExists(Path("f").c_str()), c.contentAfter != nullptr);
        if (c.contentAfter != nullptr) {
            EXPECT_EQ(Read("f"), c.contentAfter);
        }
    }
}

TEST_F(FilesTest, UnknownDispositionIsRefused) {
    // The test name treats 4 as no known disposition. The open must fail without creating the
    // file, even though write access is asked for.
    EXPECT_EQ(OpenFileHandle(Path("f").c_str(), ReadWrite, 0, 4, 0), InvalidFileHandle);
    EXPECT_FALSE(FileExists(Path("f").c_str()));
}

TEST_F(FilesTest, DirectoryOpensForReadingOnlyWithFlagOpenDirectory) {
    ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
    const std::string d = Path("d");

    // Directories open only with FlagOpenDirectory and read access. Reading such a handle fails,
    // and it also sets the count to 0.
    const FileHandle handle =
        OpenFileHandle(d.c_str(), AccessRead, ShareRead, OpenExisting, FlagOpenDirectory);
    ASSERT_NE(handle, InvalidFileHandle);
    char buffer[16];
    // Starts at 99 so the test can see that the failing read still wrote 0.
    std::uint32_t got = 99;
    EXPECT_FALSE(ReadFromHandle(handle, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(CloseFileHandle(handle));

    // Without the flag the refusal reports EISDIR in errno. With the flag but with write access
    // the open is refused as well.
    EXPECT_EQ(OpenFileHandle(d.c_str(), AccessRead, ShareRead, OpenExisting, 0), InvalidFileHandle);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(OpenFileHandle(d.c_str(), ReadWrite, ShareRead, OpenExisting, FlagOpenDirectory),
              InvalidFileHandle);
}

TEST_F(FilesTest, FlagsAndAttributesReachTheSystem) {
    // Write-through asks for synchronous writes.
    const FileHandle through =
        OpenFileHandle(Path("sync").c_str(), ReadWrite, ShareRead, CreateNew, FlagWriteThrough);
    ASSERT_NE(through, InvalidFileHandle);
    // The test treats a FileHandle as a descriptor by casting it to int. O_SYNC is compared as a
    // whole because on Linux it is more than one bit.
    EXPECT_EQ(fcntl(static_cast<int>(through), F_GETFL) & O_SYNC, O_SYNC);
    const FileHandle plain =
        OpenFileHandle(Path("plain").c_str(), ReadWrite, ShareRead, CreateNew, AttributeNormal);
    ASSERT_NE(plain, InvalidFileHandle);
    EXPECT_EQ(fcntl(static_cast<int>(plain), F_GETFL) & O_SYNC, 0);
    CloseFileHandle(through);
    CloseFileHandle(plain);

    // A file created read-only has no write permission bits.
    const FileHandle readOnly =
        OpenFileHandle(Path("ro").c_str(), ReadWrite, ShareRead, CreateNew, AttributeReadOnly);
    ASSERT_NE(readOnly, InvalidFileHandle);
    CloseFileHandle(readOnly);
    // `struct` is needed here because `stat` also names the function called below.
    struct stat status {};
    ASSERT_EQ(stat(Path("ro").c_str(), &status), 0);
    // 0222 covers the write bits of owner, group and others. Although the handle was opened
    // ReadWrite, the created file must have none of them.
    EXPECT_EQ(status.st_mode & 0222, 0u);
}

// --- Reading, writing, positioning, cutting ---

TEST_F(FilesTest, ReadsAndWritesThroughAHandle) {
    std::string bytes(1000, '\0');
    // The pattern repeats every 251 bytes, so it covers zero and high bytes and does not line up
    // with the 7-byte reads in ReadAll. A piece stored at the wrong offset would show up as a
    // mismatch.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    const FileHandle handle =
        OpenFileHandle(Path("f").c_str(), ReadWrite, ShareRead, CreateNew, AttributeNormal);
    ASSERT_NE(handle, InvalidFileHandle);
    std::uint32_t written = 0;
    EXPECT_TRUE(WriteToHandle(handle, bytes.data(), 1000, &written));
    EXPECT_EQ(written, 1000u);
    // The return value is the new position as a 64-bit number; here it rewinds to 0 so the whole
    // file can be read back.
    EXPECT_EQ(SetHandlePosition(handle, 0, 0, MoveFromStart), 0);
    EXPECT_EQ(ReadAll(handle), bytes);

    // At the end a read succeeds with nothing.
    char byte;
    std::uint32_t got = 99;
    EXPECT_TRUE(ReadFromHandle(handle, &byte, 1, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(CloseFileHandle(handle));

    // A handle opened for reading only refuses to write.
    const FileHandle reader =
        OpenFileHandle(Path("f").c_str(), AccessRead, ShareRead, OpenExisting, 0);
    ASSERT_NE(reader, InvalidFileHandle);
    // The refusal also reports 0 bytes written, and the content check at the end shows the file
    // kept its bytes.
    EXPECT_FALSE(WriteToHandle(reader, "x", 1, &written));
    EXPECT_EQ(written, 0u);
    CloseFileHandle(reader);
    EXPECT_EQ(Read("f"), bytes);
}

// Each call reports failure in its own form: false from the boolean calls and -1 from positioning.
TEST_F(FilesTest, InvalidHandleFailsEverywhere) {
    char byte = 0;
    std::uint32_t count = 0;
    EXPECT_FALSE(ReadFromHandle(InvalidFileHandle, &byte, 1, &count));
    EXPECT_FALSE(WriteToHandle(InvalidFileHandle, &byte, 1, &count));
    EXPECT_EQ(SetHandlePosition(InvalidFileHandle, 0, 0, MoveFromStart), -1);
    EXPECT_FALSE(SetEndOfHandle(InvalidFileHandle));
    EXPECT_FALSE(CloseFileHandle(InvalidFileHandle));
}

// The offset is high<<32 | low, read as a signed 64-bit number. 0xFFFFFFFF/0xFFFFFFFF is -1, so
// from 15 it gives 14. 0xFFFFFFF6 with an all-ones high half is -10, so from the end of 100 it
// gives 90. The low half alone is never sign-extended: 0x80000000 stays +2^31.
TEST_F(FilesTest, PositionsByTwoHalvesFromEachOrigin) {
    Write("f", std::string(100, 'x'));
    const FileHandle handle =
        OpenFileHandle(Path("f").c_str(), ReadWrite, ShareRead, OpenExisting, 0);
    ASSERT_NE(handle, InvalidFileHandle);
    struct Case {
        const char* what;
        std::uint32_t low, high, method;
        std::int64_t expected; // the new position, or -1 when it stays where it was
    };
    const Case cases[] = {
        {"from the start", 10, 0, MoveFromStart, 10},
        {"forward from here", 5, 0, MoveFromCurrent, 15},
        {"back from here: -1 as two halves", 0xFFFFFFFFu, 0xFFFFFFFFu, MoveFromCurrent, 14},
        {"the end", 0, 0, MoveFromEnd, 100},
        {"back from the end", 0xFFFFFFF6u, 0xFFFFFFFFu, MoveFromEnd, 90},
        {"the high half counts 2^32", 5, 1, MoveFromStart, (std::int64_t{1} << 32) + 5},
        {"low half alone above 2^31", 0x80000000u, 0, MoveFromStart, 0x80000000},
        {"before the start", 0xFFFFFFFFu, 0xFFFFFFFFu, MoveFromStart, -1},
        {"2^63 is negative", 0, 0x80000000u, MoveFromStart, -1},
        {"no such origin", 0, 0, 3, -1},
    };
    // Tracks where the handle should be. A refused move returns -1 and must leave the position
    // unchanged, so `here` is only updated on success.
    std::int64_t here = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SetHandlePosition(handle, c.low, c.high, c.method), c.expected);
        if (c.expected >= 0) {
            here = c.expected;
        }
        // A zero move from the current position reads the position without changing it.
        EXPECT_EQ(SetHandlePosition(handle, 0, 0, MoveFromCurrent), here);
    }
    CloseFileHandle(handle);
}

// SetEndOfHandle cuts or extends the file at the current position. Cutting at 4 leaves "0123";
// moving to 6 and setting the end again adds two zero bytes. The file is read back through a
// separate stream each time.
TEST_F(FilesTest, EndOfFileFollowsThePosition) {
    Write("f", "0123456789");
    const FileHandle handle =
        OpenFileHandle(Path("f").c_str(), ReadWrite, ShareRead, OpenExisting, 0);
    ASSERT_NE(handle, InvalidFileHandle);
    ASSERT_EQ(SetHandlePosition(handle, 4, 0, MoveFromStart), 4);
    EXPECT_TRUE(SetEndOfHandle(handle));
    EXPECT_EQ(Read("f"), "0123");
    ASSERT_EQ(SetHandlePosition(handle, 6, 0, MoveFromStart), 6);
    EXPECT_TRUE(SetEndOfHandle(handle));
    EXPECT_EQ(Read("f"), std::string("0123\0\0", 6));
    CloseFileHandle(handle);
}

// --- Share modes ---

struct Open {
    // The access and share mode of one open in a share-mode case.
    std::uint32_t access;
    std::uint32_t share;
};

// In these rows the second open succeeds when each open's share mode admits the other's access.
// The one exception is two writers, which are refused even when both share writing.
TEST_F(FilesTest, ShareModesConflictBetweenOpensOfOneProcess) {
    struct Case {
        const char* what;
        Open first;
        Open second;
        bool secondOpens;
    };
    constexpr std::uint32_t ShareBoth = ShareRead | ShareWrite;
    const Case cases[] = {
        {"two readers", {AccessRead, ShareRead}, {AccessRead, ShareRead}, true},
        {"reader after a writer", {ReadWrite, ShareRead}, {AccessRead, ShareRead}, false},
        {"writer after a reader", {AccessRead, ShareRead}, {ReadWrite, ShareRead}, false},
        {"two writers", {ReadWrite, ShareBoth}, {AccessWrite, ShareBoth}, false},
        {"writer after a reader who shares writing",
         {AccessRead, ShareBoth},
         {ReadWrite, ShareRead},
         true},
        {"reader who shares writing after a writer",
         {ReadWrite, ShareRead},
         {AccessRead, ShareBoth},
         true},
    };
    Write("f", "held");
    const std::string f = Path("f");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FileHandle first =
            OpenFileHandle(f.c_str(), c.first.access, c.first.share, OpenExisting, AttributeNormal);
        ASSERT_NE(first, InvalidFileHandle);
        const FileHandle second = OpenFileHandle(f.c_str(), c.second.access, c.second.share,
                                                 OpenExisting, AttributeNormal);
        EXPECT_EQ(second != InvalidFileHandle, c.secondOpens);
        if (second == InvalidFileHandle) {
            // A share conflict is reported as EAGAIN in errno.
            EXPECT_EQ(errno, EAGAIN);
        } else {
            CloseFileHandle(second);
        }
        // Closing the first releases its lock.
        EXPECT_TRUE(CloseFileHandle(first));
        // Once the first handle is closed, the same second open must succeed. This shows that the
        // earlier refusal came from the first handle and not from the modes themselves.
        const FileHandle again = OpenFileHandle(f.c_str(), c.second.access, c.second.share,
                                                OpenExisting, AttributeNormal);
        EXPECT_NE(again, InvalidFileHandle);
        CloseFileHandle(again);
    }
}

TEST_F(FilesTest, HeldFileIsNeitherReplacedNorLockedAgainstPlainReads) {
    Write("f", "keep");
    const std::string f = Path("f");
    const FileHandle holder =
        OpenFileHandle(f.c_str(), AccessRead, ShareRead, OpenExisting, AttributeNormal);
    ASSERT_NE(holder, InvalidFileHandle);
    // A refused CreateAlways must not have emptied the file first.
    EXPECT_EQ(OpenFileHandle(f.c_str(), ReadWrite, ShareRead, CreateAlways, AttributeNormal),
              InvalidFileHandle);
    EXPECT_EQ(Read("f"), "keep");
    // The plain descriptor takes no lock and is refused by none.
    const int fd = OpenDescriptorForReading(f.c_str());
    ASSERT_GE(fd, 0);
    char buffer[8];
    // The plain descriptor reads all 4 bytes while the share-mode handle is still held.
    EXPECT_EQ(ReadDescriptor(fd, buffer, sizeof buffer), 4);
    EXPECT_EQ(CloseDescriptor(fd), 0);
    CloseFileHandle(holder);
}

TEST_F(FilesTest, ShareModesConflictAcrossProcesses) {
    Write("f", "held");
    const std::string f = Path("f");
    // Opens as a reader that shares only reading. Closing is unconditional, since closing an
    // invalid handle just returns false.
    const auto tryRead = [&f] {
        const FileHandle handle = OpenFileHandle(f.c_str(), AccessRead, ShareRead, OpenExisting, 0);
        const bool opened = handle != InvalidFileHandle;
        CloseFileHandle(handle);
        return std::string(opened ? "opened" : "refused");
    };

    // This process writes; another cannot read, until the writer closes.
    const FileHandle writer =
        OpenFileHandle(f.c_str(), ReadWrite, ShareRead, OpenExisting, AttributeNormal);
    ASSERT_NE(writer, InvalidFileHandle);
    // The empty setup leaves the child on the same terminal; `result` is the string the child's
    // function returned.
    EXPECT_EQ(RunInChild([] {}, tryRead).result, "refused");
    CloseFileHandle(writer);
    EXPECT_EQ(RunInChild([] {}, tryRead).result, "opened");

    // Another process writes; this one cannot read while it holds the file.
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    if (child == 0) {
        const FileHandle held =
            OpenFileHandle(f.c_str(), ReadWrite, ShareRead, OpenExisting, AttributeNormal);
        char signal = held != InvalidFileHandle ? 'h' : 'x';
        (void)!write(ready[1], &signal, 1);
        (void)!read(release[0], &signal, 1);
        // std::_Exit ends the forked copy at once. It never returns into gtest and never runs
        // TearDown, which would delete the directory the parent still uses.
        std::_Exit(0);
    }
    char signal = 0;
    ASSERT_EQ(read(ready[0], &signal, 1), 1);
    EXPECT_EQ(signal, 'h');
    EXPECT_EQ(tryRead(), "refused");
    (void)!write(release[1], &signal, 1);
    int status = 0;
    // The child's handle is released by its exit, so after reaping it the parent's read must
    // succeed.
    waitpid(child, &status, 0);
    EXPECT_EQ(tryRead(), "opened");
    for (const int fd : {ready[0], ready[1], release[0], release[1]}) {
        close(fd);
    }
}

// --- The file-name code page ---

// Every byte 0x80-0xFF of code page 437 as UTF-8, from the C library's own converter.
std::string Cp437ToUtf8(unsigned char byte) {
    // iconv_open reports failure as (iconv_t)-1. The empty string returned then is what the caller
    // treats as a missing CP437 converter.
    iconv_t converter = iconv_open("UTF-8", "CP437");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return {};
    }
    char in[1] = {static_cast<char>(byte)};
    char out[8] = {};
    char* inPointer = in;
    char* outPointer = out;
    std::size_t inLeft = 1;
    std::size_t outLeft = sizeof out;
    // One byte goes in. Each CP437 character is at most 3 UTF-8 bytes, so 8 output bytes are
    // enough. `outPointer` ends just past what was written, which bounds the returned string.
    const std::size_t result = iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft);
    iconv_close(converter);
    return result == static_cast<std::size_t>(-1) ? std::string() : std::string(out, outPointer);
}

// Not a fixture test: the fixture sets ANSI, and ctest runs this in a process of its own.
TEST(CodePage, StartsAnsiAndSwitches) {
    // A process that has not switched yet starts with ANSI names.
    EXPECT_TRUE(FileNamesAreAnsi());
    SetFileNamesToOem();
    EXPECT_FALSE(FileNamesAreAnsi());
    SetFileNamesToAnsi();
    EXPECT_TRUE(FileNamesAreAnsi());
}

// The files are stored under UTF-8 names. Under OEM a name's bytes are taken as CP437: "caf\x82"
// reaches the UTF-8 "café", while the raw UTF-8 bytes would name a different file. Under ANSI the
// bytes pass through as they are, and ASCII names are the same either way.
TEST_F(FilesTest, OemNamesAreCodePage437) {
    Write("caf\xC3\xA9", "utf-8 name"); // café
    Write("plain", "ascii name");
    struct Case {
        const char* name;
        bool oem;
        bool opens;
    };
    const Case cases[] = {
        {"caf\x82", true, true},      {"caf\x82", false, false}, // 0x82 is é in 437
        {"caf\xC3\xA9", false, true}, {"caf\xC3\xA9", true, false},
        {"plain", true, true},        {"plain", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.oem ? " under OEM" : " under ANSI"));
        c.oem ? SetFileNamesToOem() : SetFileNamesToAnsi();
        const FileHandle handle =
            OpenFileHandle(Path(c.name).c_str(), AccessRead, ShareRead, OpenExisting, 0);
        EXPECT_EQ(handle != InvalidFileHandle, c.opens);
        // When the open failed this closes an invalid handle, which returns false and is ignored.
        CloseFileHandle(handle);
    }
}

TEST_F(FilesTest, EveryHighByteConvertsBothWays) {
    // One file per byte, named by the C library's converter; opened and listed by our table.
    std::vector<std::string> expectedListing;
    // Creates 128 files, one per byte 0x80-0xFF, each holding its own byte. Under OEM, opening "n"
    // plus that byte must find the file the converter named.
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        const std::string utf8 = Cp437ToUtf8(static_cast<unsigned char>(byte));
        ASSERT_FALSE(utf8.empty()) << "no CP437 converter for byte " << byte;
        Write("n" + utf8, std::string(1, static_cast<char>(byte))); // each file names its byte
        expectedListing.push_back(std::string("n") + static_cast<char>(byte));
    }
    SetFileNamesToOem();
    for (const std::string& name : expectedListing) {
        const FileHandle handle =
            OpenFileHandle(Path(name).c_str(), AccessRead, ShareRead, OpenExisting, 0);
        // A failed open makes ReadAll return "", so a mismatch names the byte. The `+ 0` promotes
        // it to int so it prints as a number.
        EXPECT_EQ(ReadAll(handle), name.substr(1))
            << "byte 0x" << std::hex << (static_cast<unsigned char>(name[1]) + 0);
        CloseFileHandle(handle);
    }
    EXPECT_EQ(List(Path("n*")), expectedListing); // byte order is the order of the table
}

// A valid UTF-8 character missing from CP437 becomes a single '?', as the three-byte euro sign
// does. Every byte of an invalid sequence becomes its own '?': two for C0 AF, three for E0 83 A9.
// The expected list is in the byte order of the converted names, so '?' (0x3F) sorts before 'b'.
TEST_F(FilesTest, OemListingShowsMissingCharactersAsQuestionMarks) {
    Write("\xE2\x82\xAC-euro", ""); // no euro sign in 437
    Write("caf\xC3\xA9", "");       // é is 0x82
    Write("bad\xFF", "");           // not UTF-8 at all
    // Overlong forms are not UTF-8 either: read as '/', NUL or é they would name other files.
    Write("dir\xC0\xAFx", "");
    Write("nul\xC0\x80", "");
    Write("long\xE0\x83\xA9", "");
    SetFileNamesToOem();
    EXPECT_EQ(List(Path("*")), (std::vector<std::string>{".", "..", "?-euro", "bad?", "caf\x82",
                                                         "dir??x", "long???", "nul??"}));
}

// --- Listings ---

class ListingTest : public FilesTest {
protected:
    // Each file holds its own name. Both "ABC.DAT" and "abc.dat" exist, which needs a
    // case-sensitive file system.
    void SetUp() override {
        FilesTest::SetUp();
        for (const char* name : {"a.txt", "b.txt", "ab", "abc.dat", "ABC.DAT", "noext"}) {
            Write(name, name);
        }
    }
};

// '*' matches any run and '?' exactly one character, case-sensitively. "." and ".." are listed
// too. "*.*" also matches names without a dot, uppercase sorts before lowercase, and "a.txt?"
// needs one more character than any name has.
TEST_F(ListingTest, PatternsSelectEntriesInByteOrder) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* pattern;
        Names expected;
    };
    const Case cases[] = {
        {"*", {".", "..", "ABC.DAT", "a.txt", "ab", "abc.dat", "b.txt", "noext"}},
        {"*.txt", {"a.txt", "b.txt"}},
        {"?.txt", {"a.txt", "b.txt"}},
        {"a*", {"a.txt", "ab", "abc.dat"}},
        {"a?", {"ab"}},
        {"*c*", {"abc.dat"}}, // case-sensitive
        {"*.*", {".", "..", "ABC.DAT", "a.txt", "ab", "abc.dat", "b.txt", "noext"}},
        {"noext.*", {"noext"}}, // ".*" allows no extension
        {"abc.dat", {"abc.dat"}},
        {"*t*t", {"a.txt", "b.txt"}}, // a star that must give back
        {"zzz*", {}},
        {"a.txt?", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(List(Path(c.pattern)), c.expected) << c.pattern;
    }
}

TEST_F(ListingTest, RefusesWhatCannotBeListed) {
    FindRecord record{};
    std::strcpy(record.fileName, "untouched");
    // A missing directory, the directory with an empty name, and a pattern with no match are all
    // refused. The record must keep what it held before.
    for (const std::string& pattern : {Path("missing/*"), Path(""), Path("zzz")}) {
        EXPECT_EQ(FindFirstEntry(pattern.c_str(), &record), InvalidFindHandle) << pattern;
    }
    EXPECT_STREQ(record.fileName, "untouched");
    EXPECT_FALSE(FindNextEntry(InvalidFindHandle, &record));
    EXPECT_FALSE(CloseFind(InvalidFindHandle));
}

TEST_F(ListingTest, NameWithoutDirectoryListsTheCurrentDirectory) {
    // The current directory belongs to the whole process, so it is restored before the result is
    // checked and later tests start where they expect.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const auto names = List("?.txt");
    EXPECT_EQ(chdir(previous), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
}

// --- The runtime library's plain functions ---

TEST_F(FilesTest, PlainDescriptorsReadWithoutTranslation) {
    // The literal is split so that the hex escape \x1A ends before 'c', which is itself a hex
    // digit. The content is 6 bytes including CR, LF and Ctrl-Z.
    const std::string bytes("a\r\nb\x1A"
                            "c",
                            6); // neither CR LF nor Ctrl-Z is special
    Write("f", bytes);
    const int fd = OpenDescriptorForReading(Path("f").c_str());
    ASSERT_GE(fd, 0);
    char buffer[16];
    EXPECT_EQ(ReadDescriptor(fd, buffer, sizeof buffer), 6);
    EXPECT_EQ(std::string(buffer, 6), bytes);
    // At the end of the file a read returns 0, not -1.
    EXPECT_EQ(ReadDescriptor(fd, buffer, sizeof buffer), 0);
    EXPECT_EQ(CloseDescriptor(fd), 0);

    EXPECT_EQ(OpenDescriptorForReading(Path("missing").c_str()), -1);
    // A directory opens as a plain descriptor, but reading it returns -1.
    const int directory = OpenDescriptorForReading(dir.c_str());
    ASSERT_GE(directory, 0);
    EXPECT_EQ(ReadDescriptor(directory, buffer, sizeof buffer), -1);
    EXPECT_EQ(CloseDescriptor(directory), 0);
    // The descriptor is already closed, so a second close returns -1.
    EXPECT_EQ(CloseDescriptor(directory), -1);
}

TEST_F(FilesTest, StatusAndExistence) {
    Write("f", std::string(1234, 'x'));
    FileStatus status{};
    // Returns 0 with the size and the directory flag filled in, or -1 for a missing name.
    // FileExists is also true for a directory.
    ASSERT_EQ(QueryFileStatus(Path("f").c_str(), &status), 0);
    EXPECT_EQ(status.size, 1234);
    EXPECT_FALSE(status.isDirectory);
    ASSERT_EQ(QueryFileStatus(dir.c_str(), &status), 0);
    EXPECT_TRUE(status.isDirectory);
    EXPECT_EQ(QueryFileStatus(Path("missing").c_str(), &status), -1);

    EXPECT_TRUE(FileExists(Path("f").c_str()));
    EXPECT_TRUE(FileExists(dir.c_str()));
    EXPECT_FALSE(FileExists(Path("missing").c_str()));

    // The names are used as they are, whatever the code page.
    Write("caf\xC3\xA9", "");
    // Unlike OpenFileHandle under OEM, these two calls look up "caf\x82" as raw bytes and so miss
    // the UTF-8 file.
    SetFileNamesToOem();
    EXPECT_FALSE(FileExists(Path("caf\x82").c_str()));
    EXPECT_EQ(QueryFileStatus(Path("caf\x82").c_str(), &status), -1);
}

// Extending the file by setting its end makes it sparse. A size of 0x7FFFFFFF (2^31-1) is
// reported, while 0x80000000 (2^31) is refused. errno is read after the loop, so it comes from
// that last, failing query.
TEST_F(FilesTest, StatusRefusesSizesBeyondThirtyTwoBits) {
    const FileHandle handle =
        OpenFileHandle(Path("big").c_str(), ReadWrite, ShareRead, CreateNew, AttributeNormal);
    ASSERT_NE(handle, InvalidFileHandle);
    FileStatus status{};
    struct Case {
        std::uint32_t low;
        int result;
    };
    // A sparse file: only the size is set.
    for (const Case c : {Case{0x7FFFFFFFu, 0}, Case{0x80000000u, -1}}) {
        ASSERT_EQ(SetHandlePosition(handle, c.low, 0, MoveFromStart), std::int64_t{c.low});
        ASSERT_TRUE(SetEndOfHandle(handle));
        EXPECT_EQ(QueryFileStatus(Path("big").c_str(), &status), c.result) << c.low;
    }
    EXPECT_EQ(errno, EOVERFLOW);
    CloseFileHandle(handle);
}

// --- The terminal dialog and the key ---

struct DialogBuffers {
    // The name buffer takes the full chosen path and the title buffer only its last component.
    // Both sizes are passed into the record.
    char fileName[260] = {};
    char fileTitle[16] = {};
    FileDialogRecord record{};
};

// Description and pattern pairs, each ending in NUL, plus the literal's own NUL to close the list.
// Filter index 2 selects the second pair, which the prompt shows as "Files of type: Data Files
// (*.DAT)".
constexpr char Filter[] = "All Files (*.*)\0*.*\0Data Files (*.DAT)\0*.DAT\0";

DialogBuffers InputDialog(const std::string& defaultName) {
    DialogBuffers dialog;
    std::strcpy(dialog.fileName, defaultName.c_str());
    // "Pick" is printed as the dialog's heading. "DAT" is added to a typed name that has no
    // extension, so "one" becomes "one.DAT".
    dialog.record = {Filter,
                     2,
                     dialog.fileName,
                     sizeof dialog.fileName,
                     dialog.fileTitle,
                     sizeof dialog.fileTitle,
                     nullptr,
                     "Pick",
                     "DAT",
                     OFN_FILEMUSTEXIST};
    return dialog;
}

// Shows the dialog and tells what it gave: "<ended flag>|<name>|<title>" or "<ended flag>|cancel",
// the flag "E" when the dialog's input has ended and "-" while it has not.
std::string ShowAndDescribe(DialogBuffers& dialog) {
    const bool chosen = ShowOpenDialog(&dialog.record);
    // The ended flag is read after the dialog returns, so it shows whether this dialog used up its
    // input.
    const std::string ended = DialogInputHasEnded() ? "E|" : "-|";
    return ended +
           (chosen ? std::string(dialog.fileName) + "|" + dialog.fileTitle : std::string("cancel"));
}

// Runs the dialog in a child on the terminal; the result is that of ShowAndDescribe.
std::string DialogOnTerminal(PseudoTerminal& terminal, const std::string& typed,
                             const std::string& defaultName, const std::string& initialDirectory,
                             std::uint32_t flags = OFN_FILEMUSTEXIST) {
    // The text is typed before the child starts and waits in the terminal's input. AdoptTerminal
    // in the setup gives the child that terminal before the dialog runs.
    Type(terminal, typed);
    const ChildRun run =
        RunInChild([&] { AdoptTerminal(terminal); },
                   [&] {
                       DialogBuffers dialog = InputDialog(defaultName);
                       dialog.record.flags = flags;
                       // An empty directory string becomes null, which makes relative names
                       // resolve from the process's current directory.
                       dialog.record.initialDirectory =
                           initialDirectory.empty() ? nullptr : initialDirectory.c_str();
                       return ShowAndDescribe(dialog);
                   });
    EXPECT_TRUE(ExitedCleanly(run)) << run.status;
    return run.result;
}

TEST_F(FilesTest, DialogChoosesOnTheTerminal) {
    Write("one.DAT", "");
    Write("two.txt", "");
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
    // The dialog returns full paths under `base`, so expected names are built from it without a
    // doubled '/'.
    const std::string base = dir.substr(0, dir.size() - 1); // without the final '/'
    struct Case {
        const char* what;
        std::string typed;
        std::string defaultName;
        std::string expected;
        std::string shown; // a piece of the transcript
        int prompts;       // how many times the name was asked for
    };
    // The terminal echoes what was typed when the line discipline takes it in, which may be before
    // or after the first prompt: the prompts are counted, not matched side by side.
    const Case cases[] = {
        {"the default extension is added", "one\n", "", "-|" + base + "/one.DAT|one.DAT",
         "\r\nPick\r\nFiles of type: Data Files (*.DAT)\r\nFile name: ", 1},
        {"a name with an extension keeps it", "two.txt\n", "", "-|" + base + "/two.txt|two.txt", "",
         1},
        {"an empty line takes the default", "\n", base + "/two.txt",
         "-|" + base + "/two.txt|two.txt", "File name [" + base + "/two.txt]: ", 1},
        {"an empty line without a default asks again", "\ntwo.txt\n", "",
         "-|" + base + "/two.txt|two.txt", "", 2},
        {"a missing file is refused", "three.txt\ntwo.txt\n", "", "-|" + base + "/two.txt|two.txt",
         base + "/three.txt\r\nFile not found.\r\n", 2},
        {"a directory is not a file", "sub.x\nsub/../two.txt\n", "",
         "-|" + base + "/two.txt|two.txt", "File not found.", 2},
        {"dots and slashes resolve", "./sub/..//one.DAT\n", "", "-|" + base + "/one.DAT|one.DAT",
         "", 1},
        {"an absolute name stands", base + "/two.txt\n", "", "-|" + base + "/two.txt|two.txt", "",
         1},
        {"Ctrl-D cancels but does not end the terminal", "\x04", "", "-|cancel", "", 1},
        {"a long path that resolves short", std::string(300, 'z') + "/../two.txt\n", "",
         "-|" + base + "/two.txt|two.txt", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh pseudo-terminal per case keeps each transcript to one dialog. Its output turns
        // "\n" into "\r\n", unlike the stderr transcripts below.
        PseudoTerminal terminal = OpenPseudoTerminal();
        ASSERT_GE(terminal.master, 0);
        EXPECT_EQ(DialogOnTerminal(terminal, c.typed, c.defaultName, base), c.expected);
        const std::string transcript = Transcript(terminal);
        EXPECT_NE(transcript.find(c.shown), std::string::npos) << transcript;
        int prompts = 0;
        // Counts every "File name" prompt in the transcript. A refused name or an empty line
        // without a default adds one prompt.
        for (std::size_t at = transcript.find("File name"); at != std::string::npos;
             at = transcript.find("File name", at + 1))
            ++prompts;
        EXPECT_EQ(prompts, c.prompts) << transcript;
        ClosePseudoTerminal(terminal);
    }
}

TEST_F(FilesTest, DialogResultMustFitTheCallersBuffers) {
    const std::string longName(20, 'L'); // fits fileName (64) but not fileTitle (16)
    Write(longName, "");
    PseudoTerminal terminal = OpenPseudoTerminal();
    ASSERT_GE(terminal.master, 0);
    // With flags 0 there is no existence check, yet the 20-character title cannot fit in 16 bytes
    // with its NUL. The dialog cancels instead of cutting the name short.
    EXPECT_EQ(DialogOnTerminal(terminal, longName + "\n", "", dir, 0), "-|cancel");
    ClosePseudoTerminal(terminal);
}

TEST_F(FilesTest, DialogWithoutATerminalReadsStdinAndWritesStderr) {
    Write("two.txt", "");
    const std::string input = Path("stdin.txt");
    const std::string base = dir.substr(0, dir.size() - 1);
    struct Case {
        std::string typed;
        std::string expected;
    };
    // A CR before LF is dropped, and a last line without LF still counts. Reaching the end of
    // input sets the ended flag, and a refused name at the end of input cancels.
    const Case cases[] = {
        {"two.txt\r\n", "-|" + base + "/two.txt|two.txt"}, // a CR before the LF is dropped
        {"two.txt", "E|" + base + "/two.txt|two.txt"},     // the last line needs no LF
        {"", "E|cancel"},                                  // stdin has ended for good
        {"missing\n", "E|cancel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::string errors = Path("stderr.txt");
        const ChildRun run = RunInChild(
            [&] {
                DetachTerminal(input, c.typed);
                if (std::freopen(errors.c_str(), "w", stderr) == nullptr) {
                    // Exit code 96 marks a failed setup, which ExitedCleanly then reports.
                    std::_Exit(96);
                }
            },
            [&] {
                DialogBuffers dialog = InputDialog("");
                dialog.record.initialDirectory = base.c_str();
                return ShowAndDescribe(dialog);
            });
        EXPECT_TRUE(ExitedCleanly(run));
        EXPECT_EQ(run.result, c.expected);
        EXPECT_EQ(
            Read("stderr.txt").rfind("\nPick\nFiles of type: Data Files (*.DAT)\nFile name: ", 0),
            0u);
    }
}

// In a directory that has been removed there is no full path for a relative name: it must not
// become one under the root.
TEST_F(FilesTest, DialogWithoutACurrentDirectoryTakesOnlyFullNames) {
    const std::string input = Path("stdin.txt");
    const std::string errors = Path("stderr.txt");
    const std::string base = dir.substr(0, dir.size() - 1);
    struct Case {
        std::string typed;
        std::string expected;
    };
    const Case cases[] = {
        {"x.dat\n", "E|cancel"},
        {"x.dat\n" + base + "/new.dat\n", "-|" + base + "/new.dat|new.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const ChildRun run = RunInChild(
            [&] {
                DetachTerminal(input, c.typed);
                // Creating, entering and removing "gone" leaves the child in a directory that no
                // longer exists.
                if (std::freopen(errors.c_str(), "w", stderr) == nullptr ||
                    mkdir(Path("gone").c_str(), 0755) != 0 || chdir(Path("gone").c_str()) != 0 ||
                    rmdir(Path("gone").c_str()) != 0) {
                    std::_Exit(96);
                }
            },
            [] {
                DialogBuffers dialog = InputDialog("");
                // With flags 0 a file that does not exist is accepted. So in the second case the
                // absolute name of a new file is chosen after the relative "x.dat" has been
                // refused.
                dialog.record.flags = 0;
                return ShowAndDescribe(dialog);
            });
        EXPECT_TRUE(ExitedCleanly(run)) << run.status;
        EXPECT_EQ(run.result, c.expected);
        EXPECT_NE(Read("stderr.txt").find("x.dat\nFile not found.\n"), std::string::npos);
    }
}

TEST_F(FilesTest, KeyIsReadAloneWithoutEchoAndTheTerminalIsRestored) {
    PseudoTerminal terminal = OpenPseudoTerminal();
    ASSERT_GE(terminal.master, 0);
    // Buffered output is flushed before forking so it is not written a second time by the child.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // The key comes after the terminal has left line mode: no echo, no Enter needed.
        alarm(ChildSeconds);
        // The child needs its own session so the slave can become its controlling terminal through
        // TIOCSCTTY. alarm ends it if the key never comes.
        const pid_t session = setsid();
        const int slave = open(terminal.slaveName.c_str(), O_RDWR);
        if (session < 0 || slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) {
            std::_Exit(99);
        }
        const int key = ReadKeyWithoutEcho();
        termios after{};
        tcgetattr(slave, &after);
        const bool restored = (after.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO);
        // The child exits 0 only if it got 'k', the terminal is back in line mode with echo, and
        // the input has not ended.
        std::_Exit(key == 'k' && restored && !DialogInputHasEnded() ? 0 : 1);
    }
    // Wait until the child's terminal is out of line mode, then press one key.
    bool oneKeyMode = false;
    // Both ends of the pseudo-terminal share one set of settings, so the master shows when the
    // child has left line mode. The loop polls up to 500 times, 10 ms apart, about 5 seconds.
    for (int tries = 0; tries < 500 && !oneKeyMode; ++tries) {
        termios now{};
        oneKeyMode = tcgetattr(terminal.master, &now) == 0 && (now.c_lflag & ICANON) == 0 &&
                     (now.c_lflag & ECHO) == 0;
        if (!oneKeyMode) {
            usleep(10000);
        }
    }
    EXPECT_TRUE(oneKeyMode);
    Type(terminal, "k");
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // No 'k' in the transcript shows the key was not echoed.
    EXPECT_EQ(Transcript(terminal).find('k'), std::string::npos);
    ClosePseudoTerminal(terminal);
}

TEST_F(FilesTest, KeyWithoutATerminalComesFromStdin) {
    struct Case {
        std::string typed;
        std::string expected;
    };
    // Without a terminal the key is the byte's value, so 'q' gives 113 and input stays open. Empty
    // input gives -1 and sets the ended flag.
    for (const Case& c : {Case{"q", "113-"}, Case{"", "-1E"}}) {
        const ChildRun run =
            RunInChild([&] { DetachTerminal(Path("keys"), c.typed); },
                       [] {
                           const int key = ReadKeyWithoutEcho();
                           return std::to_string(key) + (DialogInputHasEnded() ? "E" : "-");
                       });
        EXPECT_TRUE(ExitedCleanly(run));
        EXPECT_EQ(run.result, c.expected) << c.typed;
    }
}

} // namespace
