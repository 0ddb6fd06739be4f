// Generic7's system and console queries: environment tests, volume serial texts through a
// recording query, free space and its failure exit, help files found along PATH, abort keys at a
// pseudo-terminal, date stamps, elapsed times and the break flag.
#include "util/Generic7Query.h"

#include "tests/support/Scoped.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Environment

TEST(EnvContains, FoldsTheTextInPlaceUnlessExact) {
    constexpr const char* name = "QUORBEL_QUERY_VALUE";
    struct Case {
        const char* value; // null: unset
        const char* text;
        int exact;
        int found;
        const char* textAfter;
    };
    const Case cases[] = {
        {"ABCD", "abc", 0, 1, "ABC"},         // folded text found
        {"ABCD", "abc", 1, 0, "abc"},         // exact: case counts, text kept
        {"abcd", "bC", 0, 1, "BC"},           // the value is folded as well
        {"abcd", "BC", 1, 0, "BC"},           // but not when exact
        {"xxab", "AB", 0, 1, "AB"},           // a match that ends the value
        {"AB", "abc", 0, 0, "ABC"},           // text longer than the value
        {"ABAC", "ac", 0, 1, "AC"},           // a false start before the match
        {nullptr, "abc", 0, 0, "ABC"},        // unset: still folded
        {nullptr, "abc", 1, 0, "abc"},        // unset and exact: untouched
        {"", "", 0, 1, ""},                   // the empty text is in the empty value
        {"x", "", 1, 1, ""},                  // and in every other
        {"\xe4z", "\xe4Z", 0, 1, "\xe4Z"},    // bytes from 0x80 stay as they are
        {"\xc4Z", "\xe4z", 0, 0, "\xe4Z"},    // and are not folded in the value
        {"a-z{`@", "A-Z{`@", 0, 1, "A-Z{`@"}, // only a-z fold; neighbours of the range stay
        {"[AZ]", "`az{", 0, 0, "`AZ{"},       // '`' and '{' are not letters
    };
    for (const Case& c : cases) {
        ScopedEnv variable(name, c.value);
        std::string text = c.text;
        EXPECT_EQ(EnvContains(name, text.data(), c.exact), c.found)
            << (c.value ? c.value : "(unset)") << " / " << c.text << " / " << c.exact;
        EXPECT_STREQ(text.c_str(), c.textAfter) << c.text;
        // The environment keeps the value as it was.
        const char* value = std::getenv(name);
        EXPECT_STREQ(value ? value : "(unset)", c.value ? c.value : "(unset)");
    }
}

TEST(OsContains, ComparesTheOsVariableByteForByte) {
    struct Case {
        const char* value; // null: unset
        const char* text;
        int found;
    };
    const Case cases[] = {
        {nullptr, "Windows", 0}, // unset
        {nullptr, "", 0},        // unset, even for the empty text
        {"Windows_NT", "", 1},   // empty text, variable set
        {"", "", 1},             // empty text, empty value
        {"Windows_NT", "NT", 1}, // at the end
        {"Windows_NT", "Windows_NT", 1},
        {"Windows_NT", "nt", 0}, // case counts
        {"Windows_NT", "WINDOWS", 0},
        {"Windows_NT", "Windows_NT ", 0},
    };
    for (const Case& c : cases) {
        ScopedEnv os("OS", c.value);
        EXPECT_EQ(OsContains(c.text), c.found)
            << (c.value ? c.value : "(unset)") << " / " << c.text;
    }
}

// ---------------------------------------------------------------------------------------------
// Volume serial

// The volume query stand-in: records the root and answers as the case says.
std::string queriedRoot;
bool queryAnswers = true;
std::uint32_t querySerial = 0;
bool RecordingQuery(const char* root, std::uint32_t* serial) {
    queriedRoot = root;
    if (queryAnswers) {
        *serial = querySerial;
    }
    return queryAnswers;
}

class VolumeSerial : public testing::Test {
protected:
    void SetUp() override { previous_ = SetVolumeSerialQuery(RecordingQuery); }
    void TearDown() override { SetVolumeSerialQuery(previous_); }

    VolumeSerialQuery previous_ = nullptr;
};

TEST_F(VolumeSerial, QueriesTheRootOfThePathAndFormatsTheSerial) {
    const std::string longShare = "\\\\server\\" + std::string(300, 's') + "\\dir";
    const std::string longPosix = "/" + std::string(5000, 'p');
    struct Case {
        std::string path;
        bool answers;
        std::uint32_t serial;
        std::string root;
        const char* text;
    };
    const Case cases[] = {
        {"C", true, 0x1A2B3C4D, "C:\\", "1A2B-3C4D"},                     // bare letter
        {"c:\\windows\\system32", true, 0x1A2B3C4D, "c:\\", "1A2B-3C4D"}, // rest of path ignored
        {"D", true, 0x3C4D, "D:\\", "0000-3C4D"},                         // below 65536
        {"E", true, 0xFFFFFFFF, "E:\\", "FFFF-FFFF"},                     // all bits
        {"F", true, 0, "F:\\", "0000-0000"},          // a zero serial is a serial
        {"G", true, 0x000ABCDE, "G:\\", "000A-BCDE"}, // digits across the halves
        {"\\\\srv\\c$\\dir\\sub", true, 1, "\\\\srv\\c$\\", "0000-0001"}, // '$' and one more
        {"\\\\srv\\d$", true, 1, "\\\\srv\\d$", "0000-0001"},             // nothing after the '$'
        {"\\\\srv\\d$x$y", true, 1, "\\\\srv\\d$x", "0000-0001"},         // the first '$' counts
        {"\\\\srv\\share\\dir", true, 1, "\\\\srv\\share\\dir", "0000-0001"}, // no '$': whole
        {longShare, true, 1, longShare, "0000-0001"}, // longer than 259: whole
        {"/home/user/file", true, 0x12345678, "/home/user/file", "1234-5678"}, // POSIX path
        {longPosix, true, 1, longPosix, "0000-0001"},                          // and a long one
        {"Q", false, 0, "Q:\\", "*UNKNOWN*"},                                  // failed query
        {"\\\\srv\\c$\\", false, 0, "\\\\srv\\c$\\", "*UNKNOWN*"},
    };
    for (const Case& c : cases) {
        queryAnswers = c.answers;
        querySerial = c.serial;
        queriedRoot = "(not queried)";
        std::uint32_t serial = 0xDEADBEEF;
        EXPECT_STREQ(VolumeSerialText(c.path.c_str(), &serial), c.text) << c.path;
        EXPECT_EQ(queriedRoot, c.root) << c.path;
        EXPECT_EQ(serial, c.answers ? c.serial : 0u) << c.path;
    }
}

TEST_F(VolumeSerial, KeepsItsTextInOneModuleBuffer) {
    std::uint32_t serial = 0;
    querySerial = 0x11112222;
    queryAnswers = true;
    const char* first = VolumeSerialText("C", &serial);
    queryAnswers = false;
    const char* second = VolumeSerialText("C", &serial);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "*UNKNOWN*");
}

TEST(VolumeSerialText, AsksTheFileSystemByDefault) {
    std::uint32_t serial = 0;
    const std::string text = VolumeSerialText("C", &serial);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%04X-%04X", serial >> 16, serial & 0xFFFF);
    EXPECT_NE(text, "*UNKNOWN*");
    EXPECT_EQ(text, expected);
    // No network share is reachable from here.
    serial = 0xDEADBEEF;
    EXPECT_STREQ(VolumeSerialText("\\\\server\\c$\\dir", &serial), "*UNKNOWN*");
    EXPECT_EQ(serial, 0u);
}

// ---------------------------------------------------------------------------------------------
// Free space

TEST(DiskFreeBytes, AnswersForTheRootDriveInEitherCase) {
    EXPECT_GT(DiskFreeBytes('C'), 0u);
    EXPECT_GT(DiskFreeBytes('c'), 0u);
}

TEST(DiskFreeBytesDeathTest, EndsWithStatusThreeWhereThereIsNoVolume) {
    std::vector<char> drives = {'1', ':'}; // not letters at all
    for (char letter = 'd'; letter <= 'z'; ++letter) {
        if (!fs::exists(std::string("/mnt/") + letter)) {
            drives.push_back(letter);
            drives.push_back(static_cast<char>(letter - 32)); // and its capital
            break;
        }
    }
    ASSERT_EQ(drives.size(), 4u) << "every /mnt/<letter> exists on this machine";
    for (const char drive : drives) {
        EXPECT_EXIT(DiskFreeBytes(drive), testing::ExitedWithCode(3),
                    "^can't get disk free space\n$")
            << drive;
    }
}

// ---------------------------------------------------------------------------------------------
// Help files

// PATH holds a folder for help files and one for the desktop's opener; the current directory is
// an empty folder of its own. The stand-in opener records its argument.
class HelpFile : public testing::Test {
protected:
    void SetUp() override {
        const std::string opener = bin_ / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s|' \"$1\" > \"${0%/*}/opened\"\n";
        fs::permissions(opener, fs::perms::owner_all);
    }
    static void WriteHelp(const std::string& path) { std::ofstream(path) << "help"; }

    // What the stand-in opener recorded, once it has, or "" after five seconds.
    std::string Opened() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::string text;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(bin_ / "opened");
            std::ostringstream read;
            read << in.rdbuf();
            text = read.str();
            if (!text.empty() && text.back() == '|') {
                return text.substr(0, text.size() - 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return text;
    }

    TempFolder help_, bin_, work_;
    ScopedEnv path_{"PATH", (help_.path() + ":" + bin_.path()).c_str()};
    ScopedCwd cwd_{work_.path()};
};

TEST_F(HelpFile, CutsTheNameAndReturnsNullWhenNoFileIsFound) {
    struct Case {
        const char* name;
        const char* cut;
    };
    const Case cases[] = {
        {"C:\\tools\\conv.old.exe", "C:\\tools\\conv"}, // every '.' of the last component
        {"/opt/tools/conv.old.exe", "/opt/tools/conv"}, // '/' separates as well
        {"a.b/c.d", "a.b/c"},                           // dots before the separator stay
        {"a.b\\c", "a.b\\c"},                           // nothing to cut
        {"conv", "conv"},
        {"x.", "x"},
        {".profile", ".profile"}, // the first character is never looked at
        {"..x", "."},             // the second one is
        {".", "."},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string name = c.name;
        EXPECT_EQ(ShowHelpFile(name.data()), nullptr) << c.name;
        EXPECT_STREQ(name.c_str(), c.cut) << c.name;
    }
}

TEST_F(HelpFile, FindsTheHelpFileOnPathAndHandsItToTheOpener) {
    WriteHelp(help_ / "conv.hlp");
    char name[] = "conv.old.exe";
    char* found = ShowHelpFile(name);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(name, "conv");
    EXPECT_EQ(std::string(found), help_ / "conv.hlp");
    EXPECT_EQ(Opened(), help_ / "conv.hlp");
    std::free(found);
}

TEST_F(HelpFile, FindsTheSameFileWithoutAnOpener) {
    WriteHelp(help_ / "conv.hlp");
    ScopedEnv path("PATH", help_.path().c_str());
    char name[] = "conv.exe";
    char* found = ShowHelpFile(name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found), help_ / "conv.hlp");
    std::free(found);
    EXPECT_FALSE(fs::exists(bin_ / "opened"));
}

TEST_F(HelpFile, SearchesAgainForAPathLongerThanTheFirstBlock) {
    // A folder deep enough that the full path passes 259 characters, and well past the 1,040
    // bytes of the first block.
    std::string deep = help_.path();
    while (deep.size() < 1100) {
        deep += "/" + std::string(100, 'd');
    }
    fs::create_directories(deep);
    WriteHelp(deep + "/conv.hlp");
    ScopedEnv path("PATH", (deep + ":" + bin_.path()).c_str());
    char name[] = "conv.txt";
    char* found = ShowHelpFile(name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found), deep + "/conv.hlp");
    EXPECT_EQ(Opened(), deep + "/conv.hlp");
    std::free(found);
}

// ---------------------------------------------------------------------------------------------
// Abort keys

TEST(AbortKeyPressed, ReadsNothingWhenStdinIsNotATerminal) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "\x1b", 1), 1); // an Esc that must not be taken
    {
        ScopedStdin input(ends[0]);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(AbortKeyPressed(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
    char byte = 0;
    EXPECT_EQ(read(ends[0], &byte, 1), 1);
    EXPECT_EQ(byte, '\x1b');
    close(ends[0]);
    close(ends[1]);
}

// Keys typed at a pseudo-terminal that is standard input. Signal keys are off, as a program sets
// them when Ctrl-C is to arrive as a key.
TEST(AbortKeyPressed, AnswersOneForEscAndCtrlCAtATerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios settings{};
    ASSERT_EQ(tcgetattr(slave, &settings), 0);
    settings.c_lflag &= ~tcflag_t{ISIG};
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &settings), 0);
    ScopedStdin input(slave);

    struct Case {
        std::string typed;
        int expected;
    };
    const Case cases[] = {
        {"", 0},       // no key waiting
        {"\x1b", 1},   // Esc
        {"\x03", 1},   // Ctrl-C
        {"x", 0},      // another key
        {"\x1b[A", 0}, // an arrow key begins with Esc but is not Esc
        {"q\x1b", 0},  // one key per call: the q is the key
        {"", 1},       // and the Esc behind it waits for the next
        {"", 0},       // the other keys were consumed
    };
    for (const Case& c : cases) {
        if (!c.typed.empty()) {
            ASSERT_EQ(write(master, c.typed.data(), c.typed.size()),
                      static_cast<ssize_t>(c.typed.size()));
            // The echo shows that the terminal has taken the keys in.
            pollfd echo{master, POLLIN, 0};
            ASSERT_EQ(poll(&echo, 1, 5000), 1);
            char drained[64];
            while (poll(&echo, 1, 0) == 1 && read(master, drained, sizeof drained) > 0) {
            }
        }
        EXPECT_EQ(AbortKeyPressed(), c.expected) << "typed: " << testing::PrintToString(c.typed);
    }
    close(slave);
    close(master);
}

// ---------------------------------------------------------------------------------------------
// Date stamps

TEST(DateStampText, LaysOutYearMonthDayHourMinute) {
    const std::string longSuffix(100, 'S');
    struct Case {
        const char* date;
        const char* time;
        const char* suffix;
        std::string stamp;
    };
    const Case cases[] = {
        {"Jan  5 2009", "14:03:27", nullptr, "09.01.05.14.03"}, // leading space of the day
        {"Jan  5 2009", "14:03:27", "", "09.01.05.14.03"},      // empty suffix
        {"Jan  5 2009", "14:03:27", ":log.txt", "09.01.05.14.03:log.txt"}, // suffix kept as is
        {"Dec 31 1999", "23:59:59", nullptr, "99.12.31.23.59"},
        {"Foo 15 2009", "14:03:27", nullptr, "09..15.14.03"}, // unknown month: empty field
        {"jan 15 2009", "14:03:27", nullptr, "09..15.14.03"}, // month names are case-sensitive
        {"Jan 15 2009 extra", "14:03:27.5", nullptr, "09.01.15.14.03"}, // the rest is not read
        {"Jan  5 2009", "9:5", nullptr, "09.01.05.9.5"},                // short time: what there is
        {"Jan :5 20:9", "14:03", nullptr, ".9.01..5.14.03"}, // ':' from the date becomes '.'
        {"Jan  5 20", "14:03", nullptr, ".01.05.14.03"},     // short date: no year
        {"Jan 5", "14:03", nullptr, ".01.5.14.03"},          // nor second day digit
        {"", "", nullptr, "..."},                            // nothing at all
        {"Jan  5 2009", "14:03:27", longSuffix.c_str(), "09.01.05.14.03" + longSuffix},
    };
    for (const Case& c : cases) {
        char* stamp = DateStampText(c.date, c.time, c.suffix);
        ASSERT_NE(stamp, nullptr);
        EXPECT_EQ(std::string(stamp), c.stamp) << c.date << " / " << c.time;
        std::memset(stamp, 'x', 48); // the block is at least 48 bytes
        std::free(stamp);
    }
}

TEST(DateStampText, NumbersEveryMonth) {
    const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int month = 1; month <= 12; ++month) {
        const std::string date = std::string(names[month - 1]) + " 28 2010";
        char expected[32];
        std::snprintf(expected, sizeof expected, "10.%02d.28.08.15", month);
        char* stamp = DateStampText(date.c_str(), "08:15:00", nullptr);
        EXPECT_STREQ(stamp, expected);
        std::free(stamp);
    }
}

// ---------------------------------------------------------------------------------------------
// Elapsed time

TEST(PrintElapsed, SplitsTheSpanIntoHoursMinutesAndSeconds) {
    constexpr std::int64_t hourWrap = std::int64_t{3600} << 32; // 2^32 hours
    struct Case {
        std::int64_t start;
        std::int64_t end;
        const char* fields;
    };
    const Case cases[] = {
        {0, 3725, "1 hrs. 2 mins. 5 secs"},
        {1000, 4725, "1 hrs. 2 mins. 5 secs"}, // only the difference counts
        {0, 59, "0 hrs. 0 mins. 59 secs"},
        {0, 3600, "1 hrs. 0 mins. 0 secs"},
        {0, 0, "0 hrs. 0 mins. 0 secs"},
        {61, 0, "0 hrs. -1 mins. -1 secs"}, // end before start: toward zero
        {3725, 0, "-1 hrs. -2 mins. -5 secs"},
        {0, hourWrap + 7 * 3600 + 61, "7 hrs. 1 mins. 1 secs"}, // hours keep their low 32 bits
        {0, 2147483648LL * 3600, "-2147483648 hrs. 0 mins. 0 secs"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        PrintElapsed(c.start, c.end);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("\n Elapsed time: ") + c.fields + "\n")
            << c.start << " .. " << c.end;
    }
}

// ---------------------------------------------------------------------------------------------
// Break signals

constexpr int Reinstall = 0;

// Installs the handlers, then raises each signal of `steps` in turn (Reinstall installs them
// again), telling stderr what BreakRequested held after each one; exits 0 if it lives through.
[[noreturn]] void RunBreakSteps(const std::vector<int>& steps) {
    const rlimit noCore{0, 0}; // SIGQUIT's default action dumps core
    setrlimit(RLIMIT_CORE, &noCore);
    std::fprintf(stderr, "start %d\n", static_cast<int>(BreakRequested));
    InstallBreakHandlers();
    for (const int step : steps) {
        if (step == Reinstall) {
            InstallBreakHandlers();
            continue;
        }
        BreakRequested = 0;
        std::raise(step);
        std::fprintf(stderr, "%d:%d\n", step, static_cast<int>(BreakRequested));
    }
    std::exit(0);
}

TEST(BreakHandlersDeathTest, FirstSignalSetsTheFlagSecondEndsTheProcess) {
    EXPECT_EXIT(RunBreakSteps({SIGINT, SIGINT}), testing::KilledBySignal(SIGINT),
                "^start 0\n2:1\n$");
    EXPECT_EXIT(RunBreakSteps({SIGQUIT, SIGQUIT}), testing::KilledBySignal(SIGQUIT),
                "^start 0\n3:1\n$");
}

TEST(BreakHandlersDeathTest, EachKindAndEachInstallationCountsOnce) {
    // One of each kind: both set the flag, neither ends the process.
    EXPECT_EXIT(RunBreakSteps({SIGINT, SIGQUIT}), testing::ExitedWithCode(0),
                "^start 0\n2:1\n3:1\n$");
    // Installing again between two interrupts catches the second as well.
    EXPECT_EXIT(RunBreakSteps({SIGINT, Reinstall, SIGINT, SIGQUIT, Reinstall, SIGQUIT}),
                testing::ExitedWithCode(0), "^start 0\n2:1\n2:1\n3:1\n3:1\n$");
}

TEST(OnBreakSignal, SetsTheFlagAndNothingElse) {
    BreakRequested = 0;
    testing::internal::CaptureStderr();
    OnBreakSignal(SIGINT);
    EXPECT_EQ(BreakRequested, 1);
    OnBreakSignal(SIGQUIT);
    EXPECT_EQ(BreakRequested, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    BreakRequested = 0;
}

} // namespace
