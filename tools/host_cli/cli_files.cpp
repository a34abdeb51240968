/*
 * Probes a path with stat(), open() or access() and turns a failure into words; no descriptor
 * stays open and no file is created.
 */
#include "tools/host_cli/cli_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string cli_read_problem(const std::string& path) {
    struct stat st;
    if(stat(path.c_str(), &st) != 0) return errno == ENOENT ? "no such file" : std::strerror(errno);
    // Checked before open(), because opening a folder read-only succeeds on Linux.
    if(S_ISDIR(st.st_mode)) return "is a folder, not a file";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if(fd < 0) return std::strerror(errno);
    close(fd);
    return "";
}

std::string cli_write_problem(const std::string& path) {
    struct stat st;
    if(stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "is a folder";
    size_t slash = path.rfind('/');
    // "card.img" gives ".", "/card.img" gives "/" and "out/card.img" gives "out".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if(stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "the folder " + dir + " does not exist";
    if(access(dir.c_str(), W_OK) != 0) return std::strerror(errno);
    return "";
}
