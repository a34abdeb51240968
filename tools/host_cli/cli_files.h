// Why a file named on the command line cannot be used, in the words a user needs: a missing
// file, a folder given as a file, or the system's reason.
#pragma once

#include <string>

// "" when `path` can be opened for reading; else "no such file", "is a folder, not a file" or
// the system's reason.
std::string cli_read_problem(const std::string& path);
// "" when a file can be created at `path`; else "the folder F does not exist", "is a folder" or
// the system's reason.
std::string cli_write_problem(const std::string& path);
