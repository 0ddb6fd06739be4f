// A file in the test's temporary folder that output goes into and the test reads back. It is
// unlinked at once, so that nothing is left behind whatever the test does.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

class CapturedFile {
public:
    CapturedFile() {
        std::string path = testing::TempDir() + "quorbel_tool_XXXXXX";
        fd_ = ::mkstemp(path.data());
        EXPECT_GE(fd_, 0) << path;
        ::unlink(path.c_str());
    }
    CapturedFile(const CapturedFile&) = delete;
    CapturedFile& operator=(const CapturedFile&) = delete;
    ~CapturedFile() { ::close(fd_); }

    int fd() const { return fd_; }

    std::string Contents() const {
        std::string contents;
        char chunk[4096];
        for (off_t at = 0;;) {
            const ssize_t got = ::pread(fd_, chunk, sizeof chunk, at);
            if (got <= 0) {
                return contents;
            }
            contents.append(chunk, static_cast<std::size_t>(got));
            at += got;
        }
    }

private:
    int fd_;
};
