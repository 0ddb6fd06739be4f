// A fixture for code that takes only relative names (OpenOutputFile refuses a leading '/'): each
// test runs with a fresh folder of its own as the current directory, and the folder goes
// afterwards with everything in it, even what a test left without write permission. The file-name
// code page belongs to the whole process, so every test starts and ends in ANSI.
#pragma once

#include "platform/Files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include <unistd.h>

class WorkingFolderTest : public testing::Test {
protected:
    // `prefix` begins the folder's name under the test's temporary directory.
    explicit WorkingFolderTest(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        std::string pattern = testing::TempDir() + prefix_ + "XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern + "/";
        ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        SetFileNamesToAnsi();
    }
    void TearDown() override {
        SetFileNamesToAnsi();
        EXPECT_EQ(chdir(previous), 0);
        const std::string command = "chmod -R u+rwx '" + dir + "' && rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    static void Write(const std::string& name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary) << bytes;
    }

    static std::string Read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::string dir; // absolute, ends with '/'
    char previous[4096] = {};

private:
    std::string prefix_;
};
