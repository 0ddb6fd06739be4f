// A folder used through its descriptor: no symbolic link is followed and no FIFO holds an open,
// a name that is taken is never replaced where it must not be, a tree is removed without leaving
// it through a link, and a path is resolved as `realpath -m` resolves it.
#include "platform/Folders.h"

#include "tests/support/Scoped.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A folder with a file, a link to a file outside it, a link to a folder outside it, a FIFO and a
// folder; and, outside it, the files the links lead to.
class FolderTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir((scratch / "in").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((scratch / "outside").c_str(), 0700), 0);
        WriteFile(scratch / "in/file", "mine\n");
        WriteFile(scratch / "outside/secret", "theirs\n");
        ASSERT_EQ(symlink((scratch / "outside/secret").c_str(), (scratch / "in/link").c_str()), 0);
        ASSERT_EQ(symlink((scratch / "outside").c_str(), (scratch / "in/folder-link").c_str()), 0);
        ASSERT_EQ(mkfifo((scratch / "in/fifo").c_str(), 0600), 0);
        ASSERT_EQ(mkdir((scratch / "in/sub").c_str(), 0700), 0);
        WriteFile(scratch / "in/sub/deep", "deep\n");
        folder = Descriptor(OpenFolder(scratch / "in"));
        ASSERT_TRUE(folder);
    }

    TempFolder scratch;
    Descriptor folder;
};

TEST_F(FolderTest, OpensOnlyRegularFilesAndNeverWaitsOnAFifo) {
    struct Case {
        const char* name;
        int error; // 0: opens
    } cases[] = {
        {"file", 0},         {"link", ELOOP}, // a link is not followed, even to a file
        {"fifo", EINVAL},                     // refused at once: no writer is waited for
        {"sub", EINVAL},                      // a folder is no file
        {"missing", ENOENT},                  // nothing by that name
    };
    for (const Case& c : cases) {
        for (const bool write : {false, true}) {
            const auto began = std::chrono::steady_clock::now();
            errno = 0;
            const Descriptor opened(OpenFileIn(folder.get(), c.name, write));
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << c.name;
            if (c.error == 0) {
                EXPECT_TRUE(opened) << c.name;
            } else {
                EXPECT_FALSE(opened) << c.name;
                // A link opened for writing fails as a link, whatever it leads to.
                EXPECT_EQ(errno, c.error) << c.name << (write ? " for writing" : "");
            }
        }
    }
    EXPECT_EQ(ReadFile(scratch / "outside/secret"), "theirs\n");
}

TEST_F(FolderTest, CreatesOnlyWhatIsNotThere) {
    // A new name: made; a taken one, a link included (which would lead outside): refused.
    EXPECT_TRUE(Descriptor(CreateFileIn(folder.get(), "new", 0600)));
    for (const char* taken : {"file", "link", "fifo", "new"}) {
        errno = 0;
        EXPECT_FALSE(Descriptor(CreateFileIn(folder.get(), taken, 0600))) << taken;
        EXPECT_EQ(errno, EEXIST) << taken;
    }
    EXPECT_EQ(ReadFile(scratch / "outside/secret"), "theirs\n");
    // A folder's name is never replaced by a rename that must not replace.
    EXPECT_FALSE(RenameInNoReplace(folder.get(), "new", "sub"));
    EXPECT_TRUE(RenameInNoReplace(folder.get(), "new", "newer"));
}

TEST_F(FolderTest, ReplacesAFileWholeAndNeverThroughALink) {
    ASSERT_TRUE(ReplaceFileIn(folder.get(), "link", "replaced\n"));
    EXPECT_EQ(ReadFile(scratch / "in/link"), "replaced\n"); // the link itself is replaced
    EXPECT_EQ(ReadFile(scratch / "outside/secret"), "theirs\n");
    std::string text;
    EXPECT_FALSE(ReadFileIn(folder.get(), "fifo", &text, 100)); // and no wait on a FIFO
    ASSERT_TRUE(ReadFileIn(folder.get(), "file", &text, 100));
    EXPECT_EQ(text, "mine\n");
    errno = 0;
    EXPECT_FALSE(ReadFileIn(folder.get(), "file", &text, 4));
    EXPECT_EQ(errno, EFBIG);
}

TEST_F(FolderTest, RemovesATreeWithoutFollowingItsLinks) {
    const Descriptor top(OpenFolder(scratch.path()));
    ASSERT_TRUE(top);
    ASSERT_TRUE(RemoveTreeIn(top.get(), "in"));
    struct stat status {};
    EXPECT_NE(lstat((scratch / "in").c_str(), &status), 0);
    EXPECT_EQ(ReadFile(scratch / "outside/secret"), "theirs\n");
    EXPECT_TRUE(RemoveTreeIn(top.get(), "in")); // gone already: nothing to do
}

TEST_F(FolderTest, OpensAFolderButNotALinkToOne) {
    EXPECT_TRUE(Descriptor(OpenFolderIn(folder.get(), "sub")));
    EXPECT_FALSE(Descriptor(OpenFolderIn(folder.get(), "folder-link")));
    EXPECT_FALSE(Descriptor(OpenFolder(scratch / "in/folder-link")));
    EXPECT_FALSE(Descriptor(OpenFolder(scratch / "in/file")));
    const std::optional<std::vector<std::string>> names = EntriesOf(folder.get());
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(names->size(), 5u); // file, link, folder-link, fifo, sub; no "." or ".."
}

TEST_F(FolderTest, ResolvesAsRealpathDashM) {
    const std::string root = *ResolvedPath(scratch.path());
    struct Case {
        std::string path;
        std::string resolved;
    } cases[] = {
        {scratch / "in/file", root + "/in/file"},
        {scratch / "in/link", root + "/outside/secret"},         // a link is followed
        {scratch / "in/folder-link/new", root + "/outside/new"}, // also on the way to a new name
        {scratch / "in/missing/../file", root + "/in/file"},     // names after a missing one
        {scratch / "in/missing/deeper/./x", root + "/in/missing/deeper/x"},
        {scratch / "in/sub/../sub/deep", root + "/in/sub/deep"},
        {"/", "/"},
        {"/proc/self/root" + scratch / "in/file", root + "/in/file"}, // a kernel link, of size 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ResolvedPath(c.path).value_or("(none)"), c.resolved) << c.path;
    }
}

TEST_F(FolderTest, FollowsALinkInAStickyFolderOnlyAsTheKernelWould) {
    // In a sticky folder that anyone can write (/tmp), a link is followed only when it is the
    // follower's own or the folder owner's: another user's link there may lead anywhere.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give a link to another user";
    }
    const std::string sticky = scratch / "sticky";
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string link = sticky + "/out.csv";
    ASSERT_EQ(symlink((scratch / "outside/secret").c_str(), link.c_str()), 0);
    const std::string root = *ResolvedPath(scratch.path());
    EXPECT_EQ(ResolvedPath(link).value_or("(none)"), root + "/outside/secret");
    ASSERT_EQ(lchown(link.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    errno = 0;
    EXPECT_FALSE(ResolvedPath(link).has_value());
    EXPECT_EQ(errno, EACCES);
    // Not sticky, the same folder is another matter (and unsafe for other reasons).
    ASSERT_EQ(chmod(sticky.c_str(), 0777), 0);
    EXPECT_EQ(ResolvedPath(link).value_or("(none)"), root + "/outside/secret");
}

} // namespace
