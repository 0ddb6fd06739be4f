// Tests of the file and range digests Md5OfFile and Sha1OfFile: the range rules on both ways of
// reading (a handle, and the plain-descriptor fallback that a file held open for writing
// forces), the error texts, the caller's string and the returned buffers, the file-name code page
// each routine leaves, CurrentMd5Context beside the line tool's context, and the module buffers,
// their sizes and their failure. OpenSSL's libcrypto is the independent oracle; files are built
// in a temporary folder from the generator byte i % 251 or from std::mt19937.
#include "digest/Md5func7.h"
#include "digest/Sha1.h"
#include "platform/Files.h"
#include "util/Generic7Files.h"

#include "tests/support/DigestOracle.h"
#include "tests/support/DigestTesting.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every random file and range comes from std::mt19937 started at this value, so each run sees
// the same corpus and a failure can be replayed.
constexpr std::uint32_t GeneratorStart = 4096;

constexpr std::uint64_t Piece = 65536;

// Bytes i % 251: no period divides the piece length, so a piece read from the wrong offset shows.
Bytes Pattern(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i % 251);
    }
    return bytes;
}

// A routine under test with what the tests need to know of it.
struct Routine {
    const char* label;
    char* (*digest)(const char*, char*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
    const EVP_MD* (*oracle)();
    std::size_t hexLength;
    const char* lockedText;
};

const Routine Md5{"Md5OfFile", Md5OfFile, EVP_md5, 32, "- ERROR - FILE POSSIBLY LOCKED -"};
const Routine Sha1{"Sha1OfFile", Sha1OfFile, EVP_sha1, 40,
                   "-- ERROR - FILE POSSIBLY LOCKED BY OS --"};
const Routine* const BothRoutines[] = {&Md5, &Sha1};

std::string Oracle(const Routine& routine, const Bytes& bytes, std::size_t from, std::size_t to) {
    return OracleHex(routine.oracle(), bytes.data() + from, to - from);
}

std::string OracleOfNothing(const Routine& routine) {
    return Oracle(routine, {}, 0, 0);
}

// The bytes a range selects from a file of `size` bytes, as [from, to).
struct Slice {
    std::size_t from;
    std::size_t to;
};

Slice Selected(std::uint64_t start, std::uint64_t end, std::size_t size) {
    if (start >= std::uint64_t{1} << 63 || (end != 0 && end <= start) || start >= size) {
        return {0, 0};
    }
    const std::uint64_t stop = end == 0 || end > size ? size : end;
    return {static_cast<std::size_t>(start), static_cast<std::size_t>(stop)};
}

constexpr std::size_t CallerStringSize = 64;
constexpr char Canary = '\x5A';

// Calls the routine with a caller's string and checks the rules every result obeys: the string
// holds the result's text, that text is exactly as wide as a digest, and nothing beyond its NUL
// is written. Returns the text.
std::string Digest(const Routine& routine, const std::string& name, std::uint64_t start = 0,
                   std::uint64_t end = 0) {
    std::array<char, CallerStringSize> callerString;
    callerString.fill(Canary);
    const char* result =
        routine.digest(name.c_str(), callerString.data(), static_cast<std::uint32_t>(start),
                       static_cast<std::uint32_t>(start >> 32), static_cast<std::uint32_t>(end),
                       static_cast<std::uint32_t>(end >> 32));
    EXPECT_NE(result, nullptr);
    if (result == nullptr) {
        return "(null)";
    }
    EXPECT_STREQ(callerString.data(), result) << routine.label;
    EXPECT_EQ(std::strlen(result), routine.hexLength) << routine.label;
    for (std::size_t k = routine.hexLength + 1; k < CallerStringSize; ++k) {
        EXPECT_EQ(callerString[k], Canary) << routine.label << " wrote byte " << k;
    }
    return result;
}

// A range of a file and the bytes it must digest as.
struct RangeRow {
    const char* comment;
    std::uint64_t start;
    std::uint64_t end;
    Bytes expected;
};

// Both routines on every range of the file at `path`, against the oracle's digest of its bytes.
void ExpectRangeDigests(const std::string& path, const std::vector<RangeRow>& rows) {
    for (const Routine* routine : BothRoutines) {
        for (const RangeRow& row : rows) {
            EXPECT_EQ(Digest(*routine, path, row.start, row.end),
                      Oracle(*routine, row.expected, 0, row.expected.size()))
                << routine->label << ": " << row.comment;
        }
    }
}

// A folder of its own under the test's temporary directory, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = testing::TempDir() + "filedigest.XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool Ready() const { return !path_.empty(); }

    std::string Write(const std::string& name, const Bytes& bytes) const {
        const std::string path = path_ + "/" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.close();
        EXPECT_TRUE(out.good()) << path;
        return path;
    }

    std::string Path(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Holds a file open for writing through the platform layer, as another process would: every
// open that shares the file for reading only is refused while it lasts.
class Writer {
public:
    explicit Writer(const std::string& path)
        : handle_(OpenFileHandle(path.c_str(), AccessWrite, ShareRead | ShareWrite, OpenExisting,
                                 AttributeNormal)) {}
    ~Writer() { CloseFileHandle(handle_); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool Holds() const { return handle_ != InvalidFileHandle; }

private:
    FileHandle handle_;
};

// True when the routines' handle open of `path` is refused, so that they must fall back.
bool HandleOpenRefused(const std::string& path) {
    const FileHandle handle = OpenForReading(path.c_str(), 0);
    CloseFileHandle(handle);
    return handle == InvalidFileHandle;
}

class FileDigestTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder_.Ready()); }
    // The code page belongs to the whole process; every test starts from ANSI.
    void TearDown() override { SetFileNamesToAnsi(); }

    TempFolder folder_;
};

TEST_F(FileDigestTest, StandardVectors) {
    struct Row {
        const char* comment;
        const char* contents;
        std::uint64_t start;
        std::uint64_t end;
        const char* md5;
        const char* sha1;
    };
    const Row rows[] = {
        {"empty file", "", 0, 0, "D41D8CD98F00B204E9800998ECF8427E",
         "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"whole file", "abc", 0, 0, "900150983CD24FB0D6963F7D28E17F72",
         "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"inner range", "abcd", 1, 3, "5360AF35BDE9EBD8F01F492DC059593C",
         "5B2505039AC5AF9E197F5DAD04113906A9CF9A2A"},
        {"start at the end", "abcd", 4, 0, "D41D8CD98F00B204E9800998ECF8427E",
         "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    };
    for (const Row& row : rows) {
        const std::string path = folder_.Write("vector", FromText(row.contents));
        EXPECT_EQ(Digest(Md5, path, row.start, row.end), row.md5) << row.comment;
        EXPECT_EQ(Digest(Sha1, path, row.start, row.end), row.sha1) << row.comment;
    }
}

// Both ways of reading take the same range rules: the handle, and the fallback that a writer
// holding the file forces.
TEST_F(FileDigestTest, RangesSelectTheSameBytesThroughHandleAndFallback) {
    constexpr std::uint64_t Size = 100000;
    constexpr std::uint64_t High = std::uint64_t{1} << 32;
    constexpr std::uint64_t Impossible = std::uint64_t{1} << 63;
    const Bytes contents = Pattern(Size);
    const auto part = [&](std::uint64_t from, std::uint64_t to) {
        return Bytes(contents.begin() + static_cast<std::ptrdiff_t>(from),
                     contents.begin() + static_cast<std::ptrdiff_t>(to));
    };
    const std::vector<RangeRow> rows = {
        {"whole file, two pieces", 0, 0, contents},
        {"end inside the second piece: 65,536 then 4,464 bytes", 0, 70000, part(0, 70000)},
        {"end on the piece boundary", 0, Piece, part(0, Piece)},
        {"start inside the second piece, to the end", Piece + 1, 0, part(Piece + 1, Size)},
        {"range across the piece boundary", Piece - 3, Piece + 3, part(Piece - 3, Piece + 3)},
        {"last byte alone", Size - 1, Size, part(Size - 1, Size)},
        {"end beyond the end of the file", 99990, 200000, part(99990, Size)},
        {"end in the high half", 10, High + 5, part(10, Size)},
        {"end of 2^63 and more", 10, Impossible + 5, part(10, Size)},
        {"start at the end of the file", Size, 0, {}},
        {"start beyond the end of the file", 150000, 160000, {}},
        {"start in the high half", High, 0, {}},
        {"end equal to the start", 500, 500, {}},
        {"end before the start", 500, 400, {}},
        {"start of 2^63", Impossible, 0, {}},
        {"start of 2^63 and an end after it", Impossible, Impossible + 10, {}},
    };
    const std::string path = folder_.Write("pattern", contents);

    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "fallback (held for writing)" : "handle");
        std::optional<Writer> writer;
        if (locked) {
            writer.emplace(path);
            ASSERT_TRUE(writer->Holds());
        }
        ASSERT_EQ(HandleOpenRefused(path), locked);
        ExpectRangeDigests(path, rows);
    }
}

// Both halves of each offset count: a sparse file a little over 4 GiB with ten marker bytes
// across the 2^32 boundary. Only the handle is tried here, as the fallback would read 4 GiB of
// holes to get there; it shares the range arithmetic with the handle.
TEST_F(FileDigestTest, OffsetsBeyondFourGiB) {
    constexpr std::uint64_t Boundary = std::uint64_t{1} << 32;
    constexpr std::uint64_t Size = Boundary + 64;
    const Bytes marker = FromText("0123456789");
    const std::string path = folder_.Write("sparse", {});
    std::filesystem::resize_file(path, Size);
    {
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(Boundary - 5));
        out.write(reinterpret_cast<const char*>(marker.data()), 10);
        ASSERT_TRUE(out.good());
    }
    // The last 64 bytes of the file: five marker bytes, then zeros.
    Bytes tail(64, 0);
    std::copy(marker.begin() + 5, marker.end(), tail.begin());

    const std::vector<RangeRow> rows = {
        {"start in the low half, end in the high half", Boundary - 5, Boundary + 5, marker},
        {"both in the high half", Boundary + 1, Boundary + 4, FromText("678")},
        {"start in the high half, to the end", Boundary, 0, tail},
    };
    ExpectRangeDigests(path, rows);
}

TEST_F(FileDigestTest, AgreesWithOracleOnRandomFilesAndRanges) {
    std::mt19937 generator(GeneratorStart);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::size_t> sizes = {0, 1, Piece - 1, Piece, Piece + 1, 2 * Piece, 3 * Piece + 7};
    std::uniform_int_distribution<std::size_t> anySize(0, 4 * Piece);
    for (int k = 0; k < 8; ++k) {
        sizes.push_back(anySize(generator));
    }

    for (const std::size_t size : sizes) {
        Bytes contents(size);
        for (auto& b : contents) {
            b = static_cast<std::uint8_t>(byte(generator));
        }
        const std::string path = folder_.Write("random", contents);
        // Offsets a little past the end too; an end of 0 a quarter of the time.
        std::uniform_int_distribution<std::uint64_t> offset(0, size + 100);
        std::uniform_int_distribution<int> quarter(0, 3);
        for (int r = 0; r < 6; ++r) {
            const std::uint64_t start = offset(generator);
            const std::uint64_t end = quarter(generator) == 0 ? 0 : offset(generator);
            const Slice slice = Selected(start, end, size);
            for (const bool locked : {false, true}) {
                std::optional<Writer> writer;
                if (locked) {
                    writer.emplace(path);
                    ASSERT_TRUE(writer->Holds());
                }
                for (const Routine* routine : BothRoutines) {
                    EXPECT_EQ(Digest(*routine, path, start, end),
                              Oracle(*routine, contents, slice.from, slice.to))
                        << routine->label << " size " << size << " start " << start << " end "
                        << end << (locked ? " (fallback)" : " (handle)");
                }
            }
        }
    }
}

// A handle that cannot be positioned (a FIFO) reads its way to the start offset rather than
// digesting from wherever the stream stands. A writer thread feeds the FIFO.
TEST_F(FileDigestTest, UnpositionableHandleReadsItsWayToTheStart) {
    const std::string fifo = folder_.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Bytes contents = Pattern(200000);
    // A routine that stops reading early must fail the test, not end it by SIGPIPE.
    const auto previousHandler = std::signal(SIGPIPE, SIG_IGN);

    struct Row {
        const char* comment;
        std::uint64_t start;
        std::uint64_t end;
    };
    const Row rows[] = {
        {"start in the second piece, to the end", 70000, 0},
        {"a range that ends before the stream does", 70000, 150000},
    };
    for (const Routine* routine : BothRoutines) {
        for (const Row& row : rows) {
            const std::size_t stop = row.end == 0 ? contents.size() : row.end;
            // The writer sends only what the range needs, so the routine sees its end at once.
            std::thread writer([&] {
                std::ofstream out(fifo, std::ios::binary);
                out.write(reinterpret_cast<const char*>(contents.data()),
                          static_cast<std::streamsize>(stop));
            });
            const std::string result = Digest(*routine, fifo, row.start, row.end);
            // Releases a writer still waiting for a reader, should the routine never have opened.
            const int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            close(release);
            writer.join();
            EXPECT_EQ(result, Oracle(*routine, contents, row.start, stop))
                << routine->label << ": " << row.comment;
        }
    }
    std::signal(SIGPIPE, previousHandler);
}

TEST_F(FileDigestTest, DirectoryGivesTheDigestOfNoBytes) {
    const std::string path = folder_.Path("folder");
    ASSERT_TRUE(std::filesystem::create_directory(path));
    ASSERT_FALSE(HandleOpenRefused(path));
    for (const Routine* routine : BothRoutines) {
        EXPECT_EQ(Digest(*routine, path), OracleOfNothing(*routine)) << routine->label;
        EXPECT_EQ(Digest(*routine, path, 5, 10), OracleOfNothing(*routine)) << routine->label;
    }
}

TEST_F(FileDigestTest, NameThatOpensNeitherWayGivesTheErrorText) {
    const std::string missing = folder_.Path("missing");
    for (const Routine* routine : BothRoutines) {
        EXPECT_EQ(Digest(*routine, missing), routine->lockedText) << routine->label;
        EXPECT_EQ(Digest(*routine, missing, 1, 3), routine->lockedText) << routine->label;
        const char* result = routine->digest(missing.c_str(), nullptr, 0, 0, 0, 0);
        ASSERT_NE(result, nullptr);
        EXPECT_STREQ(result, routine->lockedText) << routine->label;
    }
}

// A read error in the fallback used to loop for ever; it gives the error text. /proc/self/mem
// held for writing refuses the handle open, opens as a plain descriptor and fails its first
// read (nothing is mapped at address 0).
TEST_F(FileDigestTest, ReadErrorInTheFallbackGivesTheErrorText) {
    const std::string path = "/proc/self/mem";
    Writer writer(path);
    if (!writer.Holds()) {
        GTEST_SKIP() << "this system does not let the process open its memory for writing";
    }
    ASSERT_TRUE(HandleOpenRefused(path));
    const int descriptor = OpenDescriptorForReading(path.c_str());
    ASSERT_GE(descriptor, 0);
    std::array<std::uint8_t, 16> probe;
    EXPECT_EQ(ReadDescriptor(descriptor, probe.data(), probe.size()), -1);
    CloseDescriptor(descriptor);

    for (const Routine* routine : BothRoutines) {
        EXPECT_EQ(Digest(*routine, path), routine->lockedText) << routine->label;
        EXPECT_EQ(Digest(*routine, path, 100, 200), routine->lockedText) << routine->label;
    }
}

TEST_F(FileDigestTest, ReturnedPointersAndTheCallerString) {
    const std::string abc = folder_.Write("abc", FromText("abc"));
    const std::string bc = folder_.Write("bc", FromText("bc"));
    const Bytes abcBytes = FromText("abc");
    const Bytes bcBytes = FromText("bc");

    // Md5OfFile writes straight into the caller's string and returns it.
    std::array<char, 33> md5String{};
    EXPECT_EQ(Md5OfFile(abc.c_str(), md5String.data(), 0, 0, 0, 0), md5String.data());
    EXPECT_EQ(md5String.data(), Oracle(Md5, abcBytes, 0, 3));

    // Sha1OfFile returns its own buffer; the caller's string holds a copy.
    std::array<char, 41> sha1String{};
    const char* sha1Result = Sha1OfFile(abc.c_str(), sha1String.data(), 0, 0, 0, 0);
    EXPECT_NE(sha1Result, sha1String.data());
    EXPECT_STREQ(sha1Result, sha1String.data());

    for (const Routine* routine : BothRoutines) {
        // Without a caller's string both calls return one buffer, and the second text replaces
        // the first.
        const char* first = routine->digest(abc.c_str(), nullptr, 0, 0, 0, 0);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(std::string(first), Oracle(*routine, abcBytes, 0, 3)) << routine->label;
        const char* second = routine->digest(bc.c_str(), nullptr, 0, 0, 0, 0);
        EXPECT_EQ(second, first) << routine->label;
        EXPECT_EQ(std::string(second), Oracle(*routine, bcBytes, 0, 2)) << routine->label;
    }

    // A call with a caller's string empties Md5OfFile's buffer, which Sha1OfFile writes always.
    const char* md5Earlier = Md5OfFile(abc.c_str(), nullptr, 0, 0, 0, 0);
    Md5OfFile(bc.c_str(), md5String.data(), 0, 0, 0, 0);
    EXPECT_STREQ(md5Earlier, "");
    const char* sha1Earlier = Sha1OfFile(abc.c_str(), nullptr, 0, 0, 0, 0);
    Sha1OfFile(bc.c_str(), sha1String.data(), 0, 0, 0, 0);
    EXPECT_EQ(std::string(sha1Earlier), Oracle(Sha1, bcBytes, 0, 2));
}

// "café" in UTF-8 is reached by the name "caf\x82" only when the name is read in the OEM code
// page (code page 437 has é at 0x82). Md5OfFile tries OEM after ANSI; Sha1OfFile opens under ANSI
// only, and its fallback takes the bytes as they are, which name no file.
TEST_F(FileDigestTest, OemOnlyNameAndTheCodePageLeftBehind) {
    const Bytes contents = FromText("abc");
    folder_.Write("caf\xC3\xA9", contents);
    const std::string oemOnly = folder_.Path("caf\x82");
    const std::string plain = folder_.Write("plain", contents);
    ASSERT_LT(OpenDescriptorForReading(oemOnly.c_str()), 0);

    struct Row {
        const char* comment;
        const Routine* routine;
        const std::string* name;
        bool ansiBefore;
        bool opens;
        bool ansiAfter;
    };
    const Row rows[] = {
        {"OEM attempt opens it, ANSI restored", &Md5, &oemOnly, true, true, true},
        {"OEM attempt opens it, OEM stays", &Md5, &oemOnly, false, true, false},
        {"ANSI only: error text", &Sha1, &oemOnly, true, false, true},
        {"ANSI only, set even from OEM", &Sha1, &oemOnly, false, false, true},
        {"ANSI attempt opens it and leaves ANSI", &Md5, &plain, false, true, true},
        {"ANSI from OEM", &Sha1, &plain, false, true, true},
    };
    for (const Row& row : rows) {
        if (row.ansiBefore) {
            SetFileNamesToAnsi();
        } else {
            SetFileNamesToOem();
        }
        const std::string expected =
            row.opens ? Oracle(*row.routine, contents, 0, 3) : row.routine->lockedText;
        EXPECT_EQ(Digest(*row.routine, *row.name), expected)
            << row.routine->label << ": " << row.comment;
        EXPECT_EQ(FileNamesAreAnsi(), row.ansiAfter) << row.routine->label << ": " << row.comment;
    }
}

// The line tool points CurrentMd5Context at its own context for every line; Md5OfFile points it
// at the module's context on every call, whatever it pointed at before, and leaves the line's
// context alone.
TEST_F(FileDigestTest, CurrentMd5ContextBesideTheLineToolsContext) {
    const Bytes contents = Pattern(1000);
    const std::string path = folder_.Write("pattern", contents);
    const std::string expected = Oracle(Md5, contents, 0, contents.size());

    // A line half digested when a file digest comes in between.
    Md5Context lineContext{};
    CurrentMd5Context = &lineContext;
    Md5Init(CurrentMd5Context);
    const Bytes line = FromText("a line of the tool");
    Md5Update(CurrentMd5Context, line.data(), 7);
    const Md5Context lineBefore = lineContext;

    EXPECT_EQ(Digest(Md5, path), expected);
    Md5Context* const moduleContext = CurrentMd5Context;
    EXPECT_NE(moduleContext, &lineContext);
    // On a cache line, the context's block never straddles a page, which would slow every block.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(moduleContext) % 64, 0u);
    EXPECT_EQ(std::memcmp(&lineContext, &lineBefore, sizeof lineContext), 0);
    // The digest went through the context the pointer now names.
    EXPECT_EQ(Hex(moduleContext->digest.data(), moduleContext->digest.size()), expected);

    // The line goes on through its own context.
    CurrentMd5Context = &lineContext;
    Md5Update(CurrentMd5Context, line.data() + 7, static_cast<std::uint32_t>(line.size() - 7));
    Md5Final(CurrentMd5Context);
    EXPECT_EQ(Hex(lineContext.digest.data(), 16), Oracle(Md5, line, 0, line.size()));

    // Neither a null pointer nor one at a finished context leaks into the next file digest.
    CurrentMd5Context = nullptr;
    EXPECT_EQ(Digest(Md5, path), expected);
    EXPECT_EQ(CurrentMd5Context, moduleContext);
    CurrentMd5Context = &lineContext;
    EXPECT_EQ(Digest(Md5, path, 0, 500), Oracle(Md5, contents, 0, 500));
    EXPECT_EQ(CurrentMd5Context, moduleContext);
}

} // namespace

// --- Module buffers: their sizes, and what happens when the heap cannot supply them ---
//
// The digests obtain their module buffers through the nothrow forms of operator new. This
// replacement of those forms counts the requests while a check watches, and refuses the one it
// names; it forwards everything else to the ordinary forms. Module buffers are obtained only
// once per process, so each check runs in a fresh child process ("threadsafe" death-test style
// re-runs the test binary) and reports through its exit status and standard error.

namespace {

struct AllocationWatch {
    bool watching = false;
    int refuse = 0; // the request to refuse, counted from 1; 0 refuses none
    int count = 0;
    std::array<std::size_t, 8> sizes{};
};
AllocationWatch watch;

bool Refused(std::size_t size) {
    if (!watch.watching) {
        return false;
    }
    ++watch.count;
    if (watch.count <= static_cast<int>(watch.sizes.size())) {
        watch.sizes[watch.count - 1] = size;
    }
    return watch.count == watch.refuse;
}

template<class Allocate>
void* Forward(Allocate allocate) noexcept {
    try {
        return allocate();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Refused(size) ? nullptr : Forward([&] { return ::operator new(size); });
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Refused(size) ? nullptr : Forward([&] { return ::operator new[](size); });
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return Refused(size) ? nullptr : Forward([&] { return ::operator new(size, alignment); });
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return Refused(size) ? nullptr : Forward([&] { return ::operator new[](size, alignment); });
}

namespace {

// Reports a failed expectation of a child on its standard error.
bool Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "failed: %s\n", what);
    }
    return condition;
}

// First call: the three module buffers in order and with their exact sizes; second call: none.
int ObtainsBuffersOnce(const Routine& routine, const std::vector<std::size_t>& expectedSizes) {
    TempFolder folder;
    const Bytes contents = FromText("abc");
    const std::string path = folder.Write("abc", contents);
    bool ok = folder.Ready();

    watch = {true, 0, 0, {}};
    const char* first = routine.digest(path.c_str(), nullptr, 0, 0, 0, 0);
    const int afterFirst = watch.count;
    const char* second = routine.digest(path.c_str(), nullptr, 0, 0, 0, 0);
    watch.watching = false;

    ok &= Check(first != nullptr && second != nullptr, "both calls give a text");
    ok &= Check(second != nullptr && std::string(second) == Oracle(routine, contents, 0, 3),
                "the digest of abc");
    ok &= Check(afterFirst == static_cast<int>(expectedSizes.size()), "buffers on the first call");
    for (std::size_t k = 0; k < expectedSizes.size(); ++k) {
        ok &= Check(watch.sizes[k] == expectedSizes[k], "buffer size");
    }
    ok &= Check(watch.count == afterFirst, "nothing obtained on the second call");
    return ok ? 0 : 1;
}

// The `refuse`-th module buffer cannot be obtained: the routine returns null and leaves the
// caller's string alone. The next call obtains what is missing and digests.
int FailsWhenRefused(const Routine& routine, int refuse) {
    TempFolder folder;
    const Bytes contents = FromText("abc");
    const std::string path = folder.Write("abc", contents);
    bool ok = folder.Ready();

    std::array<char, CallerStringSize> callerString;
    callerString.fill(Canary);
    watch = {true, refuse, 0, {}};
    const char* refused = routine.digest(path.c_str(), callerString.data(), 0, 0, 0, 0);
    watch.watching = false;
    std::fflush(stderr);

    ok &= Check(refused == nullptr, "null when a buffer is refused");
    ok &= Check(watch.count == refuse, "no buffer asked for after the refused one");
    bool untouched = true;
    for (char c : callerString) {
        untouched &= c == Canary;
    }
    ok &= Check(untouched, "the caller's string is untouched");

    const char* retried = routine.digest(path.c_str(), callerString.data(), 0, 0, 0, 0);
    ok &= Check(retried != nullptr && std::string(retried) == Oracle(routine, contents, 0, 3),
                "the next call obtains the buffer and digests");
    return ok ? 0 : 1;
}

TEST(FileDigestModuleBuffersTest, ObtainedOnceWithTheirSizes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(ObtainsBuffersOnce(Sha1, {160, 262144, 164})), testing::ExitedWithCode(0),
                "");
    EXPECT_EXIT(std::exit(ObtainsBuffersOnce(Md5, {256, 262152, sizeof(Md5Context)})),
                testing::ExitedWithCode(0), "");
}

TEST(FileDigestModuleBuffersTest, RefusedBufferGivesTheMessageAndNull) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Matched as whole texts; neither holds a regular-expression metacharacter.
    const std::string sha1Message = "Memory allocation error\n";
    const std::string md5Message = "\nMd5func7\n101\nCouldn't create MD5 hash input buffer\n";
    struct Row {
        const char* comment;
        const Routine* routine;
        int refuse;
        const std::string* message;
    };
    const Row rows[] = {
        {"digest buffer", &Sha1, 1, &sha1Message}, {"read buffer", &Sha1, 2, &sha1Message},
        {"text buffer", &Sha1, 3, &sha1Message},   {"text buffer", &Md5, 1, &md5Message},
        {"read buffer", &Md5, 2, &md5Message},     {"context", &Md5, 3, &md5Message},
    };
    for (const Row& row : rows) {
        EXPECT_EXIT(std::exit(FailsWhenRefused(*row.routine, row.refuse)),
                    testing::ExitedWithCode(0), "^" + *row.message + "$")
            << row.routine->label << ": " << row.comment;
    }
}

} // namespace
