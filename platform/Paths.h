// Path queries that the dialogs and the system queries share. Internal: not installed.
#pragma once

#include <string>

// The working directory, however long; empty when it cannot be had (it was removed, say).
std::string CurrentDirectory();

// Whether `path` names something that exists and is not a directory.
bool IsExistingFile(const std::string& path);
