/*
 * Takes flock() locks without waiting, through a descriptor that the object keeps open. Closing
 * that descriptor, in release() or the destructor, is what drops the lock. On a conflict acquire()
 * asks cli_lock_holder() for a pid, which it finds by matching device and inode against
 * /proc/locks, and leaves the pid out when no entry matches.
 */
#include "tools/host_cli/cli_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

bool CliFileLock::acquire(const std::string& path, bool exclusive, std::string& error) {
    return acquire(path, path, exclusive, error);
}

bool CliFileLock::acquire(const std::string& path, const std::string& shown, bool exclusive, std::string& error) {
    // The old lock goes first, so an object holds one lock at most, and none after a failed
    // attempt.
    release();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if(fd < 0) {
        error = shown + ": " + std::strerror(errno);
        return false;
    }
    while(flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if(errno == EINTR) continue;
        // Saved because the calls that look up the holder can overwrite errno.
        int err = errno;
        if(err == EWOULDBLOCK) {
            int pid = cli_lock_holder(path);
            error = shown + " is in use by another program";
            if(pid > 0) error += " (pid " + std::to_string(pid) + ")";
        } else {
            error = shown + ": cannot lock: " + std::strerror(err);
        }
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void CliFileLock::release() {
    if(fd_ >= 0) close(fd_);
    fd_ = -1;
}

// /proc/locks lines: "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953706 0 EOF"; the device as
// hexadecimal major:minor, then the inode number. Entries of waiting requests ("->") are skipped.
int cli_lock_holder(const std::string& path) {
    struct stat st;
    if(stat(path.c_str(), &st) != 0) return -1;
    char want[64];
    // Device 254:0 with inode 10953706 becomes "fe:00:10953706", the form of the table's file
    // field.
    std::snprintf(want, sizeof(want), "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream in("/proc/locks");
    std::string line;
    while(std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, pid, file;
        fields >> id >> kind;
        if(kind == "->" || kind != "FLOCK") continue;
        fields >> mode >> access >> pid >> file;
        if(file == want) return std::atoi(pid.c_str());
    }
    return -1;
}
