/*
 * Asks the system for the working directory and whether a path names a non-folder.
 */
#include "platform/Paths.h"

#include <cerrno>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

std::string CurrentDirectory() {
    std::vector<char> buffer(256);
    // On ERANGE the buffer doubles from 256 bytes; any other error gives an empty string.
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

bool IsExistingFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}
