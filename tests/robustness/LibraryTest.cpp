// The libraries under bad conditions: OpenOutputFile where no new file can be made,
// TruncateAtEofMark on names that vanish or whose status and content disagree, and the read loop of
// the file digests on a file that shrinks or grows between two of its reads. Endings of the program
// run in child processes; digests are checked against OpenSSL's libcrypto.
#include "digest/FileDigest.h"
#include "digest/Md5func7.h"
#include "digest/Sha1.h"
#include "util/Generic7.h"
#include "util/Generic7Files.h"

#include "tests/support/DigestOracle.h"
#include "tests/support/Terminal.h"
#include "tests/support/WorkingFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testing::AllOf;
using testing::EndsWith;
using testing::Eq;
using testing::ExitedWithCode;
using testing::StartsWith;

class LibraryTest : public WorkingFolderTest {
protected:
    LibraryTest() : WorkingFolderTest("quorbel_library_") {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WorkingFolderTest::SetUp());
        // Others may look inside: a child that gives up root must reach the folders below.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }

    static std::vector<std::string> Entries(const std::string& folder) {
        std::vector<std::string> names;
        const std::string command = "ls -A '" + folder + "'";
        if (std::FILE* listing = popen(command.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, listing) != nullptr) {
                names.emplace_back(line, std::strcspn(line, "\n"));
            }
            pclose(listing);
        }
        return names;
    }
};

// In a child: permissions bind root only once it has become nobody.
void GiveUpRoot() {
    if (geteuid() != 0) {
        return;
    }
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || setgroups(0, nullptr) != 0 ||
        setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
        setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
        std::_Exit(96);
    }
}

constexpr const char* HitReturn = "hit return to choose new output file";

std::string Diagnostic(int line, const std::string& text) {
    return "\nGeneric7\n" + std::to_string(line) + "\n" + text + "\n";
}

// --- OpenOutputFile where no new file can be made ---

TEST_F(LibraryTest, OutputFileInAFolderThatTakesNoNewFiles) {
    ASSERT_EQ(mkdir("locked", 0755), 0);
    ASSERT_EQ(chmod("locked", 0555), 0);
    // A child of the same identity must really be refused, or the case shows nothing.
    const ChildRun probe = RunInChild(GiveUpRoot, [] {
        const int fd = open("locked/probe", O_CREAT | O_EXCL | O_WRONLY, 0666);
        return std::string(fd < 0 && errno == EACCES ? "refused" : "created");
    });
    ASSERT_TRUE(ExitedCleanly(probe));
    if (probe.result != "refused") {
        GTEST_SKIP() << "this user may create files in a folder of mode 0555";
    }

    struct Case {
        const char* what;
        const char* name;
        int append;
        std::string input; // the Enter for "hit return", then the output dialog's answer
        std::string firstMessage;
        std::string lastMessage;
    };
    const Case cases[] = {
        {"overwrite, the dialog gives no name", "locked/new.dat", 0, "\n",
         Diagnostic(957, "error opening output file locked/new.dat"),
         Diagnostic(970, "error opening output file locked/new.dat")},
        {"append, the dialog gives no name", "locked/new.dat", 1, "\n",
         Diagnostic(930, "error opening/creating output file locked/new.dat"),
         Diagnostic(970, "error opening output file locked/new.dat")},
        {"overwrite, the dialog's name is in the same folder", "locked/new.dat", 0,
         "\nlocked/other.dat\n", Diagnostic(957, "error opening output file locked/new.dat"),
         Diagnostic(970, "error opening output file " + dir + "locked/other.dat")},
        {"append, the dialog's name is in the same folder", "locked/new.dat", 1,
         "\nlocked/other.dat\n",
         Diagnostic(930, "error opening/creating output file locked/new.dat"),
         Diagnostic(970, "error opening output file " + dir + "locked/other.dat")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                DetachTerminal(dir + "stdin", c.input);
                GiveUpRoot();
                OpenOutputFile(c.name, c.append);
                ExitProgram(0);
            },
            ExitedWithCode(1),
            AllOf(StartsWith(c.firstMessage + HitReturn), EndsWith(c.lastMessage)));
        EXPECT_THAT(Entries("locked"), testing::IsEmpty());
    }
}

TEST_F(LibraryTest, ExistingFileInAFolderThatTakesNoNewFilesStillOpens) {
    ASSERT_EQ(mkdir("locked", 0755), 0);
    Write("locked/kept.dat", "old");
    ASSERT_EQ(chmod("locked/kept.dat", 0666), 0);
    ASSERT_EQ(chmod("locked", 0555), 0);
    struct Case {
        const char* what;
        int append;
        const char* content;
    };
    const Case cases[] = {
        {"overwrite empties it", 0, "new"},
        {"append writes at its end", 1, "newnew"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                DetachTerminal(dir + "stdin", "");
                GiveUpRoot();
                WriteBlock(OpenOutputFile("locked/kept.dat", c.append), "new", 3);
                ExitProgram(0);
            },
            ExitedWithCode(0), Eq(""));
        EXPECT_EQ(Read("locked/kept.dat"), c.content);
        EXPECT_EQ(Entries("locked"), std::vector<std::string>{"kept.dat"});
    }
}

TEST_F(LibraryTest, OutputFileOnAFileSystemThatTakesNoNewFiles) {
    // /proc refuses new names whoever asks, root included.
    ASSERT_NE(access("/proc/self", F_OK), -1);
    for (int append : {0, 1}) {
        SCOPED_TRACE(append != 0 ? "append" : "overwrite");
        const std::string first =
            append != 0 ? Diagnostic(930, "error opening/creating output file quorbel_out.dat")
                        : Diagnostic(957, "error opening output file quorbel_out.dat");
        EXPECT_EXIT(
            {
                DetachTerminal(dir + "stdin", "\n");
                if (chdir("/proc") != 0) {
                    std::_Exit(95);
                }
                OpenOutputFile("quorbel_out.dat", append);
                ExitProgram(0);
            },
            ExitedWithCode(1),
            AllOf(StartsWith(first + HitReturn),
                  EndsWith(Diagnostic(970, "error opening output file quorbel_out.dat"))));
        EXPECT_NE(access("/proc/quorbel_out.dat", F_OK), 0);
    }
}

// --- TruncateAtEofMark on names that vanish ---

TEST_F(LibraryTest, TruncateOnALinkWhoseFileIsGone) {
    // Opening finds nothing, and creating the name must not follow the link.
    ASSERT_EQ(symlink("gone-target.dat", "gone.dat"), 0);
    EXPECT_EXIT(TruncateAtEofMark("gone.dat"), ExitedWithCode(1),
                Eq(Diagnostic(392, "error opening gone.dat")));
    EXPECT_NE(access("gone-target.dat", F_OK), 0);
}

TEST_F(LibraryTest, TruncateScansOnlyWhatTheFileStillHolds) {
    // Under OEM the handle opens "café" while the status query reads the name as it is and finds
    // another file: the status reports a size that the opened file no longer has, as if it had
    // shrunk or grown between the query and the read.
    struct Case {
        const char* what;
        std::size_t statusSize;
        std::string before;
        std::string after;
    };
    const std::string grown = "abcdefghijkl" + std::string(30, 'm') + "\x1A";
    const Case cases[] = {
        {"a mark among the bytes left", 100, std::string("ab\x1A") + "cdefghijkl", "ab"},
        {"no mark: the file keeps its length, not the status's", 100, "abcdefghijkl",
         "abcdefghijkl"},
        {"a first NUL", 100, std::string("\0abcd", 5), ""},
        {"nothing left", 100, "", ""},
        // Bytes that arrived after the query were never read: nothing is cut on their account.
        {"grown, no mark in the bytes read", 12, grown, grown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string statusFile(c.statusSize, 'x');
        Write("caf\x82", statusFile);
        Write("caf\xC3\xA9", c.before);
        SetFileNamesToOem();
        EXPECT_NE(TruncateAtEofMark("caf\x82"), 0);
        SetFileNamesToAnsi();
        EXPECT_EQ(Read("caf\xC3\xA9"), c.after);
        EXPECT_EQ(Read("caf\x82"), statusFile);
    }
}

TEST_F(LibraryTest, TruncateOnANamedPipeReturnsAtOnce) {
    ASSERT_EQ(mkfifo("pipe.dat", 0600), 0);
    // In a child, so that a wait for a writer that never comes ends by the alarm.
    const ChildRun run =
        RunInChild([] {}, [] { return std::to_string(TruncateAtEofMark("pipe.dat")); });
    ASSERT_TRUE(ExitedCleanly(run));
    EXPECT_NE(run.result, "0");
    struct stat status {};
    ASSERT_EQ(stat("pipe.dat", &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

// --- File digests of a file that changes between two reads ---

// The documented generator of the files below: byte i is (i * 7 + i / 251) % 256.
std::string Generated(std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    }
    return bytes;
}

std::string Oracle(const std::string& message, const EVP_MD* algorithm) {
    return OracleHex(algorithm, message.data(), message.size());
}

// Digests each piece with both engines, and changes the file once the first piece is in.
struct Feeder {
    Md5Context md5;
    Sha1Context sha1;
    std::uint64_t fed = 0;
    int pieces = 0;
    std::function<void()> afterFirstPiece;

    static void Feed(void* context, std::uint8_t* piece, std::uint32_t length) {
        auto* feeder = static_cast<Feeder*>(context);
        Md5Update(&feeder->md5, piece, length);
        Sha1Update(&feeder->sha1, piece, length); // last: it overwrites the piece
        feeder->fed += length;
        if (++feeder->pieces == 1) {
            feeder->afterFirstPiece();
        }
    }
};

TEST_F(LibraryTest, DigestsCoverTheBytesActuallyRead) {
    constexpr std::uint32_t Piece = FileDigestPieceLength;
    struct Case {
        const char* what;
        std::size_t size;    // the file's size when reading starts
        ByteRange range;     // what is asked for
        std::size_t newSize; // the size after the first piece: cut or extended by the generator
        std::size_t from;    // the bytes that must be digested
        std::size_t to;
    };
    const Case cases[] = {
        {"cut inside what is still to come", 300000, {0, 0}, 100000, 0, 100000},
        {"cut inside the piece already read", 300000, {0, 0}, 10000, 0, Piece},
        {"emptied", 300000, {0, 0}, 0, 0, Piece},
        {"a range, cut inside it", 300000, {1000, 250000}, 70000, 1000, 70000},
        {"a range, cut before its first piece ends", 300000, {1000, 250000}, 0, 1000, 1000 + Piece},
        {"grown", 100000, {0, 0}, 200000, 0, 200000},
        {"a range ending where the file has grown", 100000, {1000, 150000}, 300000, 1000, 150000},
    };
    std::vector<std::uint8_t> buffer(Piece);
    for (const Case& c : cases) {
        for (const bool throughHandle : {true, false}) {
            SCOPED_TRACE(std::string(c.what) +
                         (throughHandle ? ", through a handle" : ", fallback"));
            const std::string content = Generated(std::max(c.size, c.newSize));
            Write("changing.dat", content.substr(0, c.size));
            Feeder feeder;
            Md5Init(&feeder.md5);
            Sha1Init(&feeder.sha1);
            feeder.afterFirstPiece = [&] {
                if (c.newSize <= c.size) {
                    ASSERT_EQ(truncate("changing.dat", static_cast<off_t>(c.newSize)), 0);
                } else {
                    std::ofstream(dir + "changing.dat", std::ios::binary | std::ios::app)
                        << content.substr(c.size);
                }
            };
            const PieceSink sink{Feeder::Feed, &feeder};
            if (throughHandle) {
                const FileHandle handle =
                    OpenFileHandle("changing.dat", AccessRead, ShareRead, OpenExisting, 0);
                ASSERT_NE(handle, InvalidFileHandle);
                DigestThroughHandle(handle, c.range, buffer.data(), sink);
                CloseFileHandle(handle);
            } else {
                EXPECT_TRUE(DigestThroughDescriptor("changing.dat", c.range, buffer.data(), sink));
            }
            Md5Final(&feeder.md5);
            std::array<std::uint8_t, Sha1DigestLength> sha1{};
            Sha1Final(sha1.data(), &feeder.sha1);

            const std::string read = content.substr(c.from, c.to - c.from);
            EXPECT_EQ(feeder.fed, read.size());
            EXPECT_EQ(Hex(feeder.md5.digest.data(), Md5DigestLength), Oracle(read, EVP_md5()));
            EXPECT_EQ(Hex(sha1.data(), sha1.size()), Oracle(read, EVP_sha1()));
        }
    }
}

} // namespace
