// The Linux side of the Generic7 queries: drive roots, statvfs answers checked against Python's
// os.statvfs, the help-file search order, the detached opener, the terminal key poll and the
// one-shot break handlers.
#include "platform/System.h"

#include "tests/support/Scoped.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---------------------------------------------------------------------------------------------
// Drive roots

TEST(LinuxPathOfRoot, MapsDriveRootsAndPosixPaths) {
    struct Case {
        const char* root;
        const char* path; // null: no Linux path
    };
    const Case cases[] = {
        {"C:\\", "/"},                    // the system drive, upper case
        {"c:\\", "/"},                    // and lower case
        {"D:\\", "/mnt/d"},               // any other letter under /mnt, lower case
        {"z:\\", "/mnt/z"},               // last letter, already lower case
        {"/", "/"},                       // POSIX paths are queried as they are
        {"/var/tmp/a b", "/var/tmp/a b"}, // spaces and all
        {"\\\\server\\c$\\", nullptr},    // network roots are unreachable here
        {"\\\\server\\share", nullptr},   // with or without '$'
        {"", nullptr},                    // an empty path
        {"1:\\", nullptr},                // not a letter
        {"@:\\", nullptr},                // just below 'A'
        {"[:\\", nullptr},                // just above 'Z'
        {"C:", nullptr},                  // no backslash
        {"C:/", nullptr},                 // a slash is not the root's backslash
        {"C:\\x", nullptr},               // a root has nothing after its backslash
    };
    for (const Case& c : cases) {
        std::string path = "untouched";
        EXPECT_EQ(LinuxPathOfRoot(c.root, &path), c.path != nullptr) << c.root;
        EXPECT_EQ(path, c.path != nullptr ? c.path : "untouched") << c.root;
    }
}

// ---------------------------------------------------------------------------------------------
// Volume serial and free space, checked against Python's os.statvfs

struct StatvfsAnswer {
    std::uint32_t serial;
    std::uint64_t totalFree;     // f_bfree * f_frsize
    std::uint64_t availableFree; // f_bavail * f_frsize, the caller's share
};

std::optional<StatvfsAnswer> PythonStatvfs(const std::string& path) {
    const std::string command =
        "python3 -c 'import os, sys; s = os.statvfs(sys.argv[1]); "
        "print(s.f_fsid & 0xFFFFFFFF, s.f_bfree * s.f_frsize, s.f_bavail * s.f_frsize)' '" +
        path + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    unsigned long long serial = 0, total = 0, available = 0;
    const int read = std::fscanf(pipe, "%llu %llu %llu", &serial, &total, &available);
    const int status = pclose(pipe);
    if (read != 3 || status != 0) {
        return std::nullopt;
    }
    return StatvfsAnswer{static_cast<std::uint32_t>(serial), total, available};
}

TEST(VolumeQueries, AnswerWhatStatvfsSaysOfTheMappedPath) {
    TempFolder folder;
    struct Case {
        const char* comment;
        std::string root;
        std::string path;
    };
    const Case cases[] = {
        {"drive C is the root file system", "C:\\", "/"},
        {"a POSIX path asks its own file system", folder.path(), folder.path()},
    };
    for (const Case& c : cases) {
        const std::optional<StatvfsAnswer> oracle = PythonStatvfs(c.path);
        ASSERT_TRUE(oracle.has_value()) << "python3 could not answer for " << c.path;

        std::uint32_t serial = 0;
        ASSERT_TRUE(QueryVolumeSerial(c.root.c_str(), &serial)) << c.comment;
        EXPECT_EQ(serial, oracle->serial) << c.comment;

        std::uint64_t bytes = 0;
        ASSERT_TRUE(QueryTotalFreeBytes(c.root.c_str(), &bytes)) << c.comment;
        // Free space moves while the tests run; 64 MiB of slack, and where the file system keeps
        // more than that from unprivileged users, the answer must be the total, not the share.
        constexpr std::uint64_t slack = std::uint64_t{64} << 20;
        const auto distance = [](std::uint64_t a, std::uint64_t b) {
            return a > b ? a - b : b - a;
        };
        EXPECT_LE(distance(bytes, oracle->totalFree), slack) << c.comment;
        if (oracle->totalFree - oracle->availableFree > 2 * slack) {
            EXPECT_GT(distance(bytes, oracle->availableFree), slack) << c.comment;
        }
    }
}

TEST(VolumeQueries, FailWithoutTouchingTheResultWhereThereIsNoVolume) {
    std::string missingLetter;
    for (char letter = 'd'; letter <= 'z'; ++letter) {
        if (!fs::exists(std::string("/mnt/") + letter)) {
            missingLetter = std::string(1, letter) + ":\\";
            break;
        }
    }
    ASSERT_FALSE(missingLetter.empty()) << "every /mnt/<letter> exists on this machine";
    for (const std::string& root : {missingLetter, std::string("\\\\server\\c$\\"),
                                    std::string("/no/such/quorbel/dir"), std::string("7:\\")}) {
        std::uint32_t serial = 0xDEADBEEF;
        std::uint64_t bytes = 0xDEADBEEF;
        EXPECT_FALSE(QueryVolumeSerial(root.c_str(), &serial)) << root;
        EXPECT_FALSE(QueryTotalFreeBytes(root.c_str(), &bytes)) << root;
        EXPECT_EQ(serial, 0xDEADBEEFu) << root;
        EXPECT_EQ(bytes, 0xDEADBEEFu) << root;
    }
}

// ---------------------------------------------------------------------------------------------
// Executable directory and help-file search

TEST(ExecutableDirectory, HoldsTheRunningTestBinary) {
    const std::string directory = ExecutableDirectory();
    ASSERT_FALSE(directory.empty());
    EXPECT_EQ(directory.front(), '/');
    EXPECT_NE(directory.back(), '/');
    EXPECT_TRUE(fs::is_regular_file(directory + "/platform_system_test")) << directory;
}

// The places a help file can be, with PATH = first:second and the current directory `work`.
class HelpSearch : public testing::Test {
protected:
    enum Place { Executable, Work, First, Second };

    std::string DirectoryOf(Place place) const {
        switch (place) {
        case Executable:
            return ExecutableDirectory();
        case Work:
            return work_.path();
        case First:
            return first_.path();
        case Second:
            return second_.path();
        }
        return {};
    }

    // Runs the search with a buffer of `size` bytes; the path found, or "" for 0.
    std::string Search(const char* name, std::size_t size = 4096) {
        std::vector<char> buffer(size + 1, '#');
        const std::size_t result = SearchHelpFile(name, ".hlp", buffer.data(), size);
        if (result == 0) {
            return {};
        }
        EXPECT_LT(result, size);
        EXPECT_EQ(std::strlen(buffer.data()), result);
        return buffer.data();
    }

    TempFolder work_, first_, second_;
    ScopedEnv path_{"PATH", (first_.path() + ":" + second_.path()).c_str()};
    ScopedCwd cwd_{work_.path()};
};

TEST_F(HelpSearch, TakesTheFirstPlaceInSearchOrder) {
    // A unique name: one of the places is the build folder that holds this binary.
    const std::string name = "quorbel_help_" + std::to_string(getpid());
    struct Case {
        const char* comment;
        std::vector<Place> holders;
        Place found;
    };
    const Case cases[] = {
        {"only in a PATH directory", {Second}, Second},
        {"PATH directories in their order", {First, Second}, First},
        {"current directory before PATH", {Work, First}, Work},
        {"executable's directory before all", {Executable, Work, First}, Executable},
    };
    for (const Case& c : cases) {
        for (const Place place : c.holders) {
            WriteFile(DirectoryOf(place) + "/" + name + ".hlp", "help");
        }
        EXPECT_EQ(Search(name.c_str()), DirectoryOf(c.found) + "/" + name + ".hlp") << c.comment;
        for (const Place place : c.holders) {
            fs::remove(DirectoryOf(place) + "/" + name + ".hlp");
        }
    }
    EXPECT_EQ(Search(name.c_str()), "") << "nowhere";
}

TEST_F(HelpSearch, MakesRelativePathEntriesFull) {
    fs::create_directory(work_ / "rel");
    WriteFile(work_ / "rel/conv.hlp", "help");
    struct Case {
        std::string pathValue;
        std::string found;
    };
    const Case cases[] = {
        {"rel", work_ / "rel/conv.hlp"},             // relative to the current directory
        {"./rel", work_.path() + "/./rel/conv.hlp"}, // kept as written, made full
        {first_.path() + ":" + second_.path(), ""},  // not under any place
    };
    for (const Case& c : cases) {
        ScopedEnv path("PATH", c.pathValue.c_str());
        EXPECT_EQ(Search("conv"), c.found) << c.pathValue;
    }
    // A name with a directory part is looked for under each place.
    EXPECT_EQ(Search("rel/conv"), work_ / "rel/conv.hlp");
}

TEST_F(HelpSearch, LooksAtAnAbsoluteNameOnlyWhereItPoints) {
    WriteFile(first_ / "conv.hlp", "help");
    fs::create_directory(second_ / "sub");
    EXPECT_EQ(Search((first_ / "conv").c_str()), first_ / "conv.hlp");
    EXPECT_EQ(Search((second_ / "sub/conv").c_str()), "") << "not searched again along PATH";
}

TEST_F(HelpSearch, PassesOverDirectoriesOfTheSameName) {
    fs::create_directory(first_ / "conv.hlp");
    WriteFile(second_ / "conv.hlp", "help");
    EXPECT_EQ(Search("conv"), second_ / "conv.hlp");
}

TEST_F(HelpSearch, ReportsTheSizeNeededWhenThePathDoesNotFit) {
    WriteFile(first_ / "conv.hlp", "help");
    const std::string full = first_ / "conv.hlp";
    // Exactly enough: the path and its NUL.
    EXPECT_EQ(Search("conv", full.size() + 1), full);
    // One byte short: the size needed comes back and the buffer is left alone.
    std::vector<char> buffer(full.size(), '#');
    EXPECT_EQ(SearchHelpFile("conv", ".hlp", buffer.data(), buffer.size()), full.size() + 1);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(full.size(), '#'));
}

// ---------------------------------------------------------------------------------------------
// Desktop opener

// A stand-in for xdg-open that waits on a FIFO before it records its argument, so a test can see
// whether the caller waited for it. It uses shell builtins only: PATH holds nothing else.
class DesktopOpener : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkfifo((bin_ / "release").c_str(), 0600), 0);
        WriteFile(bin_ / "xdg-open",
                  "#!/bin/sh\n"
                  "read line < \"${0%/*}/release\"\n"
                  "printf '%s|' \"$1\" \"$#\" > \"${0%/*}/opened\"\n",
                  0755);
    }
    void TearDown() override {
        // Never leave the stand-in waiting for ever.
        const int release = open((bin_ / "release").c_str(), O_WRONLY | O_NONBLOCK);
        if (release >= 0) {
            close(release);
        }
    }

    // Lets the stand-in go on; fails when no stand-in opens the FIFO within five seconds.
    void Release() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int release = -1;
        while ((release = open((bin_ / "release").c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(release, 0) << "the opener never started";
        ASSERT_EQ(write(release, "go\n", 3), 3);
        close(release);
    }

    // What the stand-in recorded, once it has, or "" after five seconds.
    std::string Recorded() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::string text;
        while (std::chrono::steady_clock::now() < deadline) {
            text = ReadFile(bin_ / "opened");
            if (!text.empty() && text.back() == '|') {
                return text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return text;
    }

    TempFolder bin_, empty_;
};

TEST_F(DesktopOpener, StartsTheOpenerWithThePathAndDoesNotWaitForIt) {
    // A non-executable xdg-open earlier on PATH is not an opener.
    WriteFile(empty_ / "xdg-open", "#!/bin/sh\nexit 0\n", 0644);
    ScopedEnv path("PATH", (empty_.path() + ":" + bin_.path()).c_str());
    const std::string file = "/tmp/a folder/conv.hlp";
    // Should the call wait for the opener, this lets the stand-in go after three seconds, so the
    // test fails instead of hanging.
    std::atomic<bool> returned{false};
    std::atomic<bool> releasedByWatchdog{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !returned; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!returned) {
            releasedByWatchdog = true;
            Release();
        }
    });
    EXPECT_TRUE(OpenWithDesktop(file.c_str()));
    returned = true;
    watchdog.join();
    // The stand-in is still blocked on its FIFO: the call came back without waiting for it.
    EXPECT_FALSE(releasedByWatchdog);
    EXPECT_FALSE(fs::exists(bin_ / "opened"));
    if (!releasedByWatchdog) {
        Release();
    }
    EXPECT_EQ(Recorded(), file + "|1|") << "one argument, spaces kept";
}

// The opener, and the viewer it starts, may run for as long as the user reads: a pipe that the
// caller writes and then closes must reach its end all the same, and not when the viewer quits.
TEST_F(DesktopOpener, KeepsTheCallersDescriptorsFromTheOpener) {
    ScopedEnv path("PATH", bin_.path().c_str());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0); // no close-on-exec, as most descriptors are opened
    EXPECT_TRUE(OpenWithDesktop("/tmp/conv.hlp"));
    close(ends[1]);
    // The stand-in is blocked on its FIFO now; only our own copy of the write end is closed.
    pollfd end{ends[0], POLLIN, 0};
    const bool ended = poll(&end, 1, 2000) == 1 && (end.revents & POLLHUP) != 0;
    Release();
    EXPECT_TRUE(ended) << "the opener holds the caller's write end of the pipe";
    EXPECT_EQ(Recorded(), "/tmp/conv.hlp|1|");
    close(ends[0]);
}

// A program that blocks signals for a thread of its own (to wait for them, or around a critical
// part) does not hand that mask to the viewer: the viewer must stay one that SIGTERM ends.
TEST_F(DesktopOpener, StartsTheOpenerWithNoSignalBlocked) {
    WriteFile(bin_ / "xdg-open",
              "#!/bin/sh\n"
              "while read key value; do\n"
              "  case \"$key\" in SigBlk:) printf '%s|' \"$value\" > \"${0%/*}/opened\" ;; esac\n"
              "done < /proc/$$/status\n",
              0755);
    ScopedEnv path("PATH", bin_.path().c_str());
    sigset_t blocked;
    sigset_t saved;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);
    const bool started = OpenWithDesktop("/tmp/conv.hlp");
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ASSERT_TRUE(started);
    EXPECT_EQ(Recorded(), "0000000000000000|");
}

TEST_F(DesktopOpener, StartsNothingWithoutAnOpenerOnPath) {
    // An empty PATH is one empty entry, the current directory, which holds no opener either.
    for (const std::string& value : {empty_.path(), std::string()}) {
        ScopedEnv path("PATH", value.c_str());
        EXPECT_FALSE(OpenWithDesktop("/tmp/conv.hlp")) << "PATH=" << value;
    }
    ScopedEnv unset("PATH", nullptr);
    EXPECT_FALSE(OpenWithDesktop("/tmp/conv.hlp")) << "PATH unset";
}

// ---------------------------------------------------------------------------------------------
// Terminal keys

// A pseudo-terminal whose slave side is standard input. Its line discipline starts in the usual
// cooked mode (canonical, echo, signal keys).
class TerminalKeys : public testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        stdin_.emplace(slave_);
    }
    void TearDown() override {
        stdin_.reset();
        close(slave_);
        close(master_);
    }

    void SetSignalKeys(bool on) {
        termios settings{};
        ASSERT_EQ(tcgetattr(slave_, &settings), 0);
        settings.c_lflag = on ? settings.c_lflag | ISIG : settings.c_lflag & ~tcflag_t{ISIG};
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &settings), 0);
    }

    // Types `keys` at the terminal and waits until the line discipline has taken them in, which
    // it shows by echoing them.
    void Type(const std::string& keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        pollfd echo{master_, POLLIN, 0};
        ASSERT_EQ(poll(&echo, 1, 5000), 1) << "no echo from the terminal";
        char drained[256];
        while (poll(&echo, 1, 0) == 1 && read(master_, drained, sizeof drained) > 0) {
        }
    }

    // The bytes still waiting at the terminal, read without disturbing its settings.
    std::string Leftover() {
        termios saved{};
        tcgetattr(slave_, &saved);
        termios raw = saved;
        raw.c_lflag &= ~tcflag_t{ICANON};
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(slave_, TCSANOW, &raw);
        std::string bytes;
        char byte = 0;
        while (read(slave_, &byte, 1) == 1) {
            bytes += byte;
        }
        tcsetattr(slave_, TCSANOW, &saved);
        return bytes;
    }

    int master_ = -1;
    int slave_ = -1;
    std::optional<ScopedStdin> stdin_;
};

TEST_F(TerminalKeys, ReadsOneKeyAndGivesTheTerminalBack) {
    struct Case {
        const char* comment;
        bool signalKeys;
        std::string typed;
        int key;
        std::string left;
    };
    const Case cases[] = {
        {"nothing typed", true, "", NoKeyWaiting, ""},
        {"a letter, no Enter", true, "x", 'x', ""},
        {"one key of two", true, "ab", 'a', "b"},
        {"Esc alone", true, "\x1b", 27, ""},
        {"Ctrl-C read as a key", false, "\x03", 3, ""},
        {"Ctrl-C the terminal made SIGINT", true, "\x03", NoKeyWaiting, ""},
        {"arrow: CSI sequence", true, "\x1b[A", FunctionKey, ""},
        {"F5: CSI with parameters", true, "\x1b[15~", FunctionKey, ""},
        {"F1: SS3 sequence", true, "\x1bOP", FunctionKey, ""},
        {"Alt+x", true, "\x1bx", FunctionKey, ""},
        {"arrow, then a key typed ahead", true, "\x1b[Bq", FunctionKey, "q"},
    };
    for (const Case& c : cases) {
        SetSignalKeys(c.signalKeys);
        termios before{};
        ASSERT_EQ(tcgetattr(slave_, &before), 0);
        if (!c.typed.empty()) {
            Type(c.typed);
        }
        EXPECT_EQ(ReadWaitingKey(), c.key) << c.comment;
        termios after{};
        ASSERT_EQ(tcgetattr(slave_, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << c.comment;
        EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]) << c.comment;
        EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]) << c.comment;
        EXPECT_EQ(Leftover(), c.left) << c.comment;
    }
}

TEST(TerminalKeysNoTerminal, ReadsNothingThatIsNotATerminal) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "q", 1), 1);
    {
        ScopedStdin input(ends[0]);
        // The writer is still open: a read would block, so returning at all shows none was tried.
        EXPECT_EQ(ReadWaitingKey(), NoKeyWaiting);
    }
    char byte = 0;
    EXPECT_EQ(read(ends[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'q');
    close(ends[0]);
    close(ends[1]);
}

// ---------------------------------------------------------------------------------------------
// Break signals

volatile std::sig_atomic_t lastSignal = 0;
void RecordSignal(int signal) {
    lastSignal = signal;
}

// Reads one byte from a pipe while a helper process sends SIGINT and only then writes the byte;
// reports what the read saw and which signal the handler recorded.
[[noreturn]] void ReadThroughAnInterrupt() {
    int ends[2];
    if (pipe(ends) != 0) {
        std::_Exit(10);
    }
    InstallBreakSignalHandlers(RecordSignal);
    const pid_t reader = getpid();
    if (fork() == 0) {
        usleep(100'000);
        kill(reader, SIGINT);
        usleep(100'000);
        std::_Exit(write(ends[1], "k", 1) == 1 ? 0 : 1);
    }
    char byte = 0;
    const ssize_t got = read(ends[0], &byte, 1);
    std::fprintf(stderr, "read %zd '%c' errno %s, signal %d\n", got, got == 1 ? byte : '?',
                 got < 0 ? std::strerror(errno) : "-", static_cast<int>(lastSignal));
    std::exit(0);
}

// Raises `signal` twice; says after the first what the handler recorded.
[[noreturn]] void RaiseTwice(int signal) {
    const rlimit noCore{0, 0}; // SIGQUIT's default action dumps core
    setrlimit(RLIMIT_CORE, &noCore);
    InstallBreakSignalHandlers(RecordSignal);
    std::raise(signal);
    std::fprintf(stderr, "handled %d\n", static_cast<int>(lastSignal));
    std::raise(signal);
    std::fprintf(stderr, "survived\n");
    std::exit(0);
}

// A signal that arrives during a blocking read lets the read go on instead of failing with EINTR.
TEST(BreakSignalHandlersDeathTest, LetAnInterruptedReadGoOn) {
    EXPECT_EXIT(ReadThroughAnInterrupt(), testing::ExitedWithCode(0),
                "^read 1 'k' errno -, signal 2\n$");
}

TEST(BreakSignalHandlersDeathTest, CallTheHandlerOnceThenTakeTheDefault) {
    for (const int signal : {SIGINT, SIGQUIT}) {
        EXPECT_EXIT(RaiseTwice(signal), testing::KilledBySignal(signal),
                    "^handled " + std::to_string(signal) + "\n$");
    }
}

} // namespace
