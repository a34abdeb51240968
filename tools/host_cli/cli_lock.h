// Locks on the files that stand for a device's storage (card image, flash, backup SRAM), so
// that two programs never change one image at once: a writer holds an exclusive lock, a reader a
// shared one, for as long as it uses the file. The locks are advisory flock() locks: they belong
// to the open file, not to the process, so a program's own other descriptors of the same file do
// not drop them, and the system releases them when the program ends in any way.
#pragma once

#include <string>

class CliFileLock {
public:
    CliFileLock() = default;
    ~CliFileLock() { release(); }
    CliFileLock(const CliFileLock&) = delete;
    CliFileLock& operator=(const CliFileLock&) = delete;

    // Takes the lock on an existing file without waiting. False with `error` set: "card.img is in
    // use by another program (pid N)" when another program holds a conflicting lock, or the
    // system's reason when the file cannot be opened. `shown` is the name the message uses.
    bool acquire(const std::string& path, bool exclusive, std::string& error);
    bool acquire(const std::string& path, const std::string& shown, bool exclusive, std::string& error);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The process that holds a lock on the file, from the system's lock table; -1 when unknown.
int cli_lock_holder(const std::string& path);
